/*
 * Derives the program folder's paths from the executable path and assembles from them the command
 * that starts the application. programPaths comes first, since buildAppCommand takes its result;
 * both only compute values, and the address shown to the user uses the same host and port
 * constants as the arguments.
 */
#include "command.h"

#include "environment.h"
#include "paths.h"

const char kHost[] = "127.0.0.1";
const char kPort[] = "48132";
const char kModule[] = "app";

ProgramPaths programPaths(Style style, const std::string& executablePath) {
  ProgramPaths paths;
  paths.folder = directoryPart(style, executablePath);
  paths.interpreter = joinPath(style, {paths.folder, "runtime", "python.exe"});
  paths.input = joinPath(style, {paths.folder, "input"});
  paths.output = joinPath(style, {paths.folder, "output"});
  paths.data = joinPath(style, {paths.folder, "data"});
  return paths;
}

std::string serviceAddress() { return std::string("http://") + kHost + ":" + kPort; }

AppCommand buildAppCommand(Style style, const ProgramPaths& paths,
                           const std::vector<std::string>& inheritedEnvironment,
                           const std::string& systemRoot) {
  AppCommand command;
  command.program = paths.interpreter;
  // The interpreter path is repeated as element 0, the program's own name; options after the
  // module name go to the module.
  command.arguments = {paths.interpreter, "-m",     kModule,    "--host",        kHost,
                       "--port",          kPort,    "--input",  paths.input,     "--output",
                       paths.output,      "--data", paths.data, "--open-browser"};
  command.directory = paths.folder;
  command.environment = buildEnvironment(style, inheritedEnvironment, systemRoot);
  return command;
}
