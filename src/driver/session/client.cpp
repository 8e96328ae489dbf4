#include "driver/session/client.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/objectid.h"
#include "base/task_pool.h"
#include "driver/session/client_core.h"
#include "protocol/enum_text.h"
#include "protocol/status_error.h"

namespace camdrv::driver {

// ---- Client ----

Client::Client(Config* cfg, std::shared_ptr<DeviceTables> tables, base::TaskPool& pool)
    : core_(std::make_shared<Core>(cfg, std::move(tables), pool)) {}

Client::~Client() {
  core_->Stop();
  core_->Wait(base::kSecond * 10);
}

void Client::Start(App* app, std::shared_ptr<Driver> driver) {
  core_->app_ = app;
  core_->driver_ = std::move(driver);
  core_->streamCount_.store(0);
  core_->start();
}

void Client::Stop() { core_->Stop(); }

int32_t Client::StreamCount() const { return core_->streamCount_.load(); }

bool Client::Wait(base::Duration timeout) const { return core_->Wait(timeout); }

// ---- Core: tasks ----

void Client::Core::hold() {
  tasks_.fetch_add(1);
}

void Client::Core::release() {
  if (tasks_.fetch_sub(1) != 1) return;
  // Under the lock, so that a Wait between its test and its sleep cannot
  // miss the notification.
  std::lock_guard<std::mutex> l(tasksMu_);
  tasksCv_.notify_all();
}

// On the real clock: the bound of an owner waiting for the tasks to end, no
// timing rule of the session; a test on a fake clock still gets its answer.
bool Client::Core::Wait(base::Duration timeout) {
  std::unique_lock<std::mutex> l(tasksMu_);
  return tasksCv_.wait_for(l, std::chrono::nanoseconds(timeout.ns), [this] { return tasks_.load() == 0; });
}

// ---- Core: shared reads ----

std::shared_ptr<protocol::Channel> Client::Core::current() const {
  std::shared_lock<std::shared_mutex> l(lock_);
  return conn_;
}

std::string Client::Core::groupId() const {
  std::shared_lock<std::shared_mutex> l(tables_->cacheLock);
  return cfg_->GroupID;
}

base::Context Client::Core::withGroup(const base::Context& ctx) const {
  std::string g = groupId();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, std::move(g));
}

// ---- Core: the session ----

void Client::Core::start() {
  base::Context ctx = withGroup(logger::NewModuleContext(base::Context::Background(), "运行驱动"));
  auto [root, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> l(cleanMu_);
    clean_ = cancel;
  }
  if (const base::Duration configured = cfg_->DriverGrpc.WaitTime; configured < kShortestWait) {
    logger::WithContext(root).Warnf("运行驱动: driverGrpc.waitTime过短: 配置=%v,使用=%v", configured, kShortestWait);
  }
  startLoop(root);
}

base::Duration Client::Core::waitTime() const { return std::max(cfg_->DriverGrpc.WaitTime, kShortestWait); }

base::Error Client::Core::goLoop(const base::Context& root) {
  auto self = shared_from_this();
  return Go([self, root] {
    // Tries that failed on the timing thread and that no task has recorded yet.
    self->recordFailedStarts(root);
    // The reconnect loop: one pass after another until the root context ends.
    while (!root.Done()) {
      base::Duration wait = self->waitTime();
      if (base::Error e = self->run(root)) logger::WithContext(root).Errorln(e);
      root.Sleep(wait);
    }
  });
}

void Client::Core::startLoop(const base::Context& root) {
  if (root.Done()) return;
  base::Error err = goLoop(root);
  if (!err) return;
  recordFailedStart(root, err);
  retryLoop(root);
}

void Client::Core::retryLoop(const base::Context& root) {
  // No thread waits for the next try: the timing thread hands it over. It
  // holds no reference to the client, which Stop or the owner may end first.
  std::weak_ptr<Core> weak = shared_from_this();
  std::lock_guard<std::mutex> l(cleanMu_);
  if (stopped_.load()) return;
  loopRetry_ = base::SetAlarm(base::Later(base::SteadyNow(), waitTime()), [weak, root] {
    if (auto core = weak.lock()) core->retryOnTimer(root);
  });
}

void Client::Core::retryOnTimer(const base::Context& root) {
  if (root.Done()) return;
  base::Error err = goLoop(root);
  if (!err) return;
  {
    std::lock_guard<std::mutex> l(cleanMu_);
    failedStarts_.push_back(err);
  }
  // The record is written by a task of the process pool, never on the timing
  // thread, which a slow log output would hold up. When that pool has no
  // thread either, the loop's task or the stop writes it.
  std::weak_ptr<Core> weak = shared_from_this();
  (void)GoOn(base::DefaultPool(), [weak, root] {
    if (auto core = weak.lock()) core->recordFailedStarts(root);
  });
  retryLoop(root);
}

void Client::Core::recordFailedStart(const base::Context& ctx, const base::Error& err) {
  logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("运行驱动: 重连任务启动失败");
}

void Client::Core::recordFailedStarts(const base::Context& ctx) {
  std::vector<base::Error> failed;
  {
    std::lock_guard<std::mutex> l(cleanMu_);
    failed.swap(failedStarts_);
  }
  for (const base::Error& err : failed) recordFailedStart(ctx, err);
}

