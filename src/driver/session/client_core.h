#pragma once
// The state behind a Client, shared by its tasks (internal to the session).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/alarm.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_pool.h"
#include "driver/session/client.h"
#include "protocol/channel.h"
#include "protocol/stream.h"

namespace camdrv::driver {

// What one pass of the reconnect loop shares with its keepers: its session
// context, and the streams of this pass that are open. The health check counts
// these, so that handlers of an ended pass that have not yet seen their stream
// fail are not counted.
struct Pass {
  explicit Pass(base::Context s = base::Context::Background()) : session(std::move(s)) {}
  // Cancelled when the pass ends, before its channel is closed.
  const base::Context session;
  std::atomic<int32_t> open{0};
};

// The shortest pause that driverGrpc.waitTime gives the reconnect loop, the
// keepers and the health check. A shorter one is a configuration mistake (a
// plain 5 in the file is 5 ns, a zeroed section 0) that would turn every
// pause into a spin: a pass, a reopen or a health request after another, as
// fast as the machine goes, flooding the platform and the log.
inline constexpr base::Duration kShortestWait = base::kMillisecond * 100;

class Client::Core : public std::enable_shared_from_this<Client::Core> {
 public:
  Core(Config* cfg, std::shared_ptr<DeviceTables> tables, base::TaskPool& pool = base::DefaultPool())
      : cfg_(cfg), tables_(std::move(tables)), pool_(pool) {}

  // --- the session (client.cpp) ---
  void start();
  // Starts the reconnect loop on a task of its own; when no task can be had,
  // tries again after waitTime, until one runs or root ends. Each failed try
  // is recorded ("运行驱动: 重连任务启动失败"): the first on the caller's
  // thread, later ones, made on the timing thread, by a task (see retryOnTimer).
  void startLoop(const base::Context& root);
  base::Error goLoop(const base::Context& root);
  // The next try, waitTime from now, unless stopped.
  void retryLoop(const base::Context& root);
  // On the timing thread: it hands the loop over and records nothing itself.
  void retryOnTimer(const base::Context& root);
  void recordFailedStart(const base::Context& ctx, const base::Error& err);
  // Records the failed tries kept by retryOnTimer.
  void recordFailedStarts(const base::Context& ctx);
  // The pause of this turn: driverGrpc.waitTime, never shorter than
  // kShortestWait.
  base::Duration waitTime() const;
  void Stop();
  base::Error run(const base::Context& root);
  base::Error connDriver(const base::Context& root);
  void close(const base::Context& ctx);
  void healthCheck(const base::Context& session, const Pass& pass);
  base::Result<::driver::HealthCheckResponse> healthRequest(const base::Context& session);
  void startSteam(const base::Context& session, const std::string& sessionId, std::shared_ptr<Pass> pass);

  // --- the stream handlers (streams.cpp, start_stream.cpp) ---
  // The streams a pass keeps open: one for each keeper of streams.cpp's table.
  static const int kStreams;
  // What a handler reports once its open stream has ended, after the close
  // step: the error that ended it.
  using StreamEnded = std::function<void(base::Error)>;
  // Each opens its stream and returns the error when that fails (ended is
  // then never called). An open stream runs on its own, with no task waiting
  // on it, and calls ended when it is over.
  base::Error SchemaStream(const base::Context& ctx, const std::string& sessionId, const std::shared_ptr<Pass>& pass,
                           StreamEnded ended);
  base::Error StartStream(const base::Context& ctx, const std::string& sessionId, const std::shared_ptr<Pass>& pass,
                          StreamEnded ended);
  base::Error RunStream(const base::Context& ctx, const std::string& sessionId, const std::shared_ptr<Pass>& pass,
                        StreamEnded ended);
  base::Error WriteTagStream(const base::Context& ctx, const std::string& sessionId,
                             const std::shared_ptr<Pass>& pass, StreamEnded ended);
  base::Error BatchRunStream(const base::Context& ctx, const std::string& sessionId,
                             const std::shared_ptr<Pass>& pass, StreamEnded ended);
  base::Error DebugStream(const base::Context& ctx, const std::string& sessionId, const std::shared_ptr<Pass>& pass,
                          StreamEnded ended);
  base::Error HttpProxyStream(const base::Context& ctx, const std::string& sessionId,
                              const std::shared_ptr<Pass>& pass, StreamEnded ended);

  // The current pass's connection (none between passes), copied under the
  // shared side of lock_.
  std::shared_ptr<protocol::Channel> current() const;
  // The process's group id, read under the shared side of cacheLock.
  std::string groupId() const;
  // ctx with the log group when the group id is not empty.
  base::Context withGroup(const base::Context& ctx) const;

  // Runs f on a task of its own, counted for Wait. The pool's error when no
  // task could be started (f has not run).
  template <class F>
  base::Error Go(F f) {
    return GoOn(pool_, std::move(f));
  }
  // The same on another pool.
  template <class F>
  base::Error GoOn(base::TaskPool& pool, F f);
  bool Wait(base::Duration timeout);
  // Work that Wait waits for without a task of its own: an open stream, from
  // its opening to the hand-over of its end.
  void hold();
  void release();

