/*
 * Converts single chosen configuration values into C++ field values and formats each failure as
 * text. Each Decode function switches on the value's kind. A matching kind passes straight
 * through, and other scalars cross-convert leniently: text goes through the Parse*Text helpers,
 * and numbers are narrowed against the width's bounds. Null succeeds and leaves the output
 * untouched, while lists or maps yield an "unconvertible" message. Every function returns "" on
 * success and writes its output only then, so callers can collect messages and keep decoding other
 * fields; DecodeErrorText joins such collected messages into one sorted report.
 */
#include "driver/config/config_decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numparse.h"

namespace camdrv::driver {

using Kind = ConfigValue::Kind;

namespace config_detail {

// ASCII-only lowering, so field names compare equal with the loader's lower-cased keys; bytes
// outside A-Z pass unchanged.
std::string LowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Used by the record decoder when a record-typed field meets a non-map value; path names the field
// by its key.
std::string NotAMap(std::string_view path, const ConfigValue& v) {
  return "'" + std::string(path) + "' expected a map, got '" + std::string(KindName(v.kind())) + "'";
}

}  // namespace config_detail

namespace {

// Wraps s in double quotes for messages. Quotes and backslashes get a backslash, and each control
// byte below 0x20 is written as \x plus two hex digits, so a newline becomes \x0a.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Unconvertible(std::string_view path, std::string_view want, const ConfigValue& v) {
  return "'" + std::string(path) + "' expected type '" + std::string(want) +
         "', got unconvertible type '" + std::string(KindName(v.kind())) + "'";
}

// For example (true, 32) gives "int32", the type name that appears in messages.
std::string TypeName(bool is_signed, int bits) {
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

// Bounds for a width in bits; 64 is handled apart because shifting 1 by 64 is undefined. For 8
// bits this gives max 127, min -128 and unsigned max 255.
int64_t SignedMax(int bits) { return bits >= 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1; }
int64_t SignedMin(int bits) { return bits >= 64 ? INT64_MIN : -(int64_t{1} << (bits - 1)); }
uint64_t UnsignedMax(int bits) { return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1; }

}  // namespace

std::string ParseSignedText(std::string_view s, int bits, int64_t* out) {
  if (s.empty()) {
    *out = 0;
    return "";
  }
  std::string_view body = s;
  const bool neg = base::TakeSign(&body);
  const base::PrefixedUint n = base::ParsePrefixedUint(body, base::PrefixCase::kAnyCase);
  if (n.status == base::ParseStatus::kSyntax) return "parsing " + Quoted(s) + ": invalid syntax";
  // The sign was split off and the magnitude parsed unsigned, so a negative value may reach max+1:
  // for 8 bits the limit is 128 with a sign and 127 without.
  uint64_t limit = neg ? static_cast<uint64_t>(SignedMax(bits)) + 1 : static_cast<uint64_t>(SignedMax(bits));
  // The range is checked before *out is written, so a failing parse never writes the output.
  if (n.status == base::ParseStatus::kRange || n.value > limit) {
    return "parsing " + Quoted(s) + ": value out of range";
  }
  *out = neg ? static_cast<int64_t>(0 - n.value) : static_cast<int64_t>(n.value);
  return "";
}

// Same shape as the signed parser but without taking a sign, so "-1" reaches the unsigned parser
// unchanged and fails as syntax.
std::string ParseUnsignedText(std::string_view s, int bits, uint64_t* out) {
  if (s.empty()) {
    *out = 0;
    return "";
  }
  const base::PrefixedUint n = base::ParsePrefixedUint(s, base::PrefixCase::kAnyCase);
  if (n.status == base::ParseStatus::kSyntax) return "parsing " + Quoted(s) + ": invalid syntax";
  if (n.status == base::ParseStatus::kRange || n.value > UnsignedMax(bits)) {
    return "parsing " + Quoted(s) + ": value out of range";
  }
  *out = n.value;
  return "";
}

// Accepts exactly the listed spellings; mixed forms such as "tRUE", and words like "yes", fall
// through to the syntax error.
std::string ParseBoolText(std::string_view s, bool* out) {
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return "";
  }
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return "";
  }
  return "parsing " + Quoted(s) + ": invalid syntax";
}

