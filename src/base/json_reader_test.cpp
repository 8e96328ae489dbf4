/*
 * Tests for Unmarshal that read documents into small records (Device, Instance, OneNumber,
 * TwoKeys), single values, lists, maps and Value, and check the results and the platform-worded
 * error texts. Two helpers sit under most checks. Text writes a value back with Marshal from the
 * JSON writer, which lets results be compared as text and lets the round trips run. ErrText turns
 * an empty Error into a readable marker. Each test builds its own targets, so no state is shared
 * between them.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace camdrv::base::json {
namespace {

// A two-field record used as a list element, as a shared_ptr target and as an optional target. Its
// kTypeName shows up in error paths for members inside it, e.g. "Device.devices.id".
struct Device {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kTypeName = "Device";
  static constexpr auto fields = std::make_tuple(Field("ID", &Device::ID, "id"), Field("Name", &Device::Name, "name"));
};

// Covers every kind the reader binds. It has integers of several widths for the range checks,
// optional and shared_ptr references, a list, a map, Value, Bytes and Duration. Secret is marked
// kNoJSON, so FieldIndex gives it no readable key.
struct Instance {
  int64_t ID = 0;
  std::string Name;
  bool Debug = false;
  std::optional<bool> OptDebug;
  double Ratio = 0;
  float Small = 0;
  int8_t Tiny = 0;
  uint16_t Port = 0;
  std::vector<Device> Devices;
  std::map<std::string, int> Counts;
  std::shared_ptr<Device> Main;
  std::optional<Device> Backup;
  Value Any;
  Bytes Data;
  Duration Wait;
  int Kind = 0;
  std::string Secret;
  static constexpr std::string_view kTypeName = "Instance";
  // The order of this tuple is the order FieldIndex searches in, so when several fields fold to
  // the same key, the earliest one wins.
  static constexpr auto fields = std::make_tuple(
      Field("ID", &Instance::ID, "id"), Field("Name", &Instance::Name, "name"),
      Field("Debug", &Instance::Debug, "debug"), Field("OptDebug", &Instance::OptDebug, "optDebug"),
      Field("Ratio", &Instance::Ratio, "ratio"), Field("Small", &Instance::Small, "small"),
      Field("Tiny", &Instance::Tiny, "tiny"), Field("Port", &Instance::Port, "port"),
      Field("Devices", &Instance::Devices, "devices"), Field("Counts", &Instance::Counts, "counts"),
      Field("Main", &Instance::Main, "main"), Field("Backup", &Instance::Backup, "backup", kOmitEmpty),
      Field("Any", &Instance::Any, "any"), Field("Data", &Instance::Data, "data"),
      Field("Wait", &Instance::Wait, "wait"), Field("Kind", &Instance::Kind, "kind"),
      Field("Secret", &Instance::Secret, "secret", kNoJSON));
};

// Has only one field, so every other member of a document is skipped. This lets tests show that
// skipped members are still checked for syntax but never for range.
struct OneNumber {
  int n = 0;
  static constexpr auto fields = std::make_tuple(Field("n", &OneNumber::n));
};

// A failed Marshal is reported without stopping the test, and whatever value came back is still
// returned.
std::string Text(const auto& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

// Success becomes "<no error>", so an EXPECT_EQ against an expected message prints a readable
// mismatch instead of an empty string.
std::string ErrText(const Error& e) { return e ? e.Message() : "<no error>"; }

// Each case must give the same text through Unmarshal and through CheckValid. End of input inside
// a number or literal is reported as the character ' ', as in "1.". The byte 0xff is quoted as the
// character U+00FF, written in UTF-8.
TEST(JsonReader, SyntaxErrorsAsThePlatformWordsThem) {
  struct Case {
    std::string doc;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"id":1)", "unexpected end of JSON input"},
      {R"({"id":1,"name":"x)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {R"({"id":NaN})", "invalid character 'N' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"id" 1})", "invalid character '1' after object key"},
      {R"({"id":1 "name":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"id":1,})", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {std::string("1\0", 2), "invalid character '\\x00' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"[nul!]", "invalid character '!' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      // Oversized numbers make RapidJSON read a second, tamed copy: it must stay malformed.
      {R"({"a":1e400,"b":2-17})", "invalid character '-' after object key:value pair"},
      {R"([1e400,"\ud800",1.2.3])", "invalid character '.' after array element"},
  };
  // The substr cut keeps failure output short for the 10001-bracket document.
  for (const Case& c : cases) {
    Value v;
    EXPECT_EQ(ErrText(Unmarshal(c.doc, &v)), c.err) << c.doc.substr(0, 40);
    EXPECT_EQ(ErrText(detail::CheckValid(c.doc)), c.err) << c.doc.substr(0, 40);
  }
}

// Nesting at the scanner's limit of 10000. A Value that deep is destroyed level by level, about
// sixteen frames a level in a Debug build; ThreadSanitizer keeps at most 65536 frames of a stack and
// stops the process beyond that, so its build reads a shallower document (the others read the full one).
#ifdef __SANITIZE_THREAD__
constexpr std::size_t kDeepNesting = 2000;
#else
constexpr std::size_t kDeepNesting = 10000;
#endif

TEST(JsonReader, WellFormedDocumentsThatRapidJSONAloneWouldRefuse) {
  struct Case {
    std::string doc;
    std::string want;  // the Value read back, written again; empty: read into OneNumber
  } cases[] = {
      {R"({"skip":1e400,"n":1})", ""},
      {"{\"skip\":1" + std::string(400, '0') + ",\"n\":1}", ""},
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\""},
      {R"("\ud800\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\\ud800")", R"("\\ud800")"},
      {std::string(kDeepNesting, '[') + std::string(kDeepNesting, ']'),
       std::string(kDeepNesting, '[') + std::string(kDeepNesting, ']')},
  };
  // When want is empty, the document is read into OneNumber, and n == 1 shows that reading went on
  // past the oversized member.
  for (const Case& c : cases) {
    EXPECT_FALSE(detail::CheckValid(c.doc)) << c.doc.substr(0, 40);
    if (c.want.empty()) {
      OneNumber n;
      Error e = Unmarshal(c.doc, &n);
      EXPECT_FALSE(e) << ErrText(e);
      EXPECT_EQ(n.n, 1);
      continue;
    }
    Value v;
    ASSERT_FALSE(Unmarshal(c.doc, &v)) << c.doc.substr(0, 40);
    EXPECT_EQ(MarshalNoHTMLEscape(v).value, c.want) << c.doc.substr(0, 40);
  }
}

// In each document a syntax fault follows members that would be readable. A trailing comma follows
// even the 1e400 range error, so the syntax failure wins. Parse fails before Bind runs, so ID
// stays 0, Name stays "kept" and Devices stays empty.
TEST(JsonReader, MalformedDocumentsFillNothing) {
  const char* docs[] = {
      R"({"id":5,"name":"x",})",
      R"({"id":5,"name":"x"} {})",
      R"({"id":5,"devices":[{"id":"a"}],"name":"x")",
      "{\"id\":5,\"name\":\"\x01\"}",
      R"({"id":5,"ratio":1e400,"name":"x",})",
  };
  for (const char* doc : docs) {
    Instance in;
    in.Name = "kept";
    EXPECT_TRUE(Unmarshal(doc, &in)) << doc;
    EXPECT_EQ(in.ID, 0) << doc;
    EXPECT_EQ(in.Name, "kept") << doc;
    EXPECT_TRUE(in.Devices.empty()) << doc;
  }
}

// "ID" and "iD" miss the exact key "id" but match it after folding. The unknown member, nested
// array and object included, is skipped by jumping to its node's end. "secret" finds no field
// because of kNoJSON. With duplicate "id" members, the members are bound in order, so the last one
// wins.
TEST(JsonReader, MembersFindFieldsByExactThenFoldedKey) {
  struct Case {
    const char* doc;
    int64_t id;
    std::string name;
    int kind;
  } cases[] = {
      {R"({"id":1})", 1, "", 0},
      {R"({"ID":1})", 1, "", 0},
      {R"({"iD":2,"NAME":"n"})", 2, "n", 0},
      {"{\"\xe2\x84\xaaind\":3}", 0, "", 3},  // KELVIN SIGN folds to k
      {R"({"unknown":[1,{"id":9}],"id":4,"secret":"s"})", 4, "", 0},
      {R"({"id":1,"id":2})", 2, "", 0},
  };
  for (const Case& c : cases) {
    Instance in;
    ASSERT_FALSE(Unmarshal(c.doc, &in)) << c.doc;
    EXPECT_EQ(in.ID, c.id) << c.doc;
    EXPECT_EQ(in.Name, c.name) << c.doc;
    EXPECT_EQ(in.Kind, c.kind) << c.doc;
    EXPECT_EQ(in.Secret, "") << c.doc;
  }
}

// Two keys that differ only by case, with the lowercase one declared first.
struct TwoKeys {
  std::string Lower;
  std::string Upper;
  static constexpr auto fields =
      std::make_tuple(Field("Lower", &TwoKeys::Lower, "name"), Field("Upper", &TwoKeys::Upper, "Name"));
};

// "Name" matches Upper exactly, even though Lower's folded key matches too, because Find tries
// every exact key before any folded one. "NAME" matches neither exactly. Both fold alike, so the
// second loop returns the first index, Lower.
TEST(JsonReader, ExactKeyBeatsFoldedKey) {
  struct Case {
    const char* doc;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"Name":"u"})", "", "u"},
      {R"({"name":"l"})", "l", ""},
      {R"({"NAME":"x"})", "x", ""},  // both fold alike: the first field wins
      {R"({"Name":"u","name":"l"})", "l", "u"},
  };
  for (const Case& c : cases) {
    TwoKeys k;
    ASSERT_FALSE(Unmarshal(c.doc, &k)) << c.doc;
    EXPECT_EQ(k.Lower, c.lower) << c.doc;
    EXPECT_EQ(k.Upper, c.upper) << c.doc;
  }
}

// All but the last document put "name":"n" after the bad member, to show the rest is still read.
// Two worked cases: tiny 128 parses as an int64 but exceeds the int8 maximum of 127, and port -1
// fails ParseUint64 at the minus sign. 1e2 fails although its value is whole. A bad base64 error
// is saved without the "json:" prefix. In the last case both members fail, and only the first
// error is kept.
TEST(JsonReader, WrongTypesFailAfterTheRestIsRead) {
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"id":"x","name":"n"})", "json: cannot unmarshal string into Go struct field Instance.id of type int64"},
      {R"({"id":1.5,"name":"n"})", "json: cannot unmarshal number 1.5 into Go struct field Instance.id of type int64"},
      {R"({"id":1e2,"name":"n"})", "json: cannot unmarshal number 1e2 into Go struct field Instance.id of type int64"},
      {R"({"id":9223372036854775808,"name":"n"})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Instance.id of type int64"},
      {R"({"tiny":128,"name":"n"})", "json: cannot unmarshal number 128 into Go struct field Instance.tiny of type int8"},
      {R"({"port":-1,"name":"n"})", "json: cannot unmarshal number -1 into Go struct field Instance.port of type uint16"},
      {R"({"port":65536,"name":"n"})", "json: cannot unmarshal number 65536 into Go struct field Instance.port of type uint16"},
      {R"({"debug":"true","name":"n"})", "json: cannot unmarshal string into Go struct field Instance.debug of type bool"},
      {R"({"debug":1,"name":"n"})", "json: cannot unmarshal number into Go struct field Instance.debug of type bool"},
      {R"({"optDebug":"x","name":"n"})", "json: cannot unmarshal string into Go struct field Instance.optDebug of type bool"},
      {R"({"ratio":1e400,"name":"n"})", "json: cannot unmarshal number 1e400 into Go struct field Instance.ratio of type float64"},
      {R"({"small":1e39,"name":"n"})", "json: cannot unmarshal number 1e39 into Go struct field Instance.small of type float32"},
      {R"({"ratio":true,"name":"n"})", "json: cannot unmarshal bool into Go struct field Instance.ratio of type float64"},
      {R"({"devices":{},"name":"n"})", "json: cannot unmarshal object into Go struct field Instance.devices of type []Device"},
      {R"({"devices":[{"id":5}],"name":"n"})", "json: cannot unmarshal number into Go struct field Device.devices.id of type string"},
      {R"({"counts":{"a":"x"},"name":"n"})", "json: cannot unmarshal string into Go struct field Instance.counts of type int"},
      {R"({"main":[],"name":"n"})", "json: cannot unmarshal array into Go struct field Instance.main of type Device"},
      {R"({"main":{"name":[]},"name":"n"})", "json: cannot unmarshal array into Go struct field Device.main.name of type string"},
      {R"({"any":1e400,"name":"n"})", "json: cannot unmarshal number 1e400 into Go struct field Instance.any of type float64"},
      {R"({"any":[1e400],"name":"n"})", "json: cannot unmarshal number 1e400 into Go struct field Instance.any of type float64"},
      {R"({"wait":"1s","name":"n"})", "json: cannot unmarshal string into Go struct field Instance.wait of type time.Duration"},
      {R"({"data":"!!","name":"n"})", "illegal base64 data at input byte 0"},
      {R"({"data":[1,256],"name":"n"})", "json: cannot unmarshal number 256 into Go struct field Instance.data of type uint8"},
      {R"({"name":5,"id":"x"})", "json: cannot unmarshal number into Go struct field Instance.name of type string"},
  };
  for (const Case& c : cases) {
    Instance in;
    in.Name = "before";
    EXPECT_EQ(ErrText(Unmarshal(c.doc, &in)), c.err) << c.doc;
    // The last case has "name":5, so its Name keeps "before" and is not checked.
    if (std::string_view(c.doc).find("\"name\":\"n\"") != std::string_view::npos) {
      EXPECT_EQ(in.Name, "n") << c.doc;  // read although an earlier member failed
    }
  }
}

// At the top, no Enter has run, so the path is empty and the text says "Go value". For [1,"a",3],
// resize makes three elements, so the failed one stays 0 and 3 is still read. The nil-pointer text
// names the record through GoType.
TEST(JsonReader, WrongTypesAtTheTop) {
  int64_t i = 0;
  EXPECT_EQ(ErrText(Unmarshal(R"("x")", &i)), "json: cannot unmarshal string into Go value of type int64");
  std::string s;
  EXPECT_EQ(ErrText(Unmarshal("1", &s)), "json: cannot unmarshal number into Go value of type string");
  Instance in;
  EXPECT_EQ(ErrText(Unmarshal("[]", &in)), "json: cannot unmarshal array into Go value of type Instance");
  std::vector<int> list;
  EXPECT_EQ(ErrText(Unmarshal("[1,\"a\",3]", &list)), "json: cannot unmarshal string into Go value of type int");
  EXPECT_EQ(list, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(ErrText(Unmarshal<Instance>("{}", nullptr)), "json: Unmarshal(nil *Instance)");
}

// For null, plain scalars, strings, bool, double and Duration keep their values. The optional,
// shared_ptr, list, map and Bytes are emptied. Any becomes a Null Value.
TEST(JsonReader, NullEmptiesReferencesListsAndMapsOnly) {
  Instance in;
  in.ID = 7;
  in.Name = "n";
  in.Debug = true;
  in.OptDebug = true;
  in.Ratio = 1.5;
  in.Devices = {Device{"a", "A"}};
  in.Counts = {{"a", 1}};
  in.Main = std::make_shared<Device>(Device{"m", "M"});
  in.Backup = Device{"b", "B"};
  in.Any = 5;
  in.Data = {1};
  in.Wait = kSecond;
  const char* doc = R"({"id":null,"name":null,"debug":null,"optDebug":null,"ratio":null,"devices":null,
      "counts":null,"main":null,"backup":null,"any":null,"data":null,"wait":null})";
  ASSERT_FALSE(Unmarshal(doc, &in));
  EXPECT_EQ(in.ID, 7);
  EXPECT_EQ(in.Name, "n");
  EXPECT_TRUE(in.Debug);
  EXPECT_EQ(in.Ratio, 1.5);
  EXPECT_EQ(in.Wait, kSecond);
  EXPECT_FALSE(in.OptDebug.has_value());
  EXPECT_TRUE(in.Devices.empty());
  EXPECT_TRUE(in.Counts.empty());
  EXPECT_EQ(in.Main, nullptr);
  EXPECT_FALSE(in.Backup.has_value());
  EXPECT_TRUE(in.Any.IsNull());
  EXPECT_TRUE(in.Data.empty());

  // Null at the top meets the Null branch of the switch, which leaves a record as it is.
  Instance kept;
  kept.ID = 3;
  ASSERT_FALSE(Unmarshal("null", &kept));
  EXPECT_EQ(kept.ID, 3);
}

// The list shrinks to the array's one element, and that element merges: ID becomes "x" and Name
// stays "A". In the map, "a" gets a freshly read int and "b" is left alone. Backup already holds a
// value, so it is read in place and keeps ID "b". Main is read into a copy, so shared still shows
// "m".
TEST(JsonReader, RecordsAndListElementsMergeMapEntriesAreReplaced) {
  Instance in;
  in.Devices = {Device{"a", "A"}, Device{"b", "B"}};
  in.Counts = {{"a", 1}, {"b", 2}};
  in.Backup = Device{"b", "B"};
  auto shared = std::make_shared<Device>(Device{"m", "M"});
  in.Main = shared;
  ASSERT_FALSE(Unmarshal(R"({"devices":[{"id":"x"}],"counts":{"a":5},"backup":{"name":"C"},"main":{"id":"n"}})", &in));
  ASSERT_EQ(in.Devices.size(), 1u);
  EXPECT_EQ(in.Devices[0].ID, "x");
  EXPECT_EQ(in.Devices[0].Name, "A");
  EXPECT_EQ(in.Counts, (std::map<std::string, int>{{"a", 5}, {"b", 2}}));
  EXPECT_EQ(in.Backup->ID, "b");
  EXPECT_EQ(in.Backup->Name, "C");
  EXPECT_EQ(in.Main->ID, "n");
  EXPECT_EQ(in.Main->Name, "M");
  EXPECT_EQ(shared->ID, "m");  // other holders of the old target see no change
}

// Every number becomes Float64, and "-0" keeps its sign bit. The duplicate "d" keeps its last
// value, 2. The expected text orders the keys a, d, n, unlike the document's a, n, d.
TEST(JsonReader, ValuesTakeTheGenericKinds) {
  Value v;
  ASSERT_FALSE(Unmarshal(R"({"a":[1,"x",true,null,{"b":2.5}],"n":-0,"d":1,"d":2})", &v));
  ASSERT_EQ(v.kind(), Kind::Map);
  const Map& m = v.AsMap();
  ASSERT_EQ(m.at("a").kind(), Kind::List);
  const List& l = m.at("a").AsList();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].kind(), Kind::Float64);
  EXPECT_EQ(l[0].AsFloat64(), 1);
  EXPECT_EQ(l[1].kind(), Kind::String);
  EXPECT_EQ(l[2].kind(), Kind::Bool);
  EXPECT_EQ(l[3].kind(), Kind::Null);
  EXPECT_EQ(l[4].kind(), Kind::Map);
  EXPECT_EQ(m.at("n").kind(), Kind::Float64);
  EXPECT_TRUE(std::signbit(m.at("n").AsFloat64()));
  EXPECT_EQ(m.at("d").AsFloat64(), 2);
  EXPECT_EQ(Text(v), R"({"a":[1,"x",true,null,{"b":2.5}],"d":2,"n":-0})");
}

// 1e-400 underflows to 0 with no error, while -1e400 overflows and fails. 2^64 is too big for any
// integer type but reads into a double. 4.9e-324 must come back exactly.
TEST(JsonReader, Numbers) {
  struct Case {
    const char* doc;
    double want;
  } cases[] = {
      {"0", 0},
      {"-1.5", -1.5},
      {"1e-400", 0},
      {"1e308", 1e308},
      {"18446744073709551616", 18446744073709551616.0},
      {"0.1", 0.1},
      {"4.9e-324", 4.9e-324},
  };
  for (const Case& c : cases) {
    double d = -7;
    ASSERT_FALSE(Unmarshal(c.doc, &d)) << c.doc;
    EXPECT_EQ(d, c.want) << c.doc;
  }
  double d = 0;
  EXPECT_EQ(ErrText(Unmarshal("-1e400", &d)), "json: cannot unmarshal number -1e400 into Go value of type float64");
  float f = 0;
  ASSERT_FALSE(Unmarshal("0.1", &f));
  EXPECT_EQ(f, 0.1f);
  int64_t i = 0;
  ASSERT_FALSE(Unmarshal("-9223372036854775808", &i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  // "-0" reads as 0 into int64, but ParseUint64 rejects the minus sign, so the uint64 read below
  // fails.
  ASSERT_FALSE(Unmarshal("-0", &i));
  EXPECT_EQ(i, 0);
  uint64_t u = 0;
  ASSERT_FALSE(Unmarshal("18446744073709551615", &u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ErrText(Unmarshal("-0", &u)), "json: cannot unmarshal number -0 into Go value of type uint64");
}

TEST(JsonReader, TextsKeepBadBytesAsReplacementCharacters) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\\u00e9\"", "\xc3\xa9\xc3\xa9"},
      {"\"\xc3\\u00a9\"", "\xef\xbf\xbd\xc2\xa9"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate, byte by byte
      {R"("\u0000<\/>")", std::string("\0</>", 4)},
  };
  for (const Case& c : cases) {
    std::string s;
    ASSERT_FALSE(Unmarshal(c.doc, &s)) << c.doc;
    EXPECT_EQ(s, c.want) << c.doc;
  }
  // Member keys of a map are fixed up the same way as string values.
  std::map<std::string, int> m;
  ASSERT_FALSE(Unmarshal("{\"k\xff\":1}", &m));
  EXPECT_EQ(m.count("k\xef\xbf\xbd"), 1u);
}

TEST(JsonReader, BytesAndDurations) {
  Instance in;
  ASSERT_FALSE(Unmarshal(R"({"data":"aGVsbG8=","wait":1500000000})", &in));
  EXPECT_EQ(std::string(in.Data.begin(), in.Data.end()), "hello");
  EXPECT_EQ(in.Wait, Duration(1500 * kMillisecond));
  ASSERT_FALSE(Unmarshal(R"({"data":[1,2,255]})", &in));
  EXPECT_EQ(in.Data, (Bytes{1, 2, 255}));
  EXPECT_EQ(ErrText(Unmarshal(R"({"wait":1.5})", &in)),
            "json: cannot unmarshal number 1.5 into Go struct field Instance.wait of type time.Duration");
}

// The name holds non-ASCII text, a control character, quotes and U+2028 so the writer's escapes
// are exercised, and 0.1f checks the float32 path. The second pass reads through Value, where
// every number becomes Float64 and the base64 text stays a String. Reading that text back into
// Instance must still give the first output.
TEST(JsonReader, RoundTrips) {
  Instance in;
  in.ID = -42;
  in.Name = "<caf\xc3\xa9>\n\"q\" \xe2\x80\xa8";
  in.Debug = true;
  in.OptDebug = false;
  in.Ratio = 1e-7;
  in.Small = 0.1f;
  in.Tiny = -128;
  in.Port = 65535;
  in.Devices = {Device{"a", "A"}, Device{"b", ""}};
  in.Counts = {{"z", 1}, {"a", -1}};
  in.Main = std::make_shared<Device>(Device{"m", "M"});
  in.Any = Value(Map{{"list", List{1.5, "s", Value(), true}}, {"n", 1e21}});
  in.Data = {0, 255, 7};
  in.Wait = kMinute;
  const std::string first = Text(in);
  Instance back;
  ASSERT_FALSE(Unmarshal(first, &back)) << first;
  EXPECT_EQ(Text(back), first);
  EXPECT_EQ(back.Small, 0.1f);
  EXPECT_EQ(back.Name, in.Name);

  Value v;
  ASSERT_FALSE(Unmarshal(first, &v));
  Instance again;
  ASSERT_FALSE(Unmarshal(Text(v), &again));
  EXPECT_EQ(Text(again), first);
}

}  // namespace
}  // namespace camdrv::base::json
