#pragma once

#include <string>
#include <vector>

#include "style.h"

// The settings that the application always receives, appended in this order
// after the inherited entries, so that they win over inherited values.
extern const char* const kPythonSettings[3];

// Returns the name of an environment entry for telling duplicates apart: the
// text before its first "=", or, for an entry that begins with "=" (the
// per-drive folders of Windows, "=C:=C:\x"), the text before its second "=".
// Sets `named` to false for an entry that has no such name (no "=" at all, or
// a leading "=" and no second one); such an entry is never merged.
std::string environmentName(const std::string& entry, bool& named);

// Returns the key that orders Windows environment blocks: the text before the
// first "=" (empty for an entry that begins with "=" or has none) with a to z
// counted as A to Z and every other byte kept.
std::string environmentSortKey(const std::string& entry);

// Builds the application's environment from the inherited entries, in their
// order: appends kPythonSettings, then keeps one entry per name (the last, at
// its own place; names compared after lower-casing on Windows, exactly on
// POSIX), drops empty entries, keeps unnamed entries where they stand. On
// Windows it then appends "SYSTEMROOT=" and `systemRoot` when no entry is
// named SYSTEMROOT in any letter case, and puts the list in order of
// environmentSortKey (bytewise, a key that begins a longer one first); a
// list in that order already stays as it is. POSIX keeps the order.
std::vector<std::string> buildEnvironment(Style style, const std::vector<std::string>& inherited,
                                          const std::string& systemRoot);

// Returns the Windows environment block of the entries: each in UTF-16 and
// ended by a zero unit, the block ended by a further zero unit (an empty list
// gives two zero units).
std::u16string environmentBlock(const std::vector<std::string>& entries);

// Splits a Windows environment block (as the system hands it out) into its
// entries, in order, up to the first empty one.
std::vector<std::string> environmentEntries(const std::u16string& block);