// Booleans become "1" and "0", which ParseBoolText reads back to the same value. Null succeeds and
// leaves *out as it was.
std::string DecodeText(const ConfigValue& v, std::string_view path, std::string* out) {
  switch (v.kind()) {
    case Kind::kText: *out = v.AsText(); return "";
    case Kind::kBool: *out = v.AsBool() ? "1" : "0"; return "";
    case Kind::kInt: *out = std::to_string(v.AsInt()); return "";
    case Kind::kUint: *out = std::to_string(v.AsUint()); return "";
    case Kind::kFloat: *out = FormatFloatPlain(v.AsFloat()); return "";
    case Kind::kNull: return "";
    default: return Unconvertible(path, "string", v);
  }
}

// Any non-zero number is true, including a float of 0.5; text goes through ParseBoolText and its
// error is prefixed with the path.
std::string DecodeBool(const ConfigValue& v, std::string_view path, bool* out) {
  switch (v.kind()) {
    case Kind::kBool: *out = v.AsBool(); return "";
    case Kind::kInt: *out = v.AsInt() != 0; return "";
    case Kind::kUint: *out = v.AsUint() != 0; return "";
    case Kind::kFloat: *out = v.AsFloat() != 0; return "";
    case Kind::kText: {
      std::string err = ParseBoolText(v.AsText(), out);
      if (err.empty()) return "";
      return "cannot parse '" + std::string(path) + "' as bool: " + err;
    }
    case Kind::kNull: return "";
    default: return Unconvertible(path, "bool", v);
  }
}