  // The stream frame shared by the seven handlers: opens the stream with the
  // session metadata, counts it, and starts it: each received request goes to
  // onRequest(stream, request) on a gRPC thread, which must hand it on at
  // once (a paced stream receives the next request when the handler calls
  // Next). When the stream ends, the close step (count down, half-close) runs,
  // then ended gets what ended it. Once the pass's session has ended, nothing
  // is opened: the closing channel's error.
  template <class Kind, class OnRequest>
  base::Error frame(const base::Context& ctx, const std::string& sessionId, const std::shared_ptr<Pass>& pass,
                    const char* prefix, protocol::Pace pace, OnRequest onRequest, StreamEnded ended);

  Config* const cfg_;
  const std::shared_ptr<DeviceTables> tables_;
  base::TaskPool& pool_;

  mutable std::shared_mutex lock_;  // guards conn_
  std::shared_ptr<protocol::Channel> conn_;

  App* app_ = nullptr;
  std::shared_ptr<Driver> driver_;
  base::CancelFunc clean_;
  base::AlarmId loopRetry_ = 0;  // the next try at the reconnect loop's task; guarded by cleanMu_
  std::vector<base::Error> failedStarts_;  // tries not yet recorded; guarded by cleanMu_
  std::mutex cleanMu_;
  std::atomic<int32_t> streamCount_{0};
  std::atomic<bool> stopped_{false};

 private:
  // Counted without the lock, which only the last release and Wait take:
  // every request task passes through here.
  std::atomic<int64_t> tasks_{0};
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
};

}  // namespace camdrv::driver

// ---- the stream frame ----

#include "base/scope_exit.h"
#include "driver/grpc/metadata.h"
#include "logger/fields.h"
#include "logger/logger.h"

namespace camdrv::driver {

template <class F>
base::Error Client::Core::GoOn(base::TaskPool& pool, F f) {
  hold();
  base::Error err = pool.Spawn([self = shared_from_this(), f = std::move(f)]() mutable {
    base::ScopeExit done([&] { self->release(); });
    f();
  });
  if (err) release();
  return err;
}

// The close step of one open stream. It runs once, when the stream has ended,
// however it ends; if the stream could not even be started, when the last
// reference to it goes.
template <class Stream>
class CloseStep {
 public:
  CloseStep(std::shared_ptr<Client::Core> core, std::shared_ptr<Pass> pass, base::Context ctx, const char* prefix,
            std::weak_ptr<Stream> stream, Client::Core::StreamEnded ended)
      : core_(std::move(core)),
        pass_(std::move(pass)),
        ctx_(std::move(ctx)),
        prefix_(prefix),
        stream_(std::move(stream)),
        ended_(std::move(ended)) {
    core_->hold();
    core_->streamCount_.fetch_add(1);
    pass_->open.fetch_add(1);
  }
  CloseStep(const CloseStep&) = delete;
  CloseStep& operator=(const CloseStep&) = delete;
  ~CloseStep() { Run(protocol::StatusError(::grpc::StatusCode::INTERNAL, "the stream could not be started")); }

  void Run(base::Error end) {
    if (ran_) return;
    ran_ = true;
    // The count comes down and the keeper hears of the end, whatever the
    // half-close and its record do.
    base::ScopeExit handOver([&] {
      core_->streamCount_.fetch_sub(1);
      pass_->open.fetch_sub(1);
      if (ended_) ended_(std::move(end));
      core_->release();
    });
    if (auto s = stream_.lock()) {
      if (base::Error e = s->CloseSend()) {
        logger::WithContext(logger::NewErrorContext(ctx_, e)).Errorf("%s: stream关闭错误", prefix_);
      }
    }
  }

 private:
  std::shared_ptr<Client::Core> core_;
  std::shared_ptr<Pass> pass_;
  base::Context ctx_;
  const char* prefix_;
  std::weak_ptr<Stream> stream_;
  Client::Core::StreamEnded ended_;
  bool ran_ = false;
};

template <class Kind, class OnRequest>
base::Error Client::Core::frame(const base::Context& ctx, const std::string& sessionId,
                                const std::shared_ptr<Pass>& pass, const char* prefix, protocol::Pace pace,
                                OnRequest onRequest, StreamEnded ended) {
  using Stream = protocol::StreamOf<Kind>;
  std::shared_ptr<protocol::Channel> conn = current();
  // Tested after the channel is taken: a pass is cancelled before its channel
  // is closed and the next pass's is made, so a pass that is still on here
  // holds its own channel, while one that has ended may already see the next
  // pass's, which its streams must never use (they would outlive the pass, on
  // a session id that is no longer the platform's).
  if (!conn || pass->session.Done()) {
    return protocol::StatusError(::grpc::StatusCode::CANCELLED, protocol::kClosingDesc);
  }
  base::Context octx = drivergrpc::GetGrpcContext(ctx, cfg_->ServiceID, cfg_->Project, cfg_->Driver.ID,
                                                  cfg_->Driver.Name, sessionId);
  auto opened = protocol::OpenStream<Kind>(conn, octx, drivergrpc::OutgoingMetadata(octx));
  if (opened.err) return opened.err;
  std::shared_ptr<Stream> stream = std::move(opened.value);

  logger::WithContext(ctx).Infof("%s: stream连接成功", prefix);
  // Counts the stream from here on.
  auto close = std::make_shared<CloseStep<Stream>>(shared_from_this(), pass, ctx, prefix, stream, std::move(ended));
  stream->Start(std::move(onRequest),
                [close](const std::shared_ptr<Stream>&, base::Error end) { close->Run(std::move(end)); }, pace);
  return {};
}

}  // namespace camdrv::driver
