#include "paths.h"

#include <vector>

namespace {

char separator(Style style) { return style == Style::windows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the next element of p from i: up to the next backslash or the end.
size_t elementEnd(const std::string& p, size_t i) {
  const size_t end = p.find('\\', i);
  return end == std::string::npos ? p.size() : end;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Length of the volume at the start of a Windows path whose separators are
// already backslashes: "C:", "\\server\share", "\\?\C:", "\\.\pipe",
// "\\?\UNC\server\share". Zero when there is none.
size_t windowsVolumeLength(const std::string& p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() < 3 || p[0] != '\\' || p[1] != '\\' || p[2] == '\\') return 0;
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && p[3] == '\\') {
    // Device and verbatim paths: the prefix and the volume name after it.
    size_t end = elementEnd(p, 4);
    if (equalsIgnoringCase(p.substr(4, end - 4), "UNC")) {
      if (end < p.size()) end = elementEnd(p, end + 1);  // server
      if (end < p.size()) end = elementEnd(p, end + 1);  // share
    }
    return end;
  }
  // A network share: two backslashes, a server name and a share name.
  size_t end = elementEnd(p, 2);
  if (end < p.size()) end = elementEnd(p, end + 1);
  return end;
}

// An element of a relative result that a later reading would take for a
// drive ("C:"), which a leading ".\" keeps relative.
bool looksLikeDrive(const std::string& element) {
  return element.size() >= 2 && isLetter(element[0]) && element[1] == ':';
}

// Turns the forward slashes of a Windows path into backslashes and returns
// the length of its volume; a POSIX path stays as it is and has none.
size_t normalize(Style style, std::string& p) {
  if (style == Style::posix) return 0;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return windowsVolumeLength(p);
}

}  // namespace

std::string cleanPath(Style style, const std::string& path) {
  const char sep = separator(style);
  std::string p = path;
  const size_t volume = normalize(style, p);
  const bool rooted = volume < p.size() && p[volume] == sep;

  std::vector<std::string> elements;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  for (size_t i = volume; i < p.size();) {
    size_t end = p.find(sep, i);
    if (end == std::string::npos) end = p.size();
    std::string element = p.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > dotdots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++dotdots;
      }
      continue;
    }
    elements.push_back(std::move(element));
  }

  std::string out = p.substr(0, volume);
  if (rooted) out += sep;
  if (style == Style::windows && volume == 0 && !rooted && !elements.empty() &&
      looksLikeDrive(elements.front())) {
    out += ".\\";
  }
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out += sep;
    out += elements[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(Style style, std::initializer_list<std::string> elements) {
  std::string joined;
  for (const std::string& element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += separator(style);
    joined += element;
  }
  return joined.empty() ? joined : cleanPath(style, joined);
}

std::string directoryPart(Style style, const std::string& path) {
  std::string p = path;
  const size_t volume = normalize(style, p);
  const size_t last = p.rfind(separator(style));
  if (last == std::string::npos || last < volume) {
    return volume > 0 ? cleanPath(style, p.substr(0, volume)) : ".";
  }
  return cleanPath(style, p.substr(0, last + 1));
}
