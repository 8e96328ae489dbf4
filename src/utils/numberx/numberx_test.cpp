/*
 * Checks the conversions in two ways: a table run through GetValueByType and compared via
 * Describe, and direct calls to each typed getter. The direct checks cover integer bit
 * reinterpretation and rounding, float truncation and range errors, the grammar accepted when
 * reading text, the kinds no conversion takes, and the exact matching done by FieldType::String.
 * Each expected error is compared against its full message text.
 */
#include "utils/numberx/numberx.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/numfmt.h"

namespace camdrv::numberx {
namespace {

using base::Kind;
using base::Value;

// A value of a named type wrapping 5; no conversion recognises it, so it drives the unknown-kind
// paths.
const Value kNamedInt = Value::Named("MyInt", Value(5));

// What a conversion gave, in a form that compares kinds and values exactly.
std::string Describe(const base::Result<Value>& r) {
  // An error is described by its message alone, because the value of a failed result is empty.
  if (r.err) return "error: " + r.err.Message();
  const Value& v = r.value;
  switch (v.kind()) {
    // Shortest general notation, so a widened float32 shows its full double value, such as
    // 0.10000000149011612.
    case Kind::Float64: return "float64 " + base::FormatFloatG(v.AsFloat64(), 64);
    case Kind::Int: return "int " + std::to_string(v.AsInt());
    case Kind::Int64: return "int64 " + std::to_string(v.AsInt());
    case Kind::String: return "string \"" + v.AsString() + "\"";
    // Any other kind is shown only by its name, so a result of an unexpected kind cannot match a
    // wanted float, int or string.
    default: return "kind " + std::string(base::KindName(v.kind()));
  }
}

// The field type is built from a string literal through FieldType's implicit constructor, and an
// empty literal stands for the fallback branch.
struct Case {
  const char* name;
  FieldType ft;
  Value in;
  std::string want;
};

TEST(GetValueByType, Table) {
  // The text expected for every input that reaches the unknown-kind error.
  const std::string unknown = "error: " + std::string(kUnknownKindText);
  const std::vector<Case> cases = {
      {"empty type: int to float", "", Value(5), "float64 5"},
      {"empty type: true to 1", "", Value(true), "float64 1"},
      {"empty type: false to 0", "", Value(false), "float64 0"},
      {"empty type: text unchanged", "", Value("12"), "string \"12\""},
      {"empty type: reference followed once", "", Value::PointerTo(Value(5)), "float64 5"},
      {"empty type: reference to reference", "", Value::PointerTo(Value::PointerTo(Value(5))), unknown},
      {"empty type: reference to nothing", "", Value::Pointer(nullptr), unknown},
      {"empty type: named type", "", kNamedInt, unknown},
      {"empty type: bytes", "", Value(base::Bytes{1, 2}), unknown},
      {"empty type: null", "", Value(), unknown},
      {"empty type: float32", "", Value(0.1f), "float64 0.10000000149011612"},
      {"empty type: uint64 max", "", Value(std::numeric_limits<uint64_t>::max()), "float64 1.8446744073709552e+19"},
      {"capital Float is not float", "Float", Value("x"), "string \"x\""},
      {"capital Float with a number", "Float", Value(int8_t{-3}), "float64 -3"},
      {"float of text", "float", Value("12.5"), "float64 12.5"},
      {"float of bad text", "float", Value("abc"),
       "error: 转换值 abc 到 float 错误,parsing \"abc\": invalid syntax"},
      {"float of huge text", "float", Value("1e400"),
       "error: 转换值 1e400 到 float 错误,parsing \"1e400\": value out of range"},
      {"float of named type", "float", kNamedInt, "error: 不能转浮点数,数据类型未知或错误"},
      {"integer of 3.9", "integer", Value(3.9), "int64 3"},
      {"integer of -3.9", "integer", Value(-3.9), "int64 -3"},
      {"integer of text", "integer", Value("12"), "int64 12"},
      {"integer of text with a point", "integer", Value("12.0"),
       "error: 转换值 12.0 到 integer 错误,parsing \"12.0\": invalid syntax"},
      {"integer of reference", "integer", Value::PointerTo(Value(uint16_t{7})), "int64 7"},
      {"boolean of false", "boolean", Value("false"), "int 0"},
      {"boolean of 0.0", "boolean", Value("0.0"), "int 0"},
      {"boolean of 2", "boolean", Value("2"), "int 1"},
      {"boolean of NaN", "boolean", Value("NaN"), "int 1"},
      {"boolean of False", "boolean", Value("False"),
       "error: 转换值 False 解析浮点到 boolean 错误,parsing \"False\": invalid syntax"},
      {"boolean of true value", "boolean", Value(true), "int 1"},
      {"string of true", "string", Value(true), "string \"1\""},
      {"string of float32 0.1", "string", Value(0.1f), "string \"0.1\""},
      {"string of float64 0.1", "string", Value(0.1), "string \"0.1\""},
      {"string of 1e21", "string", Value(1e21), "string \"1000000000000000000000\""},
      {"string of 1.23456789012", "string", Value(1.23456789012), "string \"1.23456789012\""},
      {"string of named type", "string", kNamedInt, "error: 不能转字符串,数据类型未知或错误"},
  };
  // The case name is printed on a mismatch because every case runs inside this one test.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(GetValueByType(c.ft, c.in)), c.want) << c.name;
  }
}

TEST(TypedGetters, Integers) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The uint64 maximum rounds up to 2^64 when converted to double.
  EXPECT_EQ(GetFloat(Value(max)).value, 18446744073709551616.0);
  // The bits are kept, so the uint64 maximum reads as -1 and 2^63 reads as INT64_MIN.
  EXPECT_EQ(GetInt(Value(max)).value, -1);
  EXPECT_EQ(GetString(Value(max)).value, "18446744073709551615");
  EXPECT_EQ(GetInt(Value::Uint(uint64_t{1} << 63)).value, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(GetInt(Value(uint32_t{4000000000u})).value, 4000000000);
  EXPECT_EQ(GetString(Value(int64_t{-42})).value, "-42");
  EXPECT_EQ(GetString(Value::Int32(-7)).value, "-7");
  // 2^53+1 cannot be represented exactly and rounds to 2^53, the even neighbour.
  EXPECT_EQ(GetFloat(Value(int64_t{(int64_t{1} << 53) + 1})).value, 9007199254740992.0);
  for (const Value& v : {Value(int8_t{0}), Value(uint8_t{0}), Value::Int(0), Value(0.0)}) {
    EXPECT_FALSE(GetBool(v).value);
    EXPECT_FALSE(GetBool(v).err);
  }
  // NaN counts as true because it does not compare equal to 0.
  for (const Value& v : {Value(int16_t{-1}), Value(uint64_t{2}), Value(0.5f), Value(std::nan(""))}) {
    EXPECT_TRUE(GetBool(v).value);
  }
}

TEST(TypedGetters, FloatsToIntegersAndText) {
  // Truncation toward zero turns -0.99 into 0, not -1.
  EXPECT_EQ(GetInt(Value(-0.99)).value, 0);
  EXPECT_EQ(GetInt(Value(2.5f)).value, 2);
  // -2^63 is the inclusive lower bound and converts exactly.
  EXPECT_EQ(GetInt(Value(-9223372036854775808.0)).value, std::numeric_limits<int64_t>::min());
  // Beyond the integer range or NaN: an error instead of an arbitrary integer.
  for (double f : {9223372036854775808.0, -1e300, std::nan(""), HUGE_VAL}) {
    base::Result<int64_t> r = GetInt(Value(f));
    EXPECT_TRUE(r.err) << f;
    // A failed result holds a zero-initialised value.
    EXPECT_EQ(r.value, 0) << f;
  }
  // The range error has no "parsing" prefix, since no text was read, and the float appears in
  // fixed notation.
  EXPECT_EQ(GetInt(Value(1e19)).err.Message(),
            "转换值 10000000000000000000 到 integer 错误,value out of range");
  EXPECT_EQ(GetString(Value(1e-7)).value, "0.0000001");
  EXPECT_EQ(GetString(Value(-2.5f)).value, "-2.5");
  // 2^24 is exact in float32 and prints without an exponent.
  EXPECT_EQ(GetString(Value(16777216.0f)).value, "16777216");
}

TEST(TypedGetters, TextReading) {
  struct FloatCase {
    const char* in;
    double want;
  };
  // A leading "+", a missing integer or fraction part, and an upper-case exponent are all
  // accepted; "1e-400" underflows to 0 rather than failing.
  for (const FloatCase& c : std::vector<FloatCase>{{"+1.5", 1.5},
                                                    {"-1.5e3", -1500},
                                                    {".5", 0.5},
                                                    {"5.", 5},
                                                    {"1E-2", 0.01},
                                                    {"1e-400", 0},
                                                    {"inf", HUGE_VAL},
                                                    {"-Infinity", -HUGE_VAL}}) {
    base::Result<double> r = GetFloat(Value(c.in));
    EXPECT_FALSE(r.err) << c.in << ": " << r.err.Message();
    EXPECT_EQ(r.value, c.want) << c.in;
  }
  EXPECT_TRUE(std::isnan(GetFloat(Value("nan")).value));
  // Each text fails a different check: no digit, surrounding space, an unconsumed exponent or
  // second point, a text that from_chars refuses, a second sign, or a letter or underscore outside
  // the allowed set.
  for (const char* bad : {"", " 1", "1 ", "1e", "e5", ".", "--1", "+-1", "0x10", "1_000", "1.2.3"}) {
    base::Result<double> r = GetFloat(Value(bad));
    EXPECT_TRUE(r.err) << bad;
    EXPECT_EQ(r.value, 0) << bad;
  }

  struct IntCase {
    const char* in;
    int64_t want;
  };
  // "-0" gives 0, and both 64-bit bounds are read exactly.
  for (const IntCase& c : std::vector<IntCase>{{"+12", 12},
                                                {"-0", 0},
                                                {"9223372036854775807", INT64_MAX},
                                                {"-9223372036854775808", INT64_MIN}}) {
    base::Result<int64_t> r = GetInt(Value(c.in));
    EXPECT_FALSE(r.err) << c.in;
    EXPECT_EQ(r.value, c.want) << c.in;
  }
  // One past INT64_MAX fails on the positive limit, and the message quotes the text.
  EXPECT_EQ(GetInt(Value("9223372036854775808")).err.Message(),
            "转换值 9223372036854775808 到 integer 错误,parsing \"9223372036854775808\": value out of range");
  // None of these is a plain decimal integer: a lone sign, an exponent, a hex prefix, a leading
  // space and non-ASCII text all fail.
  for (const char* bad : {"", "+", "1e3", "0x1", " 1", "١"}) {
    EXPECT_TRUE(GetInt(Value(bad)).err) << bad;
  }
  EXPECT_TRUE(GetBool(Value("true")).value);
  EXPECT_FALSE(GetBool(Value("false")).value);
  // "TRUE" is not the exact word, and its letters fail the float reading as well.
  EXPECT_TRUE(GetBool(Value("TRUE")).err);
  EXPECT_TRUE(GetBool(Value("-inf")).value);
}

TEST(TypedGetters, UnrecognisedKinds) {
  // The typed getters do not follow references; only GetValueByType does, so a Pointer is refused
  // here along with named, null, bytes and list values.
  for (const Value& v : {kNamedInt, Value(), Value(base::Bytes{}), Value::PointerTo(Value(1)),
                         Value(base::List{})}) {
    EXPECT_EQ(GetString(v).err.Message(), "不能转字符串,数据类型未知或错误");
    EXPECT_EQ(GetFloat(v).err.Message(), "不能转浮点数,数据类型未知或错误");
    EXPECT_EQ(GetInt(v).err.Message(), "不能转整型,数据类型未知或错误");
    EXPECT_EQ(GetBool(v).err.Message(), "不能转布尔类型,数据类型未知或错误");
  }
}

TEST(FieldType, String) {
  for (const char* known : {"string", "boolean", "integer", "float"}) {
    EXPECT_EQ(FieldType(known).String(), known);
  }
  // Matching is exact, so a capitalised or empty name and any other word all give UNKNOWN.
  for (const char* other : {"number", "", "Float", "int"}) {
    EXPECT_EQ(FieldType(other).String(), "UNKNOWN") << other;
  }
}

}  // namespace
}  // namespace camdrv::numberx
