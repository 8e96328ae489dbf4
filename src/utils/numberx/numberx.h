#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace camdrv::numberx {

// The type a field value is converted to. Any text is allowed; only the four below
// are acted on, and they are compared exactly ("Float" is not "float").
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string v) : v_(std::move(v)) {}       // NOLINT: a text type
  FieldType(const char* v) : v_(v) {}                  // NOLINT
  FieldType(std::string_view v) : v_(v) {}             // NOLINT
  const std::string& Text() const { return v_; }
  // The value for the four known types, "UNKNOWN" for any other text.
  std::string String() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  std::string v_;
};

inline const FieldType kString{"string"};
inline const FieldType kBoolean{"boolean"};
inline const FieldType kInteger{"integer"};
inline const FieldType kFloat{"float"};

// The text of the error for values of a kind that none of the conversions take.
inline constexpr std::string_view kUnknownKindText =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

// Converts v as ft names: "string" to text, "boolean" to the integer 1 or 0,
// "integer" to a signed 64-bit integer, "float" to a 64-bit float. For any other ft,
// numbers and truth values become 64-bit floats and texts stay as they are. A
// reference is followed once (a reference that points nowhere converts like a null,
// which no conversion takes). Only the fourteen basic kinds are recognised; a value of
// a named type is not.
base::Result<base::Value> GetValueByType(const FieldType& ft, const base::Value& v);

// The typed conversions; on an error the result is empty and must not be used.
base::Result<std::string> GetString(const base::Value& v);
base::Result<double> GetFloat(const base::Value& v);
// Floats lose their fraction toward zero; a float that is NaN or beyond the int64
// range is an error rather than an arbitrary integer.
base::Result<int64_t> GetInt(const base::Value& v);
base::Result<bool> GetBool(const base::Value& v);

}  // namespace camdrv::numberx
