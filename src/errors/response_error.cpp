/*
 * Implements the text and cause chain of ResponseError and defines the shared predefined response
 * errors. Message joins the optional message with the wrapped error's text, Causes lists the
 * wrapped error when there is one, and Cause falls back to a fresh plain error built from the
 * message.
 */
#include "errors/response_error.h"

#include "base/utf8.h"

namespace camdrv::errors {

std::string ResponseError::Message() const {
  if (!ERR) return Message_;
  // With Message_ "x" and an ERR reading "y", the result is "x: y".
  std::string cause = base::RemoveInvalidBytes(ERR.Message());
  if (Message_.empty()) return cause;
  return Message_ + ": " + cause;
}

std::vector<Error> ResponseError::Causes() const {
  // An error with no ERR reports an empty cause list.
  if (!ERR) return {};
  return {ERR};
}

Error ResponseError::Cause() const {
  if (ERR) return ERR;
  return base::New(base::Sprintf(Message_));
}

const Error ErrRequestFailed = New400Response("请求发生错误");
const Error ErrBadParentNode = New400Response("无效的父级节点");
const Error ErrHasChildNodes = New400Response("含有子级，不能删除");
const Error ErrDeleteRefused = New400Response("资源不允许删除");
const Error ErrBadUserName = New400Response("无效的用户名");
const Error ErrBadPassword = New400Response("无效的密码");
const Error ErrBadUser = New400Response("无效的用户");
const Error ErrUserDisabled = New400Response("用户被禁用，请联系管理员");
// These use the status as their code and an empty Value as data, unlike New400Response's empty
// map.
const Error ErrNoAccess = NewResponse(401, 401, base::Value(), "无访问权限");
const Error ErrTokenExpired = NewResponse(401, 401, base::Value(), "令牌失效");
const Error ErrTokenMissing = NewResponse(401, 401, base::Value(), "未找到令牌");
// Wraps a plain error with the same text, so its Message is that text twice, joined by ": ".
const Error ErrResourceMissing =
    WrapResponseWithField(base::New("资源不存在"), 400, "", 100030002, base::Value(), "资源不存在");
const Error ErrMethodRefused = NewResponse(405, 405, base::Value(), "方法不被允许");
const Error ErrRateLimited = NewResponse(429, 429, base::Value(), "请求过于频繁");
const Error ErrServerFault = NewResponse(500, 500, base::Value(), "服务器发生错误");
// A plain error, not a ResponseError, so it carries no status or code.
const Error ErrExecTimeout = base::New("执行超时");

}  // namespace camdrv::errors
