// The environment builder keeps one entry per name, the three settings
// exactly once, every unnamed entry, and its output in order; building its
// own output again changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "environment.h"
#include "text.h"

namespace {

// Counts the entries that have no name but do hold text. Empty ones are left out because the
// builder drops them, so this count must come out equal before and after a build.
size_t countUnnamed(const std::vector<std::string>& entries) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const std::string& entry) {
    bool named;
    environmentName(entry, named);
    return !named && !entry.empty();
  }));
}

void checkBuild(Style style, const std::vector<std::string>& inherited, const std::string& systemRoot) {
  const std::vector<std::string> built = buildEnvironment(style, inherited, systemRoot);
  std::set<std::string> names;
  for (const std::string& entry : built) {
    FUZZ_CHECK(!entry.empty());
    bool named;
    const std::string name = environmentName(entry, named);
    // insert reports false for a name already in the set. Windows names are folded first, so
    // "Path=a" and "PATH=b" count as one name there but as two on POSIX.
    if (named) FUZZ_CHECK(names.insert(style == Style::windows ? lowerCase(name) : name).second);
    // Nothing is made up: every entry was given, is a setting, or is SYSTEMROOT.
    FUZZ_CHECK(std::find(inherited.begin(), inherited.end(), entry) != inherited.end() ||
               std::find(std::begin(kPythonSettings), std::end(kPythonSettings), entry) !=
                   std::end(kPythonSettings) ||
               (style == Style::windows && entry == "SYSTEMROOT=" + systemRoot));
  }
  for (const char* setting : kPythonSettings) {
    FUZZ_CHECK(std::count(built.begin(), built.end(), setting) == 1);
  }
  // Unnamed entries are not merged, so two inherited copies of "abc" must both still be there.
  FUZZ_CHECK(countUnnamed(built) == countUnnamed(inherited));
  if (style == Style::windows) {
    FUZZ_CHECK(std::is_sorted(built.begin(), built.end(), [](const std::string& a, const std::string& b) {
      return environmentSortKey(a) < environmentSortKey(b);
    }));
  }
  // A second build appends the settings again and must drop the earlier copies without moving
  // anything.
  FUZZ_CHECK(buildEnvironment(style, built, systemRoot) == built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starting with one empty line keeps front() valid for empty input, which then gives an empty
  // system root and no inherited entries.
  std::vector<std::string> lines = {std::string()};
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      // Input ending in a line feed leaves an empty last entry, which tests that empty entries are
      // dropped.
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(data[i]);
    }
  }
  const std::string systemRoot = lines.front();
  const std::vector<std::string> inherited(lines.begin() + 1, lines.end());
  checkBuild(Style::windows, inherited, systemRoot);
  checkBuild(Style::posix, inherited, systemRoot);
  return 0;
}
