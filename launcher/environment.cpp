/*
 * Merges inherited environment entries with the fixed Python settings and converts between entry
 * lists and Windows environment blocks. Two different foldings are at work: duplicates are found
 * by environmentName, lower-cased on Windows, while order and the SYSTEMROOT test use
 * environmentSortKey, which folds ASCII letters only.
 */
#include "environment.h"

#include <algorithm>
#include <unordered_map>

#include "text.h"

const char* const kPythonSettings[3] = {
    "PYTHONUTF8=1",
    "PYTHONIOENCODING=utf-8",
    "PYTHONDONTWRITEBYTECODE=1",
};

std::string environmentName(const std::string& entry, bool& named) {
  size_t end = entry.find('=');
  // For "=C:=C:\x" the search from 1 finds index 3, giving the name "=C:".
  if (end == 0) end = entry.find('=', 1);
  named = end != std::string::npos;
  return named ? entry.substr(0, end) : std::string();
}

std::string environmentSortKey(const std::string& entry) {
  const size_t equals = entry.find('=');
  std::string key = equals == std::string::npos ? std::string() : entry.substr(0, equals);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return key;
}

std::vector<std::string> buildEnvironment(Style style, const std::vector<std::string>& inherited,
                                          const std::string& systemRoot) {
  std::vector<std::string> all = inherited;
  all.insert(all.end(), std::begin(kPythonSettings), std::end(kPythonSettings));

  // Walk from the end so that the last entry of each name is the one kept.
  std::vector<std::string> kept;
  std::unordered_map<std::string, bool> seen;
  bool hasSystemRoot = false;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->empty()) continue;
    bool named;
    std::string name = environmentName(*it, named);
    if (named) {
      if (style == Style::windows) name = lowerCase(name);
      // emplace fails when a later entry already took this name, so with A=1 and then A=2 only A=2
      // is kept.
      if (!seen.emplace(name, true).second) continue;
    }
    if (it->find('=') != std::string::npos && environmentSortKey(*it) == "SYSTEMROOT") {
      hasSystemRoot = true;
    }
    kept.push_back(*it);
  }
  // The walk collected entries backwards, so this restores their order.
  std::reverse(kept.begin(), kept.end());
  if (style == Style::posix) return kept;

  if (!hasSystemRoot) kept.push_back("SYSTEMROOT=" + systemRoot);
  std::vector<std::string> keys;
  keys.reserve(kept.size());
  for (const std::string& entry : kept) keys.push_back(environmentSortKey(entry));
  if (std::is_sorted(keys.begin(), keys.end())) return kept;

  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indexes lets each key be computed once. Stability keeps entries with equal keys, such
  // as the per-drive ones with an empty key, in their given order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> sorted;
  sorted.reserve(kept.size());
  for (const size_t i : order) sorted.push_back(std::move(kept[i]));
  return sorted;
}

std::u16string environmentBlock(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const std::string& entry : entries) {
    block += utf16FromWtf8(entry);
    block += u'\0';
  }
  // With no entries, this zero and the next make the two units an empty block needs.
  if (block.empty()) block += u'\0';
  block += u'\0';
  return block;
}

std::vector<std::string> environmentEntries(const std::u16string& block) {
  std::vector<std::string> entries;
  for (size_t i = 0; i < block.size();) {
    size_t end = block.find(u'\0', i);
    if (end == std::u16string::npos) end = block.size();
    // An empty entry marks the end of the block.
    if (end == i) break;
    entries.push_back(wtf8FromUtf16(block.substr(i, end - i)));
    i = end + 1;
  }
  return entries;
}
