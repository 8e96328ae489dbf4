#pragma once
// The state behind a Client, shared by its tasks (internal to the session).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "driver/session/client.h"
#include "protocol/channel.h"
#include "protocol/stream.h"

namespace camdrv::driver {

// What one pass of the reconnect loop shares with its keepers: the streams of
// this pass that are open. The health check counts these, so that handlers of
// an ended pass that have not yet seen their stream fail are not counted.
struct Pass {
  std::atomic<int32_t> open{0};
};

class Client::Core : public std::enable_shared_from_this<Client::Core> {
 public:
  Core(Config* cfg, std::shared_ptr<DeviceTables> tables) : cfg_(cfg), tables_(std::move(tables)) {}

  // --- the session (client.cpp) ---
  void start();
  void Stop();
  base::Error run(const base::Context& root);
  base::Error connDriver(const base::Context& root);
  void close(const base::Context& ctx);
  void healthCheck(const base::Context& session, const Pass& pass);
  base::Result<::driver::HealthCheckResponse> healthRequest(const base::Context& session);
  void startSteam(const base::Context& session, const std::string& sessionId, std::shared_ptr<Pass> pass);

  // --- the stream handlers (streams.cpp, start_stream.cpp) ---
  base::Error SchemaStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);
  base::Error StartStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);
  base::Error RunStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);
  base::Error WriteTagStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);
  base::Error BatchRunStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);
  base::Error DebugStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);
  base::Error HttpProxyStream(const base::Context& ctx, const std::string& sessionId, Pass& pass);

  // The current pass's connection (none between passes), copied under the
  // shared side of lock_.
  std::shared_ptr<protocol::Channel> current() const;
  // The process's group id, read under the shared side of cacheLock.
  std::string groupId() const;
  // ctx with the log group when the group id is not empty.
  base::Context withGroup(const base::Context& ctx) const;

  // Runs f on a task of its own, counted for Wait. False when no task could
  // be started (f has not run).
  bool Go(std::function<void()> f);
  bool Wait(base::Duration timeout);

  // The stream frame shared by the seven handlers: opens the stream with the
  // session metadata, counts it, receives until it fails and hands each
  // request to onRequest, then half-closes. Returns what ended it.
  template <class Kind, class OnRequest>
  base::Error frame(const base::Context& ctx, const std::string& sessionId, Pass& pass, const char* prefix,
                    OnRequest onRequest);

  Config* const cfg_;
  const std::shared_ptr<DeviceTables> tables_;

  mutable std::shared_mutex lock_;  // guards conn_
  std::shared_ptr<protocol::Channel> conn_;

  App* app_ = nullptr;
  std::shared_ptr<Driver> driver_;
  base::CancelFunc clean_;
  std::mutex cleanMu_;
  std::atomic<int32_t> streamCount_{0};
  std::atomic<bool> stopped_{false};

 private:
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

}  // namespace camdrv::driver

// ---- the stream frame ----

#include "base/panic.h"
#include "driver/grpc/metadata.h"
#include "logger/fields.h"
#include "logger/logger.h"

namespace camdrv::driver {

template <class Kind, class OnRequest>
base::Error Client::Core::frame(const base::Context& ctx, const std::string& sessionId, Pass& pass,
                                const char* prefix, OnRequest onRequest) {
  std::shared_ptr<protocol::Channel> conn = current();
  if (!conn) return protocol::StatusError(::grpc::StatusCode::CANCELLED, protocol::kClosingDesc);
  base::Context octx = drivergrpc::GetGrpcContext(ctx, cfg_->ServiceID, cfg_->Project, cfg_->Driver.ID,
                                                  cfg_->Driver.Name, sessionId);
  auto opened = protocol::OpenStream<Kind>(conn, octx, drivergrpc::OutgoingMetadata(octx));
  if (opened.err) return opened.err;
  std::shared_ptr<protocol::StreamOf<Kind>> stream = std::move(opened.value);

  logger::WithContext(ctx).Infof("%s: stream连接成功", prefix);
  streamCount_.fetch_add(1);
  pass.open.fetch_add(1);

  base::Error end;
  // Requests are guarded one by one; anything that still escapes the loop (an
  // allocation that fails, say) ends this stream like a failed receive, so that
  // the close step below always runs and the keeper opens a new stream.
  if (std::optional<base::Panic> p = base::Recover([&] {
        for (;;) {
          auto req = stream->Recv();
          if (req.err) {
            end = req.err;
            return;
          }
          onRequest(stream, std::move(req.value));
        }
      })) {
    stream->Cancel();
    end = p->value.kind() == base::Kind::Error ? p->value.AsError() : base::New(base::Sprintf("%v", p->value));
  }

  streamCount_.fetch_sub(1);
  pass.open.fetch_sub(1);
  if (base::Error e = stream->CloseSend()) {
    logger::WithContext(logger::NewErrorContext(ctx, e)).Errorf("%s: stream关闭错误", prefix);
  }
  return end;
}

}  // namespace camdrv::driver
