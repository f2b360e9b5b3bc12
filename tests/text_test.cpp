#include "text.h"

#include <gtest/gtest.h>

namespace {

struct Utf16Case {
  std::u16string utf16;
  std::string wtf8;
};

const Utf16Case kConversions[] = {
    {u"", ""},
    {u"abc", "abc"},
    {u"\u00E9", "\xC3\xA9"},
    {u"\u542F\u52A8", "\xE5\x90\xAF\xE5\x8A\xA8"},
    {u"\U0001F600", "\xF0\x9F\x98\x80"},
    {u"\u0080", "\xC2\x80"},  // the first and last code point of each length
    {u"\u07FF", "\xDF\xBF"},
    {u"\u0800", "\xE0\xA0\x80"},
    {u"\uD7FF", "\xED\x9F\xBF"},
    {u"\uE000", "\xEE\x80\x80"},
    {u"\uFFFF", "\xEF\xBF\xBF"},
    {u"\U00010000", "\xF0\x90\x80\x80"},
    {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {std::u16string(1, u'\xD800'), "\xED\xA0\x80"},                      // lone high surrogate
    {std::u16string(1, u'\xDFFF'), "\xED\xBF\xBF"},                      // lone low surrogate
    {std::u16string{u'\xDC00', u'\xD800'}, "\xED\xB0\x80\xED\xA0\x80"},  // reversed pair
    {std::u16string{u'a', u'\xD83D'}, "a\xED\xA0\xBD"},                  // high at the end
};

TEST(Wtf8, ConvertsBothWaysWithoutLoss) {
  for (const Utf16Case& c : kConversions) {
    EXPECT_EQ(wtf8FromUtf16(c.utf16), c.wtf8);
    EXPECT_EQ(utf16FromWtf8(c.wtf8), c.utf16);
  }
}

TEST(Wtf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(utf16FromWtf8("a\xFF"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf16FromWtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(utf16FromWtf8("\xE5\x90"), u"\uFFFD\uFFFD");  // cut short
}

// Byte sequences that are not WTF-8: each of their bytes stands for one
// U+FFFD wherever text is decoded, and lower-casing keeps them as they are.
struct NotWtf8Case {
  const char* what;
  std::string bytes;
  size_t replacements;
};

const NotWtf8Case kNotWtf8[] = {
    {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
    {"far above U+10FFFF", "\xF7\xBF\xBF\xBF", 4},
    {"a lead byte that starts nothing", "\xF5\x80\x80\x80", 4},
    {"five bytes", "\xF8\x88\x80\x80\x80", 5},
    {"U+0000 over-long in two", std::string("\xC0\x80", 2), 2},
    {"U+007F over-long in two", "\xC1\xBF", 2},
    {"U+0000 over-long in three", "\xE0\x80\x80", 3},
    {"U+0041 over-long in three", "\xE0\x81\x81", 3},
    {"U+07FF over-long in three", "\xE0\x9F\xBF", 3},
    {"U+0000 over-long in four", "\xF0\x80\x80\x80", 4},
    {"U+FFFF over-long in four", "\xF0\x8F\xBF\xBF", 4},
    {"cut short before its last byte", "\xF0\x9F\x98", 3},
    {"a continuation byte alone", "\x80", 1},
};

TEST(NotWtf8, EveryByteBecomesOneReplacementWhereverTextIsDecoded) {
  for (const NotWtf8Case& c : kNotWtf8) {
    std::u16string units = u"a";
    std::string utf8 = "a";
    for (size_t i = 0; i < c.replacements; ++i) {
      units += u'\uFFFD';
      utf8 += "\xEF\xBF\xBD";
    }
    units += u"b";
    utf8 += "b";
    EXPECT_EQ(utf16FromWtf8("a" + c.bytes + "b"), units) << c.what;
    EXPECT_EQ(validUtf8("a" + c.bytes + "b"), utf8) << c.what;
    EXPECT_EQ(lowerCase("A" + c.bytes + "B"), "a" + c.bytes + "b") << c.what;
  }
}

TEST(ValidUtf8, ReplacesSurrogatesAndInvalidBytesOnly) {
  EXPECT_EQ(validUtf8("\xE5\x90\xAF \xF0\x9F\x98\x80"), "\xE5\x90\xAF \xF0\x9F\x98\x80");
  EXPECT_EQ(validUtf8("a\xED\xA0\x80"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(validUtf8("\xFF"), "\xEF\xBF\xBD");
}

TEST(LowerCase, MapsEveryLetterWithALowerCaseForm) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"PYTHONUTF8", "pythonutf8"},
      {"\xC3\x84", "\xC3\xA4"},                  // Ä -> ä
      {"\xCE\xA3", "\xCF\x83"},                  // Σ -> σ
      {"\xD0\x96", "\xD0\xB6"},                  // Ж -> ж
      {"\xC4\xB0", "i"},                         // İ -> i (simple mapping)
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign -> k
      {"\xC5\xB8", "\xC3\xBF"},                  // Ÿ -> ÿ
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},  // Ā ā -> ā ā
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret Long I, outside the BMP
      {"\xC3\x9F", "\xC3\x9F"},                  // ß has no simple lower-case mapping change
      {"\xED\xA0\x80"
       "A",
       "\xED\xA0\x80"
       "a"},  // a lone surrogate is kept
      {"\xFF"
       "A",
       "\xFF"
       "a"},  // so is an invalid byte
      {"=C:", "=c:"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerCase(c.text), c.lower) << c.text;
}

TEST(LowerCodePoint, HonoursRunStrides) {
  EXPECT_EQ(lowerCodePoint(0x0100), char32_t{0x0101});
  EXPECT_EQ(lowerCodePoint(0x0101), char32_t{0x0101});
  EXPECT_EQ(lowerCodePoint(0x012E), char32_t{0x012F});
  EXPECT_EQ(lowerCodePoint(U'Z'), U'z');
  EXPECT_EQ(lowerCodePoint(U'['), U'[');
  EXPECT_EQ(lowerCodePoint(0x10FFFF), char32_t{0x10FFFF});
}

}  // namespace
