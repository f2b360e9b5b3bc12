// The launcher: switches the console to UTF-8, finds its own folder, checks
// for the private interpreter, creates the working folders and runs the web
// application in the same console until it ends. Every failure is one line
// and a pause for Enter; the exit status is always 0.

#include <string>

#include "command.h"
#include "messages.h"
#include "platform.h"

namespace {

// Prints the pause prompt and waits for a line of input.
void pause() {
  writeOutput(kPausePromptText);
  readLine();
}

// Prints the message with the error's text, then pauses.
void fail(const char* text, const Error& error = Error()) {
  writeOutput(messageLine(text, error));
  pause();
}

}  // namespace

int main() {
  prepareProcess();
  setUTF8Console();

  std::string executable;
  Error error = executablePath(executable);
  if (failed(error)) {
    fail(kNoProgramFolderText, error);
    return 0;
  }

  const ProgramPaths paths = programPaths(kPlatformStyle, executable);
  error = changeDirectory(paths.folder);
  if (failed(error)) {
    fail(kNoCurrentFolderText, error);
    return 0;
  }

  if (failed(fileStatus(paths.interpreter))) {
    fail(kNoInterpreterText);
    return 0;
  }

  createFolders(paths.input);
  createFolders(paths.output);
  createFolders(paths.data);

  const AppCommand command =
      buildAppCommand(kPlatformStyle, paths, inheritedEnvironment(), environmentValue("SYSTEMROOT"));
  writeOutput(messageLine(kStartingText + serviceAddress()));
  writeOutput(messageLine(kStopHintText));

  error = runCommand(command);
  if (failed(error)) fail(kServiceExitedText, error);
  return 0;
}
