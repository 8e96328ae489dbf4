/*
 * Tests for ResponseError: how its text joins a formatted message with a wrapped cause, how Cause
 * and Unwrap differ with and without a wrapped error, and the status, code, text, field and data
 * kind of each predefined error.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

namespace camdrv::errors {
namespace {

// Returns the ResponseError behind e. A failed cast is recorded as a test failure, and every
// caller here passes a ResponseError.
const ResponseError& R(const Error& e) {
  const ResponseError* r = base::As<ResponseError>(e);
  EXPECT_NE(r, nullptr);
  return *r;
}

TEST(ResponseError, TextJoinsMessageAndCause) {
  Error cause = base::New("bad\xff\xfe bytes");
  struct Case {
    Error err;
    std::string want;
  };
  // An empty format leaves only the cause's text. A non-empty one puts the formatted message
  // before the cause, joined by ": ", so "msg %d" with 7 gives "msg 7: bad bytes". The field "f"
  // never shows in the text.
  const Case cases[] = {
      {NewResponse(400, 1, base::Value(), "only %s", "message"), "only message"},
      {WrapResponseWithField(cause, 500, "", 2, base::Value(), ""), "bad bytes"},
      {WrapResponseWithField(cause, 500, "f", 3, base::Value(), "msg %d", 7), "msg 7: bad bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST(ResponseError, CauseAndUnwrap) {
  // A response error without a wrapped error has an empty Unwrap, yet Cause still builds an error
  // from its message. With a wrapped error, Cause returns that very error and base::Is finds it
  // through the wrapper.
  Error plain = NewResponse(400, 400, base::Value(), "%s", "100%");
  EXPECT_EQ(plain.Message(), "100%");
  Error cause = R(plain).Cause();
  EXPECT_EQ(cause.Message(), "100%!(NOVERB)");  // the message is taken as a format
  EXPECT_FALSE(R(plain).Unwrap());
  Error inner = base::New("inner");
  Error wrapped = WrapResponseWithField(inner, 400, "", 1, base::Value(), "outer");
  EXPECT_EQ(R(wrapped).Cause(), inner);
  EXPECT_TRUE(base::Is(wrapped, inner));
}

TEST(ResponseError, PredefinedTable) {
  struct Row {
    const Error& err;
    int64_t status, code;
    std::string text;
    bool map_data;
  };
  // The first eight rows carry map data and all others null data. ErrResourceMissing is the only
  // row whose code differs from its status and whose text joins a message with a wrapped cause.
  const Row rows[] = {
      {ErrRequestFailed, 400, 400, "请求发生错误", true},
      {ErrBadParentNode, 400, 400, "无效的父级节点", true},
      {ErrHasChildNodes, 400, 400, "含有子级，不能删除", true},
      {ErrDeleteRefused, 400, 400, "资源不允许删除", true},
      {ErrBadUserName, 400, 400, "无效的用户名", true},
      {ErrBadPassword, 400, 400, "无效的密码", true},
      {ErrBadUser, 400, 400, "无效的用户", true},
      {ErrUserDisabled, 400, 400, "用户被禁用，请联系管理员", true},
      {ErrNoAccess, 401, 401, "无访问权限", false},
      {ErrTokenExpired, 401, 401, "令牌失效", false},
      {ErrTokenMissing, 401, 401, "未找到令牌", false},
      {ErrResourceMissing, 400, 100030002, "资源不存在: 资源不存在", false},
      {ErrMethodRefused, 405, 405, "方法不被允许", false},
      {ErrRateLimited, 429, 429, "请求过于频繁", false},
      {ErrServerFault, 500, 500, "服务器发生错误", false},
  };
  for (const auto& row : rows) {
    const ResponseError& r = R(row.err);
    EXPECT_EQ(r.StatusCode, row.status) << row.text;
    EXPECT_EQ(r.Code, row.code) << row.text;
    EXPECT_EQ(row.err.Message(), row.text);
    EXPECT_EQ(r.Field, "");
    EXPECT_EQ(r.Data.kind(), row.map_data ? base::Kind::Map : base::Kind::Null) << row.text;
  }
  EXPECT_EQ(R(ErrResourceMissing).Unwrap().Message(), "资源不存在");
  EXPECT_FALSE(R(ErrRequestFailed).Unwrap());
  EXPECT_EQ(ErrExecTimeout.Message(), "执行超时");
  // ErrExecTimeout has a text but is not a ResponseError, so the cast gives null.
  EXPECT_EQ(base::As<ResponseError>(ErrExecTimeout), nullptr);
}

}  // namespace
}  // namespace camdrv::errors
