/*
 * Builds errors from a text, optionally with a captured stack or a list of causes, each an
 * ErrorImpl held through shared_ptr by the Error handle. Causes form a tree: Is searches all of it
 * depth-first, while Unwrap follows only the first cause. Detailed text appends stack traces, so
 * WithStack over an error that carries a stack shows both.
 */
#include "base/error.h"

namespace camdrv::base {

std::vector<Error> ErrorImpl::Causes() const { return {}; }

std::string ErrorImpl::Detailed() const {
  std::string s = Message();
  if (const Stack* st = StackTrace()) st->AppendTo(s);
  return s;
}

// A null error, or one with no causes, unwraps to a null Error; with several causes only the first
// is returned.
Error Error::Unwrap() const {
  if (!impl_) return {};
  auto c = impl_->Causes();
  return c.empty() ? Error() : c.front();
}

namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class StackTextError final : public ErrorImpl {
 public:
  StackTextError(std::string t, std::shared_ptr<const Stack> s) : text_(std::move(t)), stack_(std::move(s)) {}
  std::string Message() const override { return text_; }
  const Stack* StackTrace() const override { return stack_.get(); }
  std::string_view TypeName() const override { return "*errors.fundamental"; }

 private:
  std::string text_;
  std::shared_ptr<const Stack> stack_;
};

class WithStackError final : public ErrorImpl {
 public:
  WithStackError(Error cause, std::shared_ptr<const Stack> s) : cause_(std::move(cause)), stack_(std::move(s)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const Stack* StackTrace() const override { return stack_.get(); }
  // The cause's own detailed text, with any stack it carries, comes first and then this stack, so
  // nested wraps list every captured stack.
  std::string Detailed() const override {
    std::string s = cause_.Detailed();
    stack_->AppendTo(s);
    return s;
  }
  std::string_view TypeName() const override { return "*errors.withStack"; }

 private:
  Error cause_;
  std::shared_ptr<const Stack> stack_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string t, std::vector<Error> c) : text_(std::move(t)), causes_(std::move(c)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }
  std::string_view TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error NewWithStack(std::string text) {
  return Error(std::make_shared<StackTextError>(std::move(text), Stack::Capture(1)));
}

// A null error passes through unchanged, with no stack captured.
Error WithStack(Error err) {
  if (!err) return err;
  return Error(std::make_shared<WithStackError>(std::move(err), Stack::Capture(1)));
}

// With no causes, the result is the same as New(text).
Error Wrapped(std::string text, std::vector<Error> causes) {
  if (causes.empty()) return New(std::move(text));
  return Error(std::make_shared<WrapError>(std::move(text), std::move(causes)));
}

// Two null errors match, and a null never matches a non-null. Otherwise the target is compared
// with err itself and then searched for in each cause in order, depth-first.
bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

// The error is built once on first use, and the same object is returned on every call.
const Error& Canceled() {
  static const Error e = New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

}  // namespace camdrv::base
