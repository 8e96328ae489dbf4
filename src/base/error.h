#pragma once
// Errors are values. An empty Error means success; otherwise it holds a shared,
// immutable chain of causes. Errors made with a stack carry the frames of the
// place where they were made, and "%+v" (fmt.h) prints them after the message.
//
// An Error cannot be dropped unseen: the type is [[nodiscard]] and the build makes
// a dropped one an error. A caller that has good reason to drop one says so:
//
//   // Close has nothing to fail on here, and a destructor has nobody to tell.
//   (void)Close();
//
// Errorf (formatting, "%w" wrapping) lives in fmt.h.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stack.h"

namespace camdrv::base {

class Error;

// What every kind of error implements. Implementations are immutable.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The wrapped errors, first one first (empty for none).
  virtual std::vector<Error> Causes() const;
  // Present for errors made with a stack.
  virtual const Stack* StackTrace() const { return nullptr; }
  // "%+v": the message and, for errors with a stack, the stack. Errors that wrap
  // one with a stack print the inner one's detailed form first.
  virtual std::string Detailed() const;
  // Go-like dynamic type name, for "%T" and the EXTRA / bad-verb forms of fmt.
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The text of the error ("" for no error).
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  // The first wrapped error (empty for none).
  Error Unwrap() const;
  std::vector<Error> Causes() const { return impl_ ? impl_->Causes() : std::vector<Error>{}; }
  const Stack* StackTrace() const { return impl_ ? impl_->StackTrace() : nullptr; }
  std::string Detailed() const { return impl_ ? impl_->Detailed() : std::string("<nil>"); }
  const ErrorImpl* Impl() const { return impl_.get(); }
  std::string_view TypeName() const { return impl_ ? impl_->TypeName() : "<nil>"; }

  // Identity: two errors are the same when they share one value.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a fixed text and no stack.
Error New(std::string text);
// A plain error with a fixed text and the stack of the caller.
Error NewWithStack(std::string text);
// The same error with the caller's stack attached; its text is unchanged and it
// unwraps to err. An empty err stays empty.
Error WithStack(Error err);
// An error whose text is text and that wraps the given causes (the "%w" form).
Error Wrapped(std::string text, std::vector<Error> causes);

// True when err or any error it wraps (depth first) is target.
bool Is(const Error& err, const Error& target);

// The first error in err's chain whose implementation is an E.
template <class E>
const E* As(const Error& err);

// The predefined context errors.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// ---- implementation ----

template <class E>
const E* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* e = dynamic_cast<const E*>(err.Impl())) return e;
  for (const Error& c : err.Causes()) {
    if (auto* e = As<E>(c)) return e;
  }
  return nullptr;
}

}  // namespace camdrv::base
