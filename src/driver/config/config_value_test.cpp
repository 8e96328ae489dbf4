/*
 * Checks scalar resolution, float formatting and YAML parsing against tables of inputs and
 * expected values or error fragments. Each row runs under SCOPED_TRACE so a failure names its
 * input. Equality uses ConfigValue's defaulted ==, which compares kind and content.
 */
#include "driver/config/config_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace camdrv::driver {
namespace {

using V = ConfigValue;

// Rows cover the exact spellings of null and booleans, integer prefixes and limits, and text that
// only looks numeric. "0123" is decimal 123; "yes", "1_000" and "10s" stay text; one past
// UINT64_MAX becomes a float.
TEST(ResolvePlainScalar, CoreSchema) {
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"", V()}, {"~", V()}, {"null", V()}, {"NULL", V()},
      {"true", V::Bool(true)}, {"False", V::Bool(false)}, {"TRUE", V::Bool(true)},
      {"yes", V::Text("yes")}, {"on", V::Text("on")}, {"tRUE", V::Text("tRUE")},
      {"5", V::Int(5)}, {"-5", V::Int(-5)}, {"+7", V::Int(7)}, {"0123", V::Int(123)},
      {"0x1F", V::Int(31)}, {"0o17", V::Int(15)}, {"0b101", V::Int(5)}, {"-0x10", V::Int(-16)},
      {"0x", V::Text("0x")}, {"0xZZ", V::Text("0xZZ")}, {"0o8", V::Text("0o8")},
      {"9223372036854775807", V::Int(INT64_MAX)}, {"-9223372036854775808", V::Int(INT64_MIN)},
      {"18446744073709551615", V::Uint(UINT64_MAX)},
      {"18446744073709551616", V::Float(18446744073709551616.0)},
      {"1.5", V::Float(1.5)}, {".5", V::Float(0.5)}, {"1e3", V::Float(1000)}, {"-2.5E-1", V::Float(-0.25)},
      {"1.", V::Float(1)}, {"1e", V::Text("1e")}, {".", V::Text(".")},
      {".inf", V::Float(HUGE_VAL)}, {"-.Inf", V::Float(-HUGE_VAL)},
      {"10s", V::Text("10s")}, {"1_000", V::Text("1_000")}, {"a b", V::Text("a b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ResolvePlainScalar(c.in), c.want);
  }
  // NaN never equals itself, so it cannot be a table row; its kind and isnan are checked instead.
  V nan = ResolvePlainScalar(".NaN");
  ASSERT_EQ(nan.kind(), V::Kind::kFloat);
  EXPECT_TRUE(std::isnan(nan.AsFloat()));
}

// 2^64 prints as 18446744073709552000 because its shortest round-trip digits are padded with zeros
// rather than written exactly.
TEST(FormatFloatPlain, ShortestDigitsWithoutExponent) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.5, "1.5"}, {1, "1"}, {0, "0"}, {-0.25, "-0.25"}, {1e21, "1000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"}, {1e-7, "0.0000001"}, {0.1, "0.1"},
      {123456.789, "123456.789"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatPlain(c.in), c.want) << c.want;
  EXPECT_EQ(FormatFloatPlain(std::nan("")), "NaN");
}

// Plain forms sit beside quoted, tagged and block forms of similar text. "k" keeps the block's
// trailing newline, and "g", with no value, is null.
TEST(ParseYaml, PlainAndQuotedScalarsKeepTheirTypes) {
  YamlParse p = ParseYaml(
      "a: 5\n"
      "b: \"5\"\n"
      "c: '0x10'\n"
      "d: 0x10\n"
      "e: true\n"
      "f: 'true'\n"
      "g:\n"
      "h: null\n"
      "i: !!str 12\n"
      "j: !!float 3\n"
      "k: |\n  7\n"
      "l: [1, x, \"2\"]\n"
      "m: {n: 1.5}\n");
  ASSERT_TRUE(p.ok()) << p.error;
  V want = V::MakeMap({
      {"a", V::Int(5)}, {"b", V::Text("5")}, {"c", V::Text("0x10")}, {"d", V::Int(16)},
      {"e", V::Bool(true)}, {"f", V::Text("true")}, {"g", V()}, {"h", V()}, {"i", V::Text("12")},
      {"j", V::Float(3)}, {"k", V::Text("7\n")},
      {"l", V::MakeList({V::Int(1), V::Text("x"), V::Text("2")})},
      {"m", V::MakeMap({{"n", V::Float(1.5)}})},
  });
  EXPECT_EQ(p.value, want);
}

// These rows show that only the first document is kept, that an alias expands to an equal copy,
// and that keys are case-sensitive.
TEST(ParseYaml, Documents) {
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"", V()},
      {"# only a comment\n", V()},
      {"a=b", V::Text("a=b")},
      {"[1, 2]", V::MakeList({V::Int(1), V::Int(2)})},
      {"a: 1\n---\nb: 2\n", V::MakeMap({{"a", V::Int(1)}})},  // the first document only
      {"{\"a\": {\"b\": [true, \"x\"]}}", V::MakeMap({{"a", V::MakeMap({{"b", V::MakeList({V::Bool(true), V::Text("x")})}})}})},
      {"base: &b {x: 1}\nuse: *b\n",
       V::MakeMap({{"base", V::MakeMap({{"x", V::Int(1)}})}, {"use", V::MakeMap({{"x", V::Int(1)}})}})},
      {"Key: 1\nkey: 2\n", V::MakeMap({{"Key", V::Int(1)}, {"key", V::Int(2)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    YamlParse p = ParseYaml(c.text);
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.value, c.want);
  }
}

// Each row needs only a fragment of the error. The 300 opening brackets pass the 200-level depth
// limit before any closing bracket is read.
TEST(ParseYaml, Faults) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error text
  } cases[] = {
      {"a: 1\na: 2\n", "line 2, column 1: mapping key \"a\" already defined at line 1"},
      {"a: [1, 2\n", "line "},
      {"a: b: c\n", "line 1, column"},
      {"? [1]\n: x\n", "a mapping key must be a scalar"},
      {"a: *nothing\n", "line 1"},
      {"a: !!int x\n", "cannot read \"x\" as !!int"},
      {std::string(300, '[') + std::string(300, ']'), "nesting deeper than 200 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    YamlParse p = ParseYaml(c.text);
    EXPECT_FALSE(p.ok());
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

TEST(ParseYaml, AliasExpansionIsBounded) {
  // Each level doubles the expanded size: 2^20 nodes from a few hundred bytes.
  std::string text = "l0: &l0 [x, x]\n";
  // Each level refers to the previous one twice, so the running node total passes kMaxYamlNodes
  // before the last level completes.
  for (int i = 1; i <= 20; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) +
            ", *l" + std::to_string(i - 1) + "]\n";
  }
  YamlParse p = ParseYaml(text);
  EXPECT_FALSE(p.ok());
  EXPECT_NE(p.error.find("expands to more than"), std::string::npos) << p.error;
}

}  // namespace
}  // namespace camdrv::driver
