#pragma once
// Errors that carry what an answer to a failed request needs: a status code
// (HTTP values), an application code, a message, optionally the input field
// concerned, extra data and the underlying error.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fmt.h"
#include "base/value.h"

namespace camdrv::errors {

using base::Error;

class ResponseError final : public base::ErrorImpl {
 public:
  ResponseError(int64_t code, std::string message, int64_t status_code, Error err, std::string field,
                base::Value data)
      : Code(code),
        Message_(std::move(message)),
        StatusCode(status_code),
        ERR(std::move(err)),
        Field(std::move(field)),
        Data(std::move(data)) {}

  // Message alone without ERR; ERR's text (invalid UTF-8 removed) without Message;
  // else "Message: ERR".
  std::string Message() const override;
  std::vector<Error> Causes() const override;
  std::string_view TypeName() const override { return "*errors.ResponseError"; }

  // ERR when set; otherwise a new plain error with the message as its text.
  Error Cause() const;
  Error Unwrap() const { return ERR; }

  const int64_t Code;
  const std::string Message_;
  const int64_t StatusCode;
  const Error ERR;
  const std::string Field;
  const base::Value Data;
};

// The general constructor: every field but ERR.
template <class... A>
Error NewResponseWithField(int64_t status_code, int64_t code, std::string field, base::Value data,
                           std::string_view format, const A&... args) {
  return Error(std::make_shared<ResponseError>(code, base::Sprintf(format, args...), status_code, Error(),
                                               std::move(field), std::move(data)));
}

template <class... A>
Error NewResponse(int64_t status_code, int64_t code, base::Value data, std::string_view format, const A&... args) {
  return NewResponseWithField(status_code, code, "", std::move(data), format, args...);
}

template <class... A>
Error New400ErrResponseWithField(std::string field, int64_t code, base::Value data, std::string_view format,
                                 const A&... args) {
  return NewResponseWithField(400, code, std::move(field), std::move(data), format, args...);
}

template <class... A>
Error New400ErrResponse(int64_t code, base::Value data, std::string_view format, const A&... args) {
  return New400ErrResponseWithField("", code, std::move(data), format, args...);
}

// Status and code 400, a new empty map as data.
template <class... A>
Error New400Response(std::string_view format, const A&... args) {
  return New400ErrResponse(400, base::Value(base::Map{}), format, args...);
}

template <class... A>
Error WrapResponseWithField(Error err, int64_t status_code, std::string field, int64_t code, base::Value data,
                            std::string_view format, const A&... args) {
  return Error(std::make_shared<ResponseError>(code, base::Sprintf(format, args...), status_code, std::move(err),
                                               std::move(field), std::move(data)));
}

// The predefined errors, made once when the process starts.
extern const Error ErrRequestFailed;
extern const Error ErrBadParentNode;
extern const Error ErrHasChildNodes;
extern const Error ErrDeleteRefused;
extern const Error ErrBadUserName;
extern const Error ErrBadPassword;
extern const Error ErrBadUser;
extern const Error ErrUserDisabled;
extern const Error ErrNoAccess;
extern const Error ErrTokenExpired;
extern const Error ErrTokenMissing;
extern const Error ErrResourceMissing;
extern const Error ErrMethodRefused;
extern const Error ErrRateLimited;
extern const Error ErrServerFault;
extern const Error ErrExecTimeout;

}  // namespace camdrv::errors
