#pragma once
// The pieces of a request's handling that every stream shares (internal to
// the session): the answer envelope, its sending, and the panic guard.
#include <string>
#include <utility>

#include "base/fmt.h"
#include "base/json_writer.h"
#include "base/panic.h"
#include "driver/entity/command.h"
#include "driver/session/client_core.h"

namespace camdrv::driver {

// The envelope of a driver's answer: 400 with the error's text (a result
// returned with it is dropped), else 200 with the result.
inline entity::GrpcResult Envelope(const base::Error& err, base::Value result) {
  if (err) return entity::GrpcResult{400, err.Message(), base::Value()};
  return entity::GrpcResult{200, "", std::move(result)};
}

// Encodes env and sends it as the answer to the request named request. An
// envelope that cannot be encoded is logged and answered with 400 and the
// encoder's text instead: the platform gets an answer it can read. A failed
// send is logged with sendFailed.
template <class W, class R, class Build>
void SendEnvelope(protocol::Stream<W, R>& stream, const base::Context& ctx, const std::string& request,
                  const entity::GrpcResult& env, const char* prefix, const char* sendFailed, Build build) {
  base::Result<std::string> bytes = base::json::Marshal(env);
  if (bytes.err) {
    logger::WithContext(logger::NewErrorContext(ctx, bytes.err)).Errorf("%s: 返回结果编码错误", prefix);
    bytes = base::json::Marshal(entity::GrpcResult{400, bytes.err.Message(), base::Value()});
  }
  W answer = build(request, std::move(bytes.value));
  // The answer is queued; a write that fails later is logged the same way.
  auto failed = [ctx, sendFailed](const base::Error& e) {
    logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf("%s", sendFailed);
  };
  if (base::Error e = stream.Send(answer, failed)) failed(e);
}

// The answer to a request that got no task of its own (err: the pool's): it
// is logged and answered with 400 and the reason, on the thread that received
// it, without a driver call. Sending only queues the answer, so this never
// waits.
template <class W, class R, class Build>
void RefuseUntasked(protocol::Stream<W, R>& stream, const base::Context& ctx, const std::string& request,
                    const base::Error& err, const char* prefix, const char* sendFailed, Build build) {
  base::Error why = base::Errorf("%s: 请求任务启动失败: %w", prefix, err);
  logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("%s: 请求任务启动失败", prefix);
  SendEnvelope(stream, ctx, request, entity::GrpcResult{400, why.Message(), base::Value()}, prefix, sendFailed,
               build);
}

// Runs body; a panic that ends it is logged through the process-wide logger
// (an error value with the stack of this guard, any other value in its
// default form) and handed to answer as a 400 envelope. The panic stops here.
template <class Body, class Answer>
void Guarded(Body&& body, Answer&& answer) {
  std::optional<base::Panic> p = base::Recover(std::forward<Body>(body));
  if (!p) return;
  std::string message;
  if (p->value.kind() == base::Kind::Error) {
    const base::Error& e = p->value.AsError();
    message = e.Message();
    logger::Errorf("%+v", base::WithStack(e));
  } else {
    message = base::Sprintf("%v", p->value);
    logger::Errorf("%s", message);
  }
  answer(entity::GrpcResult{400, message, base::Value()});
}

}  // namespace camdrv::driver
