#include "driver/convert/value.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace camdrv::convert {

namespace {

// The same few configured numbers are converted for every reading of every point, and
// the shortest-digit search costs far more than the arithmetic. A small per-thread
// table remembers recent conversions; the conversion is a pure function, so a stale
// entry cannot exist, only a missing one.
struct CachedNumber {
  uint64_t bits = 0;
  int64_t coefficient = 0;
  int64_t exponent = 0;
  bool used = false;
};
constexpr size_t kCachedNumbers = 64;

}  // namespace

std::optional<Decimal> ConfiguredNumber(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  if (!std::isfinite(*v)) return std::nullopt;
  thread_local std::array<CachedNumber, kCachedNumbers> cache;
  uint64_t bits;
  std::memcpy(&bits, &*v, sizeof bits);
  CachedNumber& slot = cache[(bits ^ (bits >> 29) ^ (bits >> 47)) % kCachedNumbers];
  if (slot.used && slot.bits == bits) return Decimal::FromParts(slot.coefficient, slot.exponent);
  std::optional<Decimal> d = Decimal::FromDouble(*v);
  if (d && d->IsSmall()) {
    slot = {bits, d->Coefficient().convert_to<int64_t>(), d->Exponent(), true};
  }
  return d;
}

Decimal Value(const entity::Tag& tag, const Decimal& in) {
  Decimal d = in;
  if (tag.TagValue) {
    const entity::TagValue& tv = *tag.TagValue;
    const std::optional<Decimal> min_raw = ConfiguredNumber(tv.MinRaw);
    const std::optional<Decimal> max_raw = ConfiguredNumber(tv.MaxRaw);
    const std::optional<Decimal> min_value = ConfiguredNumber(tv.MinValue);
    const std::optional<Decimal> max_value = ConfiguredNumber(tv.MaxValue);
    if (min_raw && max_raw && min_value && max_value && *max_raw != *min_raw) {
      // The unclamped reading follows the line: a raw value outside the raw range lands
      // outside the engineering range. The quotient is rounded to 16 places before the
      // product, so 1 on 0..3 onto 0..3 gives 0.9999999999999999, not 1; users compare
      // published values against that.
      const Decimal q = *(d - *min_raw).Div(*max_raw - *min_raw);
      d = q * (*max_value - *min_value) + *min_value;
    } else {
      if (min_raw && d < *min_raw) d = *min_raw;
      if (max_raw && d > *max_raw) d = *max_raw;
    }
  }
  if (tag.Fixed) d = d.Round(*tag.Fixed);
  if (const std::optional<Decimal> mod = ConfiguredNumber(tag.Mod)) d = d * *mod;
  return d;
}

}  // namespace camdrv::convert
