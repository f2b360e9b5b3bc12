#pragma once

// The conventions of the operating system a launcher runs on: its path syntax
// and how it names environment variables.
enum class Style {
  // Backslash paths with drive letters and network prefixes; environment
  // names compared without regard to letter case.
  windows,
  // Slash paths from a single root; environment names compared exactly.
  posix,
};
