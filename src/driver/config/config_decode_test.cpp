/*
 * Table-driven tests of the single-value conversions and of the generic record decoder. Each case
 * table pairs an input ConfigValue with the expected output and the exact message, so wording is
 * pinned as well as values. The last test builds two small records described by field tables. It
 * then checks name matching, untouched fields, nested paths, optional fields and the sorted error
 * report.
 */
#include "driver/config/config_decode.h"

#include <gtest/gtest.h>

#include <cmath>

namespace camdrv::driver {
namespace {

using V = ConfigValue;

TEST(DecodeText, ScalarsBecomeText) {
  struct Case {
    V in;
    const char* want;
  } cases[] = {
      {V::Text("abc"), "abc"}, {V::Int(-5), "-5"}, {V::Uint(UINT64_MAX), "18446744073709551615"},
      {V::Bool(true), "1"}, {V::Bool(false), "0"}, {V::Float(1.5), "1.5"}, {V::Float(1e20), "100000000000000000000"},
  };
  // Each scalar kind is checked for its text form; 1e20 must come out as plain digits rather than
  // exponent notation.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeText(c.in, "k", &out), "");
    EXPECT_EQ(out, c.want);
  }
  // Starting from "kept" checks that a failed conversion leaves the output untouched.
  std::string out = "kept";
  EXPECT_EQ(DecodeText(V::MakeList(), "mq.type", &out), "'mq.type' expected type 'string', got unconvertible type 'list'");
  EXPECT_EQ(DecodeText(V::MakeMap(), "mq.type", &out), "'mq.type' expected type 'string', got unconvertible type 'map'");
  EXPECT_EQ(out, "kept");
}

// Cases cover prefixes in either case and a leading zero that stays decimal ("010" is 10). They
// also cover both ends of each width, where the negative end accepts one more than the positive:
// "-2147483648" fits 32 bits while "2147483648" does not.
TEST(ParseNumberText, BasesSignsAndRanges) {
  struct Case {
    const char* in;
    int bits;
    int64_t want;
    const char* err;
  } cases[] = {
      {"", 64, 0, ""}, {"42", 64, 42, ""}, {"-42", 64, -42, ""}, {"+42", 64, 42, ""},
      {"0x1f", 64, 31, ""}, {"0X1F", 64, 31, ""}, {"0o17", 64, 15, ""}, {"0b11", 64, 3, ""},
      {"-0x10", 64, -16, ""}, {"010", 64, 10, ""},
      {"9223372036854775807", 64, INT64_MAX, ""}, {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, 0, "parsing \"9223372036854775808\": value out of range"},
      {"2147483648", 32, 0, "parsing \"2147483648\": value out of range"},
      {"-2147483648", 32, INT32_MIN, ""},
      {"abc", 64, 0, "parsing \"abc\": invalid syntax"}, {"1.5", 64, 0, "parsing \"1.5\": invalid syntax"},
      {" 1", 64, 0, "parsing \" 1\": invalid syntax"}, {"0x", 64, 0, "parsing \"0x\": invalid syntax"},
      {"-", 64, 0, "parsing \"-\": invalid syntax"}, {"0b2", 64, 0, "parsing \"0b2\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t out = 0;
    EXPECT_EQ(ParseSignedText(c.in, c.bits, &out), c.err);
    // The value is compared only when no error is expected; failing cases check the message alone.
    if (*c.err == '\0') {
      EXPECT_EQ(out, c.want);
    }
  }
  uint64_t u = 0;
  EXPECT_EQ(ParseUnsignedText("0xffffffffffffffff", 64, &u), "");
  EXPECT_EQ(u, UINT64_MAX);
  // An unsigned parse treats a sign as a syntax error, not a range error.
  EXPECT_EQ(ParseUnsignedText("-1", 64, &u), "parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUnsignedText("4294967296", 32, &u), "parsing \"4294967296\": value out of range");
}

// Covers every scalar kind for int64. Floats truncate toward zero, so 2.9 and -2.9 give 2 and -2.
// Text may be hex, and NaN is reported through the same overflow message as out-of-range floats.
TEST(DecodeNumbers, FromEveryScalarKind) {
  struct Case {
    V in;
    int64_t want;
    std::string err;
  } cases[] = {
      {V::Int(9224), 9224, ""}, {V::Text("0x2408"), 9224, ""}, {V::Text(""), 0, ""},
      {V::Float(2.9), 2, ""}, {V::Float(-2.9), -2, ""}, {V::Bool(true), 1, ""}, {V::Uint(7), 7, ""},
      {V::Text("x"), 0, "cannot parse 'driverGrpc.port' as int64: parsing \"x\": invalid syntax"},
      {V::Uint(UINT64_MAX), 0, "cannot parse 'driverGrpc.port' as int64: 18446744073709551615 overflows int64"},
      {V::Float(1e19), 0, "cannot parse 'driverGrpc.port' as int64: 10000000000000000000 overflows int64"},
      {V::Float(std::nan("")), 0, "cannot parse 'driverGrpc.port' as int64: NaN overflows int64"},
      {V::MakeList(), 0, "'driverGrpc.port' expected type 'int64', got unconvertible type 'list'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    int64_t out = 0;
    EXPECT_EQ(DecodeSigned(c.in, "driverGrpc.port", 64, &out), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(out, c.want);
    }
  }
  uint64_t u = 0;
  EXPECT_EQ(DecodeUnsigned(V::Int(-1), "log.level", 32, &u), "cannot parse 'log.level' as uint32: -1 overflows uint32");
  // -0.5 truncates to negative zero, which is not below zero, so it decodes as 0 instead of
  // failing like -1.
  EXPECT_EQ(DecodeUnsigned(V::Float(-0.5), "log.level", 32, &u), "");  // toward zero: 0
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(DecodeUnsigned(V::Int(4294967296), "log.level", 32, &u),
            "cannot parse 'log.level' as uint32: 4294967296 overflows uint32");
  EXPECT_EQ(DecodeUnsigned(V::Text("5"), "log.level", 32, &u), "");
  EXPECT_EQ(u, 5u);
}

// Only the exact spellings parse, so "tRUE", "yes" and "on" must fail, while any non-zero number,
// even 0.5, is true.
TEST(DecodeBool, TextsAndNumbers) {
  struct Case {
    V in;
    bool want;
    bool ok;
  } cases[] = {
      {V::Bool(true), true, true}, {V::Text("true"), true, true}, {V::Text("T"), true, true},
      {V::Text("1"), true, true}, {V::Text("FALSE"), false, true}, {V::Text(""), false, true},
      {V::Int(2), true, true}, {V::Int(0), false, true}, {V::Float(0.5), true, true},
      {V::Text("yes"), false, false}, {V::Text("on"), false, false}, {V::Text("tRUE"), false, false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of want makes sure the decoder actually writes the expected
    // value.
    bool out = !c.want;
    std::string err = DecodeBool(c.in, "pprof.enable", &out);
    EXPECT_EQ(err.empty(), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
  bool out = false;
  EXPECT_EQ(DecodeBool(V::Text("yes"), "pprof.enable", &out),
            "cannot parse 'pprof.enable' as bool: parsing \"yes\": invalid syntax");
}

// Text must carry a unit, so "5" fails while the number 5 means 5 ns. Unlike integer text, an
// empty duration text is an error rather than zero.
TEST(DecodeDuration, TextOrNanoseconds) {
  struct Case {
    V in;
    int64_t want_ns;
    std::string err;
  } cases[] = {
      {V::Text("10s"), 10'000'000'000, ""}, {V::Text("1m30s"), 90'000'000'000, ""},
      {V::Text("1.5h"), 5'400'000'000'000, ""}, {V::Text("-2ms"), -2'000'000, ""}, {V::Text("0"), 0, ""},
      {V::Int(5), 5, ""}, {V::Float(5.9), 5, ""}, {V::Uint(9), 9, ""},
      {V::Text("5"), 0, "error decoding 'driverGrpc.waitTime': time: missing unit in duration \"5\""},
      {V::Text("abc"), 0, "error decoding 'driverGrpc.waitTime': time: invalid duration \"abc\""},
      {V::Text(""), 0, "error decoding 'driverGrpc.waitTime': time: invalid duration \"\""},
      {V::MakeMap({{"a", V::Int(1)}}), 0, "'driverGrpc.waitTime' expected type 'duration', got unconvertible type 'map'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    base::Duration d;
    EXPECT_EQ(DecodeDuration(c.in, "driverGrpc.waitTime", &d), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(d.ns, c.want_ns);
    }
  }
}

// A list keeps each element's text form and a comma text splits without trimming. An empty text or
// an empty map replaces the old contents with an empty list.
TEST(DecodeTextList, ListsAndCommaTexts) {
  using L = std::vector<std::string>;
  struct Case {
    V in;
    L want;
  } cases[] = {
      {V::MakeList({V::Text("a:1"), V::Int(5)}), {"a:1", "5"}},
      {V::Text("a:1,b:2"), {"a:1", "b:2"}},
      {V::Text("a:1, b:2"), {"a:1", " b:2"}},  // blanks are kept
      {V::Text("a,"), {"a", ""}},
      {V::Text(""), {}},
      {V::Text("one"), {"one"}},
      {V::Int(9092), {"9092"}},
      {V::MakeMap(), {}},
  };
  for (const Case& c : cases) {
    L out = {"old"};
    EXPECT_EQ(DecodeTextList(c.in, "mq.kafka.brokers", &out), "");
    EXPECT_EQ(out, c.want);
  }
  L out;
  // A nested list fails with the element's indexed path.
  EXPECT_EQ(DecodeTextList(V::MakeList({V::MakeList()}), "mq.kafka.brokers", &out),
            "'mq.kafka.brokers[0]' expected type 'string', got unconvertible type 'list'");
}

// Records for the generic decoder, described by the same kind of field table
// that the configuration records use.
template <class C, class M>
struct TestField {
  // Field name as written in the record; the decoder lower-cases it to find the tree key.
  std::string_view name;
  M C::*member;
  // Key used in messages and nested paths; it may differ from name, as "inner" does for In below.
  std::string_view json;
  constexpr std::string_view Key() const { return json; }
};
template <class C, class M>
constexpr TestField<C, M> F(std::string_view name, M C::*m, std::string_view json) {
  return {name, m, json};
}

// The optional members check that a failed decode leaves an optional empty rather than holding a
// default.
struct Inner {
  int32_t Count = 0;
  std::optional<bool> Flag;
  std::optional<int32_t> Part;
  static constexpr auto fields = std::make_tuple(F("Count", &Inner::Count, "count"),
                                                 F("Flag", &Inner::Flag, "flag"),
                                                 F("Part", &Inner::Part, "part"));
};
// The In field is found under key "in" but reported as "inner", which separates lookup from
// naming.
struct Outer {
  std::string Name;
  uint64_t Big = 0;
  base::Duration Wait;
  std::vector<std::string> Items;
  Inner In;
  static constexpr auto fields = std::make_tuple(
      F("Name", &Outer::Name, "name"), F("Big", &Outer::Big, "big"), F("Wait", &Outer::Wait, "wait"),
      F("Items", &Outer::Items, "items"), F("In", &Outer::In, "inner"));
};

TEST(DecodeRecord, FieldsByLowerCaseNameAndEveryFailure) {
  // Keys arrive lower-cased from the loader and match the lower-cased field names.
  V tree = V::MakeMap({
      {"name", V::Int(7)},
      {"wait", V::Text("2s")},
      {"items", V::Text("x,y")},
      {"unknown", V::Text("ignored")},
      {"in", V::MakeMap({{"count", V::Text("0x10")}, {"flag", V::Bool(false)}})},
  });
  Outer out;
  out.Big = 99;
  // The "unknown" key has no field and is skipped without an error, and the number given for name
  // becomes its text.
  EXPECT_TRUE(DecodeRecord(tree, &out).empty());
  EXPECT_EQ(out.Name, "7");
  EXPECT_EQ(out.Big, 99u);  // no key: unchanged
  EXPECT_EQ(out.Wait.ns, 2'000'000'000);
  EXPECT_EQ(out.Items, (std::vector<std::string>{"x", "y"}));
  // "0x10" reaches the int32 field through ParseSignedText as 16.
  EXPECT_EQ(out.In.Count, 16);
  EXPECT_EQ(out.In.Flag, std::optional<bool>(false));
  EXPECT_FALSE(out.In.Part.has_value());

  // Four fields fail in different ways while the "1" given for flag still parses.
  V bad = V::MakeMap({
      {"big", V::Int(-1)},
      {"wait", V::Text("soon")},
      {"in", V::MakeMap({{"count", V::Text("many")}, {"part", V::Text("x")}, {"flag", V::Text("1")}})},
  });
  Outer out2;
  std::vector<std::string> errs = DecodeRecord(bad, &out2);
  // Messages arrive in field order, but the report is sorted, which puts 'big' first and 'wait'
  // last.
  EXPECT_EQ(DecodeErrorText(errs),
            "4 error(s) decoding:\n\n"
            "* cannot parse 'big' as uint64: -1 overflows uint64\n"
            "* cannot parse 'inner.count' as int32: parsing \"many\": invalid syntax\n"
            "* cannot parse 'inner.part' as int32: parsing \"x\": invalid syntax\n"
            "* error decoding 'wait': time: invalid duration \"soon\"");
  // Part's parse failed, so the optional stays empty instead of holding 0.
  EXPECT_FALSE(out2.In.Part.has_value());
  EXPECT_EQ(out2.In.Flag, std::optional<bool>(true));  // the others are still filled

  Outer out3;
  // A scalar where a record is expected yields one map error under the record's key.
  EXPECT_EQ(DecodeRecord(V::MakeMap({{"in", V::Int(5)}}), &out3),
            std::vector<std::string>{"'inner' expected a map, got 'int'"});
}

}  // namespace
}  // namespace camdrv::driver
