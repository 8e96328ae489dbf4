#pragma once

// The text of an enumeration value of the driver schema: its name exactly as
// the schema spells it, or, for a number the schema does not name (the
// enumerations are open, so such numbers arrive and stay in the field), that
// number in decimal with a minus sign when negative. The generated *_Name()
// gives "" for unnamed numbers, which would put blank codes into log records.

#include <string>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/descriptor.h>

namespace camdrv::protocol {

template <class E>
  requires std::is_enum_v<E> && google::protobuf::is_proto_enum<E>::value
std::string EnumText(E value) {
  const int number = static_cast<int>(value);
  const google::protobuf::EnumValueDescriptor* named =
      google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number);
  if (named != nullptr) return named->name();
  return std::to_string(number);
}

}  // namespace camdrv::protocol
