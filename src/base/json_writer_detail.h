#pragma once
// Internal to the JSON writer (json_writer.h): the type facts and the cached member
// keys that its templates use.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/duration.h"
#include "base/record.h"
#include "base/type_traits.h"
#include "base/value.h"

namespace camdrv::base::json::detail {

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

}  // namespace camdrv::base::json::detail
