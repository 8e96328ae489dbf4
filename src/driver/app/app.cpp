#include "driver/app/app.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/exit_hold.h"
#include "base/fmt.h"
#include "base/json_reader.h"
#include "base/process_exit.h"
#include "base/task_pool.h"
#include "driver/app/library_logs.h"
#include "driver/app/signals.h"
#include "driver/entity/warn.h"
#include "driver/pprof/pprof.h"
#include "logger/logger.h"

namespace camdrv::driver {

namespace {

// What the stop sequence gives the records of the publishes that the clean-up failed.
constexpr base::Duration kStopRecords = base::kSecond;

void StartPprof(const PprofConfig& cfg) {
  std::string address = PprofAddress(cfg.Host, cfg.Port);
  base::Error err = base::DefaultPool().Spawn([cfg, address] {
    logger::Infof("pprof启动: 地址=%s", address);
    PprofServer server;
    base::Error err = server.Bind(cfg.Host, cfg.Port);
    if (!err) err = server.Serve();
    if (err) logger::Errorf("pprof启动: 地址=%s. %v", address, err);
  });
  if (err) logger::Errorf("pprof启动: 地址=%s. %v", address, err);
}

// Every camera's probe and kept connection takes a descriptor, and a service
// manager commonly starts a process with a soft open-file limit of 1024 and a
// much higher hard one: the soft limit is raised to the hard one before
// anything opens many, and the limit in use is logged once.
void RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    logger::Warnf("打开文件数上限: %v", base::New(std::strerror(errno)));
    return;
  }
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      l = raised;
    } else {
      logger::Warnf("打开文件数上限: 不能提高到 %d: %v", static_cast<int64_t>(l.rlim_max),
                    base::New(std::strerror(errno)));
    }
  }
  auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  logger::Infof("打开文件数上限=%s (硬上限=%s)", shown(l.rlim_cur), shown(l.rlim_max));
}

}  // namespace

app::app(std::shared_ptr<mq::MQ> mq, std::function<void()> clean)
    : mq_(std::move(mq)),
      tables_(std::make_shared<DeviceTables>()),
      clean_(std::move(clean)),
      pipeline_(mq_, &processConfig, tables_) {}

std::shared_ptr<App> NewApp(int argc, const char* const* argv) {
  Init(argc, argv);
  Config& c = processConfig;
  if (c.Project.empty()) FailStartup("项目id未配置或未传参");
  if (c.ServiceID.empty()) FailStartup("服务id未配置或未传参");
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) FailStartup("驱动id或name不能为空");
  c.Log.Syslog.ProjectId = c.Project;
  c.Log.Syslog.ServiceName = base::Sprintf("%s-%s-%s", c.Project, c.ServiceID, c.Driver.ID);
  logger::InitLogger(c.Log);
  RouteLibraryLogs();
  RaiseOpenFileLimit();
  logger::Infof("启动配置=%+v", c);
  mq::Connector conn = mq::NewMQ(c.MQ);
  if (conn.err) FailStartup(base::Errorf("初始化消息队列错误: %w", conn.err).Message());
  auto a = std::make_shared<app>(conn.mq, conn.cleanup);
  if (c.Pprof.Enable) StartPprof(c.Pprof);
  return a;
}

std::string app::GetProjectId() { return processConfig.Project; }

void app::Start(std::shared_ptr<Driver> driver) {
  // From here on a stop signal runs the stop sequence; before, it ended start-up at once.
  KeepStopSignals();
  stopped_ = false;
  cli_ = std::make_shared<Client>(&processConfig, tables_);
  cli_->Start(this, driver);
  int sig = WaitStopSignal();
  if (base::Error err = driver->Stop(base::Context::Background(), *this)) logger::Warnf("驱动停止: %v", err);
  cli_->Stop();
  stopped_ = true;
  if (clean_) clean_();
  // The clean-up has failed every publish it could not deliver; the failure
  // records of those are written on tasks, which get a second of their own
  // (a thousand records take milliseconds; only a log output that takes
  // nothing would use it up).
  if (size_t left = base::AwaitExitHolds(kStopRecords)) {
    logger::Warnf("关闭服务: %d 条失败记录未能写出", static_cast<int64_t>(left));
  }
  logger::Debugf("关闭服务: 信号=%v", SignalName(sig));
  base::Exit(0);
}

// The unary platform calls go through the session of the moment.
base::Error app::FindDevice(const base::Context& ctx, const std::string& table, const std::string& id,
                            const JSONDestination& result) {
  return cli_->FindDevice(ctx, table, id, result);
}
base::Error app::GetCommands(const base::Context& ctx, const std::string& table, const std::string& id,
                             const JSONDestination& result) {
  return cli_->GetCommands(ctx, table, id, result);
}
base::Error app::RunLog(const base::Context& ctx, const entity::Log& log) { return cli_->RunLog(ctx, log); }
base::Error app::UpdateCommand(const base::Context& ctx, const std::string& id,
                               const entity::DriverInstruct& instruct) {
  return cli_->UpdateCommand(ctx, id, instruct);
}
base::Error app::UpdateTableData(const base::Context& ctx, const std::string& table, const std::string& id,
                                 const std::map<std::string, base::Value>& data) {
  // The platform's answer is decoded and dropped: the driver does not get it back.
  auto sink = std::make_shared<std::map<std::string, base::Value>>();
  return cli_->UpdateTableData(ctx, table, id, data, [sink](std::string_view json) {
    return base::json::Unmarshal(json, sink.get());
  });
}
base::Error app::WriteEvent(const base::Context& ctx, const entity::Event& event) {
  return cli_->WriteEvent(ctx, event);
}

base::Error app::WritePoints(const base::Context& ctx, const entity::Point& point) {
  return pipeline_.WritePoints(ctx, point);
}
void app::WritePointsAsync(const base::Context& ctx, const entity::Point& point,
                           std::function<void(base::Error)> done) {
  pipeline_.WritePointsAsync(ctx, point, std::move(done));
}
base::Error app::WriteWarning(const base::Context& ctx, const entity::Warn& warn) {
  return pipeline_.WriteWarning(ctx, warn);
}
base::Error app::WriteWarningRecovery(const base::Context& ctx, const std::string& table, const std::string& id,
                                      const entity::WarnRecovery& recovery) {
  return pipeline_.WriteWarningRecovery(ctx, table, id, recovery);
}
void app::LogDebug(const std::string& a, const std::string& b, const base::Value& m) { pipeline_.LogDebug(a, b, m); }
void app::LogError(const std::string& a, const std::string& b, const base::Value& m) { pipeline_.LogError(a, b, m); }
void app::LogInfo(const std::string& a, const std::string& b, const base::Value& m) { pipeline_.LogInfo(a, b, m); }
void app::LogWarn(const std::string& a, const std::string& b, const base::Value& m) { pipeline_.LogWarn(a, b, m); }
void app::Log(const std::string& part, const base::Value& m) { pipeline_.Log(part, m); }

}  // namespace camdrv::driver