void Client::Core::Stop() {
  // Once: the destructor stops a client that its owner has already stopped.
  if (stopped_.exchange(true)) return;
  base::Context ctx = withGroup(logger::NewModuleContext(base::Context::Background(), "运行驱动"));
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  base::CancelFunc clean;
  {
    std::lock_guard<std::mutex> l(cleanMu_);
    clean = clean_;
    if (loopRetry_ != 0) base::CancelAlarm(loopRetry_);
  }
  if (clean) clean();
  recordFailedStarts(ctx);
  close(ctx);
}

base::Error Client::Core::run(const base::Context& root) {
  if (base::Error e = connDriver(root)) return e;
  auto [session, cancel] = base::WithCancel(root);
  std::string sessionId = base::ObjectID::New().Hex();
  auto pass = std::make_shared<Pass>(session);
  startSteam(session, sessionId, pass);
  healthCheck(session, *pass);
  cancel();
  close(root);
  return {};
}

base::Error Client::Core::connDriver(const base::Context& root) {
  std::unique_lock<std::shared_mutex> l(lock_);
  const GrpcConfig& g = cfg_->DriverGrpc;
  logger::WithContext(root).Infof("连接driver: 配置=%+v", g);
  std::string target = base::Sprintf("%s:%d", g.Host, g.Port);
  auto conn = protocol::Channel::Dial(target, protocol::ChannelOptions{g.Limit});
  if (conn.err) return base::Errorf("grpc.Dial error: %w", conn.err);
  // An earlier channel that failed to close is replaced; its calls end now. Its close was
  // reported when it failed, so a second failure has nothing new to say.
  if (conn_) (void)conn_->Close();
  conn_ = std::move(conn.value);
  return {};
}

void Client::Core::close(const base::Context& ctx) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (!conn_) return;
  if (base::Error e = conn_->Close()) {
    logger::WithContext(ctx).Errorf("关闭grpc连接. %v", e);
    return;
  }
  conn_.reset();
}

base::Result<::driver::HealthCheckResponse> Client::Core::healthRequest(const base::Context& session) {
  auto [ctx, cancel] = base::WithTimeout(session, cfg_->DriverGrpc.Health.RequestTime);
  std::shared_ptr<protocol::Channel> conn = current();
  if (!conn) {
    cancel();
    return protocol::StatusError(::grpc::StatusCode::CANCELLED, protocol::kClosingDesc);
  }
  ::driver::HealthCheckRequest req;
  req.set_service(cfg_->ServiceID);
  req.set_projectid(cfg_->Project);
  req.set_driverid(cfg_->Driver.ID);
  ::driver::HealthCheckResponse resp;
  base::Error err = conn->Call(ctx, nullptr, [&](::grpc::ClientContext* cc) {
    return conn->DriverService().HealthCheck(cc, req, &resp);
  });
  cancel();
  if (err) return err;
  return resp;
}

void Client::Core::healthCheck(const base::Context& session, const Pass& pass) {
  logger::WithContext(session).Infof("健康检查: 启动");
  // wait x retry saturates: a product beyond the longest length is that
  // length, and a next time beyond the clock's end is never.
  auto nextCountTime = [this] {
    return base::Later(base::SteadyNow(), waitTime() * cfg_->DriverGrpc.Health.Retry);
  };
  auto nextCount = nextCountTime();
  while (!session.Done()) {
    base::Duration wait = waitTime();
    int64_t retry = cfg_->DriverGrpc.Health.Retry;
    base::Context cycle = withGroup(logger::NewModuleContext(session, "健康检查"));
    logger::Logger log = logger::WithContext(cycle);
    log.Debugf("健康检查: 开始");

    bool giveUp = false;
    // attempt - 1 <= retry, not attempt <= retry + 1: retry may be the largest count there is.
    for (int64_t attempt = 1; retry >= 0 && attempt - 1 <= retry; ++attempt) {
      auto r = healthRequest(session);
      if (r.err) {
        logger::WithContext(logger::NewErrorContext(cycle, r.err)).Errorf("健康检查: 健康检查第 %d 次错误", attempt);
        session.Sleep(wait);
        // Stopping: the loop's own test below ends the check.
        if (session.Done()) break;
        if (attempt - 1 == retry) {
          giveUp = true;
          break;
        }
        continue;
      }
      const auto& resp = r.value;
      if (resp.status() == ::driver::HealthCheckResponse::SERVING) {
        log.Debugf("健康检查: 正常");
        for (const auto& e : resp.errors()) {
          log.Errorf("健康检查: code=%s,错误=%s", protocol::EnumText(e.code()), e.message());
          if (e.code() == ::driver::Error::Start) giveUp = true;
        }
      } else if (resp.status() == ::driver::HealthCheckResponse::SERVICE_UNKNOWN) {
        log.Errorf("健康检查: 服务端未找到本驱动服务");
        giveUp = true;
      }
      break;
    }
    if (giveUp) return;
    // Cancelled in the pause after a failed attempt: the check ends here, without counting
    // streams that the stop is closing.
    if (session.Done()) break;

    if (base::SteadyNow() > nextCount) {
      int32_t n = pass.open.load();
      log.Debugf("健康检查: 找到流数量=%d", n);
      if (n < kStreams) {
        log.Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kStreams, n);
        return;
      }
      nextCount = nextCountTime();
    }
    session.Sleep(wait);
  }
  logger::WithContext(session).Infof("健康检查: 停止");
}

}  // namespace camdrv::driver
