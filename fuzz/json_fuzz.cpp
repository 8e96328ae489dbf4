// The JSON reader and writer on arbitrary input:
//   - the platform scanner and RapidJSON agree on what is well-formed, and a
//     malformed document gives the scanner's error text;
//   - what reads into a Value or a record writes, reads back without error
//     and writes again to the same text (and the same Value).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

using namespace camdrv::base;

// A nested record for Sample's Ref and Items; its S is left out of the written text when empty, so
// reading that text back must restore the empty default.
struct Inner {
  int32_t N = 0;
  std::string S;
  static constexpr std::string_view kTypeName = "Inner";
  static constexpr auto fields = std::make_tuple(Field("N", &Inner::N, "n"), Field("S", &Inner::S, "s", kOmitEmpty));
};

// One member each of integers of several widths, float and double, bool, string, optional, list,
// map, shared pointer, nested records, Value, Bytes, Duration and an optional map of Values, so a
// document that reaches any of these keys drives that member's reader and writer.
struct Sample {
  int64_t ID = 0;
  int8_t Tiny = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  float Small = 0;
  bool On = false;
  std::string Name;
  std::optional<int> Opt;
  std::vector<std::string> Tags;
  std::map<std::string, double> Readings;
  std::shared_ptr<Inner> Ref;
  std::vector<Inner> Items;
  Value Any;
  Bytes Data;
  Duration Wait;
  std::optional<std::map<std::string, Value>> Extra;
  static constexpr std::string_view kTypeName = "Sample";
  static constexpr auto fields = std::make_tuple(
      Field("ID", &Sample::ID, "id"), Field("Tiny", &Sample::Tiny, "tiny", kOmitEmpty),
      Field("Port", &Sample::Port, "port"), Field("Ratio", &Sample::Ratio, "ratio"),
      Field("Small", &Sample::Small, "small"), Field("On", &Sample::On, "on", kOmitEmpty),
      Field("Name", &Sample::Name, "name"), Field("Opt", &Sample::Opt, "opt"), Field("Tags", &Sample::Tags, "tags"),
      Field("Readings", &Sample::Readings, "readings"), Field("Ref", &Sample::Ref, "ref"),
      Field("Items", &Sample::Items, "items", kOmitEmpty), Field("Any", &Sample::Any, "any"),
      Field("Data", &Sample::Data, "data"), Field("Wait", &Sample::Wait, "wait"),
      Field("Extra", &Sample::Extra, "extra"));
};

// The texts are printed with a length because a string_view need not end in a null; abort makes
// the fuzzer keep the input as a crash.
[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// Compares structure, not text: kinds must match, and Float64 also compares the sign bit because
// == holds for 0.0 and -0.0 alike, so a round trip that loses a minus sign on zero is caught.
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::Float64: return a.AsFloat64() == b.AsFloat64() && std::signbit(a.AsFloat64()) == std::signbit(b.AsFloat64());
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::List: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!SameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      if (x.size() != y.size()) return false;
      // Walks both maps in step once the sizes are equal, so the same keys in a different
      // iteration order count as different.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !SameValue(i->second, j->second)) return false;
      }
      return true;
    }
    default: return false;  // reading makes no other kinds
  }
}

// doc only labels the failure message; a Marshal error aborts rather than being returned.
template <class T>
std::string MustWrite(const T& v, std::string_view doc) {
  Result<std::string> r = json::Marshal(v);
  if (r.err) Fail("writing what was read failed", doc, r.err.Message());
  return r.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);

  // Every input goes through both RapidJSON and the scanner; a split verdict on well-formedness
  // aborts before any reading.
  json::detail::Document parsed;
  const Error parse_err = json::detail::Parse(doc, &parsed);
  const Error scan_err = json::detail::CheckValid(doc);
  if (static_cast<bool>(parse_err) != static_cast<bool>(scan_err)) {
    Fail("RapidJSON and the scanner disagree", parse_err.Message(), scan_err.Message());
  }
  // For a malformed document the two error texts must match word for word; nothing is left to
  // round-trip, so the input ends here.
  if (parse_err) {
    if (parse_err.Message() != scan_err.Message()) Fail("syntax error texts differ", parse_err.Message(), scan_err.Message());
    return 0;
  }

  // A Value: read, write, read, write.
  Value v;
  // Unmarshal returns an Error that is false on success, so this block runs only for documents
  // that read into a Value.
  if (!json::Unmarshal(doc, &v)) {
    const std::string first = MustWrite(v, doc);
    Value back;
    if (Error e = json::Unmarshal(first, &back)) Fail("reading written text failed", first, e.Message());
    if (!SameValue(v, back)) Fail("value changed in a round trip", first, MustWrite(back, doc));
    const std::string second = MustWrite(back, doc);
    // Equal Values are not enough: the second write must give byte-identical text to the first.
    if (first != second) Fail("text changed in a round trip", first, second);
    // The logger's form (no "<>&" escapes) reads back to the same value too.
    Result<std::string> plain = json::MarshalNoHTMLEscape(v);
    Value from_plain;
    // Fails when the writer errs, the text does not read, or it reads to a different Value.
    if (plain.err || json::Unmarshal(plain.value, &from_plain) || !SameValue(v, from_plain)) {
      Fail("the form without HTML escapes does not read back", first, plain.value);
    }
  }

  // A record: whatever fills it (type errors allowed) must round-trip cleanly.
  Sample s;
  (void)json::Unmarshal(doc, &s);
  // Unmarshal's type errors were ignored above, so s may be partly filled; whatever it holds must
  // still write, read back without error and write to the same text.
  const std::string first = MustWrite(s, doc);
  Sample back;
  if (Error e = json::Unmarshal(first, &back)) Fail("reading written record failed", first, e.Message());
  const std::string second = MustWrite(back, doc);
  if (first != second) Fail("record changed in a round trip", first, second);
  return 0;
}
