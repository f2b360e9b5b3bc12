/*
 * Builds a Windows command line by quoting each argument on its own and joining the results with
 * spaces.
 */
#include "cmdline.h"

std::string quoteArgument(const std::string& argument) {
  if (argument.empty()) return "\"\"";
  const bool blank = argument.find_first_of(" \t") != std::string::npos;
  const bool special = argument.find_first_of("\"\\") != std::string::npos;
  if (!blank && !special) return argument;
  if (!special) return "\"" + argument + "\"";

  std::string out;
  if (blank) out += '"';
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Doubles the pending backslashes and adds one to escape the quote: a\"b has one pending, so
      // three are written before the quote.
      out.append(backslashes * 2 + 1, '\\');
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
    }
    if (c != '\\') out += c;
  }
  // Trailing backslashes are doubled only if a closing quote follows, which they would otherwise
  // escape.
  out.append(blank ? backslashes * 2 : backslashes, '\\');
  if (blank) out += '"';
  return out;
}

std::string commandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += quoteArgument(argument);
  }
  return line;
}
