/*
 * Converts dynamically typed values to text, 64-bit floats, signed 64-bit integers or truth
 * values, and chooses among these by a field type name. Each typed getter branches on the value's
 * kind: numbers and truth values convert directly, and texts go through the local readers
 * ParseFloat and ParseInt, whose failure texts are wrapped by ConversionError together with the
 * original text and the target type. GetValueByType follows one reference, calls the getter that
 * the type name selects and wraps its result back into a Value. For any other name, numbers become
 * floats and texts pass through unchanged.
 */
#include "utils/numberx/numberx.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/error.h"
#include "base/fmt.h"
#include "base/numfmt.h"
#include "base/numparse.h"

namespace camdrv::numberx {

namespace {

using base::Kind;
using base::Value;

// Treats every Kind from Int to Int64 as signed, so it relies on these enumerators forming one
// contiguous range; IsUnsignedKind makes the same assumption for Uint to Uint64.
bool IsSignedKind(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool IsUnsignedKind(Kind k) { return k >= Kind::Uint && k <= Kind::Uint64; }
bool IsFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }

// Float32 is widened to double; every other kind is read as Float64, so callers pass only float
// kinds.
double FloatOf(const Value& v) { return v.kind() == Kind::Float32 ? v.AsFloat32() : v.AsFloat64(); }

// The readers' own failure texts, appended to the conversion messages.
constexpr std::string_view kInvalidSyntax = "invalid syntax";
constexpr std::string_view kOutOfRange = "value out of range";

// Puts the text in double quotes, giving failures such as parsing "abc": invalid syntax.
std::string Quoted(std::string_view s) { return base::Sprintf("%q", std::string(s)); }

// ASCII case-insensitive comparison; the cast to unsigned char keeps tolower away from negative
// char values, which it does not accept.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Parsed {
  double value = 0;
  std::string failure;  // empty on success
};

// A 64-bit float: optional sign, digits with an optional point, optional exponent;
// or "inf", "infinity", "nan" in any letter case. Underflow reads as zero; overflow
// is a failure.
Parsed ParseFloat(std::string_view s) {
  // The failure member stays empty unless a check below fails, and value stays 0 on every failure
  // path.
  Parsed p;
  const std::string failure_prefix = "parsing " + Quoted(s) + ": ";
  std::string_view body = s;
  // One leading sign is removed here, so a second sign such as "--1" or "+-1" is left in the body
  // and refused below.
  const bool neg = base::TakeSign(&body);
  // Checked after the sign, so "-Infinity" gives -HUGE_VAL; "nan" ignores the sign.
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    p.value = neg ? -HUGE_VAL : HUGE_VAL;
    return p;
  }
  if (EqualFold(body, "nan")) {
    p.value = std::nan("");
    return p;
  }
  // from_chars would also take "inf" and "nan" forms and hexadecimal-free text only;
  // the sign is ours because it refuses "+".
  bool digit = false;
  // Allows only digits, points, exponent letters and signs, so " 1", "0x10" and "1_000" fail
  // before from_chars runs.
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      p.failure = failure_prefix + std::string(kInvalidSyntax);
      return p;
    }
  }
  // Refuses texts with no digit at all, such as "" or ".", as well as a second leading sign.
  if (!digit || body.empty() || body[0] == '+' || body[0] == '-') {
    p.failure = failure_prefix + std::string(kInvalidSyntax);
    return p;
  }
  double out = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  // The whole body must be consumed: "1e" stops before the bare exponent and "1.2.3" stops at the
  // second point, so both are syntax errors.
  if (res.ptr != body.data() + body.size() || res.ec == std::errc::invalid_argument) {
    p.failure = failure_prefix + std::string(kInvalidSyntax);
    return p;
  }
  // from_chars leaves out unchanged on a range error, so strtod re-reads the text: "1e400" becomes
  // infinity and fails, while "1e-400" gives a tiny or zero value that is kept.
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars gives no value here; strtod tells overflow from underflow.
    std::string text(body);
    out = std::strtod(text.c_str(), nullptr);
    if (std::isinf(out)) {
      p.failure = failure_prefix + std::string(kOutOfRange);
      return p;
    }
  }
  p.value = neg ? -out : out;
  return p;
}

// A signed decimal integer of 64 bits: optional sign, then decimal digits.
std::optional<int64_t> ParseInt(std::string_view s, std::string* failure) {
  // Shares ParseFloat's failure format, but the digits are read by base::ParseWhole into an
  // unsigned magnitude.
  const std::string failure_prefix = "parsing " + Quoted(s) + ": ";
  std::string_view body = s;
  const bool neg = base::TakeSign(&body);
  uint64_t mag = 0;
  const base::ParseStatus status = base::ParseWhole(body, &mag);
  if (status == base::ParseStatus::kSyntax) {
    *failure = failure_prefix + std::string(kInvalidSyntax);
    return std::nullopt;
  }
  // A negative number may reach 2^63 while a positive one stops at 2^63-1: "-9223372036854775808"
  // passes, "9223372036854775808" fails.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (status == base::ParseStatus::kRange || mag > limit) {
    *failure = failure_prefix + std::string(kOutOfRange);
    return std::nullopt;
  }
  // Negation is done in unsigned arithmetic, where it wraps, so a magnitude of 2^63 converts to
  // INT64_MIN without signed overflow.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// The target is named through String(), so an unknown field type would print as UNKNOWN.
base::Error ConversionError(std::string_view text, const FieldType& ft, std::string_view failure) {
  return base::New(base::Sprintf("转换值 %s 到 %s 错误,%s", std::string(text), ft.String(),
                                 std::string(failure)));
}

}  // namespace

std::string FieldType::String() const {
  if (v_ == "string" || v_ == "boolean" || v_ == "integer" || v_ == "float") return v_;
  return "UNKNOWN";
}

