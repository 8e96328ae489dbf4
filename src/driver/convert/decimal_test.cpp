/*
 * Tests the exact decimal type. Table cases pin entry from floats, integers and text, plus
 * arithmetic, comparison, rounding and conversion back to the nearest double. Randomised property
 * tests then check the same operations against exact boost rationals, which serve as the
 * reference. Each property test draws values from a seeded RandomDecimals, so a failing run
 * repeats with the same inputs. Each property failure is traced with the text of its inputs.
 */
#include "driver/convert/decimal.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

namespace camdrv::convert {
namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;

// A parse failure records a test failure and yields zero, so the rest of the test still runs.
Decimal D(const char* text) {
  std::optional<Decimal> d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// ---------------------------------------------------------------------------
// Entry from floats and integers

TEST(DecimalFromFloat, ShortestDigitsOfTheFloat) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.005, "1.005"},  // the float lies just below 1.005; its shortest text is 1.005
      {-1.005, "-1.005"},
      {12.34, "12.34"},
      {0.0, "0"},
      {-0.0, "0"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},  // 2^64: shortest digits, padded
      {1e-7, "0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789012345678.0, "123456789012345680"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    std::optional<Decimal> d = Decimal::FromDouble(c.in);
    ASSERT_TRUE(d.has_value()) << c.want;
    EXPECT_EQ(d->String(), c.want);
    EXPECT_EQ(d->ToDouble(), c.in) << c.want;
  }
}

TEST(DecimalFromFloat, Float32UsesItsOwnShortestDigits) {
  struct Case {
    float in;
    std::string want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.005f, "1.005"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {-2.5f, "-2.5"},
      {1e-45f, "0." + std::string(44, '0') + "1"},
  };
  for (const Case& c : cases) {
    std::optional<Decimal> d = Decimal::FromFloat(c.in);
    ASSERT_TRUE(d.has_value()) << c.want;
    EXPECT_EQ(d->String(), c.want);
  }
  // The same value as a 64-bit float has many more digits.
  EXPECT_EQ(Decimal::FromDouble(static_cast<double>(0.1f))->String(), "0.10000000149011612");
}

TEST(DecimalFromFloat, NonFiniteHasNoDecimal) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_FALSE(Decimal::FromDouble(v).has_value()) << v;
    // Casting NaN or an infinity to float keeps it non-finite, so both entry points are covered.
    EXPECT_FALSE(Decimal::FromFloat(static_cast<float>(v)).has_value()) << v;
  }
}

TEST(DecimalFromInteger, Exact) {
  EXPECT_EQ(Decimal::FromInt64(0).String(), "0");
  EXPECT_EQ(Decimal::FromInt64(-42).String(), "-42");
  EXPECT_EQ(Decimal::FromInt64(INT64_MIN).String(), "-9223372036854775808");
  EXPECT_EQ(Decimal::FromInt64(INT64_MAX).String(), "9223372036854775807");
  EXPECT_EQ(Decimal::FromUint64(UINT64_MAX).String(), "18446744073709551615");
  // 2^53+1 has no exact double but is held exactly here.
  EXPECT_EQ(Decimal::FromInt64((int64_t{1} << 53) + 1).String(), "9007199254740993");
  // 1200 is held as 12 × 10^2.
  EXPECT_EQ(Decimal::FromInt64(1200).Exponent(), 2);  // normal form
}

TEST(DecimalParse, AcceptsPlainAndExponentForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  };
  // "1e99999999" has eight exponent digits, which Parse still reads, but 99,999,999 exceeds the
  // ±1,000,000 exponent limit. A leading space is rejected because trailing or leading text is not
  // skipped.
  const Case cases[] = {
      {"0", "0"},          {"-0.000", "0"},      {"+12.50", "12.5"},   {".5", "0.5"},
      {"5.", "5"},         {"1e3", "1000"},      {"1.5E-3", "0.0015"}, {"-12.5e+1", "-125"},
      {"00012", "12"},     {"", nullptr},        {"-", nullptr},       {".", nullptr},
      {"1e", nullptr},     {"1e+", nullptr},     {"1.2.3", nullptr},   {"12a", nullptr},
      {" 1", nullptr},     {"1e99999999", nullptr},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    std::optional<Decimal> d = Decimal::Parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(d.has_value()) << c.in;
    } else {
      ASSERT_TRUE(d.has_value()) << c.in;
      EXPECT_EQ(d->String(), c.want) << c.in;
    }
  }
}

