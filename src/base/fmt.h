#pragma once
// printf-style formatting with the platform's verbs:
//   %v  default form       %+v  records with field names, errors with their stack
//   %s  text (byte lists as text)   %q  quoted text   %d  integers   %f %e %g  floats
//   %x %X  hex (integers, texts, byte lists)   %t  bools   %c %U  runes   %T  type name
//   %w  (Errorf only) an error's text, keeping the error reachable   %%  a percent sign
// with flags + - # blank 0, width and precision (also * from the arguments).
// Wrong verbs, missing and extra arguments print as "%!d(string=x)", "%!v(MISSING)",
// "%!(EXTRA int=1)".
//
// Values of: bool, every integer and float type, texts, Bytes, Error, Duration,
// Value, nullptr, std::optional, std::vector, std::map / std::unordered_map with
// text keys, records (record.h), pointers and shared pointers, and any type with
// a `std::string String() const` member.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fmt_detail.h"
#include "base/record.h"
#include "base/time.h"
#include "base/type_traits.h"
#include "base/value.h"

namespace camdrv::base {

// The state of one verb while a value is being printed.
struct FmtState {
  std::string* out = nullptr;
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false;  // "%+v": the plus flag moves here
  int width = -1, prec = -1;
  int depth = 0;

  // Writes s padded to the width (spaces, or zeros when asked for numbers).
  void Pad(std::string_view s) const;
};

template <class T>
std::string GoTypeName(const T& v);
template <class T>
void FormatArg(FmtState& st, const T& v);

// Prints a record: "{a b}" for %v, "{A:a B:b}" for %+v; secret fields masked.
template <Record T>
void FormatRecord(FmtState& st, const T& r) {
  *st.out += '{';
  bool first = true;
  ForEachField<T>([&](const auto& f) {
    if (!first) *st.out += ' ';
    first = false;
    if (st.plusV) {
      *st.out += f.name;
      *st.out += ':';
    }
    FmtState inner = st;
    inner.depth = st.depth + 1;
    if (f.Has(kSecret)) {
      fmtdetail::FmtString(inner, kSecretMask, "string");
    } else {
      FormatArg(inner, r.*(f.member));
    }
  });
  *st.out += '}';
}

template <class T>
void FormatArg(FmtState& st, const T& v) {
  using namespace fmtdetail;
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    FmtBool(st, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    FmtSigned(st, static_cast<int64_t>(v), IntTypeName<D>());
  } else if constexpr (std::is_integral_v<D>) {
    FmtUnsigned(st, static_cast<uint64_t>(v), IntTypeName<D>());
  } else if constexpr (std::is_same_v<D, float>) {
    FmtFloat(st, v, 32, "float32");
  } else if constexpr (std::is_same_v<D, double>) {
    FmtFloat(st, v, 64, "float64");
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    FmtString(st, v ? std::string_view(v) : std::string_view(), "string");
  } else if constexpr (IsText<D>) {
    FmtString(st, std::string_view(v), "string");
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, char>) {
    FmtString(st, std::string_view(v), "string");
  } else if constexpr (std::is_same_v<D, Bytes>) {
    FmtBytes(st, v.data(), v.size(), "[]uint8");
  } else if constexpr (std::is_same_v<D, Error>) {
    FmtError(st, v);
  } else if constexpr (std::is_same_v<D, Duration>) {
    FmtDuration(st, v);
  } else if constexpr (std::is_same_v<D, Time>) {
    FmtTimeNs(st, v.ns);
  } else if constexpr (std::is_same_v<D, Value>) {
    FmtValue(st, v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    FmtNil(st);
  } else if constexpr (IsOptional<D>::value) {
    using Inner = typename D::value_type;
    if (!v) {
      // An absent list or map prints as an empty one, the way a nil slice or map of
      // the platform prints; only absent references and scalars print as <nil>.
      if constexpr (IsVector<Inner>::value || IsTextMap<Inner>::value || std::is_same_v<Inner, Bytes>) {
        FormatArg(st, Inner{});
      } else {
        FmtNil(st);
      }
    } else {
      FormatArg(st, *v);
    }
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    FmtString(st, v.String(), "string");
  } else if constexpr (IsVector<D>::value) {
    *st.out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) *st.out += ' ';
      first = false;
      FmtState inner = st;
      inner.depth = st.depth + 1;
      FormatArg(inner, e);
    }
    *st.out += ']';
  } else if constexpr (IsTextMap<D>::value) {
    std::vector<const typename D::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    if constexpr (!std::is_same_v<D, std::map<std::string, typename D::mapped_type>>) {
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    *st.out += "map[";
    bool first = true;
    for (const auto* kv : items) {
      if (!first) *st.out += ' ';
      first = false;
      FmtState inner = st;
      inner.depth = st.depth + 1;
      FormatArg(inner, kv->first);
      *st.out += ':';
      FormatArg(inner, kv->second);
    }
    *st.out += ']';
  } else if constexpr (Record<D>) {
    FormatRecord(st, v);
  } else if constexpr (std::is_pointer_v<D> || IsSharedPtr<D>::value) {
    using P = std::remove_cvref_t<decltype(*v)>;
    if (!v) {
      FmtNil(st);
    } else if (st.depth == 0 && (Record<P> || IsVector<P>::value || IsTextMap<P>::value)) {
      *st.out += '&';
      FormatArg(st, *v);
    } else {
      FmtPointerAddress(st, &*v);
    }
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type");
  }
}

template <class T>
std::string GoTypeName(const T& v) {
  using namespace fmtdetail;
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_integral_v<D>) return std::string(IntTypeName<D>());
  else if constexpr (std::is_same_v<D, float>) return "float32";
  else if constexpr (std::is_same_v<D, double>) return "float64";
  else if constexpr (IsText<D> || (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, char>))
    return "string";
  else if constexpr (std::is_same_v<D, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<D, Error>) return std::string(v.TypeName());
  else if constexpr (std::is_same_v<D, Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<D, Time>) return "time.Time";
  else if constexpr (std::is_same_v<D, Value>) return v.GoTypeName();
  else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) return "<nil>";
  else if constexpr (IsOptional<D>::value) return "*" + (v ? GoTypeName(*v) : std::string("?"));
  else if constexpr (IsVector<D>::value) return "[]" + GoTypeName(typename D::value_type{});
  else if constexpr (IsTextMap<D>::value) return "map[string]" + GoTypeName(typename D::mapped_type{});
  else if constexpr (Record<D>) return std::string(RecordTypeName<D>());
  else if constexpr (std::is_pointer_v<D> || IsSharedPtr<D>::value) return "*";
  else return "?";
}

