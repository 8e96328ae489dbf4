#pragma once
// Letter case of ASCII text: the rules of the protocols and locales compared
// here (URL schemes, locale tags) fold ASCII letters only.
#include <string>
#include <string_view>

namespace camdrv::base {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace camdrv::base
