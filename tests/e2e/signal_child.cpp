// A stand-in interpreter for POSIX systems that reports the signal handling
// it was started with: before anything else it reads its signal mask and
// which signals are ignored, and writes them into signals.txt in its current
// directory as "blocked=HEX" and "ignored=HEX" lines, bit n-1 standing for
// signal n.

#include <signal.h>

#include <cstdio>

int main() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  unsigned long long blocked = 0, ignored = 0;
  for (int number = 1; number <= 64 && number < NSIG; ++number) {
    if (sigismember(&mask, number) == 1) blocked |= 1ull << (number - 1);
    struct sigaction action;
    if (sigaction(number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        action.sa_handler == SIG_IGN) {
      ignored |= 1ull << (number - 1);
    }
  }
  FILE* out = std::fopen("signals.txt", "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "blocked=%llx\nignored=%llx\n", blocked, ignored);
  return std::fclose(out) == 0 ? 0 : 1;
}
