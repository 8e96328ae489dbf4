#pragma once
// Decoding the tree of chosen values into a record through its field table.
//
// Keys match fields by the field's name without regard to letter case; keys
// without a field are ignored and fields without a key keep their value. The
// conversions are lenient in the way a hand-written file needs: a text becomes
// a number ("0x10", "" as 0) or a flag ("true", "1"), a number or flag becomes
// text ("5", "1"), a duration is duration text ("10s") or a plain number of
// nanoseconds, a list is a list or one text split at ",". Every field that
// cannot be converted is reported; the others are still filled.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "driver/config/config_value.h"

namespace camdrv::driver {

// Each conversion returns "" on success and otherwise the failure of the field
// at path (the dotted key, as the record names it).
std::string DecodeText(const ConfigValue& v, std::string_view path, std::string* out);
std::string DecodeBool(const ConfigValue& v, std::string_view path, bool* out);
// bits: 8, 16, 32 or 64; the value must fit.
std::string DecodeSigned(const ConfigValue& v, std::string_view path, int bits, int64_t* out);
std::string DecodeUnsigned(const ConfigValue& v, std::string_view path, int bits, uint64_t* out);
std::string DecodeDuration(const ConfigValue& v, std::string_view path, base::Duration* out);
std::string DecodeTextList(const ConfigValue& v, std::string_view path, std::vector<std::string>* out);

// Text to number by the rules above: optional sign, then decimal digits or a
// 0x / 0o / 0b prefix (either case); "" is 0. Returns "" or the reason.
std::string ParseSignedText(std::string_view s, int bits, int64_t* out);
std::string ParseUnsignedText(std::string_view s, int bits, uint64_t* out);
// "1", "t", "T", "true", "TRUE", "True" and the same for false; "" is false.
std::string ParseBoolText(std::string_view s, bool* out);

// The decoder's error text for a list of failures:
// "2 error(s) decoding:\n\n* first\n* second" (sorted).
std::string DecodeErrorText(std::vector<std::string> errors);

template <class T>
void DecodeValue(const ConfigValue& v, const std::string& path, T* out, std::vector<std::string>* errors);

namespace config_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept HasFields = requires { std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value; };

std::string LowerName(std::string_view s);
std::string NotAMap(std::string_view path, const ConfigValue& v);

inline void Report(std::string err, std::vector<std::string>* errors) {
  if (!err.empty()) errors->push_back(std::move(err));
}

}  // namespace config_detail

template <class T>
void DecodeValue(const ConfigValue& v, const std::string& path, T* out, std::vector<std::string>* errors) {
  using config_detail::Report;
  if constexpr (std::is_same_v<T, std::string>) {
    Report(DecodeText(v, path, out), errors);
  } else if constexpr (std::is_same_v<T, bool>) {
    Report(DecodeBool(v, path, out), errors);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    Report(DecodeDuration(v, path, out), errors);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    Report(DecodeTextList(v, path, out), errors);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    DecodeValue(v, path, &raw, errors);
    *out = static_cast<T>(raw);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    std::string err = DecodeSigned(v, path, sizeof(T) * 8, &n);
    if (err.empty()) *out = static_cast<T>(n);
    Report(std::move(err), errors);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = 0;
    std::string err = DecodeUnsigned(v, path, sizeof(T) * 8, &n);
    if (err.empty()) *out = static_cast<T>(n);
    Report(std::move(err), errors);
  } else if constexpr (config_detail::IsOptional<T>::value) {
    typename T::value_type inner{};
    size_t before = errors->size();
    DecodeValue(v, path, &inner, errors);
    if (errors->size() == before) *out = std::move(inner);
  } else if constexpr (config_detail::HasFields<T>) {
    if (!v.IsMap()) {
      errors->push_back(config_detail::NotAMap(path, v));
      return;
    }
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            std::string name = config_detail::LowerName(f.name);
            // The tree's keys are lower-cased already; a later spelling won there.
            const ConfigValue* item = v.Find(name);
            if (item == nullptr || item->IsNull()) return;
            std::string sub = path.empty() ? std::string(f.Key()) : path + "." + std::string(f.Key());
            DecodeValue(*item, sub, &(out->*(f.member)), errors);
          };
          (one(field), ...);
        },
        T::fields);
  } else {
    static_assert(sizeof(T) == 0, "no configuration decoding for this field type");
  }
}

// Decodes tree into *out; returns the failures (empty on success).
template <class T>
std::vector<std::string> DecodeRecord(const ConfigValue& tree, T* out) {
  std::vector<std::string> errors;
  DecodeValue(tree, std::string(), out, &errors);
  return errors;
}

}  // namespace camdrv::driver
