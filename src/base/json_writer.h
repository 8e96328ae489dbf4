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
#include <cstring>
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
#include "base/json_writer_detail.h"
#include "base/record.h"
#include "base/result.h"
#include "base/time.h"
#include "base/type_traits.h"
#include "base/value.h"
#include "base/zoned_time.h"

namespace camdrv::base::json {

class Writer {
 public:
  // Appends to *out. escape_html false keeps "<", ">" and "&" as they are.
  // After every public call *out holds exactly what was written so far, so a
  // caller may look at it or cut it back between calls.
  explicit Writer(std::string* out, bool escape_html = true) : out_(out), html_(escape_html) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { Sync(); }

  std::string& Out() {
    Sync();
    return *out_;
  }
  bool EscapeHTML() const { return html_; }

  // The pieces, for writers of their own (RecordBox, custom types).
  void Raw(char c) {
    PutChar(c);
    Sync();
  }
  void Raw(std::string_view s) {
    PutRaw(s.data(), s.size());
    Sync();
  }
  void Null() {
    PutRaw("null", 4);
    Sync();
  }
  void Bool(bool b) {
    PutBool(b);
    Sync();
  }
  void Int(int64_t v) {
    PutInt(v);
    Sync();
  }
  void Uint(uint64_t v) {
    PutUint(v);
    Sync();
  }
  // bits 32 writes the shortest digits of the float32 value.
  Error Float(double v, int bits) { return Synced(PutFloat(v, bits)); }
  void String(std::string_view s) {
    PutString(s);
    Sync();
  }
  void Bytes(const uint8_t* p, std::size_t n) {
    PutBytes(p, n);
    Sync();
  }
  // A time as RFC 3339 text in the local zone; a zoned time at its own offset.
  void TimeText(base::Time t) {
    PutTime(t);
    Sync();
  }
  void ZonedTimeText(const ZonedTime& t) {
    PutZonedTime(t);
    Sync();
  }
  Error WriteValue(const base::Value& v) { return Synced(PutValue(v)); }

  // Any supported type, by the rules at the top of this file.
  template <class T>
  Error Write(const T& v) {
    return Synced(Put(v));
  }

 private:
  // Writing goes into a window of *out past its logical end: out_ is resized
  // ahead, cur_ is the logical end, and Sync() cuts *out back to it. This
  // keeps the per-byte work to a store, as in a plain buffer.
  char* Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) Grow(n);
    return cur_;
  }
  void Grow(std::size_t n);
  void Sync() {
    if (cur_ != nullptr) {
      out_->resize(static_cast<std::size_t>(cur_ - out_->data()));
      cur_ = end_ = nullptr;
    }
  }
  Error Synced(Error e) {
    Sync();
    return e;
  }
  void PutChar(char c) {
    *Reserve(1) = c;
    ++cur_;
  }
  void PutRaw(const char* p, std::size_t n) {
    std::memcpy(Reserve(n), p, n);
    cur_ += n;
  }
  void PutBool(bool b) { b ? PutRaw("true", 4) : PutRaw("false", 5); }
  void PutInt(int64_t v);
  void PutUint(uint64_t v);
  Error PutFloat(double v, int bits);
  // A text in quotes, then suffix unless it is 0.
  void PutString(std::string_view s, char suffix = 0);
  void PutBytes(const uint8_t* p, std::size_t n);
  void PutTime(base::Time t);
  void PutZonedTime(const ZonedTime& t);
  Error PutValue(const base::Value& v);
  template <class T>
  Error Put(const T& v);
  template <Record T>
  Error PutRecord(const T& r);
  template <class M>
  Error PutMap(const M& m);

  std::string* out_;
  bool html_;
  char* cur_ = nullptr;  // null while *out is in step
  char* end_ = nullptr;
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
Error Writer::Put(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    PutBool(v);
  } else if constexpr (detail::IsJSONInteger<D> && std::is_signed_v<D>) {
    PutInt(static_cast<int64_t>(v));
  } else if constexpr (detail::IsJSONInteger<D>) {
    PutUint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Put(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    return PutFloat(v, 32);
  } else if constexpr (std::is_same_v<D, double>) {
    return PutFloat(v, 64);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    PutString(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      PutRaw("null", 4);
    } else {
      PutString(v);
    }
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
    PutString(std::string_view(v));
  } else if constexpr (std::is_same_v<D, base::Bytes>) {
    PutBytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<D, Value>) {
    return PutValue(v);
  } else if constexpr (std::is_same_v<D, Duration>) {
    PutInt(v.ns);
  } else if constexpr (std::is_same_v<D, base::Time>) {
    PutTime(v);
  } else if constexpr (std::is_same_v<D, ZonedTime>) {
    PutZonedTime(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    PutRaw("null", 4);
  } else if constexpr (IsOptional<D>::value || IsSharedPtr<D>::value) {
    if (!v) {
      PutRaw("null", 4);
    } else {
      return Put(*v);
    }
  } else if constexpr (IsVector<D>::value) {
    PutChar('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) PutChar(',');
      first = false;
      if (Error err = Put(e)) return err;
    }
    PutChar(']');
  } else if constexpr (IsStdMap<D>::value || IsHashMap<D>::value) {
    return PutMap(v);
  } else if constexpr (Record<D>) {
    return PutRecord(v);
  } else {
    static_assert(sizeof(D) == 0, "no JSON form for this type");
  }
  return Error();
}

template <class M>
Error Writer::PutMap(const M& m) {
  PutChar('{');
  auto write_member = [&](bool first, const std::string& key, const auto& value) -> Error {
    if (!first) PutChar(',');
    PutString(key, ':');
    return Put(value);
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
  PutChar('}');
  return Error();
}

template <Record T>
Error Writer::PutRecord(const T& r) {
  const detail::MemberKeys<T>& keys = detail::KeysOf<T>(html_);
  PutChar('{');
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
      PutRaw(k.data() + 1, k.size() - 1);
    } else {
      PutRaw(k.data(), k.size());
    }
    first = false;
    err = Put(member);
  });
  if (err) return err;
  PutChar('}');
  return Error();
}

}  // namespace camdrv::base::json
