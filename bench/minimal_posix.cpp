// The least a launcher can do on POSIX systems, to measure the launcher
// against: find its own path, posix_spawn runtime/python.exe beside it, wait.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

int main() {
  char path[4096 + 32];
  ssize_t length = readlink("/proc/self/exe", path, 4096);
  if (length <= 0) return 1;
  while (length > 0 && path[length - 1] != '/') --length;
  std::strcpy(path + length, "runtime/python.exe");
  char* argv[] = {path, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, path, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
