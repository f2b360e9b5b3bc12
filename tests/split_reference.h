#pragma once

// A command-line splitter written from the documented rules of the
// platform's standard splitting (CommandLineToArgvW), for checking the
// quoting independently of any library:
// - the first argument, the program name, runs to the next space or tab, or,
//   when it begins with a double quote, to the next double quote;
// - every later argument is delimited by spaces and tabs outside quotes;
// - backslashes are literal unless they precede a double quote;
// - 2n backslashes and a quote give n backslashes, and the quote toggles
//   the quoted state; 2n+1 backslashes and a quote give n backslashes and a
//   literal quote.

#include <string>
#include <vector>

inline std::vector<std::string> splitReference(const std::string& line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  arguments.push_back(program);

  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
  return arguments;
}
