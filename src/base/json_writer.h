#pragma once
// JSON writing with the platform encoder's rules:
//   - records: an object with the members in field order under their JSON keys;
//     kOmitEmpty members are left out when false, 0, "", an empty list or map, or
//     absent; kNoJSON fields are never written;
//   - maps with text keys: keys sorted by their bytes;
//   - std::optional / std::shared_ptr: null when absent (the way to express an
//     absent list, map or reference);
//   - Bytes: standard base64 with padding; Duration: integer nanoseconds;
//     Time (local zone) and ZonedTime (its own offset): RFC 3339 text with up
//     to nine fraction digits;
//   - numbers in their shortest round-trip form, exponent only below 1e-6 or from
//     1e21 on; NaN and infinities fail the write ("json: unsupported value: NaN");
//   - texts: \" \\ \b \f \n \r \t, other control bytes as \u00xx, "<" ">" "&" as
//     \u003c \u003e \u0026 (unless disabled, as the structured logger does),
//     U+2028 / U+2029 escaped, each invalid UTF-8 byte as \ufffd;
//   - no white space.
//
// The Writer appends straight into one std::string: nothing is allocated per value.
// A failed write leaves partial output behind; Marshal discards it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/record.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "base/zoned_time.h"

namespace camdrv::base::json {

class Writer;

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class V, class C, class A>
struct IsStdMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};

// std::map with std::string's own ordering, which is that of the bytes (as
// unsigned char): written in its order without sorting.
template <class M>
constexpr bool SortedByBytes() {
  if constexpr (IsStdMap<M>::value) {
    return std::is_same_v<typename M::key_compare, std::less<std::string>>;
  } else {
    return false;
  }
}

// Integers that are numbers in JSON: every integral type but bool and char.
template <class T>
constexpr bool IsJSONInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The "key": texts of one record's members, escaped once per process and
// mode, each with a leading comma that the first member leaves out.
template <Record T>
struct MemberKeys {
  std::string keys[FieldCount<T>() == 0 ? 1 : FieldCount<T>()];
};

// Builds `,"key":` for every field (escaped by the writer's rules).
void AppendMemberKey(std::string& out, std::string_view key, bool escape_html);

template <Record T>
const MemberKeys<T>& KeysOf(bool escape_html) {
  static const MemberKeys<T> with_html = [] {
    MemberKeys<T> k;
    std::size_t i = 0;
    ForEachField<T>([&](const auto& f) { AppendMemberKey(k.keys[i++], f.Key(), true); });
    return k;
  }();
  static const MemberKeys<T> without_html = [] {
    MemberKeys<T> k;
    std::size_t i = 0;
    ForEachField<T>([&](const auto& f) { AppendMemberKey(k.keys[i++], f.Key(), false); });
    return k;
  }();
  return escape_html ? with_html : without_html;
}

// The encoder's notion of an empty value, for kOmitEmpty.
template <class M>
bool IsEmptyValue(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<M>) {
    return static_cast<std::underlying_type_t<M>>(v) == 0;
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    return v.empty();
  } else if constexpr (IsVector<M>::value || IsStdMap<M>::value || IsHashMap<M>::value) {
    return v.empty();
  } else if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
    return !v;
  } else if constexpr (std::is_same_v<M, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<M, Duration>) {
    return v.ns == 0;
  } else {
    return false;  // records and times are never empty
  }
}

}  // namespace detail

class Writer {
 public:
  // Appends to *out. escape_html false keeps "<", ">" and "&" as they are.
  explicit Writer(std::string* out, bool escape_html = true) : out_(out), html_(escape_html) {}

  std::string& Out() { return *out_; }
  bool EscapeHTML() const { return html_; }

