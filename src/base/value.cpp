/*
 * Implements the out-of-line parts of Value. The constructors box large contents in heap objects
 * shared as const. The accessors cast heap_ back to the boxed type, and GoTypeName builds Go-like
 * type names. kind_ alone tells which box heap_ holds. The casts are unchecked, so callers must
 * test kind() before using an accessor. Copying a Value shares its box rather than duplicating it.
 */
#include "base/value.h"

namespace camdrv::base {

// Holds the underlying Value by value, so named values can nest.
struct Value::NamedBox {
  std::string name;
  Value value;
};

namespace {
// Wraps the target so that heap_ is set even when the pointer points nowhere.
struct PointerBox {
  std::shared_ptr<const Value> target;
};
}  // namespace

// Spellings follow Go, so Bytes is "[]uint8". "?" is returned only for a number outside the enum.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Record: return "struct";
    case Kind::Pointer: return "pointer";
    case Kind::Named: return "named";
    case Kind::Error: return "error";
    case Kind::Duration: return "time.Duration";
    case Kind::Time: return "time.Time";
  }
  return "?";
}

// Each box is converted to shared_ptr<const void>, whose deleter still destroys the real type.
Value::Value(std::string s) : kind_(Kind::String), heap_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(Bytes b) : kind_(Kind::Bytes), heap_(std::make_shared<const Bytes>(std::move(b))) {}
Value::Value(List l) : kind_(Kind::List), heap_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : kind_(Kind::Map), heap_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(Error e) : kind_(Kind::Error), heap_(std::make_shared<const Error>(std::move(e))) {}

Value Value::Pointer(std::shared_ptr<const Value> target) {
  Value v;
  v.kind_ = Kind::Pointer;
  v.heap_ = std::make_shared<const PointerBox>(PointerBox{std::move(target)});
  return v;
}

Value Value::Named(std::string type_name, Value underlying) {
  Value v;
  v.kind_ = Kind::Named;
  v.heap_ = std::make_shared<const NamedBox>(NamedBox{std::move(type_name), std::move(underlying)});
  return v;
}

// The record box is shared with the caller, not copied.
Value Value::FromRecordBox(std::shared_ptr<const RecordBox> r) {
  Value v;
  v.kind_ = Kind::Record;
  v.heap_ = std::move(r);
  return v;
}

double Value::AsDouble() const {
  // Duration and Time are outside IsSigned, so they fall through to 0. Int64 values beyond 2^53
  // lose precision.
  if (IsSigned()) return static_cast<double>(s_.i);
  if (IsUnsigned()) return static_cast<double>(s_.u);
  if (kind_ == Kind::Float32) return s_.f32;
  if (kind_ == Kind::Float64) return s_.f;
  if (kind_ == Kind::Bool) return s_.b ? 1 : 0;
  return 0;
}

// static_cast from void is correct only when heap_ holds this type, that is, when kind() matches.
const std::string& Value::AsString() const { return *static_cast<const std::string*>(heap_.get()); }
const Bytes& Value::AsBytes() const { return *static_cast<const Bytes*>(heap_.get()); }
const List& Value::AsList() const { return *static_cast<const List*>(heap_.get()); }
const Map& Value::AsMap() const { return *static_cast<const Map*>(heap_.get()); }
const RecordBox& Value::AsRecord() const { return *static_cast<const RecordBox*>(heap_.get()); }
// Returns nullptr for a pointer made with an empty target.
const Value* Value::Target() const { return static_cast<const PointerBox*>(heap_.get())->target.get(); }
const std::string& Value::TypeName() const { return static_cast<const NamedBox*>(heap_.get())->name; }
const Value& Value::Underlying() const { return static_cast<const NamedBox*>(heap_.get())->value; }
const Error& Value::AsError() const { return *static_cast<const Error*>(heap_.get()); }

std::string Value::GoTypeName() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Record: return std::string(AsRecord().TypeName());
    case Kind::Named: return TypeName();
    case Kind::Error: return std::string(AsError().TypeName());
    case Kind::Pointer: {
      const Value* t = Target();
      // Recurses through targets. PointerTo(Value(5)) gives "*int", a pointer to that gives
      // "**int", and a pointer to nowhere gives "*interface {}".
      return "*" + (t ? t->GoTypeName() : std::string("interface {}"));
    }
    // All remaining kinds use KindName, so Duration gives "time.Duration".
    default: return std::string(KindName(kind_));
  }
}

}  // namespace camdrv::base
