#pragma once
// A result paired with an error: the value is meaningful only when err is empty.
// Like Error, it is [[nodiscard]]: a dropped one is a build error (see error.h).
#include <utility>

#include "base/error.h"

namespace camdrv::base {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace camdrv::base
