/*
 * Checks how an argument list is written as one Windows command line. A table fixes the exact text
 * of single arguments, and splitReference takes whole lines apart again, so the quoting is tested
 * both by its form and by its effect. An exhaustive run over short arguments adds combinations
 * that the table leaves out. The last tests look at full lines, ending with the launcher's own
 * command as programPaths and buildAppCommand produce it.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include "command.h"
#include "split_reference.h"

namespace {

struct QuoteCase {
  const char* argument;
  const char* written;
};

// Each row follows from the quoting rules, not from another implementation.
const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"abc", "abc"},
    {"a b", R"("a b")"},
    {"a\tb", "\"a\tb\""},
    {" ", R"(" ")"},
    {R"(a"b)", R"(a\"b)"},
    {R"(")", R"(\")"},
    {R"(a\b)", R"(a\b)"},
    {R"(\)", R"(\)"},
    {R"(ab\)", R"(ab\)"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(a\\"b)", R"(a\\\\\"b)"},
    {R"(a b\)", R"("a b\\")"},
    {R"(a b\\)", R"("a b\\\\")"},
    {R"(a b"c)", R"("a b\"c")"},
    {R"(a\b c)", R"("a\b c")"},
    {R"(a\\b c\)", R"("a\\b c\\")"},
    {R"(D:\Portable Svc\input)", R"("D:\Portable Svc\input")"},
    {R"(D:\PortableSvc\input)", R"(D:\PortableSvc\input)"},
    {R"(\\server\share\a b)", R"("\\server\share\a b")"},
    {"启动 服务", "\"启动 服务\""},
};

TEST(QuoteArgument, FollowsTheFourRules) {
  for (const QuoteCase& c : kQuoteCases) {
    EXPECT_EQ(quoteArgument(c.argument), c.written) << "argument: [" << c.argument << "]";
  }
}

TEST(QuoteArgument, TableSplitsBackUnchanged) {
  for (const QuoteCase& c : kQuoteCases) {
    // The neighbours reveal damage that spreads, such as an unclosed quote that swallows the next
    // element.
    const std::vector<std::string> arguments = {"prog", c.argument, "tail"};
    EXPECT_EQ(splitReference(commandLine(arguments)), arguments) << "argument: [" << c.argument << "]";
  }
}

// Every argument of up to five characters drawn from the characters that the
// rules treat specially, with a plain letter, splits back unchanged, alone and
// between neighbours.
TEST(QuoteArgument, EveryShortArgumentSplitsBackUnchanged) {
  const char kAlphabet[] = {'a', ' ', '\t', '"', '\\'};
  std::vector<std::string> level = {""};
  size_t checked = 0;
  for (int length = 0; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& argument : level) {
      const std::vector<std::string> alone = {"prog", argument};
      const std::vector<std::string> between = {"prog", argument, argument, "x"};
      // An assertion that ends the test is used here, so one broken rule does not report thousands
      // of arguments.
      ASSERT_EQ(splitReference(commandLine(alone)), alone) << "[" << argument << "]";
      ASSERT_EQ(splitReference(commandLine(between)), between) << "[" << argument << "]";
      ++checked;
      for (const char c : kAlphabet) next.push_back(argument + c);
    }
    level = std::move(next);
  }
  // Lengths 0 to 5 give 1 + 5 + 25 + 125 + 625 + 3125 = 3906 arguments. The total guards against a
  // loop that silently checks fewer; the six-character strings built in the last round are not
  // checked.
  EXPECT_EQ(checked, 3906u);
}

TEST(CommandLine, SeparatesBySingleSpacesAndQuotesElementZero) {
  // An empty argument has to be written as a pair of quotes, since bare spaces would make it
  // vanish when the line is split.
  EXPECT_EQ(commandLine({R"(C:\A B\python.exe)", "-m", "", "x y"}), R"("C:\A B\python.exe" -m "" "x y")");
  EXPECT_EQ(commandLine({R"(C:\AB\python.exe)", "-m"}), R"(C:\AB\python.exe -m)");
}

TEST(CommandLine, ApplicationCommandInFoldersWithAndWithoutSpaces) {
  const std::vector<std::string> noEnvironment;
  const AppCommand spaced = buildAppCommand(
      Style::windows, programPaths(Style::windows, R"(D:\Portable Svc\launcher.exe)"), noEnvironment, "");
  EXPECT_EQ(commandLine(spaced.arguments),
            R"("D:\Portable Svc\runtime\python.exe" -m app --host 127.0.0.1 --port 48132 )"
            R"(--input "D:\Portable Svc\input" --output "D:\Portable Svc\output" )"
            R"(--data "D:\Portable Svc\data" --open-browser)");
  EXPECT_EQ(splitReference(commandLine(spaced.arguments)), spaced.arguments);

  const AppCommand plain = buildAppCommand(
      Style::windows, programPaths(Style::windows, R"(D:\PortableSvc\launcher.exe)"), noEnvironment, "");
  EXPECT_EQ(commandLine(plain.arguments),
            R"(D:\PortableSvc\runtime\python.exe -m app --host 127.0.0.1 --port 48132 )"
            R"(--input D:\PortableSvc\input --output D:\PortableSvc\output )"
            R"(--data D:\PortableSvc\data --open-browser)");
}

}  // namespace
