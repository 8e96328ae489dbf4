// The start stream: start requests handled one at a time on the keeper's task,
// the runtime's own reading of the configuration, the log level, and the
// device-table caches installed together with the group id.
#include <unordered_map>
#include <unordered_set>

#include "base/json_reader.h"
#include "driver/entity/instance.h"
#include "driver/session/client_core.h"
#include "driver/session/request_task.h"

namespace camdrv::driver {

namespace {

using StartStreamT = protocol::StreamOf<protocol::streams::Start>;

::driver::StartResult startAnswer(const std::string& request, std::string envelope) {
  ::driver::StartResult r;
  r.set_request(request);
  r.set_message(std::move(envelope));
  return r;
}

// One start request, on the handler's task.
void HandleStart(Client::Core& core, StartStreamT& stream, const ::driver::StartRequest& req) {
  if (req.request() == "heartbeat") return;
  base::Context ctx = logger::NewModuleContext(base::Context::Background(), "启动驱动");
  logger::WithContext(ctx).Debugf("start: 接收到开始请求");

  entity::Instance inst;
  if (base::Error e = base::json::Unmarshal(req.config(), &inst)) {
    SendEnvelope(stream, ctx, req.request(), entity::GrpcResult{400, e.Message(), base::Value()}, "start",
                 "start: 解析配置的错误返回到驱动管理错误", startAnswer);
    return;
  }

  if (inst.Debug) logger::SetLevel(*inst.Debug ? 5 : 4);

  // Built aside, so that readers never see a half-filled cache.
  std::unordered_map<std::string, std::string> config;
  std::unordered_map<std::string, std::unordered_set<std::string>> configNum;
  for (const auto& t : inst.Tables) {
    for (const auto& d : t.Devices) {
      configNum[d.Id].insert(t.Id);
      config[d.Id] = t.Id;
    }
  }
  {
    std::unique_lock<std::shared_mutex> l(core.tables_->cacheLock);
    core.tables_->cacheConfig.swap(config);
    core.tables_->cacheConfigNum.swap(configNum);
    if (!inst.GroupId.empty()) core.cfg_->GroupID = inst.GroupId;
  }
  ctx = core.withGroup(ctx);

  // Named variables, not a structured binding: the lambdas below capture the context, and
  // clang 14 (the fuzz build) refuses to capture a structured binding.
  auto timed = base::WithTimeout(ctx, core.cfg_->DriverGrpc.Timeout);
  const base::Context& dctx = timed.first;
  const base::CancelFunc& cancel = timed.second;
  auto send = [&](const entity::GrpcResult& env) {
    SendEnvelope(stream, dctx, req.request(), env, "start", "start: 启动驱动结果返回到驱动管理错误", startAnswer);
  };
  Guarded(
      [&] {
        base::Bytes raw(req.config().begin(), req.config().end());
        base::Error err = core.driver_->Start(dctx, *core.app_, raw);
        send(Envelope(err, base::Value()));
      },
      send);
  cancel();
}

}  // namespace

base::Error Client::Core::StartStream(const base::Context& ctx, const std::string& sessionId,
                                      const std::shared_ptr<Pass>& pass, StreamEnded ended) {
  return frame<protocol::streams::Start>(
      ctx, sessionId, pass, "start", protocol::Pace::kOneAtATime,
      [this](const std::shared_ptr<StartStreamT>& s, std::shared_ptr<::driver::StartRequest> req) {
        // Handled in turn: the next start request is received once this one
        // is done, however it ends.
        auto handle = [self = shared_from_this(), s, req] {
          base::ScopeExit next([&] { s->Next(); });
          HandleStart(*self, *s, *req);
        };
        base::Error err = Go(handle);
        if (!err) return;
        // No task to be had: refused on this gRPC thread, without the driver
        // (its Start would hold the thread for as long as it takes); the next
        // request is received all the same.
        base::ScopeExit next([&] { s->Next(); });
        if (req->request() == "heartbeat") return;
        base::Context ctx = withGroup(logger::NewModuleContext(base::Context::Background(), "启动驱动"));
        RefuseUntasked(*s, ctx, req->request(), err, "start", "start: 启动驱动结果返回到驱动管理错误", startAnswer);
      },
      std::move(ended));
}

}  // namespace camdrv::driver
