/*
 * Checks the JSON writer's output text and errors for each kind of input: floats of 64 and 32
 * bits, non-finite values, integers, texts in both escape modes, records with kOmitEmpty and
 * kNoJSON, member keys, map ordering, absent values, base64, Values by kind, times, texts longer
 * than one escape chunk, and a Writer shared with its caller. Most cases go through MustMarshal
 * and compare whole strings. ScopedTZ fixes the local zone for the tests that write times.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fmt.h"
#include "base/value_record.h"
#include "support/scoped_tz.h"

namespace camdrv::base::json {
namespace {

using ::camdrv::testsupport::ScopedTZ;

// Records a test failure on error but still returns r.value, so the case goes on to compare
// whatever text the Result holds.
std::string MustMarshal(const auto& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

// The cases cover both paths of PutFloat. A magnitude of zero or in [1e-6, 1e15) goes to to_chars
// fixed; all others go to AppendFloatJSON. So 1e20 takes the numfmt path yet stays fixed, 1e21
// gets an exponent, and 9.99e-7 falls below the window. -0.0 has fabs 0, so it takes the fixed
// path and keeps its sign.
TEST(JsonWriter, Float64Texts) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(c.in), c.want) << c.want;
  }
}

// With bits 32 the value is cast to float and printed with float's shortest digits, so 0.1f gives
// "0.1" rather than the longer digits of the same value as a double. The float window ends at
// 1e7f, so 16777216 is laid out by numfmt.
TEST(JsonWriter, Float32TextsUseShortestFloat32Digits) {
  struct Case {
    float in;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1.1f, "1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(c.in), c.want) << c.want;
  }
}

// The last case fails deep inside a List within a Map. PutValue hands back the first error it
// meets, and Marshal returns that error in place of the partial text.
TEST(JsonWriter, NonFiniteFloatsFail) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    const char* err;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {Value(Map{{"a", 1}, {"b", Value(List{Value(-inf)})}}), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Marshal(c.v);
    ASSERT_TRUE(r.err) << c.err;
    EXPECT_EQ(r.err.Message(), c.err);
  }
  // The vector path stops at the NaN after writing its first element and returns
  // UnsupportedFloat's message.
  EXPECT_EQ(Marshal(std::vector<double>{1, std::nan("")}).err.Message(), "json: unsupported value: NaN");
}

// The int64 minimum and uint64 maximum are 20 characters each, within the 24 bytes that PutInt and
// PutUint reserve.
TEST(JsonWriter, Integers) {
  EXPECT_EQ(MustMarshal(int8_t{-128}), "-128");
  EXPECT_EQ(MustMarshal(uint8_t{255}), "255");
  EXPECT_EQ(MustMarshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(MustMarshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(MustMarshal(true), "true");
  EXPECT_EQ(MustMarshal(false), "false");
}

TEST(JsonWriter, TextEscapes) {
  struct Case {
    std::string in;
    const char* html;   // with "<", ">", "&" escaped
    const char* plain;  // the structured logger's form
  } cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"", R"("")", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")", R"("\u2028 \u2029")"},
      {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                     // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                     // cut short
      {"\x80z", R"("\ufffdz")", R"("\ufffdz")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(c.in), c.html) << c.html;
    // Only the text is compared here; the error of the no-escape form is not checked.
    Result<std::string> plain = MarshalNoHTMLEscape(c.in);
    EXPECT_EQ(plain.value, c.plain) << c.plain;
  }
}

// The fields tuple gives each Field its name, member, JSON key and flags. B is left out when
// empty.
struct Inner {
  int64_t A = 0;
  std::string B;
  static constexpr std::string_view kTypeName = "Inner";
  static constexpr auto fields =
      std::make_tuple(Field("A", &Inner::A, "a"), Field("B", &Inner::B, "b", kOmitEmpty));
};

// Carries one member for each kind that IsEmptyValue judges. ID and Tags have no kOmitEmpty, so
// they are always written, and Tags is null while absent. Secret carries kNoJSON, so it is skipped
// before any emptiness test.
struct Sample {
  std::string ID;
  int32_t Count = 0;
  bool On = false;
  double Ratio = 0;
  std::string Name;
  std::vector<int> List;
  std::map<std::string, int> M;
  std::optional<Inner> Opt;
  std::shared_ptr<Inner> Ref;
  Value Any;
  Duration Wait;
  Bytes Data;
  std::optional<std::vector<std::string>> Tags;
  std::string Secret;
  static constexpr auto fields = std::make_tuple(
      Field("ID", &Sample::ID, "id"), Field("Count", &Sample::Count, "count", kOmitEmpty),
      Field("On", &Sample::On, "on", kOmitEmpty), Field("Ratio", &Sample::Ratio, "ratio", kOmitEmpty),
      Field("Name", &Sample::Name, "name", kOmitEmpty), Field("List", &Sample::List, "list", kOmitEmpty),
      Field("M", &Sample::M, "m", kOmitEmpty), Field("Opt", &Sample::Opt, "opt", kOmitEmpty),
      Field("Ref", &Sample::Ref, "ref", kOmitEmpty), Field("Any", &Sample::Any, "any", kOmitEmpty),
      Field("Wait", &Sample::Wait, "wait", kOmitEmpty), Field("Data", &Sample::Data, "data", kOmitEmpty),
      Field("Tags", &Sample::Tags, "tags"), Field("Secret", &Sample::Secret, "secret", kNoJSON | kSecret));
};

// Each case sets one field on a default Sample. A Value counts as empty only when IsNull, so 0 and
// "" are kept. An engaged Opt is written even though Inner's own B is then omitted. The first
// member written drops the leading comma of its cached key.
TEST(JsonWriter, OmitWhenEmpty) {
  struct Case {
    const char* name;
    void (*set)(Sample&);
    const char* want;
  } cases[] = {
      {"all empty", [](Sample&) {}, R"({"id":"","tags":null})"},
      {"count", [](Sample& s) { s.Count = -1; }, R"({"id":"","count":-1,"tags":null})"},
      {"on", [](Sample& s) { s.On = true; }, R"({"id":"","on":true,"tags":null})"},
      {"ratio", [](Sample& s) { s.Ratio = 0.5; }, R"({"id":"","ratio":0.5,"tags":null})"},
      {"name", [](Sample& s) { s.Name = "n"; }, R"({"id":"","name":"n","tags":null})"},
      {"list", [](Sample& s) { s.List = {1, 2}; }, R"({"id":"","list":[1,2],"tags":null})"},
      {"map", [](Sample& s) { s.M = {{"k", 1}}; }, R"({"id":"","m":{"k":1},"tags":null})"},
      {"empty record present", [](Sample& s) { s.Opt = Inner{}; }, R"({"id":"","opt":{"a":0},"tags":null})"},
      {"reference", [](Sample& s) { s.Ref = std::make_shared<Inner>(Inner{7, "x"}); },
       R"({"id":"","ref":{"a":7,"b":"x"},"tags":null})"},
      {"value zero is not empty", [](Sample& s) { s.Any = 0; }, R"({"id":"","any":0,"tags":null})"},
      {"value empty text", [](Sample& s) { s.Any = ""; }, R"({"id":"","any":"","tags":null})"},
      {"duration", [](Sample& s) { s.Wait = kSecond; }, R"({"id":"","wait":1000000000,"tags":null})"},
      {"bytes", [](Sample& s) { s.Data = {1, 2}; }, R"({"id":"","data":"AQI=","tags":null})"},
      {"empty list present", [](Sample& s) { s.Tags.emplace(); }, R"({"id":"","tags":[]})"},
      {"secret never written", [](Sample& s) { s.Secret = "pw"; }, R"({"id":"","tags":null})"},
  };
  for (const Case& c : cases) {
    Sample s;
    c.set(s);
    EXPECT_EQ(MustMarshal(s), c.want) << c.name;
  }
}

// NoKey is given no key, and the expected text shows its name used as the key. The key "a<b&c" is
// escaped differently in each of the two key sets that KeysOf caches.
struct Keys {
  int Plain = 0;
  int Html = 0;
  int NoKey = 0;
  static constexpr auto fields = std::make_tuple(Field("Plain", &Keys::Plain, "plain"),
                                                 Field("Html", &Keys::Html, "a<b&c"),
                                                 Field("NoKey", &Keys::NoKey));
};

// Both modes are tried on one record type, so each of its two cached key sets is used.
TEST(JsonWriter, MemberKeysAreEscapedAndDefaultToTheName) {
  EXPECT_EQ(MustMarshal(Keys{1, 2, 3}), R"({"plain":1,"a\u003cb\u0026c":2,"NoKey":3})");
  EXPECT_EQ(MarshalNoHTMLEscape(Keys{1, 2, 3}).value, R"({"plain":1,"a<b&c":2,"NoKey":3})");
}

// The unordered_map is sorted through a vector of pointers with std::string's operator<, while the
// std::map is written in its own order; both must agree. In byte order "" comes first, then "B"
// (0x42) before "a" (0x61), and 0xC3 comes last.
TEST(JsonWriter, MapKeysSortedByBytes) {
  std::unordered_map<std::string, int> hashed{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}, {"", 6}};
  const char* want = "{\"\":6,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xc3\xa9\":4}";
  EXPECT_EQ(MustMarshal(hashed), want);
  std::map<std::string, int> ordered(hashed.begin(), hashed.end());
  EXPECT_EQ(MustMarshal(ordered), want);
  EXPECT_EQ(MustMarshal(Value(Map{{"z", 1}, {"<", 2}})), R"({"\u003c":2,"z":1})");
}

// Only an absent optional or a null shared_ptr gives null. An engaged empty vector gives "[]", and
// an optional holding 0 gives "0".
TEST(JsonWriter, AbsentListsMapsAndReferencesAreNull) {
  EXPECT_EQ(MustMarshal(std::optional<std::vector<int>>()), "null");
  EXPECT_EQ(MustMarshal(std::optional<std::vector<int>>(std::vector<int>{})), "[]");
  EXPECT_EQ(MustMarshal(std::shared_ptr<std::map<std::string, int>>()), "null");
  EXPECT_EQ(MustMarshal(std::map<std::string, int>()), "{}");
  EXPECT_EQ(MustMarshal(std::optional<int>()), "null");
  EXPECT_EQ(MustMarshal(std::optional<int>(0)), "0");
  EXPECT_EQ(MustMarshal(std::vector<std::shared_ptr<Inner>>{nullptr, std::make_shared<Inner>()}), R"([null,{"a":0}])");
}

// One input byte gives two padding characters, two bytes give one, and three bytes give none.
// Every case is run both directly and through a Value.
TEST(JsonWriter, BytesAsPaddedBase64) {
  struct Case {
    Bytes in;
    const char* want;
  } cases[] = {
      {{}, R"("")"},
      {{0xff}, R"("/w==")"},
      {{0xfb, 0xff}, R"("+/8=")"},
      {{'h', 'e', 'l', 'l', 'o'}, R"("aGVsbG8=")"},
      {{'a', 'b', 'c'}, R"("YWJj")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(c.in), c.want);
    EXPECT_EQ(MustMarshal(Value(c.in)), c.want);
  }
}

// UTC makes the Time kinds end in "Z". Pointer follows its target, and Named writes its underlying
// value. An Error kind writes "{}" when it holds an error and null otherwise. In the nanosecond
// time, trailing zeros of the fraction are dropped, giving ".123456".
TEST(JsonWriter, ValuesByKind) {
  ScopedTZ tz("UTC");
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(int8_t{-5}), "-5"},
      {Value::Int32(7), "7"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(0.1f), "0.1"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e+21"},
      {Value("<x>"), R"("\u003cx\u003e")"},
      {Value(Bytes{1, 2, 3}), R"("AQID")"},
      {Value(List{1, "a", Value(), List{}}), R"([1,"a",null,[]])"},
      {Value(Map{{"b", 1}, {"a", true}}), R"({"a":true,"b":1})"},
      {Value(Map{}), "{}"},
      {RecordValue(Inner{3, "<"}), R"({"a":3,"b":"\u003c"})"},
      {Value::PointerTo(5), "5"},
      {Value::Pointer(nullptr), "null"},
      {Value::Named("Celsius", 21.5), "21.5"},
      {Value(New("boom")), "{}"},
      {Value(Error()), "null"},
      {Value(Duration(1500 * kMillisecond)), "1500000000"},
      {Value::TimeNs(0), R"("1970-01-01T00:00:00Z")"},
      {Value::TimeNs(1700000000123456000), R"("2023-11-14T22:13:20.123456Z")"},
      {Value(Map{{"r", RecordValue(Inner{1, ""})}, {"p", Value::PointerTo(List{2})}}), R"({"p":[2],"r":{"a":1}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(c.v), c.want) << c.want;
  }
  // The record writes itself through WriteJSON, and here its text follows the writer's no-escape
  // mode.
  EXPECT_EQ(MarshalNoHTMLEscape(RecordValue(Inner{3, "<&>"})).value, R"({"a":3,"b":"<&>"})");
}

// In Asia/Shanghai, local times carry +08:00, and a 0.1 s fraction prints as ".1". A ZonedTime
// keeps its own offset regardless of the local zone. The UTC one writes its 500 ns as ".0000005".
TEST(JsonWriter, TimesInTheLocalZone) {
  ScopedTZ tz("Asia/Shanghai");
  EXPECT_EQ(MustMarshal(Time::FromUnixNano(1700000000100000000)), R"("2023-11-15T06:13:20.1+08:00")");
  // A zoned time keeps the offset it was given, whatever the local zone.
  EXPECT_EQ(MustMarshal(ZonedTime::At(Time::FromUnixNano(1700000000000000000), -5 * 3600)),
            R"("2023-11-14T17:13:20-05:00")");
  EXPECT_EQ(MustMarshal(ZonedTime::UTC(Time::FromUnixNano(1700000000000000500))), R"("2023-11-14T22:13:20.0000005Z")");
}

TEST(JsonWriter, RecordValuePrintsThroughItsFieldTable) {
  Value v = RecordValue(Inner{1, "x"});
  EXPECT_EQ(Sprintf("%v", v), "{1 x}");
  EXPECT_EQ(Sprintf("%+v", v), "{A:1 B:x}");
  EXPECT_EQ(v.GoTypeName(), "Inner");
  ASSERT_NE(RecordIn<Inner>(v), nullptr);
  EXPECT_EQ(RecordIn<Inner>(v)->B, "x");
  // RecordIn gives null when the Value holds a record of another type.
  EXPECT_EQ(RecordIn<Keys>(v), nullptr);
}

// Each 3000-byte text exceeds kEscapeChunk, so PutString takes the chunked path. Leads of 0 to 3
// shift where the pieces meet the 512-byte chunk ends, so a multi-byte sequence that starts near a
// chunk end has to be finished past it.
TEST(JsonWriter, LongTextsEscapeLikeTheirPieces) {
  // Escaping works character by character, so a long text of repeated pieces
  // (some straddling the writer's internal chunks) escapes to the repeated
  // escapes of the piece.
  const std::string pieces[] = {"a<b", "\xe2\x80\xa8", "\xff", "x\xc3\xa9", "\n\"", "\xf0\x9f\x98\x80z", "plain text!"};
  for (const std::string& piece : pieces) {
    for (std::size_t lead = 0; lead < 4; ++lead) {
      std::string text(lead, 'q');
      std::string want = "\"" + std::string(lead, 'q');
      // This is the piece's own escaped text; substr strips its quotes before it is repeated.
      const std::string one = MustMarshal(piece);
      while (text.size() < 3000) {
        text += piece;
        want += one.substr(1, one.size() - 2);
      }
      want += '"';
      EXPECT_EQ(MustMarshal(text), want) << piece << " lead " << lead;
    }
  }
}

// After each public call, Sync has cut the window off, so out equals the text written so far.
// After the caller resizes and appends, cur_ is null, and Grow takes out's size as the place to
// resume.
TEST(JsonWriter, WriterKeepsTheTextInStepBetweenCalls) {
  std::string out = "prefix ";
  Writer w(&out, false);
  ASSERT_FALSE(w.Write(std::vector<std::string>{"<", "b"}));
  EXPECT_EQ(out, R"(prefix ["<","b"])");
  // The caller may cut the text back and add to it between calls.
  out.resize(7);
  out += '|';
  w.String("c");
  w.Raw(',');
  ASSERT_FALSE(w.Float(1.5, 64));
  EXPECT_EQ(out, R"(prefix |"c",1.5)");
  // A non-finite value fails before anything is reserved, so out is left unchanged.
  EXPECT_TRUE(w.Float(std::nan(""), 64));
  EXPECT_EQ(out, R"(prefix |"c",1.5)");
}

}  // namespace
}  // namespace camdrv::base::json
