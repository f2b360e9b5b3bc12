/*
 * Checks how the launcher derives its folders from its own path and turns them into the command
 * that starts the application. programPaths supplies the locations, and buildAppCommand combines
 * them with the inherited environment into program, directory, arguments and environment.
 */
#include "command.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

TEST(ProgramPaths, AllLieInTheExecutablesFolder) {
  const ProgramPaths windows = programPaths(Style::windows, "D:\\Portable Svc\\launcher.exe");
  EXPECT_EQ(windows.folder, "D:\\Portable Svc");
  EXPECT_EQ(windows.interpreter, "D:\\Portable Svc\\runtime\\python.exe");
  EXPECT_EQ(windows.input, "D:\\Portable Svc\\input");
  EXPECT_EQ(windows.output, "D:\\Portable Svc\\output");
  EXPECT_EQ(windows.data, "D:\\Portable Svc\\data");

  // A drive root keeps its backslash, because C: alone would mean the current directory on that
  // drive. Joining must then not add a second one.
  const ProgramPaths root = programPaths(Style::windows, "C:\\launcher.exe");
  EXPECT_EQ(root.folder, "C:\\");
  EXPECT_EQ(root.interpreter, "C:\\runtime\\python.exe");

  // The share \\srv\apps counts as a root too, so its folder also ends in a backslash.
  const ProgramPaths share = programPaths(Style::windows, "\\\\srv\\apps\\launcher.exe");
  EXPECT_EQ(share.folder, "\\\\srv\\apps\\");
  EXPECT_EQ(share.data, "\\\\srv\\apps\\data");

  // The style changes the separator but not the file name, which stays python.exe.
  const ProgramPaths posix = programPaths(Style::posix, "/opt/svc/launcher");
  EXPECT_EQ(posix.folder, "/opt/svc");
  EXPECT_EQ(posix.interpreter, "/opt/svc/runtime/python.exe");
  EXPECT_EQ(posix.output, "/opt/svc/output");
}

TEST(BuildAppCommand, FourteenArgumentsInTheirOrder) {
  const ProgramPaths paths = programPaths(Style::windows, "D:\\便携 应用\\launcher.exe");
  const AppCommand command = buildAppCommand(Style::windows, paths, {"TEMP=C:\\t"}, "C:\\Windows");
  EXPECT_EQ(command.program, "D:\\便携 应用\\runtime\\python.exe");
  EXPECT_EQ(command.directory, "D:\\便携 应用");
  EXPECT_EQ(command.arguments,
            (Strings{"D:\\便携 应用\\runtime\\python.exe", "-m", "app", "--host", "127.0.0.1", "--port",
                     "48132", "--input", "D:\\便携 应用\\input", "--output", "D:\\便携 应用\\output",
                     "--data", "D:\\便携 应用\\data", "--open-browser"}));
  // The list comes back sorted by name, with SYSTEMROOT filled in from the last parameter because
  // the inherited list has just TEMP.
  EXPECT_EQ(command.environment, (Strings{"PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8",
                                          "PYTHONUTF8=1", "SYSTEMROOT=C:\\Windows", "TEMP=C:\\t"}));
}

}  // namespace
