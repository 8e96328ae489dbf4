#include "services/camera_driver.h"

#include <atomic>
#include <cmath>

#include "base/ascii.h"
#include "base/json_reader.h"
#include "base/mask.h"
#include "base/task_pool.h"
#include "driver/entity/point.h"
#include "logger/logger.h"
#include "models/model.h"
#include "services/schema.h"

namespace camdrv::services {

namespace {

constexpr const char* kStateTag = "state";
constexpr const char* kProtocol = "hls";
constexpr std::chrono::seconds kProbeDeadline{5};
constexpr int kOnline = 200;
// The longest period the timer's signed count of nanoseconds holds.
constexpr double kMaxPeriodSeconds = 9223372036.0;

// Set by every start whose configuration decodes; from then on a start is a restart.
std::atomic<bool> started{false};

// Where probe outcomes are handled: a few tasks for all cameras, however many
// answer at once. A job's next run waits for its outcome, so the lane never
// holds more than one outcome per camera.
base::TaskLane& reportLane() {
  static auto* lane = new base::TaskLane(8);
  return *lane;
}

// What one camera's job keeps from the start that made it.
struct ProbeJob {
  base::Context ctx;  // the start's context, for its log fields only
  logger::Logger log;
  driver::App* app;
  std::string table;
  model::Devices device;
  std::shared_ptr<const entity::Tag> state;  // shared by the jobs of one table
  std::shared_ptr<Prober> prober;

  // One run: request the address; the run lasts until its outcome is handled.
  void probe(const std::shared_ptr<const ProbeJob>& self, timer::Run run) const {
    prober->Get(device.Device.Settings.HlsUrl, kProbeDeadline, [self, run](ProbeResult r) {
      // On the prober's thread, which serves every camera: the outcome is
      // handled on a task, since writing the point may wait for the broker.
      base::Error err = reportLane().Spawn([self, run, r = std::move(r)] { run.Guard([&] { self->report(r); }); });
      if (err) self->log.Errorln("请求失败: ", err);
    });
  }

  void report(const ProbeResult& r) const {
    switch (r.outcome) {
      case ProbeResult::kBadAddress:
        log.Errorln("创建请求失败: ", device.ID, r.err);
        return;
      case ProbeResult::kFailed:
        log.Errorln("请求失败: ", r.err);
        return;
      case ProbeResult::kAnswered:
        break;
    }
    if (r.status != kOnline) {
      log.Errorln("请求非200: ", r.status);
      return;
    }
    entity::Point p;
    p.Table = table;
    p.ID = device.ID;
    entity::Field f;
    f.Tag = *state;
    f.Value = base::Value(1);
    p.Fields.push_back(std::move(f));
    if (base::Error e = app->WritePoints(ctx, p)) log.Errorln("写数据点失败: ", e);
  }
};

}  // namespace

CameraDriver::CameraDriver(std::shared_ptr<Prober> prober, std::shared_ptr<timer::Scheduler> scheduler)
    : prober_(std::move(prober)), scheduler_(std::move(scheduler)) {}

base::Error CameraDriver::Start(const base::Context& ctx, driver::App& app, const base::Bytes& config) {
  std::lock_guard<std::mutex> l(startLock);
  logger::Logger log = logger::WithContext(ctx);
  std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  // Camera addresses commonly carry a user and password: never in the log.
  log.Infof("通用摄像头驱动配置:%s\n", base::MaskAddressCredentials(text));

  if (started) {
    log.Infoln("驱动重启...");
    if (C) {
      C->Clear();
      log.Infoln("驱动重启: 定时器清理");
    }
  }

  model::Config cfg;
  if (base::Error e = base::json::Unmarshal(text, &cfg)) return e;
  C = std::make_shared<timer::Timer>(scheduler_);
  started = true;

  // The jobs use the start's context for its values; the runtime ends it
  // when Start returns.
  base::Context jobCtx = base::WithoutCancel(ctx);
  for (model::model& t : cfg.Tables) {
    if (t.Devices.empty()) continue;
    double interval = t.Device.Settings.Interval;
    if (interval == 0) continue;
    const entity::Tag* tag = nullptr;
    for (const entity::Tag& candidate : t.Device.Tags) {
      if (candidate.ID == kStateTag) {
        tag = &candidate;
        break;
      }
    }
    if (tag == nullptr) continue;
    auto state = std::make_shared<const entity::Tag>(*tag);
    double whole = std::min(std::trunc(interval), kMaxPeriodSeconds);
    std::chrono::nanoseconds period(static_cast<int64_t>(whole) * 1000000000);
    for (const model::Devices& d : t.Devices) {
      if (d.Device.Settings.Protocol != kProtocol || d.Device.Settings.HlsUrl.empty()) continue;
      auto job = std::make_shared<const ProbeJob>(ProbeJob{jobCtx, log, &app, t.ID, d, state, prober_});
      // A period that is not positive raises here; the runtime's guard answers the start.
      C->AddAsyncFunc(period, [job](timer::Run run) { job->probe(job, std::move(run)); });
    }
  }
  return {};
}

base::Result<std::string> CameraDriver::Schema(const base::Context& ctx, driver::App&, const std::string& locale) {
  logger::WithContext(ctx).Debugf("读取Schema");
  std::string l = base::AsciiLower(locale.empty() ? "zh-CN" : locale);
  if (l.size() >= 2 && l.compare(0, 2, "zh") == 0) return SchemaZh();
  return SchemaEn();
}

base::Result<base::Value> CameraDriver::Debug(const base::Context&, driver::App&, const base::Bytes&) {
  return base::Value("implement me");
}

base::Result<base::Value> CameraDriver::BatchRun(const base::Context&, driver::App&, const entity::BatchCommand&) {
  return base::Value();
}

base::Result<base::Value> CameraDriver::HttpProxy(const base::Context&, driver::App&, const std::string&,
                                                  const std::optional<driver::HttpHeader>&, const base::Bytes&) {
  return base::Value();
}

base::Result<base::Value> CameraDriver::Run(const base::Context&, driver::App&, const entity::Command&) {
  return base::Value();
}

base::Error CameraDriver::Stop(const base::Context&, driver::App&) { return {}; }

base::Result<base::Value> CameraDriver::WriteTag(const base::Context&, driver::App&, const entity::Command&) {
  return base::Value();
}

}  // namespace camdrv::services
