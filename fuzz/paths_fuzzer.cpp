// Cleaning is idempotent, keeps the root, never rises above it and leaves no
// repeated or trailing separator; directory parts come out clean. The "UNC"
// of a device or verbatim path counts in any letter case.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "paths.h"

namespace {

bool hasParentElement(const std::string& path, char sep) {
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(sep, start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "\\?\UNC" or "\\.\UNC", its last three letters in any case, as a
// whole element. Separators are backslashes already.
bool hasUncPrefix(const std::string& p) {
  return p.size() >= 7 && p.compare(0, 2, "\\\\") == 0 && (p[2] == '?' || p[2] == '.') && p[3] == '\\' &&
         upper(p[4]) == 'U' && upper(p[5]) == 'N' && upper(p[6]) == 'C' && (p.size() == 7 || p[7] == '\\');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Style style = data[0] % 2 == 0 ? Style::windows : Style::posix;
  const char sep = style == Style::windows ? '\\' : '/';
  std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string clean = cleanPath(style, path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(cleanPath(style, clean) == clean);
  const std::string directory = directoryPart(style, path);
  FUZZ_CHECK(cleanPath(style, directory) == directory);

  std::string normal = path;
  if (style == Style::windows) {
    for (char& c : normal) {
      if (c == '/') c = '\\';
    }
  }
  if (style == Style::posix && !normal.empty() && normal[0] == '/') {
    FUZZ_CHECK(clean[0] == '/');
    FUZZ_CHECK(!hasParentElement(clean, sep));
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean == "/" || clean.back() != '/');
  }
  if (style == Style::windows && normal.size() >= 3 && isLetter(normal[0]) && normal[1] == ':' &&
      normal[2] == '\\') {
    FUZZ_CHECK(clean.compare(0, 3, normal, 0, 3) == 0);
    FUZZ_CHECK(!hasParentElement(clean.substr(3), sep));
    FUZZ_CHECK(clean.find("\\\\") == std::string::npos);
    FUZZ_CHECK(clean.size() == 3 || clean.back() != '\\');
  }
  if (style == Style::windows && normal.size() >= 1 && normal[0] == '\\' &&
      (normal.size() == 1 || normal[1] != '\\')) {
    FUZZ_CHECK(clean[0] == '\\');
    FUZZ_CHECK(!hasParentElement(clean.substr(1), sep));
  }
  if (style == Style::windows && normal.size() >= 3 && normal[0] == '\\' && normal[1] == '\\' &&
      normal[2] != '\\') {
    FUZZ_CHECK(clean.compare(0, 2, "\\\\") == 0);
  }
  if (style == Style::windows && hasUncPrefix(normal)) {
    // The path with the prefix in capitals cleans alike, but for the prefix.
    std::string capitals = normal;
    for (size_t i = 4; i < 7; ++i) capitals[i] = upper(capitals[i]);
    std::string expected = cleanPath(style, capitals);
    expected.replace(4, 3, normal, 4, 3);
    FUZZ_CHECK(clean == expected);
  }
  return 0;
}
