/*
 * Checks how the child's environment is put together, from single entries to the UTF-16 block.
 * environmentName and environmentSortKey are tested first, since the naming and ordering they show
 * are also visible in the lists that buildEnvironment returns. Those lists must replace inherited
 * Python settings, drop earlier duplicates and, in Windows style, be sorted and contain
 * SYSTEMROOT. The last tests turn entries into a block and back, including text that is not valid
 * Unicode.
 */
#include "environment.h"

#include <gtest/gtest.h>

#include "text.h"

namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentName, TellsNamesApart) {
  struct Case {
    const char* entry;
    bool named;
    const char* name;
  };
  // An equals sign in first place belongs to the name, so the separator is the next one: =C:=C:\x
  // is named =C: and ==x is named =. With no later equals sign, as in =lonely, the entry has no
  // name.
  const Case cases[] = {
      {"A=1", true, "A"},      {"A==b", true, "A"},    {"=C:=C:\\x", true, "=C:"}, {"Path=", true, "Path"},
      {"noequals", false, ""}, {"=lonely", false, ""}, {"=", false, ""},           {"==x", true, "="},
  };
  for (const Case& c : cases) {
    // Starts with the wrong answer, so a call that leaves the flag untouched fails.
    bool named = !c.named;
    EXPECT_EQ(environmentName(c.entry, named), c.name) << c.entry;
    EXPECT_EQ(named, c.named) << c.entry;
  }
}

TEST(EnvironmentSortKey, UpperCasesAsciiLettersOnly) {
  EXPECT_EQ(environmentSortKey("Path=C:\\x"), "PATH");
  // Per-drive and unnamed entries share the empty key, which puts them in front of the named ones.
  EXPECT_EQ(environmentSortKey("=C:=C:\\x"), "");
  EXPECT_EQ(environmentSortKey("noequals"), "");
  EXPECT_EQ(environmentSortKey("a_b=1"), "A_B");
  EXPECT_EQ(environmentSortKey("\xC3\xA4=1"), "\xC3\xA4");  // ä keeps its bytes
}

// One inherited list with the launcher's own system root, and the full list expected from them,
// order included.
struct BuildCase {
  const char* what;
  Entries inherited;
  const char* systemRoot;
  Entries expected;
};

