/*
 * Carries out the launcher's system operations with POSIX calls and turns their failures into
 * Error values through one helper, which pairs the system's code with its text. The signal setting
 * made in prepareProcess lasts for the whole process and would outlive an exec, so runCommand has
 * to undo it for the child. runCommand blocks until the child ends and translates its wait status,
 * while folder creation and output drop their failures.
 */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "paths.h"
#include "platform.h"
#include "text.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#define environ (*_NSGetEnviron())
#else
extern char** environ;
#endif

const Style kPlatformStyle = Style::posix;

namespace {

Error errorFor(ErrorKind kind, int code, const std::string& path = std::string()) {
  // The code arrives by value, so the caller's errno is already read before strerror or a string
  // allocation could change it.
  return Error{kind, static_cast<uint32_t>(code), path, strerror(code)};
}

// The name of a signal as users know it, lower case: "interrupt", "killed".
std::string signalName(int signal) {
  const char* text = strsignal(signal);
  std::string name = text != nullptr ? text : "signal " + std::to_string(signal);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

void prepareProcess() {
  // A message written to a pipe whose reader has gone must fail like any
  // other write, not end the launcher; the child gets the default back.
  signal(SIGPIPE, SIG_IGN);
}

void setUTF8Console() {}

Error executablePath(std::string& path) {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call copies nothing and only stores the needed length in size, which the
  // second call then relies on.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return errorFor(ErrorKind::system, ENAMETOOLONG);
  path = buffer.data();
  return Error();
#else
  // readlink neither ends the text with a null nor reports the full length. A 300-byte path first
  // returns 256, equal to the buffer size, so the buffer grows to 512 and the next call returns
  // 300.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return errorFor(ErrorKind::system, errno);
    // A link text that fills the buffer may have been cut short.
    if (static_cast<size_t>(length) < buffer.size()) {
      path.assign(buffer.data(), static_cast<size_t>(length));
      return Error();
    }
    buffer.resize(buffer.size() * 2);
  }
#endif
}

Error changeDirectory(const std::string& folder) {
  if (chdir(folder.c_str()) != 0) return errorFor(ErrorKind::chdir, errno, folder);
  return Error();
}

Error fileStatus(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return errorFor(ErrorKind::system, errno, path);
  return Error();
}

void createFolders(const std::string& folder) {
  // Only ENOENT, a missing parent, is worth more work. For "/a/b/c" where just "/a" exists, the
  // recursion makes "/a/b" and the last mkdir then adds "c".
  if (mkdir(folder.c_str(), 0755) == 0 || errno != ENOENT) return;
  const std::string parent = directoryPart(kPlatformStyle, folder);
  // "/" and "." are their own directory part, so this ends the recursion.
  if (parent == folder) return;
  createFolders(parent);
  mkdir(folder.c_str(), 0755);
}

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.push_back(*entry);
  return entries;
}

std::string environmentValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : std::string();
}

Error runCommand(const AppCommand& command) {
  struct stat status;
  // Checked here so that a missing directory is reported as chdir, not as a failed start.
  if (stat(command.directory.c_str(), &status) != 0) {
    return errorFor(ErrorKind::chdir, errno, command.directory);
  }

  std::vector<char*> argv;
  // The pointers borrow the command's strings, which must stay unchanged until posix_spawn
  // returns; both arrays need a closing null pointer.
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The child starts with every signal at its default and none blocked,
  // whatever the launcher changed for itself (SIGPIPE above).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the directory in the child alone; the launcher keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, command.directory.c_str());

  pid_t child = 0;
  // posix_spawn returns its error code instead of setting errno.
  const int code =
      posix_spawn(&child, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return errorFor(ErrorKind::start, code, command.program);

  int wstatus = 0;
  // A signal handled by the launcher can interrupt the wait, which then has to be resumed to
  // collect the child.
  while (waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) return errorFor(ErrorKind::system, errno);
  }
  if (WIFSIGNALED(wstatus)) {
    return Error{ErrorKind::signal, static_cast<uint32_t>(WTERMSIG(wstatus)), std::string(),
                 signalName(WTERMSIG(wstatus))};
  }
  const int exitCode = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 0;
  return exitCode == 0
             ? Error()
             : Error{ErrorKind::exitStatus, static_cast<uint32_t>(exitCode), std::string(), std::string()};
}

void writeOutput(const std::string& text) {
  const std::string bytes = validUtf8(text);
  ssize_t written;
  do {
    written = write(STDOUT_FILENO, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
}

void readLine() {
  // A terminal that the application left in raw mode hands over Enter as a
  // carriage return alone.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  char byte = 0;
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    // End of input gives a count of 0 and a read error gives -1, so both return. Reading single
    // bytes leaves whatever follows the line to other readers of the same input.
    if (count != 1 || byte == '\n' || (terminal && byte == '\r')) return;
  }
}