// ---------------------------------------------------------------------------
// Arithmetic

TEST(DecimalArithmetic, Table) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    std::string want;
  };
  // Quotients keep 16 places. 0.00000000000000005 is exactly half of 10^-16, so it rounds away
  // from zero to one unit, while 0.000000000000000049 rounds to 0. The two 1e300 cases have
  // exponents 600 apart, beyond the 19 that fit the 128-bit path, so they go through the
  // big-integer path.
  const Case cases[] = {
      {"0.1", '+', "0.2", "0.3"},
      {"1", '-', "0.9999999999999999", "0.0000000000000001"},
      {"12", '-', "4", "8"},
      {"0.5", '*', "100", "50"},
      {"-0.875", '*', "100", "-87.5"},
      {"1.2", '*', "0.1", "0.12"},
      {"8", '/', "16", "0.5"},
      {"1", '/', "3", "0.3333333333333333"},
      {"2", '/', "3", "0.6666666666666667"},
      {"-2", '/', "3", "-0.6666666666666667"},
      {"1", '/', "-3", "-0.3333333333333333"},
      // Exactly half of the last place rounds away from zero.
      {"0.00000000000000005", '/', "1", "0.0000000000000001"},
      {"-0.00000000000000005", '/', "1", "-0.0000000000000001"},
      {"0.000000000000000049", '/', "1", "0"},
      {"1e300", '/', "1e-300", "1" + std::string(600, '0')},
      // Past the 64-bit coefficient and back.
      {"9223372036854775807", '+', "1", "9223372036854775808"},
      {"9223372036854775808", '-', "1", "9223372036854775807"},
      {"99999999999", '*', "99999999999", "9999999999800000000001"},
      {"1e-300", '+', "1e300", "1" + std::string(300, '0') + "." + std::string(299, '0') + "1"},
  };
  for (const Case& c : cases) {
    Decimal a = D(c.a), b = D(c.b), got;
    switch (c.op) {
      case '+': got = a + b; break;
      case '-': got = a - b; break;
      case '*': got = a * b; break;
      case '/': got = a.Div(b).value(); break;
    }
    EXPECT_EQ(got.String(), c.want) << c.a << ' ' << c.op << ' ' << c.b;
  }
  // A zero divisor gives no value, while a zero dividend gives zero at once.
  EXPECT_FALSE(D("1").Div(Decimal()).has_value());
  EXPECT_EQ(Decimal().Div(D("7"))->String(), "0");
}

TEST(DecimalArithmetic, ResultsReturnToTheSmallFormWhenTheyFit) {
  // INT64_MAX + 1 does not fit int64_t, so the result needs the big form.
  Decimal big = Decimal::FromInt64(INT64_MAX) + Decimal::FromInt64(1);
  EXPECT_FALSE(big.IsSmall());
  Decimal back = big - Decimal::FromInt64(1);
  EXPECT_TRUE(back.IsSmall());
  EXPECT_EQ(back, Decimal::FromInt64(INT64_MAX));
  // Trailing zeros move into the exponent, so 10^30 stays small.
  EXPECT_TRUE(D("1e30").IsSmall());
  EXPECT_TRUE((D("1e15") * D("1e15")).IsSmall());
  // A typical reading through scaling never leaves the small form.
  Decimal q = *(D("12.34") - D("4")).Div(D("16"));
  EXPECT_TRUE(q.IsSmall());
  EXPECT_TRUE((q * D("100") + D("0")).IsSmall());
}

