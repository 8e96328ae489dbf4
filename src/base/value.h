#pragma once
// Value: a dynamic value whose exact kind is kept, for what a driver hands over
// (a data point's reading) and for JSON documents read without a record.
// Integers keep their width and signedness, floats their size; a value of a
// named type (a type defined on one of the basic ones) is a different kind.
// Copies are cheap: large contents are shared and never changed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace camdrv::base {

using Bytes = std::vector<uint8_t>;

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,  // the platform-width signed integer (64 bits)
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the platform-width unsigned integer (64 bits)
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,
  List,
  Map,      // text keys
  Record,   // a record with a field table, see value_record.h
  Pointer,  // a reference to another value; may point nowhere
  Named,    // a value of a named type defined on another kind
  Error,
  Duration,
  Time,  // Unix nanoseconds
};

std::string_view KindName(Kind k);

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// A record held by a Value: printed and written through its field table.
class RecordBox {
 public:
  virtual ~RecordBox() = default;
  virtual std::string_view TypeName() const = 0;
  // Implemented by value_record.h for every record type.
  virtual void Format(void* fmt_state) const = 0;
  virtual Error WriteJSON(void* json_writer) const = 0;
  virtual const void* Raw() const = 0;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : kind_(Kind::Bool) { s_.b = b; }  // NOLINT
  Value(int8_t v) : kind_(Kind::Int8) { s_.i = v; }  // NOLINT
  Value(int16_t v) : kind_(Kind::Int16) { s_.i = v; }  // NOLINT
  Value(int v) : kind_(Kind::Int) { s_.i = v; }  // NOLINT: a plain int literal is the platform int
  Value(long v) : kind_(Kind::Int64) { s_.i = v; }  // NOLINT
  Value(long long v) : kind_(Kind::Int64) { s_.i = v; }  // NOLINT
  Value(uint8_t v) : kind_(Kind::Uint8) { s_.u = v; }  // NOLINT
  Value(uint16_t v) : kind_(Kind::Uint16) { s_.u = v; }  // NOLINT
  Value(unsigned v) : kind_(Kind::Uint32) { s_.u = v; }  // NOLINT
  Value(unsigned long v) : kind_(Kind::Uint64) { s_.u = v; }  // NOLINT
  Value(unsigned long long v) : kind_(Kind::Uint64) { s_.u = v; }  // NOLINT
  Value(float v) : kind_(Kind::Float32) { s_.f32 = v; }  // NOLINT
  Value(double v) : kind_(Kind::Float64) { s_.f = v; }  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(std::string s);  // NOLINT
  Value(Bytes b);  // NOLINT
  Value(List l);  // NOLINT
  Value(Map m);  // NOLINT
  Value(Error e);  // NOLINT
  Value(Duration d) : kind_(Kind::Duration) { s_.i = d.ns; }  // NOLINT

  // Kinds that have no C++ type of their own.
  static Value Int(int64_t v) { return WithInt(Kind::Int, v); }
  static Value Int32(int32_t v) { return WithInt(Kind::Int32, v); }
  static Value Uint(uint64_t v) { return WithUint(Kind::Uint, v); }
  static Value Uint32(uint32_t v) { return WithUint(Kind::Uint32, v); }
  static Value TimeNs(int64_t unix_ns) { return WithInt(Kind::Time, unix_ns); }
  // A reference to v; an absent target gives a reference that points nowhere.
  static Value Pointer(std::shared_ptr<const Value> target);
  static Value PointerTo(Value v) { return Pointer(std::make_shared<const Value>(std::move(v))); }
  // A value of the named type type_name, defined on the kind of underlying.
  static Value Named(std::string type_name, Value underlying);
  static Value FromRecordBox(std::shared_ptr<const RecordBox> r);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }

  // Accessors; each is valid only for its kinds.
  bool AsBool() const { return s_.b; }
  int64_t AsInt() const { return s_.i; }     // signed kinds, Duration, Time
  uint64_t AsUint() const { return s_.u; }   // unsigned kinds
  float AsFloat32() const { return s_.f32; }
  double AsFloat64() const { return s_.f; }
  double AsDouble() const;                    // any number kind, as a 64-bit float
  const std::string& AsString() const;        // String
  const Bytes& AsBytes() const;               // Bytes
  const List& AsList() const;                 // List
  const Map& AsMap() const;                   // Map
  const RecordBox& AsRecord() const;          // Record
  const Value* Target() const;                // Pointer (nullptr when it points nowhere)
  const std::string& TypeName() const;        // Named: the type's name
  const Value& Underlying() const;            // Named: the value
  const Error& AsError() const;               // Error
  Duration AsDuration() const { return Duration(s_.i); }

  // Go-like type name: "int", "float64", "[]uint8", "map[string]interface {}", "*int", ...
  std::string GoTypeName() const;

 private:
  static Value WithInt(Kind k, int64_t v) {
    Value x;
    x.kind_ = k;
    x.s_.i = v;
    return x;
  }
  static Value WithUint(Kind k, uint64_t v) {
    Value x;
    x.kind_ = k;
    x.s_.u = v;
    return x;
  }

  struct NamedBox;
  Kind kind_ = Kind::Null;
  union Scalar {
    bool b;
    int64_t i;
    uint64_t u;
    float f32;
    double f;
  } s_{};
  std::shared_ptr<const void> heap_;  // String, Bytes, List, Map, Record, Pointer, Named, Error
};

}  // namespace camdrv::base