namespace {

// A float taken toward zero into [lo, hi]; false when it lies outside or is NaN.
bool FloatToSigned(double d, int64_t lo, int64_t hi, int64_t* out) {
  if (std::isnan(d)) return false;
  double t = std::trunc(d);
  // 2^63 is exact as a double; every double below it converts without overflow.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return false;
  auto n = static_cast<int64_t>(t);
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

}  // namespace

// Bounds come from bits, for example 32 gives [-2147483648, 2147483647]. Each kind is
// range-checked before *out is written, so a failed decode leaves it unchanged.
std::string DecodeSigned(const ConfigValue& v, std::string_view path, int bits, int64_t* out) {
  const std::string type = TypeName(true, bits);
  auto fail = [&](const std::string& why) {
    return "cannot parse '" + std::string(path) + "' as " + type + ": " + why;
  };
  const int64_t lo = SignedMin(bits), hi = SignedMax(bits);
  switch (v.kind()) {
    case Kind::kInt:
      if (v.AsInt() < lo || v.AsInt() > hi) return fail(std::to_string(v.AsInt()) + " overflows " + type);
      *out = v.AsInt();
      return "";
    case Kind::kUint:
      // hi is non-negative, so the cast is exact and any uint above it, such as UINT64_MAX for 64
      // bits, overflows.
      if (v.AsUint() > static_cast<uint64_t>(hi)) return fail(std::to_string(v.AsUint()) + " overflows " + type);
      *out = static_cast<int64_t>(v.AsUint());
      return "";
    case Kind::kFloat:
      // NaN and out-of-range floats share one message, for example "NaN overflows int64".
      if (!FloatToSigned(v.AsFloat(), lo, hi, out)) return fail(FormatFloatPlain(v.AsFloat()) + " overflows " + type);
      return "";
    case Kind::kBool: *out = v.AsBool() ? 1 : 0; return "";
    case Kind::kText: {
      // ParseSignedText already applied the width, so its range error is wrapped rather than
      // checked again.
      std::string err = ParseSignedText(v.AsText(), bits, out);
      return err.empty() ? "" : fail(err);
    }
    case Kind::kNull: return "";
    default: return Unconvertible(path, type, v);
  }
}

// Mirrors DecodeSigned with the lower bound fixed at 0.
std::string DecodeUnsigned(const ConfigValue& v, std::string_view path, int bits, uint64_t* out) {
  const std::string type = TypeName(false, bits);
  auto fail = [&](const std::string& why) {
    return "cannot parse '" + std::string(path) + "' as " + type + ": " + why;
  };
  const uint64_t hi = UnsignedMax(bits);
  switch (v.kind()) {
    case Kind::kInt:
      // Negatives are rejected before the cast, which would otherwise turn -1 into UINT64_MAX.
      if (v.AsInt() < 0 || static_cast<uint64_t>(v.AsInt()) > hi) {
        return fail(std::to_string(v.AsInt()) + " overflows " + type);
      }
      *out = static_cast<uint64_t>(v.AsInt());
      return "";
    case Kind::kUint:
      if (v.AsUint() > hi) return fail(std::to_string(v.AsUint()) + " overflows " + type);
      *out = v.AsUint();
      return "";
    case Kind::kFloat: {
      // Truncation comes first, so -0.5 becomes -0.0, which passes t < 0 and decodes as 0; the
      // 2^64 check then guards the cast.
      double t = std::trunc(v.AsFloat());
      // 2^64 is exact as a double; below it every value converts.
      if (std::isnan(t) || t < 0 || t >= 18446744073709551616.0 || static_cast<uint64_t>(t) > hi) {
        return fail(FormatFloatPlain(v.AsFloat()) + " overflows " + type);
      }
      *out = static_cast<uint64_t>(t);
      return "";
    }
    case Kind::kBool: *out = v.AsBool() ? 1 : 0; return "";
    case Kind::kText: {
      std::string err = ParseUnsignedText(v.AsText(), bits, out);
      return err.empty() ? "" : fail(err);
    }
    case Kind::kNull: return "";
    default: return Unconvertible(path, type, v);
  }
}

// Text must use duration syntax. Every other scalar goes through DecodeSigned at 64 bits and
// counts nanoseconds, so 5.9 becomes 5 ns.
std::string DecodeDuration(const ConfigValue& v, std::string_view path, base::Duration* out) {
  if (v.kind() == Kind::kText) {
    base::DurationParse p = base::ParseDuration(v.AsText());
    if (!p.ok()) return "error decoding '" + std::string(path) + "': " + p.err;
    *out = p.d;
    return "";
  }
  if (v.IsList() || v.IsMap()) return Unconvertible(path, "duration", v);
  // A plain number counts nanoseconds.
  int64_t ns = 0;
  std::string err = DecodeSigned(v, path, 64, &ns);
  if (!err.empty()) return err;
  // DecodeSigned succeeds on null without writing ns; this check keeps a null from zeroing the
  // existing duration.
  if (!v.IsNull()) *out = base::Duration(ns);
  return "";
}

// Items are built in a local vector and assigned only at the end, so an error in any list element
// leaves *out as it was.
std::string DecodeTextList(const ConfigValue& v, std::string_view path, std::vector<std::string>* out) {
  std::vector<std::string> items;
  if (v.IsList()) {
    for (size_t i = 0; i < v.Items().size(); ++i) {
      std::string item;
      // Element paths get an index suffix, such as "brokers[0]", so a failure names the position.
      std::string err = DecodeText(v.Items()[i], std::string(path) + "[" + std::to_string(i) + "]", &item);
      if (!err.empty()) return err;
      items.push_back(std::move(item));
    }
  } else if (v.kind() == Kind::kText) {
    // Splits at every comma with no trimming. An empty text skips the loop and yields an empty
    // list, and "a,b" yields two items.
    std::string_view s = v.AsText();
    while (!s.empty()) {
      size_t comma = s.find(',');
      items.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
      if (s.empty()) items.emplace_back();  // "a," has an empty last item
    }
  } else if (v.IsMap()) {
    // An empty map counts as an empty list; only a map with entries fails.
    if (!v.Entries().empty()) return Unconvertible(path, "[]string", v);
  } else if (v.IsNull()) {
    return "";
  } else {
    std::string item;
    // The kinds left here are scalars, each of which DecodeText turns into one item.
    DecodeText(v, path, &item);
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return "";
}

// Takes the vector by value so it sorts its own copy, which makes the report independent of field
// order. Two errors give the count line, a blank line, then one "* " line each.
std::string DecodeErrorText(std::vector<std::string> errors) {
  std::sort(errors.begin(), errors.end());
  std::string out = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (size_t i = 0; i < errors.size(); ++i) out += (i == 0 ? "\n* " : "\n* ") + errors[i];
  return out;
}

}  // namespace camdrv::driver