TEST(DecimalCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Each pair is checked in both directions. 1e-40 vs 1e40 has exponents 80 apart, so the decision
  // comes from leading-digit positions. The two 30-digit cases have big coefficients and are
  // compared through their difference.
  const Case cases[] = {
      {"1", "1.0", 0},      {"0.1", "0.10000000000000001", -1},
      {"-1", "1", -1},      {"-2", "-1", -1},
      {"1e40", "1e39", 1},  {"-1e40", "-1e39", -1},
      {"1e-40", "1e40", -1}, {"0", "-0.00000001", 1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"5e30", "49999999999999999999999999999.9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.a).Compare(D(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(D(c.b).Compare(D(c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(DecimalRound, HalfAwayFromZero) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  };
  // 9223372036854775807 to −20 places drops 20 digits, more than an int64_t coefficient has, so it
  // becomes 0 without dividing. To −19 places it is 9.2 × 10^18, which is at least half of 10^19,
  // so it rounds up. 1.5 to 5 places already has fewer places and is returned unchanged.
  const Case cases[] = {
      {"1.005", 2, "1.01"},   {"-1.005", 2, "-1.01"},  {"1.004", 2, "1"},
      {"1234", -1, "1230"},   {"1235", -1, "1240"},    {"-1235", -1, "-1240"},
      {"12.34", 0, "12"},     {"12.5", 0, "13"},       {"-12.5", 0, "-13"},
      {"0.5", 0, "1"},        {"0.49999", 0, "0"},     {"49", -2, "0"},
      {"50", -2, "100"},      {"-50", -2, "-100"},     {"9.99", 1, "10"},
      {"1.5", 5, "1.5"},      {"123", 2, "123"},
      {"9223372036854775807", -18, "9000000000000000000"},
      {"9223372036854775807", -19, "10000000000000000000"},
      {"9223372036854775807", -20, "0"},
      {"123456789012345678901234567890.5", 0, "123456789012345678901234567891"},
      {"-123456789012345678901234567890.5", 0, "-123456789012345678901234567891"},
      {"123456789012345678901234567890", -29, "100000000000000000000000000000"},
      {"623456789012345678901234567890", -30, "1000000000000000000000000000000"},
      {"123456789012345678901234567890", -31, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).String(), c.want) << c.in << " to " << c.places;
  }
}

TEST(DecimalRound, ExtremePlacesFinishWithoutBuildingThePowerOfTen) {
  const Decimal big = D("123456789012345678901234567890.123456789");
  const Decimal small = D("1.005");
  // The exponent −3 is already at or above the unit −10^9, so the value comes back as is.
  EXPECT_EQ(small.Round(1000000000), small);
  EXPECT_EQ(big.Round(std::numeric_limits<int32_t>::max()), big);
  EXPECT_EQ(small.Round(-1000000000), Decimal());
  // The unit is 10^2147483648, far more digits than the coefficient, so the result is 0 without
  // building that power.
  EXPECT_EQ(big.Round(std::numeric_limits<int32_t>::min()), Decimal());
  // −5 × 10^300 is exactly half of 10^301 and rounds away to −1e301; −4e300 is below half and
  // gives 0.
  EXPECT_EQ(D("-5e300").Round(-301), D("-1e301"));
  EXPECT_EQ(D("-4e300").Round(-301), Decimal());
}

// ---------------------------------------------------------------------------
// Conversion to the nearest float

TEST(DecimalToDouble, NearestFloat) {
  struct Case {
    const char* in;
    double want;
  };
  // 9007199254740993 exceeds 2^53, so it leaves the single-multiplication path and lies exactly
  // between two doubles; the tie goes to the even one. 1e23 exceeds the 10^22 table.
  // 17976931348623159e292 lies past the overflow threshold and yields infinity.
  const Case cases[] = {
      {"0.1", 0.1},
      {"0.9999999999999999", 0.9999999999999999},
      {"-12.5", -12.5},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995", 9007199254740996.0},
      {"9007199254740993.0000000000000001", 9007199254740994.0},
      {"1e23", 1e23},  // beyond the exact powers of ten
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-320", 1e-320},  // subnormal
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"2e-324", 0.0},     // below half the smallest float
      {"3e-324", 5e-324},  // above it
      {"17976931348623159e292", HUGE_VAL},  // past the largest float plus half its last place
      {"17976931348623158e292", std::numeric_limits<double>::max()},
      {"17976931348623157e292", std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.in).ToDouble(), c.want) << c.in;
  }
  // A negative value too small for any double keeps its sign as −0.
  EXPECT_TRUE(std::signbit(D("-1e-400").ToDouble()));
}

// ---------------------------------------------------------------------------
// Property test against exact rational arithmetic

cpp_int Pow10(int64_t n) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n)); }

// The exact value coefficient × 10^exponent as a rational, for comparing against reference
// arithmetic.
cpp_rational ToRational(const Decimal& d) {
  const int64_t e = d.Exponent();
  if (e >= 0) return cpp_rational(d.Coefficient() * Pow10(e));
  return cpp_rational(d.Coefficient(), Pow10(-e));
}

