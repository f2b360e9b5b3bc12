#pragma once

#include <initializer_list>
#include <string>

#include "style.h"

// Cleans a path lexically, touching no file system:
// - Windows: forward slashes become backslashes; the root is kept whole, be it
//   a drive ("C:" or "C:\"), a network share ("\\server\share"), a device or
//   verbatim prefix with its volume ("\\?\C:\", "\\.\pipe\",
//   "\\?\UNC\server\share\") or a lone "\";
// - POSIX: the root is a leading "/".
// Then repeated separators become one, "." elements go, ".." removes the
// element before it and never rises above the root (in a relative path a
// leading ".." stays), and no separator trails except at a root. An empty
// result is ".". Cleaning a cleaned path changes nothing.
std::string cleanPath(Style style, const std::string& path);

// Joins the non-empty elements with the style's separator and cleans the
// result. Joining nothing gives "".
std::string joinPath(Style style, std::initializer_list<std::string> elements);

// Returns the path without its last element, cleaned; "." for a bare name.
// The directory part of "D:\Portable\Svc\launcher.exe" is "D:\Portable\Svc",
// that of "C:\launcher.exe" is "C:\".
std::string directoryPart(Style style, const std::string& path);
