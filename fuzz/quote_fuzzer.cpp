// Any list of arguments, written as a command line and split back by the
// documented rules, is the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "cmdline.h"
#include "split_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = {"prog"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  arguments.push_back(current);
  const std::string line = commandLine(arguments);
  FUZZ_CHECK(splitReference(line) == arguments);
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string quoted = quoteArgument(arguments[i]);
    FUZZ_CHECK((splitReference("p " + quoted) == std::vector<std::string>{"p", arguments[i]}));
  }
  return 0;
}