// The exact value of a finite double. frexp gives a fraction in [0.5, 1), and scaling it by 2^53
// yields an integer mantissa. For example, 0.75 gives mantissa 0.75 × 2^53 over 2^53. Zero gives
// mantissa 0 and so the rational 0.
cpp_rational ExactRational(double v) {
  int e = 0;
  double m = std::frexp(v, &e);  // v = m × 2^e, 0.5 <= |m| < 1
  const int64_t mi = static_cast<int64_t>(std::ldexp(m, 53));
  e -= 53;
  if (e >= 0) return cpp_rational(cpp_int(mi) << e);
  return cpp_rational(cpp_int(mi), cpp_int(1) << -e);
}

// q rounded to a multiple of 10^-places, half away from zero.
cpp_rational RoundRef(const cpp_rational& q, int places) {
  cpp_rational scaled = places >= 0 ? cpp_rational(q * Pow10(places)) : cpp_rational(q / Pow10(-places));
  cpp_int num = numerator(scaled), den = denominator(scaled);
  cpp_int t = num / den;  // toward zero
  cpp_int rem = num - t * den;
  if (abs(rem) * 2 >= den) t += num.sign();
  return places >= 0 ? cpp_rational(t, Pow10(places)) : cpp_rational(t * Pow10(-places));
}

int SignOf(const cpp_rational& r) { return r.sign(); }

class RandomDecimals {
 public:
  explicit RandomDecimals(uint64_t seed) : rng_(seed) {}

  // A value of one of the shapes that readings and bounds take.
  Decimal Next() {
    // Seven shapes; case 6 falls to default.
    switch (Pick(7)) {
      case 0: {  // a float of varied magnitude
        double m = std::uniform_real_distribution<double>(-1, 1)(rng_);
        // The exponent runs from −70 to 69, giving magnitudes well beyond and below one.
        return *Decimal::FromDouble(std::ldexp(m, static_cast<int>(Pick(140)) - 70));
      }
      // Raw bit patterns reach subnormals and the largest doubles. Patterns for NaN and infinity
      // are drawn again.
      case 1: {  // any finite float bit pattern
        for (;;) {
          uint64_t bits = rng_();
          double v;
          std::memcpy(&v, &bits, sizeof v);
          if (std::isfinite(v)) return *Decimal::FromDouble(v);
        }
      }
      case 2: {  // a 32-bit float
        float f = std::uniform_real_distribution<float>(-1, 1)(rng_);
        return *Decimal::FromFloat(std::ldexp(f, static_cast<int>(Pick(60)) - 30));
      }
      case 3:  // any 64-bit integer
        return Decimal::FromInt64(static_cast<int64_t>(rng_()));
      case 4:  // a small integer
        return Decimal::FromInt64(static_cast<int64_t>(Pick(2001)) - 1000);
      case 5:  // a reading with a few places
        return Decimal::FromParts(static_cast<int64_t>(Pick(2000001)) - 1000000,
                                  -static_cast<int64_t>(Pick(6)));
      // The product of two 64-bit draws can reach about 128 bits, beyond int64_t, with exponents
      // from −30 to 30.
      default: {  // a coefficient beyond 64 bits
        cpp_int c = cpp_int(rng_()) * rng_() * (Pick(2) ? 1 : -1);
        return Decimal::FromParts(c, static_cast<int64_t>(Pick(61)) - 30);
      }
    }
  }
  // A value in [0, n).
  uint64_t Pick(uint64_t n) { return rng_() % n; }

 private:
  std::mt19937_64 rng_;
};

// Iterations per property test.
constexpr int kRounds = 4000;

TEST(DecimalProperty, ArithmeticAndComparisonMatchRationals) {
  RandomDecimals gen(20240611);
  for (int i = 0; i < kRounds; ++i) {
    const Decimal a = gen.Next(), b = gen.Next();
    const cpp_rational ra = ToRational(a), rb = ToRational(b);
    SCOPED_TRACE(a.String() + " , " + b.String());
    ASSERT_EQ(ToRational(a + b), ra + rb);
    ASSERT_EQ(ToRational(a - b), ra - rb);
    ASSERT_EQ(ToRational(a * b), ra * rb);
    // Compare must equal the sign of the exact difference.
    ASSERT_EQ(a.Compare(b), SignOf(ra - rb));
    ASSERT_EQ(a.Compare(a), 0);
    if (!b.IsZero()) {
      // The quotient must equal the exact quotient rounded half away from zero to kDivisionPlaces
      // places.
      ASSERT_EQ(ToRational(*a.Div(b)), RoundRef(ra / rb, Decimal::kDivisionPlaces));
    }
    // Normal form: no trailing zeros left in the coefficient.
    const Decimal s = a + b;
    // Normal form: a nonzero sum has no trailing decimal zero. It is small exactly when its
    // coefficient fits int64_t.
    ASSERT_TRUE(s.IsZero() || s.Coefficient() % 10 != 0);
    ASSERT_EQ(s.IsSmall(), s.Coefficient() >= INT64_MIN && s.Coefficient() <= INT64_MAX);
  }
}

