#pragma once

#include <string>
#include <vector>

// Writes one argument so that the platform's standard command-line splitting
// (CommandLineToArgvW, and the C runtime's) gives it back unchanged:
// - an empty argument becomes "";
// - one with no space, tab, double quote or backslash stays as it is;
// - one with a space or tab and neither double quote nor backslash is
//   enclosed in double quotes;
// - otherwise it is enclosed in double quotes if it holds a space or tab,
//   each double quote becomes backslash-quote after the backslashes directly
//   before it are doubled, and, when enclosed, the backslashes directly
//   before the closing quote are doubled; other backslashes stay as they are.
std::string quoteArgument(const std::string& argument);

// Writes the arguments, element 0 included, each quoted as above, separated
// by single spaces.
std::string commandLine(const std::vector<std::string>& arguments);
