#include "services/camera_driver.h"

#include <atomic>

#include "base/ascii.h"
#include "base/exit_hold.h"
#include "base/json_reader.h"
#include "base/mask.h"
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

// Set by every start whose configuration decodes; from then on a start is a restart.
std::atomic<bool> started{false};

// The records of failed runs (a probe that failed, a point that was not
// written) take turns on one task: the log output takes them one by one anyway,
// and a thousand cameras whose deadlines end together would otherwise hold a
// task each while they wait for it. One that waits longer than this for the
// output gives its place to another task.
constexpr base::Duration kRecordStall = base::kSecond;

// What every job of one start shares.
struct StartShared {
  base::Context ctx;  // the start's context, for its log fields only
  logger::Logger log;
  driver::App* app;
  std::shared_ptr<Prober> prober;
  std::shared_ptr<base::TaskLane> records;
};

// What every job of one table shares: its id and its state tag, the one
// reference to the tag that the start's configuration held.
struct TableShared {
  std::shared_ptr<const StartShared> start;
  std::string table;
  entity::Tag state;
};

// One camera's job: what a run needs of its device, and nothing else, so
// that a thousand cameras cost little more than their addresses.
struct ProbeJob {
  std::shared_ptr<const TableShared> table;
  std::string id;   // the device's
  std::string url;  // its HLS address

  // One run: request the address; the run lasts until its outcome is handled,
  // for an answer of 200 until the point's publish has its outcome. No step
  // holds a thread while it waits for the camera or the broker.
  void probe(const std::shared_ptr<const ProbeJob>& self, timer::Run run) const {
    table->start->prober->Get(url, kProbeDeadline, [self, run](ProbeResult r) {
      // On the prober's thread, which serves every camera: the outcome is
      // handled as the run's next step, on a task.
      if (r.outcome == ProbeResult::kAnswered && r.status == kOnline) {
        // The timer's lane: an App without an asynchronous write blocks
        // there, and a step that waits holds up no other camera's.
        // A stop waits for it too, so that an answer that came just before
        // the signal still ends as a point or a failure record.
        run.Spawn([self, run, hold = base::HoldExit()] { self->write(run); });
      } else {
        run.Spawn([self, r = std::move(r), hold = base::HoldExit()] { self->failed(r); },
                  *self->table->start->records);
      }
    });
  }

  void failed(const ProbeResult& r) const {
    const StartShared& start = *table->start;
    switch (r.outcome) {
      case ProbeResult::kBadAddress:
        start.log.Errorln("创建请求失败: ", id, r.err);
        return;
      case ProbeResult::kFailed:
        start.log.Errorln("请求失败: ", r.err);
        return;
      case ProbeResult::kAnswered:
        start.log.Errorln("请求非200: ", r.status);
        return;
    }
  }

  // Hands the point over; the run ends when the completion has gone, after
  // the publish's outcome (and its record, for a failure).
  void write(const timer::Run& run) const {
    const StartShared& start = *table->start;
    entity::Point p;
    p.Table = table->table;
    p.ID = id;
    entity::Field f;
    f.Tag = table->state;
    f.Value = base::Value(1);
    p.Fields.push_back(std::move(f));
    std::shared_ptr<const TableShared> t = table;
    start.app->WritePointsAsync(start.ctx, p, [t, run](base::Error e) {
      // On the connector's thread: the record is a step of its own.
      if (!e) return;
      // A stop waits for the records of the publishes its clean-up failed.
      run.Spawn([t, e, hold = base::HoldExit()] { t->start->log.Errorln("写数据点失败: ", e); },
                *t->start->records);
    });
  }
};

}  // namespace

CameraDriver::CameraDriver(std::shared_ptr<Prober> prober, std::shared_ptr<timer::Scheduler> scheduler,
                           base::TaskPool& pool)
    : prober_(std::move(prober)), scheduler_(std::move(scheduler)), pool_(pool) {}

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
  C = std::make_shared<timer::Timer>(scheduler_, pool_);
  started = true;

  // The jobs use the start's context for its values; the runtime ends it
  // when Start returns.
  auto shared = std::make_shared<const StartShared>(StartShared{
      base::WithoutCancel(ctx), log, &app, prober_, std::make_shared<base::TaskLane>(1, kRecordStall, pool_)});
  std::vector<std::string> probed;  // the prober keeps connections for these only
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
    std::shared_ptr<const TableShared> table;
    // Every interval below one second (any negative one too) gives a period
    // that the timer refuses; one beyond the clock's reach gives a job that
    // never runs.
    const std::chrono::nanoseconds period = timer::WholeSeconds(interval);
    for (model::Devices& d : t.Devices) {
      if (d.Device.Settings.Protocol != kProtocol || d.Device.Settings.HlsUrl.empty()) continue;
      if (!table) table = std::make_shared<const TableShared>(TableShared{shared, t.ID, *tag});
      probed.push_back(d.Device.Settings.HlsUrl);
      auto job = std::make_shared<const ProbeJob>(ProbeJob{table, std::move(d.ID), std::move(d.Device.Settings.HlsUrl)});
      // A period that is not positive raises here; the runtime's guard answers the start.
      C->AddAsyncFunc(period, [job](timer::Run run) { job->probe(job, std::move(run)); });
    }
  }
  prober_->Retain(probed);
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
