/*
 * Table-driven checks of lexical path handling under Windows and POSIX rules, with the style
 * passed as an argument so both sets run on either platform. Each table row pairs an input with
 * the exact text expected back, and a loop feeds the rows to the function under test, printing the
 * input on failure. The cleaning tables are also run on their own results, while directory and
 * join cases are checked once.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
  const char* path;
  const char* expected;
};

// A rooted path drops any ".." that would climb above its root, and a share name belongs to the
// root. A drive without a backslash has no root: in C:a\..\.. the first ".." cancels a and the
// second stays, giving "C:..". The ".\" in .\C:\x keeps a relative path from turning into an
// absolute drive path.
const PathCase kWindowsClean[] = {
    {R"(C:\a\b)", R"(C:\a\b)"},
    {"C:/a/b/", R"(C:\a\b)"},
    {R"(C:\a\\\b)", R"(C:\a\b)"},
    {R"(C:\a\.\b\.)", R"(C:\a\b)"},
    {R"(C:\a\..\b)", R"(C:\b)"},
    {R"(C:\a\..)", R"(C:\)"},
    {R"(C:\..\..\a)", R"(C:\a)"},
    {R"(C:\)", R"(C:\)"},
    {"C:", "C:"},
    {R"(C:a\..\..)", "C:.."},
    {R"(\\server\share\a\..\..\b)", R"(\\server\share\b)"},
    {R"(\\server\share\..)", R"(\\server\share\)"},
    {R"(\\server\share)", R"(\\server\share)"},
    {"//server/share/x/", R"(\\server\share\x)"},
    {R"(\\?\C:\a\..\b)", R"(\\?\C:\b)"},
    {R"(\\?\C:\..\..)", R"(\\?\C:\)"},
    {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
    {R"(\\.\C:\a\..\..)", R"(\\.\C:\)"},
    {R"(\\?\UNC\srv\share\a\..\..)", R"(\\?\UNC\srv\share\)"},
    {R"(\\?\unc\srv\share\a\..\..)", R"(\\?\unc\srv\share\)"},  // the prefix in any letter case
    {R"(\\.\Unc\srv\share\..)", R"(\\.\Unc\srv\share\)"},
    {R"(\a\..\..\b)", R"(\b)"},
    {R"(a\..\..\b)", R"(..\b)"},
    {R"(a\..)", "."},
    {"", "."},
    {R"(a\..\C:\x)", R"(.\C:\x)"},
    {R"(D:\Portable Svc\启动\)", R"(D:\Portable Svc\启动)"},
};

// Backslash is an ordinary name character here, so in /a\b/.. the ".." removes the single element
// a\b and leaves "/".
const PathCase kPosixClean[] = {
    {"/a//b/./c/..", "/a/b"}, {"/../a", "/a"}, {"/", "/"},    {"//", "/"},
    {"a/../../b", "../b"},    {"", "."},       {"./a/", "a"}, {R"(/a\b/..)", "/"},
    {R"(a\b)", R"(a\b)"},
};

TEST(CleanPath, WindowsTable) {
  for (const PathCase& c : kWindowsClean) {
    EXPECT_EQ(cleanPath(Style::windows, c.path), c.expected) << c.path;
    // Cleaning must be idempotent: a cleaned path passed in again comes back unchanged.
    EXPECT_EQ(cleanPath(Style::windows, c.expected), c.expected) << "again: " << c.expected;
  }
}

TEST(CleanPath, PosixTable) {
  for (const PathCase& c : kPosixClean) {
    EXPECT_EQ(cleanPath(Style::posix, c.path), c.expected) << c.path;
    EXPECT_EQ(cleanPath(Style::posix, c.expected), c.expected) << "again: " << c.expected;
  }
}

TEST(DirectoryPart, WindowsTable) {
  const PathCase cases[] = {
      {R"(D:\Portable\Svc\launcher.exe)", R"(D:\Portable\Svc)"},
      {R"(C:\launcher.exe)", R"(C:\)"},
      {R"(\\server\share\launcher.exe)", R"(\\server\share\)"},
      {R"(\\?\C:\dir\launcher.exe)", R"(\\?\C:\dir)"},
      {R"(\\?\C:\launcher.exe)", R"(\\?\C:\)"},
      {R"(\\?\UNC\srv\share\launcher.exe)", R"(\\?\UNC\srv\share\)"},
      {R"(\\?\unc\srv\share\launcher.exe)", R"(\\?\unc\srv\share\)"},
      {R"(C:\a b\c\..\launcher.exe)", R"(C:\a b)"},
      {"C:/x/launcher.exe", R"(C:\x)"},
      {"C:launcher.exe", "C:"},
      {"launcher.exe", "."},
  };
  for (const PathCase& c : cases) EXPECT_EQ(directoryPart(Style::windows, c.path), c.expected) << c.path;
}

TEST(DirectoryPart, PosixTable) {
  const PathCase cases[] = {
      {"/opt/svc/launcher", "/opt/svc"},
      {"/launcher", "/"},
      {"/opt//svc/./launcher", "/opt/svc"},
      {"launcher", "."},
  };
  for (const PathCase& c : cases) EXPECT_EQ(directoryPart(Style::posix, c.path), c.expected) << c.path;
}

TEST(JoinPath, JoinsNonEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath(Style::windows, {R"(D:\Portable\Svc)", "runtime", "python.exe"}),
            R"(D:\Portable\Svc\runtime\python.exe)");
  EXPECT_EQ(joinPath(Style::windows, {R"(C:\)", "input"}), R"(C:\input)");
  EXPECT_EQ(joinPath(Style::windows, {R"(\\server\share\)", "data"}), R"(\\server\share\data)");
  EXPECT_EQ(joinPath(Style::windows, {"", R"(C:\x)", "", "y"}), R"(C:\x\y)");
  EXPECT_EQ(joinPath(Style::posix, {"/opt/svc", "runtime", "python.exe"}), "/opt/svc/runtime/python.exe");
  EXPECT_EQ(joinPath(Style::posix, {"/", "data"}), "/data");
  // No elements give an empty string, unlike cleaning "", which gives ".".
  EXPECT_EQ(joinPath(Style::posix, {}), "");
}

}  // namespace
