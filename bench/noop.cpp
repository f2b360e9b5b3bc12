// A child that ends at once with exit code 0: the start costs alone.
int main() { return 0; }
