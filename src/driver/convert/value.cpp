#include "driver/convert/value.h"

namespace camdrv::convert {

std::optional<Decimal> ConfiguredNumber(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromDouble(*v);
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