TEST(DecimalProperty, RoundingMatchesRationals) {
  RandomDecimals gen(77);
  for (int i = 0; i < kRounds; ++i) {
    const Decimal a = gen.Next();
    // Places from −30 to 30 cover rounding to tens and powers beyond, as well as to fractions.
    const int places = static_cast<int>(gen.Pick(61)) - 30;
    SCOPED_TRACE(a.String() + " to " + std::to_string(places));
    ASSERT_EQ(ToRational(a.Round(places)), RoundRef(ToRational(a), places));
  }
}

TEST(DecimalProperty, ToDoubleIsTheNearestFloat) {
  RandomDecimals gen(4242);
  for (int i = 0; i < kRounds; ++i) {
    // Products and quotients reach values that no float reading has.
    Decimal a = gen.Next();
    // Multiplying by a second draw reaches magnitudes outside the double range, exercising
    // overflow and underflow.
    if (gen.Pick(2)) a = a * gen.Next();
    const cpp_rational r = ToRational(a);
    const double got = a.ToDouble();
    SCOPED_TRACE(a.String());
    if (!std::isfinite(got)) {
      // Only beyond the largest float plus half its last place.
      const double max = std::numeric_limits<double>::max();
      // The overflow threshold is the largest double plus half the gap below it. An infinite
      // result is accepted only at or beyond it, and only with the matching sign.
      const cpp_rational limit =
          ExactRational(max) + (ExactRational(max) - ExactRational(std::nextafter(max, 0.0))) / 2;
      ASSERT_GE(abs(r), limit);
      ASSERT_EQ(got > 0, r > 0);
      continue;
    }
    const cpp_rational err = abs(r - ExactRational(got));
    // No neighbouring double may be closer. Each neighbour is taken toward ±infinity, and an
    // infinite neighbour at the end of the range is skipped.
    for (double n : {std::nextafter(got, HUGE_VAL), std::nextafter(got, -HUGE_VAL)}) {
      if (!std::isfinite(n)) continue;
      const cpp_rational other = abs(r - ExactRational(n));
      ASSERT_LE(err, other) << "a closer float exists: " << n;
      // On an exact tie the chosen double's 53-bit integer mantissa must be even.
      if (err == other) {  // a tie goes to the even mantissa
        int e;
        ASSERT_EQ(static_cast<int64_t>(std::ldexp(std::frexp(got, &e), 53)) % 2, 0);
      }
    }
  }
}

TEST(DecimalProperty, FloatsReadBackExactly) {
  RandomDecimals gen(99);
  std::mt19937_64 rng(5);
  for (int i = 0; i < kRounds; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const Decimal d = *Decimal::FromDouble(v);
    ASSERT_EQ(d.ToDouble(), v) << d.String();
    // Shortest digits of a double never exceed 17, so readings always stay in the small form.
    ASSERT_LE(abs(d.Coefficient()), cpp_int(99999999999999999));  // at most 17 digits
    ASSERT_TRUE(d.IsSmall());

    uint32_t fbits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    const Decimal df = *Decimal::FromFloat(f);
    // A 32-bit float is checked through double, and its shortest digits stay within 9.
    ASSERT_EQ(static_cast<float>(df.ToDouble()), f) << df.String();
    ASSERT_LE(abs(df.Coefficient()), cpp_int(999999999));  // at most 9 digits
  }
}

TEST(DecimalProperty, TextReadsBackAsTheSameValue) {
  RandomDecimals gen(31337);
  for (int i = 0; i < kRounds; ++i) {
    const Decimal a = gen.Next();
    // String writes every digit without an exponent, so Parse must read the text back to the same
    // exact value.
    std::optional<Decimal> back = Decimal::Parse(a.String());
    ASSERT_TRUE(back.has_value()) << a.String();
    ASSERT_EQ(ToRational(*back), ToRational(a));
  }
}

}  // namespace
}  // namespace camdrv::convert
