/*
 * Checks the wording that the launcher shows to its user. Exit codes and errors are first
 * formatted on their own, then joined with a message into a complete line by messageLine. The
 * fixed texts are compared byte by byte, so a change of encoding or punctuation in the source
 * shows up as a failure.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include "command.h"

namespace {

TEST(ExitStatusText, DecimalBelow65536HexadecimalFromThere) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  // The values sit on both sides of the switch: 65535 is still decimal and 65536 becomes 0x10000.
  // Hexadecimal digits are lower case without padding, so 0x0ABCDEF0 loses its leading zero.
  const Case cases[] = {
      {1, "exit status 1"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000135u, "exit status 0xc0000135"},
      {0xFFFFFFFFu, "exit status 0xffffffff"},
      {0x0ABCDEF0u, "exit status 0xabcdef0"},
  };
  for (const Case& c : cases) EXPECT_EQ(exitStatusText(c.code), c.text) << c.code;
}

TEST(ErrorText, FormsEachKind) {
  const char* const kPython = "D:\\P S\\runtime\\python.exe";
  // Start and chdir errors name the operation and the path before the system's text, while a
  // system error consists of the text alone.
  EXPECT_EQ(errorText(Error{ErrorKind::start, 5, kPython, "Access is denied."}),
            "fork/exec D:\\P S\\runtime\\python.exe: Access is denied.");
  EXPECT_EQ(errorText(Error{ErrorKind::chdir, 2, "D:\\P S", "The system cannot find the file specified."}),
            "chdir D:\\P S: The system cannot find the file specified.");
  EXPECT_EQ(errorText(Error{ErrorKind::system, 87, "", "The parameter is incorrect."}),
            "The parameter is incorrect.");
  // Without a text from the system, the code itself is shown, so the message still identifies the
  // error.
  EXPECT_EQ(errorText(Error{ErrorKind::start, 1234567, kPython, ""}),
            "fork/exec D:\\P S\\runtime\\python.exe: winapi error #1234567");
  // The highest 32-bit code must print as an unsigned number and not as -1.
  EXPECT_EQ(errorText(Error{ErrorKind::system, 4294967295u, "", ""}), "winapi error #4294967295");
  EXPECT_EQ(errorText(Error{ErrorKind::exitStatus, 0xC0000135u, "", ""}), "exit status 0xc0000135");
  EXPECT_EQ(errorText(Error{ErrorKind::signal, 2, "", "interrupt"}), "signal: interrupt");
  // A default-constructed error stands for no error and yields no text.
  EXPECT_EQ(errorText(Error()), "");
}

TEST(MessageLine, TextSpaceErrorLineFeed) {
  EXPECT_EQ(messageLine("a"), "a\n");
  // The line feed in front belongs to the constant. messageLine adds the space before the error
  // and the line feed at the end.
  EXPECT_EQ(messageLine(kServiceExitedText, Error{ErrorKind::exitStatus, 1, "", ""}),
            "\n\xE6\x9C\x8D\xE5\x8A\xA1\xE9\x80\x80\xE5\x87\xBA\xEF\xBC\x9A exit status 1\n");
}

// The texts as the user must see them, spelt out byte by byte: full-width
// colon EF BC 9A, comma EF BC 8C, ideographic full stop E3 80 82, ellipsis
// E2 80 A6; one backslash in runtime\python.exe.
TEST(Messages, TextsAreExact) {
  // The string comparison looks at the characters; a plain equality check on two C strings would
  // compare their addresses.
  EXPECT_STREQ(kNoProgramFolderText,
               "\xE6\x97\xA0\xE6\xB3\x95\xE5\xAE\x9A\xE4\xBD\x8D\xE7\xA8\x8B\xE5\xBA\x8F\xE7\x9B\xAE"
               "\xE5\xBD\x95\xEF\xBC\x9A");
  EXPECT_STREQ(kNoCurrentFolderText,
               "\xE6\x97\xA0\xE6\xB3\x95\xE5\x88\x87\xE6\x8D\xA2\xE5\x88\xB0\xE7\xA8\x8B\xE5\xBA\x8F"
               "\xE7\x9B\xAE\xE5\xBD\x95\xEF\xBC\x9A");
  EXPECT_STREQ(kNoInterpreterText,
               "\xE7\xBC\xBA\xE5\xB0\x91 runtime\\python.exe\xEF\xBC\x8C\xE8\xAF\xB7\xE7\xA1\xAE\xE8\xAE"
               "\xA4\xE8\xA7\xA3\xE5\x8E\x8B\xE6\x97\xB6\xE4\xBF\x9D\xE7\x95\x99\xE4\xBA\x86 runtime "
               "\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9\xE3\x80\x82");
  // The space at the end is part of the text.
  EXPECT_STREQ(kStartingText,
               "Velmaro\xE5\x90\xAF\xE5\x8A\xA8\xE4\xB8\xAD\xE2\x80\xA6 \xE6\xB5\x8F\xE8\xA7\x88\xE5\x99\xA8"
               "\xE4\xBC\x9A\xE8\x87\xAA\xE5\x8A\xA8\xE6\x89\x93\xE5\xBC\x80 ");
  EXPECT_STREQ(kStopHintText,
               "\xE5\x85\xB3\xE9\x97\xAD\xE6\xAD\xA4\xE7\xAA\x97\xE5\x8F\xA3\xE6\x88\x96\xE6\x8C\x89 Ctrl+C "
               "\xE5\x81\x9C\xE6\xAD\xA2\xE6\x9C\x8D\xE5\x8A\xA1\xE3\x80\x82");
  EXPECT_STREQ(kServiceExitedText, "\n\xE6\x9C\x8D\xE5\x8A\xA1\xE9\x80\x80\xE5\x87\xBA\xEF\xBC\x9A");
  EXPECT_STREQ(kPausePromptText,
               "\xE6\x8C\x89\xE5\x9B\x9E\xE8\xBD\xA6\xE9\x94\xAE\xE5\x85\xB3\xE9\x97\xAD\xE2\x80\xA6");
  // Host and port must agree with the --host and --port values that buildAppCommand passes to the
  // application, or the address would lead nowhere.
  EXPECT_EQ(serviceAddress(), "http://127.0.0.1:48132");
}

}  // namespace
