#include "base/numparse.h"

namespace camdrv::base {

PrefixedUint ParsePrefixedUint(std::string_view s, PrefixCase prefix_case) {
  PrefixedUint r;
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (prefix_case == PrefixCase::kAnyCase && p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    r.base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (r.base != 10) s.remove_prefix(2);
  }
  r.status = ParseWhole(s, &r.value, r.base);
  return r;
}

}  // namespace camdrv::base
