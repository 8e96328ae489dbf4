#pragma once

#include <optional>

#include "driver/convert/decimal.h"
#include "driver/entity/tag.h"

namespace camdrv::convert {

// The scaling rules of a tag, in their fixed order: linear scaling from the raw range
// onto the engineering range (or clamping to the raw bounds when the scaling is not
// fully configured), then rounding to `Fixed` places, then multiplication by `Mod`.
// The factor comes last on purpose: it can bring back places the rounding removed.
//
// Configured numbers enter as the shortest decimal of their float. A configured number
// that is not finite cannot take part in exact arithmetic and counts as absent.
Decimal Value(const entity::Tag& tag, const Decimal& d);

// A configured float as the decimal the rules compute with; none when it is absent or
// not finite.
std::optional<Decimal> ConfiguredNumber(const std::optional<double>& v);

}  // namespace camdrv::convert
