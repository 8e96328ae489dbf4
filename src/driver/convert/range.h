#pragma once

#include <optional>
#include <string>

#include "driver/convert/decimal.h"
#include "driver/entity/tag.h"

namespace camdrv::convert {

// What the range rules decide for one reading.
struct RangeResult {
  // What is published for the data point; none leaves the data point out.
  std::optional<double> Value;
  // The rejected reading, published beside the value ("save" of the methods).
  std::optional<double> RawValue;
  // The invalid type of the condition that rejected the reading (method "invalid").
  std::string InvalidType;
  // Whether the published value becomes the previous value of the next reading.
  bool Save = false;

  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// The range and condition rules of a tag for reading d, given the previous published
// value of the same data point (none before the first one). Three forms, tried in this
// order: the limit mode when both limits are set, else the method "valid" (conditions
// describe good values) or "invalid" (conditions describe bad values). The limit mode
// never saves; every outcome of the two methods does. An absent d gives the empty
// result. Results that are configured numbers are returned exactly as configured;
// computed ones are the nearest float of the exact decimal. A configured limit, bound
// or threshold that is not finite cannot be compared exactly and counts as absent.
RangeResult Range(const entity::Range& rule, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& d);

}  // namespace camdrv::convert