// Floats use fixed notation at their own width, so float32 0.1 gives "0.1" and 1e21 gives all its
// digits; truth values give "1" or "0".
base::Result<std::string> GetString(const Value& v) {
  const Kind k = v.kind();
  if (IsSignedKind(k)) return std::to_string(v.AsInt());
  if (IsUnsignedKind(k)) return std::to_string(v.AsUint());
  if (k == Kind::Float32) return base::FormatFloatF(v.AsFloat32(), 32);
  if (k == Kind::Float64) return base::FormatFloatF(v.AsFloat64(), 64);
  if (k == Kind::Bool) return std::string(v.AsBool() ? "1" : "0");
  if (k == Kind::String) return v.AsString();
  return base::Result<std::string>(base::New("不能转字符串,数据类型未知或错误"));
}

// Unsigned values above 2^53 round to the nearest double, so the uint64 maximum becomes 2^64;
// "true" in a text is not read here.
base::Result<double> GetFloat(const Value& v) {
  const Kind k = v.kind();
  if (IsSignedKind(k)) return static_cast<double>(v.AsInt());
  if (IsUnsignedKind(k)) return static_cast<double>(v.AsUint());
  if (IsFloatKind(k)) return FloatOf(v);
  if (k == Kind::Bool) return v.AsBool() ? 1.0 : 0.0;
  if (k == Kind::String) {
    Parsed p = ParseFloat(v.AsString());
    if (!p.failure.empty()) {
      return base::Result<double>(ConversionError(v.AsString(), kFloat, p.failure));
    }
    return p.value;
  }
  return base::Result<double>(base::New("不能转浮点数,数据类型未知或错误"));
}

base::Result<int64_t> GetInt(const Value& v) {
  const Kind k = v.kind();
  if (IsSignedKind(k)) return v.AsInt();
  // 64-bit unsigned values keep their bits: 2^63 and above read as negative.
  if (IsUnsignedKind(k)) return static_cast<int64_t>(v.AsUint());
  if (IsFloatKind(k)) {
    const double f = FloatOf(v);
    // [-2^63, 2^63): the floats whose integer part an int64 holds.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
      // The rejected float is printed in fixed notation, so 1e19 shows as twenty digits.
      const std::string text = k == Kind::Float32 ? base::FormatFloatF(f, 32) : base::FormatFloatF(f, 64);
      return base::Result<int64_t>(ConversionError(text, kInteger, kOutOfRange));
    }
    return static_cast<int64_t>(f);  // toward zero
  }
  if (k == Kind::Bool) return int64_t{v.AsBool() ? 1 : 0};
  if (k == Kind::String) {
    std::string failure;
    std::optional<int64_t> n = ParseInt(v.AsString(), &failure);
    if (!n) return base::Result<int64_t>(ConversionError(v.AsString(), kInteger, failure));
    return *n;
  }
  return base::Result<int64_t>(base::New("不能转整型,数据类型未知或错误"));
}

// Texts must be exactly "true" or "false"; anything else is read as a float, so "2", "NaN" and
// "-inf" are true while "TRUE" fails.
base::Result<bool> GetBool(const Value& v) {
  const Kind k = v.kind();
  if (IsSignedKind(k)) return v.AsInt() != 0;
  if (IsUnsignedKind(k)) return v.AsUint() != 0;
  if (IsFloatKind(k)) return FloatOf(v) != 0;  // NaN is not 0
  if (k == Kind::Bool) return v.AsBool();
  if (k == Kind::String) {
    const std::string& s = v.AsString();
    if (s == "true") return true;
    if (s == "false") return false;
    Parsed p = ParseFloat(s);
    if (!p.failure.empty()) {
      return base::Result<bool>(
          base::New(base::Sprintf("转换值 %s 解析浮点到 %s 错误,%s", s, kBoolean.String(), p.failure)));
    }
    return p.value != 0;
  }
  return base::Result<bool>(base::New("不能转布尔类型,数据类型未知或错误"));
}

base::Result<Value> GetValueByType(const FieldType& ft, const Value& in) {
  // One level of reference is followed; a reference to a reference stays one.
  Value v = in;
  // A reference to nothing becomes a null Value, which every getter refuses; a reference to a
  // reference is still a Pointer after this step and ends in the unknown-kind error.
  if (in.kind() == Kind::Pointer) v = in.Target() ? *in.Target() : Value();
  const std::string& t = ft.Text();
  if (t == "string") {
    auto r = GetString(v);
    if (r.err) return base::Result<Value>(r.err);
    return Value(std::move(r.value));
  }
  if (t == "boolean") {
    auto r = GetBool(v);
    if (r.err) return base::Result<Value>(r.err);
    // The truth value is returned as the int 1 or 0, not as a Bool.
    return Value(r.value ? 1 : 0);
  }
  if (t == "integer") {
    auto r = GetInt(v);
    if (r.err) return base::Result<Value>(r.err);
    return Value(r.value);
  }
  if (t == "float") {
    auto r = GetFloat(v);
    if (r.err) return base::Result<Value>(r.err);
    return Value(r.value);
  }
  const Kind k = v.kind();
  // For numeric and truth kinds GetFloat never sets an error, so the pair passed on always holds a
  // usable float.
  if (IsSignedKind(k) || IsUnsignedKind(k) || IsFloatKind(k) || k == Kind::Bool) {
    auto r = GetFloat(v);
    return base::Result<Value>(Value(r.value), r.err);
  }
  // Texts are returned unchanged without any parsing, even when they look numeric.
  if (k == Kind::String) return v;
  return base::Result<Value>(base::New(std::string(kUnknownKindText)));
}

}  // namespace camdrv::numberx
