// The seven stream keepers and the request handling of the Schema, Run,
// WriteTag, BatchRun, Debug and HttpProxy streams.
#include <strings.h>

#include <functional>

#include "base/json_reader.h"
#include "driver/session/client_core.h"
#include "driver/session/request_task.h"

namespace camdrv::driver {

namespace {

using Handler = base::Error (Client::Core::*)(const base::Context&, const std::string&, Pass&);

struct Keeper {
  const char* prefix;
  const char* module;
  Handler handler;
};

// In the order in which they start.
const Keeper kKeepers[] = {
    {"schema", "Schema", &Client::Core::SchemaStream},
    {"start", "启动驱动", &Client::Core::StartStream},
    {"执行指令", "执行指令", &Client::Core::RunStream},
    {"写数据点", "写数据点", &Client::Core::WriteTagStream},
    {"批量执行指令", "批量执行指令", &Client::Core::BatchRunStream},
    {"调试", "调试", &Client::Core::DebugStream},
    {"httpProxy", "Http代理", &Client::Core::HttpProxyStream},
};

// How one stream's requests are handled: R received, W answered.
template <class W, class R>
struct RequestKind {
  const char* prefix;
  const char* module;
  const char* sendFailed;
  // Adds the stream's own log values to the request context.
  std::function<base::Context(const base::Context&, const R&)> values;
  std::function<void(const base::Context&, const R&)> receipt;
  // The driver call; its envelope.
  std::function<entity::GrpcResult(Client::Core&, const base::Context&, const R&)> call;
  std::function<W(const std::string& request, std::string envelope)> answer;
};

template <class W, class R>
void requestTask(Client::Core& core, protocol::Stream<W, R>& stream, const R& req, const RequestKind<W, R>& kind) {
  if (req.request() == "heartbeat") return;
  // Not tied to the stream: a request outlives its stream and its session.
  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), core.cfg_->DriverGrpc.Timeout);
  base::Context ctx = kind.values(core.withGroup(deadline), req);
  kind.receipt(ctx, req);
  auto send = [&](const entity::GrpcResult& env) {
    SendEnvelope(stream, ctx, req.request(), env, kind.prefix, kind.sendFailed, kind.answer);
  };
  Guarded([&] { send(kind.call(core, ctx, req)); }, send);
  cancel();
}

template <class W, class R>
void dispatch(Client::Core& core, const std::shared_ptr<protocol::Stream<W, R>>& stream, R req,
              const RequestKind<W, R>& kind) {
  auto self = core.shared_from_this();
  auto r = std::make_shared<R>(std::move(req));
  bool ok = core.Go([self, stream, r, &kind] { requestTask(*self, *stream, *r, kind); });
  // No task to be had: handle it here rather than leave it unanswered.
  if (!ok) requestTask(core, *stream, *r, kind);
}

base::Context moduleOnly(const char* module, const base::Context& ctx) {
  return logger::NewModuleContext(ctx, module);
}

template <class M>
M answerWithMessage(const std::string& request, std::string envelope) {
  M m;
  m.set_request(request);
  m.set_message(std::move(envelope));
  return m;
}

template <class M>
M answerWithData(const std::string& request, std::string envelope) {
  M m;
  m.set_request(request);
  m.set_data(std::move(envelope));
  return m;
}

