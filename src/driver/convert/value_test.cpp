/*
 * Checks Value against exact decimal strings and ConfiguredNumber against the uncached conversion
 * it stands for. The table test turns each reading into a decimal with Decimal::FromDouble, runs
 * it through Value and compares String(), so any difference in digits fails a case. The other
 * tests cover a float reading, a 64-bit integer beyond double precision, and enough distinct
 * numbers to overflow the per-thread table.
 */
#include "driver/convert/value.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace camdrv::convert {
namespace {

using std::nullopt;
using Opt = std::optional<double>;

// Arguments come raw range first, but TagValue's members run MinValue, MaxValue, MinRaw, MaxRaw,
// so the braced initializer reorders them; mixing them up here would swap the ranges in every
// case.
entity::Tag Scaled(Opt min_raw, Opt max_raw, Opt min_value, Opt max_value) {
  entity::Tag t;
  t.TagValue = entity::TagValue{min_value, max_value, min_raw, max_raw};
  return t;
}

// TagValue stays absent, so Value skips scaling and clamping and only rounds and multiplies.
entity::Tag Rounded(std::optional<int32_t> fixed, Opt mod) {
  entity::Tag t;
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}

struct Case {
  const char* name;
  entity::Tag tag;
  double reading;
  const char* want;  // the exact decimal result
};

TEST(Value, ScalingClampingRoundingAndFactor) {
  // Reading 5 scales to (5-4)/16 = 0.0625, times 100 is 6.25, and Fixed 1 rounds half away to 6.3.
  entity::Tag scaled_then_fixed = Scaled(4, 20, 0, 100);
  scaled_then_fixed.Fixed = 1;
  // Reading 1.234 scales to 123.4, Fixed -2 rounds to hundreds giving 100, and Mod 0.01 makes that
  // 1.
  entity::Tag all = Scaled(0, 10, 0, 1000);
  all.Fixed = -2;
  all.Mod = 0.01;

  // Traces: 12.34 gives (12.34-4)/16 = 0.52125, times 100 is 52.125; the descending range maps 8
  // to 0.25*(0-100)+100 = 75; with raw bounds 10..0 the lower clamp lifts 5 to 10 and the upper
  // clamp, applied second, drops it to 0, so every reading ends at 0; equal raw bounds fall back
  // to clamping onto 5.
  const Case cases[] = {
      {"4..20 onto 0..100, mid", Scaled(4, 20, 0, 100), 12, "50"},
      {"4..20 onto 0..100, below: not clamped", Scaled(4, 20, 0, 100), 2, "-12.5"},
      {"4..20 onto 0..100, above: not clamped", Scaled(4, 20, 0, 100), 24, "125"},
      {"4..20 onto 0..100, fraction", Scaled(4, 20, 0, 100), 12.34, "52.125"},
      {"descending engineering range", Scaled(4, 20, 100, 0), 8, "75"},
      {"quotient rounded to 16 places first", Scaled(0, 3, 0, 3), 1, "0.9999999999999999"},
      {"quotient rounded half away", Scaled(0, 3, 0, 3), 2, "2.0000000000000001"},
      {"only raw bounds, above", Scaled(0, 100, nullopt, nullopt), 150, "100"},
      {"only raw bounds, below", Scaled(0, 100, nullopt, nullopt), -5, "0"},
      {"only raw bounds, inside", Scaled(0, 100, nullopt, nullopt), 50, "50"},
      {"lower raw bound above upper, low", Scaled(10, 0, nullopt, nullopt), 5, "0"},
      {"lower raw bound above upper, high", Scaled(10, 0, nullopt, nullopt), 15, "0"},
      {"lower raw bound above upper, negative", Scaled(10, 0, nullopt, nullopt), -3, "0"},
      {"equal raw bounds: clamp to the bound, below", Scaled(5, 5, 0, 100), 3, "5"},
      {"equal raw bounds: clamp to the bound, above", Scaled(5, 5, 0, 100), 7, "5"},
      {"three bounds, no max value: clamp", Scaled(0, 10, 0, nullopt), 15, "10"},
      {"three bounds, no min value: clamp", Scaled(0, 10, nullopt, 100), -1, "0"},
      {"three bounds, no max raw: lower clamp only", Scaled(0, nullopt, 0, 100), 150, "150"},
      {"three bounds, no min raw: upper clamp only", Scaled(nullopt, 10, 0, 100), -150, "-150"},
      {"no bounds at all", Scaled(nullopt, nullopt, nullopt, nullopt), 1.5, "1.5"},
      {"fixed 2 rounds the decimal 1.005 up", Rounded(2, nullopt), 1.005, "1.01"},
      {"fixed 2, negative", Rounded(2, nullopt), -1.005, "-1.01"},
      {"fixed -1 down", Rounded(-1, nullopt), 1234, "1230"},
      {"fixed -1 half", Rounded(-1, nullopt), 1235, "1240"},
      {"fixed -1 negative half", Rounded(-1, nullopt), -1235, "-1240"},
      {"fixed beyond the places", Rounded(5, nullopt), 1.25, "1.25"},
      {"huge fixed finishes at once", Rounded(1000000000, nullopt), 1.005, "1.005"},
      {"huge negative fixed", Rounded(-1000000000, nullopt), 1e300, "0"},
      {"fixed 0 then factor 0.1", Rounded(0, 0.1), 12.34, "1.2"},
      {"factor is exact", Rounded(nullopt, 0.1), 3, "0.3"},
      {"factor after rounding brings places back", Rounded(0, 0.5), 3.3, "1.5"},
      {"scaling, then rounding", scaled_then_fixed, 5, "6.3"},
      {"scaling, rounding to hundreds, factor", all, 1.234, "1"},
      {"non-finite factor counts as absent", Rounded(nullopt, HUGE_VAL), 2.5, "2.5"},
      {"nothing configured", entity::Tag{}, 12.34, "12.34"},
  };
  for (const Case& c : cases) {
    // FromDouble gives the shortest decimal of the double, so 1.005 enters as 1.005 and Fixed 2
    // rounds it up.
    const Decimal got = Value(c.tag, *Decimal::FromDouble(c.reading));
    EXPECT_EQ(got.String(), c.want) << c.name;
  }
}

// 0.1f enters as 0.1, its own shortest decimal, not the longer decimal of the float widened to
// double, so the factor 10 gives exactly 1.
TEST(Value, Float32ReadingEntersAsItsOwnShortestDecimal) {
  const Decimal got = Value(Rounded(nullopt, 10), *Decimal::FromFloat(0.1f));
  EXPECT_EQ(got.String(), "1");
  EXPECT_EQ(got.ToDouble(), 1.0);
}

TEST(Value, IntegerReadingsStayExact) {
  // UINT64_MAX passes through unchanged; Fixed -3 rounds it to 18446744073709552000 and Mod 2
  // doubles that, exact digits a double cannot hold.
  const Decimal big = Decimal::FromUint64(UINT64_MAX);
  EXPECT_EQ(Value(entity::Tag{}, big).String(), "18446744073709551615");
  EXPECT_EQ(Value(Rounded(-3, 2), big).String(), "36893488147419104000");
}

TEST(ConfiguredNumber, RepeatedAndCollidingLookupsGiveTheExactDecimal) {
  // More numbers than the per-thread table holds, looked up repeatedly and in turn, so
  // that hits, misses and evictions all occur.
  std::vector<double> numbers;
  // 302 numbers against a 64-slot table; -0.0 has other bits than 0.0, so it is a key of its own.
  for (int i = 0; i < 300; ++i) numbers.push_back(i * 0.37 - 40);
  numbers.push_back(1e300);
  numbers.push_back(-0.0);
  for (int round = 0; round < 3; ++round) {
    for (double v : numbers) {
      const std::optional<Decimal> got = ConfiguredNumber(v);
      ASSERT_TRUE(got.has_value()) << v;
      ASSERT_EQ(got->String(), Decimal::FromDouble(v)->String()) << v;
    }
  }
  // Absent, NaN and negative infinity give none before the table is read.
  EXPECT_FALSE(ConfiguredNumber(std::nullopt).has_value());
  EXPECT_FALSE(ConfiguredNumber(std::nan("")).has_value());
  EXPECT_FALSE(ConfiguredNumber(-HUGE_VAL).has_value());
}

}  // namespace
}  // namespace camdrv::convert
