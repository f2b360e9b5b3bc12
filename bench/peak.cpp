// Runs a command with its standard streams on /dev/null and prints its wall
// time in nanoseconds and the peak resident memory of its own process in
// KiB. Started from this small process, the command's peak is not lifted by
// a large parent's memory, which the kernel counts until the exec.
//   peak COMMAND [ARGUMENTS...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, argv[1], &actions, nullptr, argv + 1, environ) != 0) return 3;
  int status = 0;
  rusage usage = {};
  if (wait4(child, &status, 0, &usage) != child) return 4;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lld %ld %d\n", static_cast<long long>(std::chrono::nanoseconds(elapsed).count()),
              usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
