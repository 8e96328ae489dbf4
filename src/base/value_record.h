#pragma once
// Records held in a Value: RecordValue(r) keeps a copy of r that "%v" / "%+v"
// print and the JSON writer writes through r's field table.
#include <memory>
#include <utility>

#include "base/fmt.h"
#include "base/json_writer.h"
#include "base/record.h"
#include "base/value.h"

namespace camdrv::base {

template <Record T>
class RecordBoxOf final : public RecordBox {
 public:
  explicit RecordBoxOf(T v) : v_(std::move(v)) {}

  std::string_view TypeName() const override { return RecordTypeName<T>(); }
  void Format(void* fmt_state) const override { FormatRecord(*static_cast<FmtState*>(fmt_state), v_); }
  Error WriteJSON(void* json_writer) const override { return static_cast<json::Writer*>(json_writer)->Write(v_); }
  const void* Raw() const override { return &v_; }

  const T& Get() const { return v_; }

 private:
  T v_;
};

template <Record T>
Value RecordValue(T v) {
  return Value::FromRecordBox(std::make_shared<const RecordBoxOf<T>>(std::move(v)));
}

// The record a Value holds when it is a record of type T, else nullptr.
template <Record T>
const T* RecordIn(const Value& v) {
  if (v.kind() != Kind::Record) return nullptr;
  auto* box = dynamic_cast<const RecordBoxOf<T>*>(&v.AsRecord());
  return box ? &box->Get() : nullptr;
}

}  // namespace camdrv::base