base::Bytes bytesOf(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

entity::Command commandOf(const ::driver::RunRequest& r) {
  return entity::Command{r.tableid(), r.id(), r.serialno(), bytesOf(r.command())};
}

bool secretHeader(std::string_view name) {
  static constexpr const char* kSecret[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  for (const char* s : kSecret) {
    if (name.size() == std::strlen(s) && strncasecmp(name.data(), s, name.size()) == 0) return true;
  }
  return false;
}

bool mentionsSecret(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("authorization") != std::string::npos || lower.find("cookie") != std::string::npos;
}

// The header text of an HTTP-proxy receipt: the request's headers as received,
// except that the values of credential headers are masked.
std::string ReceiptHeaders(const std::string& headers) {
  std::optional<HttpHeader> h;
  if (headers.empty()) return headers;
  if (base::json::Unmarshal(headers, &h)) {
    // Unreadable: shown only when it cannot hold a credential.
    return mentionsSecret(headers) ? std::string(base::kSecretMask) : headers;
  }
  if (!h) return headers;
  bool masked = false;
  for (auto& [name, values] : *h) {
    if (!secretHeader(name)) continue;
    for (auto& v : values) v = std::string(base::kSecretMask);
    masked = true;
  }
  if (!masked) return headers;
  auto text = base::json::Marshal(*h);
  return text.err ? std::string(base::kSecretMask) : text.value;
}

const RequestKind<::driver::SchemaResult, ::driver::SchemaRequest> kSchema{
    "schema",
    "Schema",
    "schema: 配置返回到驱动管理错误",
    [](const base::Context& ctx, const auto&) { return moduleOnly("Schema", ctx); },
    [](const base::Context& ctx, const auto&) { logger::WithContext(ctx).Debugf("schema: 接收到查询请求"); },
    [](Client::Core& c, const base::Context& ctx, const ::driver::SchemaRequest& r) {
      auto res = c.driver_->Schema(ctx, *c.app_, r.locale());
      return Envelope(res.err, base::Value(std::move(res.value)));
    },
    answerWithMessage<::driver::SchemaResult>,
};

const RequestKind<::driver::RunResult, ::driver::RunRequest> kRun{
    "执行指令",
    "执行指令",
    "执行指令: 执行指令结果返回到驱动管理错误",
    [](const base::Context& ctx, const ::driver::RunRequest& r) {
      return logger::NewTDMContext(ctx, r.tableid(), r.id(), "执行指令");
    },
    [](const base::Context& ctx, const ::driver::RunRequest& r) {
      logger::WithContext(ctx).Debugf("执行指令: 设备表=%s,设备=%s,指令=%s", r.tableid(), r.id(), r.command());
    },
    [](Client::Core& c, const base::Context& ctx, const ::driver::RunRequest& r) {
      auto res = c.driver_->Run(ctx, *c.app_, commandOf(r));
      return Envelope(res.err, std::move(res.value));
    },
    answerWithMessage<::driver::RunResult>,
};

const RequestKind<::driver::RunResult, ::driver::RunRequest> kWriteTag{
    "写数据点",
    "写数据点",
    "写数据点: 写数据点执行结果返回到驱动管理错误",
    [](const base::Context& ctx, const ::driver::RunRequest& r) {
      return logger::NewTDMContext(ctx, r.tableid(), r.id(), "写数据点");
    },
    [](const base::Context& ctx, const ::driver::RunRequest& r) {
      logger::WithContext(ctx).Debugf("写数据点: 设备表=%s,设备=%s,指令=%s", r.tableid(), r.id(), r.command());
    },
    [](Client::Core& c, const base::Context& ctx, const ::driver::RunRequest& r) {
      auto res = c.driver_->WriteTag(ctx, *c.app_, commandOf(r));
      return Envelope(res.err, std::move(res.value));
    },
    answerWithMessage<::driver::RunResult>,
};

std::vector<std::string> idsOf(const ::driver::BatchRunRequest& r) {
  return std::vector<std::string>(r.id().begin(), r.id().end());
}

const RequestKind<::driver::BatchRunResult, ::driver::BatchRunRequest> kBatchRun{
    "批量执行指令",
    "批量执行指令",
    "批量执行指令: 批量执行指令结果返回到驱动管理错误",
    [](const base::Context& ctx, const ::driver::BatchRunRequest& r) {
      return logger::NewModuleContext(logger::NewTableContext(ctx, r.tableid()), "批量执行指令");
    },
    [](const base::Context& ctx, const ::driver::BatchRunRequest& r) {
      logger::WithContext(ctx).Debugf("批量执行指令: 设备表=%s,设备=%+v,指令=%s", r.tableid(), idsOf(r), r.command());
    },
    [](Client::Core& c, const base::Context& ctx, const ::driver::BatchRunRequest& r) {
      entity::BatchCommand cmd{r.tableid(), idsOf(r), r.serialno(), bytesOf(r.command())};
      auto res = c.driver_->BatchRun(ctx, *c.app_, cmd);
      return Envelope(res.err, std::move(res.value));
    },
    answerWithMessage<::driver::BatchRunResult>,
};

const RequestKind<::driver::Debug, ::driver::Debug> kDebug{
    "调试",
    "调试",
    "调试: 调试结果返回到驱动管理错误",
    [](const base::Context& ctx, const auto&) { return moduleOnly("调试", ctx); },
    [](const base::Context& ctx, const ::driver::Debug& r) {
      logger::WithContext(ctx).Debugf("调试: 请求数据=%s", r.data());
    },
    [](Client::Core& c, const base::Context& ctx, const ::driver::Debug& r) {
      auto res = c.driver_->Debug(ctx, *c.app_, bytesOf(r.data()));
      return Envelope(res.err, std::move(res.value));
    },
    answerWithData<::driver::Debug>,
};

const RequestKind<::driver::HttpProxyResult, ::driver::HttpProxyRequest> kHttpProxy{
    "httpProxy",
    "Http代理",
    "httpProxy: 请求结果返回到驱动管理错误",
    [](const base::Context& ctx, const auto&) { return moduleOnly("Http代理", ctx); },
    [](const base::Context& ctx, const ::driver::HttpProxyRequest& r) {
      logger::WithContext(ctx).Debugf("httpProxy: type=%s,header=%s,请求数据=%s", r.type(), ReceiptHeaders(r.headers()),
                                      r.data());
    },
    [](Client::Core& c, const base::Context& ctx, const ::driver::HttpProxyRequest& r) {
      std::optional<HttpHeader> header;
      if (!r.headers().empty()) {
        if (base::Error e = base::json::Unmarshal(r.headers(), &header)) {
          return entity::GrpcResult{400, base::Sprintf("httpProxy流错误:%v", e), base::Value()};
        }
      }
      auto res = c.driver_->HttpProxy(ctx, *c.app_, r.type(), header, bytesOf(r.data()));
      return Envelope(res.err, std::move(res.value));
    },
    answerWithData<::driver::HttpProxyResult>,
};

template <class Kind>
base::Error serve(Client::Core& core, const base::Context& ctx, const std::string& sessionId, Pass& pass,
                  const RequestKind<typename Kind::Send, typename Kind::Recv>& kind) {
  using Stream = protocol::StreamOf<Kind>;
  return core.frame<Kind>(ctx, sessionId, pass, kind.prefix,
                          [&core, &kind](const std::shared_ptr<Stream>& s, typename Kind::Recv req) {
                            dispatch(core, s, std::move(req), kind);
                          });
}

}  // namespace

base::Error Client::Core::SchemaStream(const base::Context& ctx, const std::string& sessionId, Pass& pass) {
  return serve<protocol::streams::Schema>(*this, ctx, sessionId, pass, kSchema);
}

base::Error Client::Core::RunStream(const base::Context& ctx, const std::string& sessionId, Pass& pass) {
  return serve<protocol::streams::Run>(*this, ctx, sessionId, pass, kRun);
}

base::Error Client::Core::WriteTagStream(const base::Context& ctx, const std::string& sessionId, Pass& pass) {
  return serve<protocol::streams::WriteTag>(*this, ctx, sessionId, pass, kWriteTag);
}

base::Error Client::Core::BatchRunStream(const base::Context& ctx, const std::string& sessionId, Pass& pass) {
  return serve<protocol::streams::BatchRun>(*this, ctx, sessionId, pass, kBatchRun);
}

base::Error Client::Core::DebugStream(const base::Context& ctx, const std::string& sessionId, Pass& pass) {
  return serve<protocol::streams::Debug>(*this, ctx, sessionId, pass, kDebug);
}

base::Error Client::Core::HttpProxyStream(const base::Context& ctx, const std::string& sessionId, Pass& pass) {
  return serve<protocol::streams::HttpProxy>(*this, ctx, sessionId, pass, kHttpProxy);
}

// ---- the keepers ----

void Client::Core::startSteam(const base::Context& session, const std::string& sessionId, std::shared_ptr<Pass> pass) {
  auto self = shared_from_this();
  for (const Keeper& k : kKeepers) {
    bool ok = Go([self, session, sessionId, pass, &k] {
      while (!session.Done()) {
        // Not cancelled with the session: closing the channel ends the stream.
        base::Context ctx =
            logger::NewModuleContext(self->withGroup(base::WithoutCancel(session)), k.module);
        logger::WithContext(ctx).Infof("%s: 启动stream", k.prefix);
        if (base::Error e = ((*self).*(k.handler))(ctx, sessionId, *pass)) {
          logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf("%s: stream创建错误", k.prefix);
        }
        session.Sleep(self->cfg_->DriverGrpc.WaitTime);
      }
      logger::WithContext(session).Infof("%s: 通过上下文关闭stream检查", k.prefix);
    });
    if (!ok) logger::WithContext(session).Errorf("%s: stream任务启动失败", k.prefix);
  }
}

}  // namespace camdrv::driver