// A later duplicate wins with its own spelling: B=2 followed by b=4 leaves b=4. Duplicates are
// matched with letters beyond ASCII folded, while the sort key folds ASCII alone, so the two
// comparisons must not be merged into one.
const BuildCase kWindowsCases[] = {
    {"a typical environment is sorted by name, per-drive entries first",
     {"Path=C:\\Windows", "windir=C:\\Windows", "SystemRoot=C:\\Windows", "=C:=C:\\x", "TEMP=C:\\t"},
     "C:\\Windows",
     {"=C:=C:\\x", "Path=C:\\Windows", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1",
      "SystemRoot=C:\\Windows", "TEMP=C:\\t", "windir=C:\\Windows"}},
    {"the three settings win over inherited values in any letter case",
     {"PYTHONUTF8=0", "pythonioencoding=cp936", "PythonDontWriteBytecode=", "SYSTEMROOT=r"},
     "r",
     {"PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "SYSTEMROOT=r"}},
    {"the last entry of a name wins; names fold beyond ASCII",
     {"\xC3\x84=1", "B=2", "\xC3\xA4=3", "SYSTEMROOT=r", "b=4"},
     "r",
     {"b=4", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "SYSTEMROOT=r",
      "\xC3\xA4=3"}},
    {"SYSTEMROOT is added with the launcher's own value when no entry has it",
     {"X=1"},
     "",
     {"PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "SYSTEMROOT=", "X=1"}},
    {"an entry without \"=\" does not count as SYSTEMROOT",
     {"SYSTEMROOT", "sysTemRoot=C:\\W"},
     "C:\\W",
     {"SYSTEMROOT", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1",
      "sysTemRoot=C:\\W"}},
    {"unnamed entries stay, empty entries go, per-drive names fold",
     {"junk", "=C:=C:\\x", "", "=D:=D:\\y", "junk", "=c:=c:\\z", "SYSTEMROOT=r"},
     "r",
     {"junk", "=D:=D:\\y", "junk", "=c:=c:\\z", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8",
      "PYTHONUTF8=1", "SYSTEMROOT=r"}},
    {"a to z count as A to Z, so letters sort before '_' and '['",
     {"_X=1", "[=2", "a=3", "SYSTEMROOT=r", "ab=4", "A_B=5", "PATHEXT=.exe", "PATH=p"},
     "r",
     {"a=3", "ab=4", "A_B=5", "PATH=p", "PATHEXT=.exe", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8",
      "PYTHONUTF8=1", "SYSTEMROOT=r", "[=2", "_X=1"}},
    {"letters beyond ASCII sort by their bytes, after ASCII",
     {"\xC3\xA9=1", "Z=2", "\xC3\x89t\xC3\xA9=3", "SYSTEMROOT=r"},
     "r",
     {"PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "SYSTEMROOT=r", "Z=2",
      "\xC3\x89t\xC3\xA9=3", "\xC3\xA9=1"}},
    {"a list in order already is kept, equal keys in their order",
     {"=D:=D:\\y", "=C:=C:\\x", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1",
      "SYSTEMROOT=C:\\W"},
     "C:\\W",
     {"=D:=D:\\y", "=C:=C:\\x", "PYTHONDONTWRITEBYTECODE=1", "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1",
      "SYSTEMROOT=C:\\W"}},
};

TEST(BuildEnvironment, WindowsTable) {
  for (const BuildCase& c : kWindowsCases) {
    EXPECT_EQ(buildEnvironment(Style::windows, c.inherited, c.systemRoot), c.expected) << c.what;
  }
}

// Feeding a result back in must change nothing: the settings may not be doubled, and entries with
// equal keys have to keep their order.
TEST(BuildEnvironment, WindowsResultIsStableUnderRebuilding) {
  for (const BuildCase& c : kWindowsCases) {
    EXPECT_EQ(buildEnvironment(Style::windows, c.expected, c.systemRoot), c.expected) << c.what;
  }
}

TEST(BuildEnvironment, PosixComparesNamesExactlyAndKeepsOrder) {
  const Entries inherited = {"A=1", "a=2", "PYTHONUTF8=0", "", "B", "A=3", "pythonutf8=x"};
  // A=1 gives way to the later A=3, which keeps its later place. The inherited PYTHONUTF8=0 goes,
  // but pythonutf8=x is a different name here and stays. The settings are appended unsorted, and
  // the system root is not used.
  const Entries expected = {"a=2",
                            "B",
                            "A=3",
                            "pythonutf8=x",
                            "PYTHONUTF8=1",
                            "PYTHONIOENCODING=utf-8",
                            "PYTHONDONTWRITEBYTECODE=1"};
  EXPECT_EQ(buildEnvironment(Style::posix, inherited, "ignored"), expected);
}

TEST(EnvironmentBlock, EachEntryEndsInZeroAndTheBlockInAnother) {
  // The length is given because the text contains zeros that would otherwise end it early. The
  // emoji takes two units, so the entries have 3 and 4 units, and three zeros bring the total to
  // 10.
  EXPECT_EQ(environmentBlock({"A=1", "\xC3\xA9=\xF0\x9F\x98\x80"}), std::u16string(u"A=1\0é=😀\0\0", 10));
  // Even an empty block needs two zeros.
  EXPECT_EQ(environmentBlock({}), std::u16string(u"\0\0", 2));
}

TEST(EnvironmentBlock, UnpairedSurrogatesReachTheBlockUnchanged) {
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  const std::u16string entry =
      u"X=a\xD800"
      u"b\xDC00";
  const std::u16string block = environmentBlock({wtf8FromUtf16(entry)});
  EXPECT_EQ(block, entry + std::u16string(2, u'\0'));
  EXPECT_EQ(environmentEntries(block), Entries{wtf8FromUtf16(entry)});
}

TEST(EnvironmentEntries, SplitsABlockUpToTheEmptyEntry) {
  // The 19 units include the literal's own final zero. B=2 lies behind the empty entry that ends
  // the block, so it must not be returned.
  EXPECT_EQ(environmentEntries(std::u16string(u"=C:=C:\\x\0A=1\0\0B=2\0", 19)),
            (Entries{"=C:=C:\\x", "A=1"}));
  // Without a closing zero, the end of the string ends the entry.
  EXPECT_EQ(environmentEntries(std::u16string(u"A=1", 3)), Entries{"A=1"});
  EXPECT_TRUE(environmentEntries(std::u16string()).empty());
}

}  // namespace
