#include "base/numparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace camdrv::base {
namespace {

TEST(ParseWhole, TakesTheWholeTextOrNothing) {
  struct Case {
    std::string in;
    ParseStatus want;
    int value;  // on kOk
  };
  const Case cases[] = {
      {"0", ParseStatus::kOk, 0},
      {"8080", ParseStatus::kOk, 8080},
      {"-12", ParseStatus::kOk, -12},
      {"2147483647", ParseStatus::kOk, 2147483647},
      {"", ParseStatus::kSyntax, 0},
      {"-", ParseStatus::kSyntax, 0},
      {"+1", ParseStatus::kSyntax, 0},
      {" 1", ParseStatus::kSyntax, 0},
      {"1 ", ParseStatus::kSyntax, 0},
      {"12x", ParseStatus::kSyntax, 0},
      {"0x10", ParseStatus::kSyntax, 0},
      {"2147483648", ParseStatus::kRange, 0},
      {"-2147483649", ParseStatus::kRange, 0},
      // A text that is no number stays one however long its digits run.
      {"99999999999999999999x", ParseStatus::kSyntax, 0},
  };
  for (const Case& c : cases) {
    int got = 77;
    EXPECT_EQ(ParseWhole(c.in, &got), c.want) << c.in;
    EXPECT_EQ(got, c.want == ParseStatus::kOk ? c.value : 77) << c.in;
  }
}

TEST(ParseWhole, UnsignedTypesTakeNoSign) {
  uint16_t port = 0;
  EXPECT_EQ(ParseWhole(std::string("65535"), &port), ParseStatus::kOk);
  EXPECT_EQ(port, 65535);
  EXPECT_EQ(ParseWhole(std::string("65536"), &port), ParseStatus::kRange);
  EXPECT_EQ(ParseWhole(std::string("-1"), &port), ParseStatus::kSyntax);
  EXPECT_EQ(ParseWhole(std::string("-0"), &port), ParseStatus::kSyntax);
  uint64_t addr = 0;
  EXPECT_EQ(ParseWhole(std::string("7fFF"), &addr, 16), ParseStatus::kOk);
  EXPECT_EQ(addr, 0x7fffu);
}

TEST(TakeSign, DropsOneSign) {
  struct Case {
    std::string in;
    bool neg;
    std::string rest;
  };
  const Case cases[] = {
      {"", false, ""}, {"5", false, "5"}, {"+5", false, "5"}, {"-5", true, "5"}, {"--5", true, "-5"}, {"-", true, ""},
  };
  for (const Case& c : cases) {
    std::string_view s = c.in;
    EXPECT_EQ(TakeSign(&s), c.neg) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

TEST(ParsePrefixedUint, PrefixesByLetterCase) {
  struct Case {
    std::string in;
    PrefixCase prefix_case;
    ParseStatus want;
    uint64_t value;
    int base;
  };
  const Case cases[] = {
      {"42", PrefixCase::kLower, ParseStatus::kOk, 42, 10},
      {"007", PrefixCase::kLower, ParseStatus::kOk, 7, 10},
      {"0x1F", PrefixCase::kLower, ParseStatus::kOk, 31, 16},
      {"0xff", PrefixCase::kAnyCase, ParseStatus::kOk, 255, 16},
      {"0o17", PrefixCase::kLower, ParseStatus::kOk, 15, 8},
      {"0b101", PrefixCase::kLower, ParseStatus::kOk, 5, 2},
      {"0X1F", PrefixCase::kAnyCase, ParseStatus::kOk, 31, 16},
      {"0O17", PrefixCase::kAnyCase, ParseStatus::kOk, 15, 8},
      {"0B101", PrefixCase::kAnyCase, ParseStatus::kOk, 5, 2},
      // Upper-case prefixes are no prefixes under the lower-case rule.
      {"0X1F", PrefixCase::kLower, ParseStatus::kSyntax, 0, 10},
      {"0B101", PrefixCase::kLower, ParseStatus::kSyntax, 0, 10},
      // A prefix wants digits of its base after it.
      {"0x", PrefixCase::kAnyCase, ParseStatus::kSyntax, 0, 10},
      {"0xg", PrefixCase::kAnyCase, ParseStatus::kSyntax, 0, 16},
      {"0b102", PrefixCase::kLower, ParseStatus::kSyntax, 0, 2},
      {"0o8", PrefixCase::kLower, ParseStatus::kSyntax, 0, 8},
      {"0x-1", PrefixCase::kLower, ParseStatus::kSyntax, 0, 16},
      {"", PrefixCase::kAnyCase, ParseStatus::kSyntax, 0, 10},
      {"-1", PrefixCase::kAnyCase, ParseStatus::kSyntax, 0, 10},
      {"1_000", PrefixCase::kAnyCase, ParseStatus::kSyntax, 0, 10},
      {"18446744073709551615", PrefixCase::kLower, ParseStatus::kOk, UINT64_MAX, 10},
      {"18446744073709551616", PrefixCase::kLower, ParseStatus::kRange, 0, 10},
      {"0x10000000000000000", PrefixCase::kAnyCase, ParseStatus::kRange, 0, 16},
  };
  for (const Case& c : cases) {
    const PrefixedUint got = ParsePrefixedUint(c.in, c.prefix_case);
    EXPECT_EQ(got.status, c.want) << c.in;
    EXPECT_EQ(got.value, c.value) << c.in;
    EXPECT_EQ(got.base, c.base) << c.in;
  }
}

}  // namespace
}  // namespace camdrv::base