  // The pieces, for writers of their own (RecordBox, custom types).
  void Raw(char c) { out_->push_back(c); }
  void Raw(std::string_view s) { out_->append(s.data(), s.size()); }
  void Null() { out_->append("null", 4); }
  void Bool(bool b) { b ? out_->append("true", 4) : out_->append("false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // bits 32 writes the shortest digits of the float32 value.
  Error Float(double v, int bits);
  void String(std::string_view s);
  void Bytes(const uint8_t* p, std::size_t n);
  void TimeText(base::Time t);  // in the local zone
  void ZonedTimeText(const ZonedTime& t);  // at its own offset
  Error WriteValue(const base::Value& v);

  // Any supported type, by the rules at the top of this file.
  template <class T>
  Error Write(const T& v);

 private:
  template <Record T>
  Error WriteRecord(const T& r);
  template <class M>
  Error WriteMap(const M& m);

  std::string* out_;
  bool html_;
};

// The error of a float that JSON cannot hold: "json: unsupported value: NaN".
Error UnsupportedFloat(double v, int bits);

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(&out, true);
  if (Error e = w.Write(v)) return e;
  return out;
}

// The same without escaping "<", ">" and "&", as the structured logger writes.
template <class T>
Result<std::string> MarshalNoHTMLEscape(const T& v) {
  std::string out;
  Writer w(&out, false);
  if (Error e = w.Write(v)) return e;
  return out;
}

// ---- implementation ----

template <class T>
Error Writer::Write(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    Bool(v);
  } else if constexpr (detail::IsJSONInteger<D> && std::is_signed_v<D>) {
    Int(static_cast<int64_t>(v));
  } else if constexpr (detail::IsJSONInteger<D>) {
    Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Write(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    return Float(v, 32);
  } else if constexpr (std::is_same_v<D, double>) {
    return Float(v, 64);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    String(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      Null();
    } else {
      String(v);
    }
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<D, base::Bytes>) {
    Bytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<D, Value>) {
    return WriteValue(v);
  } else if constexpr (std::is_same_v<D, Duration>) {
    Int(v.ns);
  } else if constexpr (std::is_same_v<D, base::Time>) {
    TimeText(v);
  } else if constexpr (std::is_same_v<D, ZonedTime>) {
    ZonedTimeText(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    Null();
  } else if constexpr (detail::IsOptional<D>::value || detail::IsSharedPtr<D>::value) {
    if (!v) {
      Null();
    } else {
      return Write(*v);
    }
  } else if constexpr (detail::IsVector<D>::value) {
    out_->push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out_->push_back(',');
      first = false;
      if (Error err = Write(e)) return err;
    }
    out_->push_back(']');
  } else if constexpr (detail::IsStdMap<D>::value || detail::IsHashMap<D>::value) {
    return WriteMap(v);
  } else if constexpr (Record<D>) {
    return WriteRecord(v);
  } else {
    static_assert(sizeof(D) == 0, "no JSON form for this type");
  }
  return Error();
}

template <class M>
Error Writer::WriteMap(const M& m) {
  out_->push_back('{');
  auto write_member = [&](bool first, const std::string& key, const auto& value) -> Error {
    if (!first) out_->push_back(',');
    String(key);
    out_->push_back(':');
    return Write(value);
  };
  if constexpr (detail::SortedByBytes<M>()) {
    bool first = true;
    for (const auto& [k, val] : m) {
      if (Error e = write_member(first, k, val)) return e;
      first = false;
    }
  } else {
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    bool first = true;
    for (const auto* kv : items) {
      if (Error e = write_member(first, kv->first, kv->second)) return e;
      first = false;
    }
  }
  out_->push_back('}');
  return Error();
}

template <Record T>
Error Writer::WriteRecord(const T& r) {
  const detail::MemberKeys<T>& keys = detail::KeysOf<T>(html_);
  out_->push_back('{');
  bool first = true;
  std::size_t i = 0;
  Error err;
  ForEachField<T>([&](const auto& f) {
    const std::size_t idx = i++;
    if (err || f.Has(kNoJSON)) return;
    const auto& member = r.*(f.member);
    if (f.Has(kOmitEmpty) && detail::IsEmptyValue(member)) return;
    const std::string& k = keys.keys[idx];
    if (first) {
      out_->append(k.data() + 1, k.size() - 1);
    } else {
      out_->append(k);
    }
    first = false;
    err = Write(member);
  });
  if (err) return err;
  out_->push_back('}');
  return Error();
}

}  // namespace camdrv::base::json
