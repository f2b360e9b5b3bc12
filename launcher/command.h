#pragma once

#include <string>
#include <vector>

#include "style.h"

// Where the application serves, and what it is called.
extern const char kHost[];    // "127.0.0.1"
extern const char kPort[];    // "48132"
extern const char kModule[];  // "app", run with the interpreter's -m

// The paths of the program folder, all absolute and clean.
struct ProgramPaths {
  std::string folder;       // directory part of the executable path
  std::string interpreter;  // folder, "runtime", "python.exe"
  std::string input;        // folder, "input"
  std::string output;       // folder, "output"
  std::string data;         // folder, "data"
};

// The application command: what is started, how and where.
struct AppCommand {
  std::string program;                   // the interpreter path
  std::vector<std::string> arguments;    // element 0 is the program itself
  std::string directory;                 // the program folder
  std::vector<std::string> environment;  // "name=value" entries, in order
};

// Returns the program folder's paths for the launcher's executable path.
ProgramPaths programPaths(Style style, const std::string& executablePath);

// Returns the service's address as announced: "http://127.0.0.1:48132".
std::string serviceAddress();

// Builds the application command: the interpreter with
// -m app --host 127.0.0.1 --port 48132 --input I --output O --data D
// --open-browser, run in the program folder, with the environment that
// buildEnvironment makes of the inherited entries. Starts nothing.
AppCommand buildAppCommand(Style style, const ProgramPaths& paths,
                           const std::vector<std::string>& inheritedEnvironment,
                           const std::string& systemRoot);
