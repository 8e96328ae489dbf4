#pragma once
// Raised failures (panics): an abnormal failure that unwinds the call instead of
// returning, carrying a value - an error or any other value. Only the named
// guards catch them (Recover); everything else lets them pass.
#include <memory>
#include <optional>
#include <utility>

#include "base/stack.h"
#include "base/value.h"

namespace camdrv::base {

struct Panic {
  Value value;                         // an Error kind for error values
  std::shared_ptr<const Stack> stack;  // where it was raised (or caught, for foreign exceptions)
};

// Raises a panic carrying v, with the stack of the caller.
[[noreturn]] void Raise(Value v);

// Runs f. Returns the panic that ended it, if any. Foreign exceptions count as
// panics too: a std::exception carries an error with its what() text, anything
// else the text "unknown exception".
template <class F>
std::optional<Panic> Recover(F&& f) {
  try {
    std::forward<F>(f)();
    return std::nullopt;
  } catch (Panic& p) {
    return std::move(p);
  } catch (const std::exception& e) {
    return Panic{Value(New(e.what())), Stack::Capture()};
  } catch (...) {
    return Panic{Value("unknown exception"), Stack::Capture()};
  }
}

}  // namespace camdrv::base
