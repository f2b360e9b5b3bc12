#pragma once

#include <cstdint>
#include <string>

// Strings inside the launcher are WTF-8: UTF-8 that may also hold unpaired
// UTF-16 surrogates (U+D800 to U+DFFF, three bytes each), so that every
// UTF-16 string that Windows hands out, valid or not, survives a round trip.

// Converts UTF-16 to WTF-8. Loses nothing: a surrogate pair becomes one
// four-byte sequence, an unpaired surrogate its own three-byte sequence.
std::string wtf8FromUtf16(const std::u16string& text);

// Converts WTF-8 back to UTF-16; the exact inverse of wtf8FromUtf16 for its
// results. Bytes that are not WTF-8 become U+FFFD each.
std::u16string utf16FromWtf8(const std::string& text);

// Returns the text as well-formed UTF-8 for a file or pipe: unpaired
// surrogates and invalid bytes become U+FFFD, everything else is unchanged.
std::string validUtf8(const std::string& text);

// Returns the simple lower-case mapping of one code point (Unicode Character
// Database, field 13), or the code point itself when it has none.
char32_t lowerCodePoint(char32_t c);

// Lower-cases every character of a WTF-8 text that has a lower-case form,
// not only A to Z; the same result on every platform and in every locale.
// Bytes that are not WTF-8 are kept as they are.
std::string lowerCase(const std::string& text);
