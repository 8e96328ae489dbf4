/*
 * Tests for errors as values. An empty Error acts as success through Message, Unwrap, Is and As.
 * Is and As see through WithStack and Errorf's "%w" wrapping, and WithStack keeps the text while
 * adding frames that New lacks. Recover turns a raised error, a raised plain value or a thrown std
 * exception into a panic value, and gives nothing when the function returns normally.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/panic.h"

namespace camdrv::base {
namespace {

// An implementation with a type of its own, so that As<CodeError> has a concrete type to find
// beneath layers of wrapping.
class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Unwrap());
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, New("x")));
  EXPECT_EQ(As<CodeError>(e), nullptr);
}

TEST(Error, AsFindsTheImplementationThroughWrapping) {
  Error code(std::make_shared<CodeError>(7));
  Error wrapped = Errorf("outer: %w", WithStack(code));
  const CodeError* ce = As<CodeError>(wrapped);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(wrapped.Message(), "outer: code 7");
  // Is compares by shared identity, so this holds only because WithStack and "%w" keep the very
  // same value reachable.
  EXPECT_TRUE(Is(wrapped, code));
}

TEST(Error, WithStackKeepsTextAndAddsFrames) {
  Error base = New("disk full");
  Error st = WithStack(base);
  EXPECT_EQ(st.Message(), "disk full");
  ASSERT_NE(st.StackTrace(), nullptr);
  EXPECT_GT(st.StackTrace()->Depth(), 0u);
  EXPECT_TRUE(Is(st, base));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_EQ(New("x").StackTrace(), nullptr);
}

TEST(Panic, GuardCatchesErrorsAndOtherValues) {
  auto p = Recover([] { Raise(Value(New("kaput"))); });
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->value.kind(), Kind::Error);
  EXPECT_EQ(p->value.AsError().Message(), "kaput");
  ASSERT_NE(p->stack, nullptr);
  EXPECT_NE(p->stack->String().find("error_test.cpp"), std::string::npos);

  auto q = Recover([] { Raise(Value(42)); });
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Sprintf("%v", q->value), "42");

  auto r = Recover([] { throw std::runtime_error("std failure"); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Sprintf("%v", r->value), "std failure");

  EXPECT_FALSE(Recover([] {}).has_value());
}

}  // namespace
}  // namespace camdrv::base
