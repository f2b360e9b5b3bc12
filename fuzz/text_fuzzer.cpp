// The text conversions against the byte ranges of well-formed UTF-8 (the
// Unicode Standard's table of well-formed byte sequences): any UTF-16 text
// survives the trip through WTF-8; well-formed UTF-8 comes back unchanged;
// every well-formed sequence decodes to its code point and every other byte
// to one U+FFFD, so nothing decodes to a surrogate that the input did not
// spell as one, nor to anything above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "text.h"

namespace {

// A lead byte and the bytes allowed after it.
struct SequenceRange {
  unsigned char leadFirst, leadLast;
  unsigned char secondFirst, secondLast;  // the second byte's own range
  size_t length;
};

// Well-formed UTF-8, the code points of each range and what lies beside it.
constexpr SequenceRange kUtf8Ranges[] = {
    {0x00, 0x7F, 0, 0, 1},        // U+0000 to U+007F
    {0xC2, 0xDF, 0x80, 0xBF, 2},  // U+0080 to U+07FF; C0 and C1 would be over-long
    {0xE0, 0xE0, 0xA0, 0xBF, 3},  // U+0800 to U+0FFF; E0 80..9F would be over-long
    {0xE1, 0xEC, 0x80, 0xBF, 3},  // U+1000 to U+CFFF
    {0xED, 0xED, 0x80, 0x9F, 3},  // U+D000 to U+D7FF; ED A0..BF are the surrogates
    {0xEE, 0xEF, 0x80, 0xBF, 3},  // U+E000 to U+FFFF
    {0xF0, 0xF0, 0x90, 0xBF, 4},  // U+10000 to U+3FFFF; F0 80..8F would be over-long
    {0xF1, 0xF3, 0x80, 0xBF, 4},  // U+40000 to U+FFFFF
    {0xF4, 0xF4, 0x80, 0x8F, 4},  // U+100000 to U+10FFFF; F4 90 and F5 up lie above
};

enum class Form { utf8, wtf8 };

bool inRange(unsigned char b, unsigned char first, unsigned char last) { return b >= first && b <= last; }

// The length of the well-formed sequence at text[i] and its code point in
// `c`, or 0. WTF-8 also takes a surrogate spelled in three bytes.
size_t sequenceAt(const std::string& text, size_t i, Form form, char32_t& c) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  for (const SequenceRange& range : kUtf8Ranges) {
    if (!inRange(lead, range.leadFirst, range.leadLast)) continue;
    if (range.length == 1) {
      c = lead;
      return 1;
    }
    if (i + range.length > text.size()) return 0;
    const unsigned char secondLast = form == Form::wtf8 && lead == 0xED ? 0xBF : range.secondLast;
    if (!inRange(byte(i + 1), range.secondFirst, secondLast)) return 0;
    for (size_t k = 2; k < range.length; ++k) {
      if (!inRange(byte(i + k), 0x80, 0xBF)) return 0;
    }
    // The payload bits: what the lead's marker leaves, then six a byte.
    c = lead & (0x7F >> range.length);
    for (size_t k = 1; k < range.length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    return range.length;
  }
  return 0;
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Well-formed UTF-8; or WTF-8, whose surrogates stand alone: a high one
// followed by a low one would be a pair spelled apart.
bool isWellFormed(const std::string& text, Form form) {
  char32_t previous = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t length = sequenceAt(text, i, form, c);
    if (length == 0) return false;
    if (isHighSurrogate(previous) && isLowSurrogate(c)) return false;
    previous = c;
    i += length;
  }
  return true;
}

bool hasUnpairedSurrogate(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      ++i;
    } else if (isSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    out += static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The same input as UTF-16 units, in little-endian order: any of them,
  // unpaired surrogates included, go to well-formed WTF-8 and back.
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const std::string wtf8 = wtf8FromUtf16(units);
  FUZZ_CHECK(isWellFormed(wtf8, Form::wtf8));
  FUZZ_CHECK(utf16FromWtf8(wtf8) == units);

  // Each well-formed WTF-8 sequence decodes to its code point and each byte
  // of anything else to one U+FFFD; for a file, a surrogate is replaced too.
  std::u16string decoded;
  std::string valid;
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    const size_t length = sequenceAt(bytes, i, Form::wtf8, c);
    if (length == 0) {
      decoded += u'\uFFFD';
      valid += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    appendUtf16(decoded, c);
    valid += isSurrogate(c) ? std::string("\xEF\xBF\xBD") : bytes.substr(i, length);
    i += length;
  }
  const std::u16string utf16 = utf16FromWtf8(bytes);
  FUZZ_CHECK(utf16 == decoded);
  FUZZ_CHECK(utf16FromWtf8(wtf8FromUtf16(utf16)) == utf16);
  const std::string forFile = validUtf8(bytes);
  FUZZ_CHECK(forFile == valid);
  FUZZ_CHECK(isWellFormed(forFile, Form::utf8));
  FUZZ_CHECK(!hasUnpairedSurrogate(utf16FromWtf8(forFile)));
  FUZZ_CHECK(validUtf8(forFile) == forFile);

  // Well-formed text comes back unchanged, and lower-casing keeps it so.
  if (isWellFormed(bytes, Form::wtf8)) FUZZ_CHECK(wtf8FromUtf16(utf16) == bytes);
  if (isWellFormed(bytes, Form::utf8)) {
    FUZZ_CHECK(forFile == bytes);
    FUZZ_CHECK(!hasUnpairedSurrogate(utf16));
    FUZZ_CHECK(isWellFormed(lowerCase(bytes), Form::utf8));
  }
  return 0;
}
