// Splits command lines with the platform's own CommandLineToArgvW: what the
// quoting writes must come back unchanged from the real splitter too.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "command.h"
#include "text.h"

namespace {

// Goes from WTF-8 to UTF-16 for the system call and back again, so the result can be compared with
// the list that commandLine was given.
std::vector<std::string> splitWithPlatform(const std::string& line) {
  const std::u16string utf16 = utf16FromWtf8(line);
  // Both types hold 16-bit units on Windows but are distinct to the compiler, hence the copy unit
  // by unit.
  const std::wstring wide(utf16.begin(), utf16.end());
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> arguments;
  // A failed split gives an empty list, which cannot equal the expected ones because each of them
  // has at least the program name.
  if (argv == nullptr) return arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(wtf8FromUtf16(std::u16string(argv[i], argv[i] + wcslen(argv[i]))));
  }
  // The pointer array and its strings are one allocation, so it is freed once, after the strings
  // have been copied.
  LocalFree(argv);
  return arguments;
}

TEST(PlatformSplit, EveryShortArgumentComesBackUnchanged) {
  const char kAlphabet[] = {'a', ' ', '\t', '"', '\\'};
  std::vector<std::string> level = {""};
  for (int length = 0; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& argument : level) {
      // The platform reads element zero by simpler rules without backslash escapes, so the
      // argument under test stands behind a plain name.
      const std::vector<std::string> arguments = {"prog", argument, argument, "x"};
      ASSERT_EQ(splitWithPlatform(commandLine(arguments)), arguments) << "[" << argument << "]";
      for (const char c : kAlphabet) next.push_back(argument + c);
    }
    level = std::move(next);
  }
}

TEST(PlatformSplit, ApplicationCommandComesBackUnchanged) {
  const char* kFolders[] = {R"(D:\Portable Svc\launcher.exe)", R"(D:\PortableSvc\launcher.exe)",
                            "C:\\便携 应用\\launcher.exe", R"(\\server\share\a b\launcher.exe)"};
  for (const char* executable : kFolders) {
    const AppCommand command =
        buildAppCommand(Style::windows, programPaths(Style::windows, executable), {}, "");
    EXPECT_EQ(splitWithPlatform(commandLine(command.arguments)), command.arguments) << executable;
  }
}

}  // namespace