// One argument of a format call, viewed without copying.
struct FmtArg {
  const void* p;
  void (*format)(FmtState&, const void*);
  std::string (*type)(const void*);
  const Error* (*error)(const void*);  // non-null for errors (for %w)
  bool (*as_int)(const void*, int64_t*);  // for * width and precision
  bool is_text;                          // Sprint puts no blank next to texts
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  FmtArg a;
  a.p = &v;
  a.format = [](FmtState& st, const void* p) { FormatArg(st, *static_cast<const T*>(p)); };
  a.type = [](const void* p) { return GoTypeName(*static_cast<const T*>(p)); };
  if constexpr (std::is_same_v<D, Error>) {
    a.error = [](const void* p) { return static_cast<const Error*>(p); };
  } else {
    a.error = nullptr;
  }
  if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
    a.as_int = [](const void* p, int64_t* out) {
      *out = static_cast<int64_t>(*static_cast<const T*>(p));
      return true;
    };
  } else {
    a.as_int = nullptr;
  }
  a.is_text = fmtdetail::IsText<D> || (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, char>);
  return a;
}

// The untyped core. wrapped, when given, collects the errors of "%w".
void AppendFormat(std::string& out, std::string_view format, std::span<const FmtArg> args,
                  std::vector<Error>* wrapped = nullptr);
void AppendPrint(std::string& out, std::span<const FmtArg> args, bool line);

template <class... A>
void AppendF(std::string& out, std::string_view format, const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{MakeFmtArg(args)...};
  AppendFormat(out, format, a);
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

// Every argument in its default form; a blank between two arguments when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{MakeFmtArg(args)...};
  std::string out;
  AppendPrint(out, a, false);
  return out;
}

// Every argument in its default form, one blank between every two; no line end.
template <class... A>
std::string Sprintln(const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{MakeFmtArg(args)...};
  std::string out;
  AppendPrint(out, a, true);
  return out;
}

// A new error with the formatted text; the errors given to "%w" stay reachable
// through Unwrap / Is / As.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::array<FmtArg, sizeof...(A)> a{MakeFmtArg(args)...};
  std::string out;
  std::vector<Error> wrapped;
  AppendFormat(out, format, a, &wrapped);
  return Wrapped(std::move(out), std::move(wrapped));
}

// The "%v" text of one value.
template <class T>
std::string ToString(const T& v) {
  return Sprintf("%v", v);
}

}  // namespace camdrv::base
