/*
 * Table tests pin FormatDuration and ParseDuration to exact texts and exact error messages,
 * including both ends of the int64 range. A round-trip test feeds each formatted text back to the
 * parser. A change on either side that loses a nanosecond, or that rejects the formatter's own
 * output, fails there. The last test checks that Duration's operators clamp to Max or Min instead
 * of wrapping.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace camdrv::base {
namespace {

// The two ends of the range are where formatting, parsing and the round trip all meet, and where
// parsing one nanosecond past either end must fail.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct FormatCase {
  int64_t ns;
  const char* text;
};

// Each value goes through the returning form and through AppendDuration onto a string that already
// has a prefix, so an append that overwrote existing text would fail. Worked kMax:
// 9223372036854775807 ns leaves the fraction .854775807; 9223372036 s is 153722867 min and 16 s;
// 153722867 min is 2562047 h and 47 min.
TEST(FormatDuration, MatchesPlatformText) {
  const FormatCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1100, "1.1µs"},
      {100 * kMicrosecond.ns, "100µs"},
      {2200 * kMicrosecond.ns, "2.2ms"},
      {1500 * kMicrosecond.ns, "1.5ms"},
      {999999999, "999.999999ms"},
      {kSecond.ns, "1s"},
      {1500 * kMillisecond.ns, "1.5s"},
      {3300 * kMillisecond.ns, "3.3s"},
      {kMinute.ns, "1m0s"},
      {4 * kMinute.ns + 5 * kSecond.ns, "4m5s"},
      {4 * kMinute.ns + 5001 * kMillisecond.ns, "4m5.001s"},
      {kHour.ns, "1h0m0s"},
      {2 * kHour.ns + 3 * kMinute.ns + 4500 * kMillisecond.ns, "2h3m4.5s"},
      {5 * kHour.ns + 6 * kMinute.ns + 7001 * kMillisecond.ns, "5h6m7.001s"},
      {8 * kMinute.ns + 1, "8m0.000000001s"},
      {-1, "-1ns"},
      {-1500 * kMillisecond.ns, "-1.5s"},
      {-kMinute.ns, "-1m0s"},
      {-100 * kMicrosecond.ns, "-100µs"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
    std::string out = "x=";
    AppendDuration(out, Duration(c.ns));
    EXPECT_EQ(out, std::string("x=") + c.text);
  }
}

struct ParseCase {
  const char* text;
  int64_t ns;
};

// Cases cover the sign, a fraction with no integer part or no digits after the point, all three
// spellings of micro, terms in any unit order, and sums that land exactly on an end of the range.
// Worked "-9223372036854775.808us": 9223372036854775 times 1000 plus 808 is 2^63, which passes
// only because the sign is negative.
TEST(ParseDuration, AcceptsPlatformText) {
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSecond.ns},
      {"1478s", 1478 * kSecond.ns},
      {"-5s", -5 * kSecond.ns},
      {"+5s", 5 * kSecond.ns},
      {"0s", 0},
      {"5.0s", 5 * kSecond.ns},
      {"5.6s", 5 * kSecond.ns + 600 * kMillisecond.ns},
      {"5.s", 5 * kSecond.ns},
      {".5s", 500 * kMillisecond.ns},
      {"1.004s", kSecond.ns + 4 * kMillisecond.ns},
      {"1.0040s", kSecond.ns + 4 * kMillisecond.ns},
      {"100.00100s", 100 * kSecond.ns + kMillisecond.ns},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond.ns},
      {"12\u00b5s", 12 * kMicrosecond.ns},
      {"12\u03bcs", 12 * kMicrosecond.ns},
      {"13ms", 13 * kMillisecond.ns},
      {"15m", 15 * kMinute.ns},
      {"16h", 16 * kHour.ns},
      {"3h30m", 3 * kHour.ns + 30 * kMinute.ns},
      {"10.5s4m", 4 * kMinute.ns + 10500 * kMillisecond.ns},
      {"-2m3.4s", -(2 * kMinute.ns + 3400 * kMillisecond.ns)},
      {"1h2m3s4ms5us6ns",
       kHour.ns + 2 * kMinute.ns + 3 * kSecond.ns + 4 * kMillisecond.ns + 5000 + 6},
      {"39h9m14.425s", 39 * kHour.ns + 9 * kMinute.ns + 14425 * kMillisecond.ns},
      {"52763797000ns", 52763797000},
      // More fraction digits than a uint64 holds are read and dropped.
      {"0.3333333333333333333h", 20 * kMinute.ns},
      {"0.100000000000000000000h", 6 * kMinute.ns},
      {"0.830103483285477580700h", 49 * kMinute.ns + 48 * kSecond.ns + 372539827},
      // Not exact in a double: the integer part stays integral.
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  // Worked "0.100000000000000000000h": the fraction stops growing at 10^18 with scale 10^19, since
  // the next digit would pass the limit. 0.1 of 3.6e12 ns is 3.6e11, six minutes.
  for (const auto& c : cases) {
    const DurationParse r = ParseDuration(c.text);
    EXPECT_TRUE(r.ok()) << c.text << ": " << r.err;
    EXPECT_EQ(r.d.ns, c.ns) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* err;
};

// The error text is compared in full, so the wording, the \xNN form of non-ASCII and control bytes
// and the escaping of '"' and '\' are all fixed here. The unit runs up to the next digit or point,
// which is why "1s-2s" reports the unit "s-" and "1h30" reports a missing unit.
TEST(ParseDuration, RejectsWithPlatformErrors) {
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD hello", R"(time: invalid duration "\xef\xbf\xbd hello")"},
      {"a\"b\\", R"(time: invalid duration "a\"b\\")"},
      {"\t1s", R"(time: invalid duration "\x091s")"},
      // Overflow.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      // Two terms of 2^63 must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  // A failed parse must also leave the duration at zero, not a partial sum.
  for (const auto& c : cases) {
    const DurationParse r = ParseDuration(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
    EXPECT_EQ(r.d.ns, 0) << c.text;
  }
}

// Worked kMin: its text sums 9223369200000000000, 2820000000000 and 16854775808 to exactly 2^63,
// which only the leading minus lets through; kMin + 1 checks the neighbour just inside.
TEST(ParseDuration, ReadsBackEveryFormattedText) {
  const int64_t values[] = {0,
                            1,
                            999,
                            1001,
                            123456789,
                            kSecond.ns,
                            61 * kSecond.ns + 1,
                            25 * kHour.ns + 7,
                            -3 * kMinute.ns - 250 * kMillisecond.ns,
                            kMax,
                            kMin,
                            kMin + 1};
  for (const int64_t v : values) {
    const std::string text = FormatDuration(Duration(v));
    const DurationParse r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.err;
    EXPECT_EQ(r.d.ns, v) << text;
  }
}

// Lengths come from the configuration and from peers: the arithmetic on
// them saturates, it never wraps (nor is it undefined).
TEST(DurationArithmetic, SaturatesAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    Duration got;
    Duration want;
  };
  // Volatile: the values are the program's input, not constants to fold.
  volatile int64_t retry = 2000000000;
  // Worked "min x -1": INT64_MIN times -1 overflows with both signs negative, so the product
  // clamps to Max. "max x -1" fits and gives -INT64_MAX.
  volatile int64_t minusOne = -1;
  const Case cases[] = {
      {"5s x 2000000000", kSecond * 5 * retry, Duration::Max()},
      {"-5s x 2000000000", kSecond * -5 * retry, Duration::Min()},
      {"2000000000 x 2562047h", retry * (kHour * 2562047), Duration::Max()},
      {"max x -1", Duration::Max() * minusOne, Duration(-INT64_MAX)},
      {"min x -1", Duration::Min() * minusOne, Duration::Max()},
      {"5s x 3", kSecond * 5 * 3, kSecond * 15},
      {"max + 1ns", Duration::Max() + kNanosecond, Duration::Max()},
      {"min + -1ns", Duration::Min() + kNanosecond * minusOne, Duration::Min()},
      {"min - 1ns", Duration::Min() - kNanosecond, Duration::Min()},
      {"max - -1ns", Duration::Max() - kNanosecond * minusOne, Duration::Max()},
      {"0 - min", Duration() - Duration::Min(), Duration::Max()},
      {"1s + 2s", kSecond + kSecond * 2, kSecond * 3},
      {"1s - 2s", kSecond - kSecond * 2, kSecond * -1},
  };
  // Worked "5s x 2000000000": 5e9 times 2e9 is 1e19, past INT64_MAX of about 9.22e18, so the
  // result is Max. "0 - min" overflows with a non-negative left side and also gives Max.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace camdrv::base
