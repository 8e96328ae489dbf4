#pragma once
// Records: plain structs that describe their fields once, in a field table.
//
//   struct MQTTConfig {
//     std::string Host;
//     int64_t Port = 0;
//     std::string Password;
//     static constexpr auto fields = std::make_tuple(
//         base::Field("Host", &MQTTConfig::Host, "host"),
//         base::Field("Port", &MQTTConfig::Port, "port"),
//         base::Field("Password", &MQTTConfig::Password, "password", base::kSecret));
//   };
//
// The same table drives JSON writing (json_writer.h), JSON reading (json_reader.h)
// and the "%v" / "%+v" texts (fmt.h), so a record is described in one place.
// An optional `static constexpr std::string_view kTypeName` names the record in
// error texts and "%T".
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace camdrv::base {

enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,  // JSON: left out when false, 0, "", empty list or map, or absent
  kSecret = 1u << 1,     // "%v" / "%+v" print a mask instead of the value
  kNoJSON = 1u << 2,     // never written or read as JSON
};

template <class C, class M>
struct FieldInfo {
  using Class = C;
  using Member = M;
  std::string_view name;  // the field's own name, used by "%+v"
  M C::*member;
  std::string_view json;  // JSON key; the name when empty
  unsigned flags;

  constexpr std::string_view Key() const { return json.empty() ? name : json; }
  constexpr bool Has(FieldFlag f) const { return (flags & f) != 0; }
};

template <class C, class M>
constexpr FieldInfo<C, M> Field(std::string_view name, M C::*member, std::string_view json = {},
                                unsigned flags = 0) {
  return FieldInfo<C, M>{name, member, json, flags};
}

template <class T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value; };

// Calls f(field_info) for every field of record T, in order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, T::fields);
}

template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::fields)>>;
}

template <class T>
constexpr std::string_view RecordTypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return "struct";
  }
}

// The text that stands for a secret in every printed form.
inline constexpr std::string_view kSecretMask = "******";

}  // namespace camdrv::base
