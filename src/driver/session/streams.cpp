// The seven stream keepers and the request handling of the Schema, Run,
// WriteTag, BatchRun, Debug and HttpProxy streams.
#include <strings.h>

#include <functional>
#include <iterator>

#include "base/json_reader.h"
#include "driver/session/client_core.h"
#include "driver/session/request_task.h"

namespace camdrv::driver {

namespace {

using Handler = base::Error (Client::Core::*)(const base::Context&, const std::string&, const std::shared_ptr<Pass>&,
                                              Client::Core::StreamEnded);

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

}  // namespace

const int Client::Core::kStreams = static_cast<int>(std::size(kKeepers));

namespace {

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

bool heartbeat(const std::string& request) { return request == "heartbeat"; }

template <class W, class R>
void requestTask(Client::Core& core, protocol::Stream<W, R>& stream, const R& req, const RequestKind<W, R>& kind) {
  if (heartbeat(req.request())) return;
  // Not tied to the stream: a request outlives its stream and its session.
  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), core.cfg_->DriverGrpc.Timeout);
  base::Context ctx = kind.values(core.withGroup(deadline), req);
  // A debug record: made only when it is written (the HTTP proxy's masks the
  // credentials in its headers first).
  if (logger::IsLevelEnabled(logger::kDebugLevel)) kind.receipt(ctx, req);
  auto send = [&](const entity::GrpcResult& env) {
    SendEnvelope(stream, ctx, req.request(), env, kind.prefix, kind.sendFailed, kind.answer);
  };
  Guarded([&] { send(kind.call(core, ctx, req)); }, send);
  cancel();
}

// Hands a received request to a task of its own; the request itself is not
// copied. Runs on a gRPC thread, which serves every stream of the process.
template <class W, class R>
void dispatch(Client::Core& core, const std::shared_ptr<protocol::Stream<W, R>>& stream, std::shared_ptr<R> req,
              const RequestKind<W, R>& kind) {
  // Go keeps the core alive for the task.
  base::Error err = core.Go([&core, stream, req, &kind] { requestTask(core, *stream, *req, kind); });
  // No task to be had: the request is refused here, never handled here (the
  // driver call would hold this thread for as long as it takes).
  if (!err || heartbeat(req->request())) return;
  base::Context ctx = kind.values(core.withGroup(base::Context::Background()), *req);
  RefuseUntasked(*stream, ctx, req->request(), err, kind.prefix, kind.sendFailed, kind.answer);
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
base::Error serve(Client::Core& core, const base::Context& ctx, const std::string& sessionId,
                  const std::shared_ptr<Pass>& pass, Client::Core::StreamEnded ended,
                  const RequestKind<typename Kind::Send, typename Kind::Recv>& kind) {
  using Stream = protocol::StreamOf<Kind>;
  return core.frame<Kind>(
      ctx, sessionId, pass, kind.prefix, protocol::Pace::kFree,
      [&core, &kind](const std::shared_ptr<Stream>& s, std::shared_ptr<typename Kind::Recv> req) {
        dispatch(core, s, std::move(req), kind);
      },
      std::move(ended));
}

}  // namespace

#define CAMDRV_SERVE(Name, Kind)                                                                              \
  base::Error Client::Core::Name##Stream(const base::Context& ctx, const std::string& sessionId,             \
                                         const std::shared_ptr<Pass>& pass, StreamEnded ended) {              \
    return serve<protocol::streams::Name>(*this, ctx, sessionId, pass, std::move(ended), Kind);               \
  }
CAMDRV_SERVE(Schema, kSchema)
CAMDRV_SERVE(Run, kRun)
CAMDRV_SERVE(WriteTag, kWriteTag)
CAMDRV_SERVE(BatchRun, kBatchRun)
CAMDRV_SERVE(Debug, kDebug)
CAMDRV_SERVE(HttpProxy, kHttpProxy)
#undef CAMDRV_SERVE

// ---- the keepers ----

namespace {

// One keeper of one pass. Its turns run on tasks of the session; while its
// stream is open, no task is held: the stream's end starts the next turn.
class KeeperRun : public std::enable_shared_from_this<KeeperRun> {
 public:
  KeeperRun(std::shared_ptr<Client::Core> core, base::Context session, std::string sessionId,
            std::shared_ptr<Pass> pass, const Keeper& k)
      : core_(std::move(core)), session_(std::move(session)), sessionId_(std::move(sessionId)),
        pass_(std::move(pass)), k_(k) {}

  // Opens the stream, again after each failure and pause, until it is open
  // or the session has ended.
  void Turn() {
    while (!session_.Done()) {
      // Not cancelled with the session: closing the channel ends the stream.
      base::Context ctx =
          logger::NewModuleContext(core_->withGroup(base::WithoutCancel(session_)), k_.module);
      logger::WithContext(ctx).Infof("%s: 启动stream", k_.prefix);
      auto self = shared_from_this();
      base::Error e = ((*core_).*(k_.handler))(ctx, sessionId_, pass_,
                                               [self, ctx](base::Error end) { self->Ended(ctx, std::move(end)); });
      if (!e) return;
      Failed(ctx, e);
      session_.Sleep(core_->waitTime());
    }
    logger::WithContext(session_).Infof("%s: 通过上下文关闭stream检查", k_.prefix);
  }

 private:
  // The open stream has ended (on a gRPC thread): the keeper goes on with
  // the record and the pause on a task.
  void Ended(base::Context ctx, base::Error end) {
    auto self = shared_from_this();
    base::Error err = core_->Go([self, ctx = std::move(ctx), end = std::move(end)] {
      self->Failed(ctx, end);
      self->session_.Sleep(self->core_->waitTime());
      self->Turn();
    });
    if (err) logger::WithContext(session_).Errorf("%s: stream任务启动失败", k_.prefix);
  }

  void Failed(const base::Context& ctx, const base::Error& e) const {
    logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf("%s: stream创建错误", k_.prefix);
  }

  const std::shared_ptr<Client::Core> core_;
  const base::Context session_;
  const std::string sessionId_;
  const std::shared_ptr<Pass> pass_;
  const Keeper& k_;
};

}  // namespace

void Client::Core::startSteam(const base::Context& session, const std::string& sessionId, std::shared_ptr<Pass> pass) {
  for (const Keeper& k : kKeepers) {
    auto keeper = std::make_shared<KeeperRun>(shared_from_this(), session, sessionId, pass, k);
    base::Error err = Go([keeper] { keeper->Turn(); });
    if (err) logger::WithContext(session).Errorf("%s: stream任务启动失败", k.prefix);
  }
}

}  // namespace camdrv::driver
