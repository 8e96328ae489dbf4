#pragma once
// Integer texts read whole: a helper takes the whole text or nothing (no blanks, no
// '+', nothing after the digits), and tells a text that is no number from one whose
// number does not fit. Float texts are read where their formats are (the JSON
// reader, numberx, the decimal conversion): their rules differ from one another.
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace camdrv::base {

// kSyntax: the text is empty or holds anything but digits of the base; kRange: the
// digits do not fit the type.
enum class ParseStatus { kOk, kSyntax, kRange };

// Reads the whole of s as a T in base (2 to 36) by std::from_chars' rules: digits of
// either letter case, with one leading '-' for a signed T. *out changes only on kOk.
template <class T>
[[nodiscard]] ParseStatus ParseWhole(std::string_view s, T* out, int base = 10) {
  const char* end = s.data() + s.size();
  T v{};
  const std::from_chars_result r = std::from_chars(s.data(), end, v, base);
  if (r.ec == std::errc::invalid_argument || r.ptr != end) return ParseStatus::kSyntax;
  if (r.ec == std::errc::result_out_of_range) return ParseStatus::kRange;
  *out = v;
  return ParseStatus::kOk;
}

// Drops one leading '+' or '-' from *s; true when it was '-'.
inline bool TakeSign(std::string_view* s) {
  if (s->empty() || ((*s)[0] != '+' && (*s)[0] != '-')) return false;
  const bool neg = (*s)[0] == '-';
  s->remove_prefix(1);
  return neg;
}

// The letter case that a base prefix may take: lower only ("0x", "0o", "0b"), as
// YAML's core schema has it, or either ("0X" too), as the configuration decoder does.
enum class PrefixCase { kLower, kAnyCase };

struct PrefixedUint {
  ParseStatus status = ParseStatus::kSyntax;
  uint64_t value = 0;  // set on kOk
  int base = 10;       // 16, 8 or 2 after a prefix
};

// Reads the whole of s (no sign) as a 64-bit magnitude: a prefix 0x, 0o or 0b and at
// least one digit of its base, or decimal digits.
[[nodiscard]] PrefixedUint ParsePrefixedUint(std::string_view s, PrefixCase prefix_case);

}  // namespace camdrv::base
