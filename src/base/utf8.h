#pragma once
// UTF-8 decoding and Unicode classes with the platform's rules: an invalid
// byte decodes as U+FFFD with width 1, so every byte of a text is consumed
// exactly once, whatever the text holds.
#include <cstddef>
#include <string>
#include <string_view>

namespace camdrv::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
// Bytes below this are one-byte runes.
inline constexpr unsigned char kRuneSelf = 0x80;
inline constexpr int kUTFMax = 4;

struct DecodedRune {
  char32_t rune;
  int width;  // bytes consumed: 0 only for an empty text
};

// Decodes the first rune of s. An empty text gives (U+FFFD, 0); a byte that
// does not begin a valid, shortest, non-surrogate encoding of at most U+10FFFF
// gives (U+FFFD, 1). A correctly encoded U+FFFD gives (U+FFFD, 3).
DecodedRune DecodeRune(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidString(std::string_view s);

// True when r can be encoded: at most U+10FFFF and not a surrogate.
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Bytes needed to encode r; a rune that cannot be encoded counts as U+FFFD (3).
int RuneLen(char32_t r);

// Writes r into buf (at least kUTFMax bytes) and returns the count written;
// a rune that cannot be encoded is written as U+FFFD.
int EncodeRune(char* buf, char32_t r);
void AppendRune(std::string& out, char32_t r);

// Printable as the platform sees it: letters, marks, numbers, punctuation,
// symbols, and U+0020 as the only space.
bool IsPrint(char32_t r);
// White space by the Unicode White_Space property: '\t', '\n', '\v', '\f',
// '\r', ' ', U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool IsSpace(char32_t r);

// Each run of invalid bytes replaced by replacement (empty: removed).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);
// Each invalid byte replaced by its own U+FFFD, as a decoder sees it.
std::string ReplaceInvalidBytes(std::string_view s);
// Invalid bytes removed.
inline std::string RemoveInvalidBytes(std::string_view s) { return ToValidUTF8(s, {}); }

}  // namespace camdrv::base
