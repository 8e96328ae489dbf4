#include "services/camera_driver.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/alarm.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "base/panic.h"
#include "base/task_pool.h"
#include "conn/mq/mq.h"
#include "driver/config/config.h"
#include "driver/device_tables.h"
#include "driver/pipeline/pipeline.h"
#include "fakes/http_server.h"
#include "logger/logger.h"
#include "support/null_app.h"

namespace camdrv::services {
namespace {

using namespace std::chrono_literals;

// An App that keeps the points it is given; while held, every write waits
// (a broker that takes nothing) until the App is released.
class RecordingApp : public driver::NullApp {
 public:
  base::Error WritePoints(const base::Context&, const entity::Point& p) override {
    std::unique_lock<std::mutex> l(mu_);
    ++begun_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    points_.push_back(p);
    cv_.notify_all();
    return fail_;
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until n writes have begun.
  bool WaitBegun(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return begun_ >= n; });
  }
  std::vector<entity::Point> Points() {
    std::lock_guard<std::mutex> l(mu_);
    return points_;
  }
  bool WaitPoints(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return points_.size() >= n; });
  }
  void Fail(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entity::Point> points_;
  base::Error fail_;
  size_t begun_ = 0;
  bool held_ = false;
};

base::Bytes Bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

// A broker connection whose publishes end late: each one's outcome, a
// refusal, comes `delay` after it began; without a delay none comes until the
// clean-up, which fails them all.
class LateMQ : public mq::MQ {
 public:
  explicit LateMQ(std::optional<base::Duration> delay) : delay_(delay) {}
  ~LateMQ() override { Cleanup(); }

  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return base::New("no subscriptions here");
  }
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override {
    return base::New("no subscriptions here");
  }
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                      std::string_view payload) override {
    return mq::AwaitDone([&](mq::PublishDone done) { PublishAsync(ctx, topic, payload, std::move(done)); });
  }
  void PublishAsync(const base::Context&, const std::vector<std::string>&, std::string_view,
                    mq::PublishDone done) override {
    std::lock_guard<std::mutex> l(mu_);
    ++begun_;
    if (!delay_) {
      held_.push_back(std::move(done));
      return;
    }
    base::SetAlarm(base::Later(base::SteadyNow(), *delay_),
                   [done = std::move(done)] { done(base::New("broker refused it late")); });
  }
  void Cleanup() {
    std::vector<mq::PublishDone> held;
    {
      std::lock_guard<std::mutex> l(mu_);
      held.swap(held_);
    }
    for (auto& done : held) done(base::New("connection closed"));
  }
  size_t Begun() {
    std::lock_guard<std::mutex> l(mu_);
    return begun_;
  }

 private:
  const std::optional<base::Duration> delay_;
  std::mutex mu_;
  size_t begun_ = 0;
  std::vector<mq::PublishDone> held_;
};

// An App whose points go through the real pipeline to a connector.
class PipelineApp : public driver::NullApp {
 public:
  explicit PipelineApp(std::shared_ptr<mq::MQ> mq) : pipeline_(std::move(mq), &cfg_, tables_) {
    cfg_.Project = "proj";
    cfg_.MQ.Timeout = base::Duration(60 * base::kSecond.ns);
  }
  base::Error WritePoints(const base::Context& ctx, const entity::Point& p) override {
    return pipeline_.WritePoints(ctx, p);
  }
  void WritePointsAsync(const base::Context& ctx, const entity::Point& p,
                        std::function<void(base::Error)> done) override {
    pipeline_.WritePointsAsync(ctx, p, std::move(done));
  }

 private:
  driver::Config cfg_;
  std::shared_ptr<driver::DeviceTables> tables_ = std::make_shared<driver::DeviceTables>();
  driver::Pipeline pipeline_;
};

// The threads of this process now.
size_t Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

class CameraDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.error(), "");
    char tmpl[] = "/tmp/camera_driver_log.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    logger::Config c;
    c.Level = 5;
    c.Output = "file";
    c.OutputFile = path_;
    logger::InitLogger(c);
  }
  void TearDown() override {
    app_.Release();
    if (driver_.C) driver_.C->Clear();
    // Every job has ended, its last probe handled, before the App goes away.
    EXPECT_TRUE(WaitRecord("\"stop job\"", jobsMade_));
    logger::InitLogger(logger::Config{});
    std::remove(path_.c_str());
  }

  void Advance(std::chrono::nanoseconds d) {
    now_ += d;
    sched_->RunUntil(now_);
  }
  base::Error Start(const std::string& config) { return StartOn(app_, config); }
  base::Error StartOn(driver::App& app, const std::string& config) {
    base::Error e;
    std::optional<base::Panic> p = StartRaising(config, &e, &app);
    if (p) base::Raise(p->value);
    return e;
  }
  std::optional<base::Panic> StartRaising(const std::string& config, base::Error* err = nullptr,
                                          driver::App* app = nullptr) {
    auto p = base::Recover([&] {
      base::Error e = driver_.Start(base::Context::Background(), app ? *app : app_, Bytes(config));
      if (err) *err = e;
    });
    if (driver_.C) jobsMade_ += driver_.C->Len();
    return p;
  }
  std::vector<std::string> Records(const std::string& text) {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool WaitRecord(const std::string& text, size_t n = 1) {
    for (int i = 0; i < 3000; ++i) {
      if (Records(text).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A table with the given interval text (raw JSON), tags and devices.
  static std::string Table(const std::string& id, const std::string& interval, const std::string& tags,
                           const std::string& devices) {
    return R"({"id":")" + id + R"(","device":{"settings":{"interval":)" + interval + R"(},"tags":)" + tags +
           R"(},"devices":)" + devices + "}";
  }
  static std::string Device(const std::string& id, const std::string& protocol, const std::string& url) {
    return R"({"id":")" + id + R"(","device":{"settings":{"protocol":")" + protocol + R"(","hlsUrl":")" + url +
           R"("}}})";
  }
  static std::string Config(const std::vector<std::string>& tables) {
    std::string s = R"({"id":"inst","tables":[)";
    for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tables[i];
    return s + "]}";
  }
  static constexpr const char* kState = R"([{"id":"state","name":"在线"}])";

  // The devices (a JSON list's inside) of perServer cameras on each of that
  // many new servers, all answering 200; empty when a server does not listen.
  std::string Cameras(size_t servers, size_t perServer) {
    std::string devices;
    for (size_t i = 0; i < servers; ++i) {
      servers_.push_back(std::make_unique<fakes::HttpServer>());
      fakes::HttpServer& server = *servers_.back();
      if (!server.error().empty()) return "";
      server.SetStatus("/a", 200);
      for (size_t j = 0; j < perServer; ++j) {
        devices += (devices.empty() ? "" : ",") + Device("D" + std::to_string(i * perServer + j), "hls",
                                                         server.Url("/a"));
      }
    }
    return devices;
  }

  fakes::HttpServer server_;
  std::vector<std::unique_ptr<fakes::HttpServer>> servers_;  // more cameras, for tests that need them
  std::string path_;
  timer::SteadyTime now_{std::chrono::seconds(5000)};
  std::shared_ptr<timer::Scheduler> sched_ = timer::Scheduler::Manual(now_);
  // A prober of the test's own: its kept connections close before the server stops.
  std::shared_ptr<Prober> prober_ = NewCurlProber();
  CameraDriver driver_{prober_, sched_};
  RecordingApp app_;
  size_t jobsMade_ = 0;
};

TEST_F(CameraDriverTest, OnlyHlsCamerasOfTablesWithAStateTagAndAnIntervalAreProbed) {
  server_.SetStatus("/a", 200);
  server_.SetStatus("/b", 200);
  std::string a = server_.Url("/a"), b = server_.Url("/b");
  std::string twoStates = R"([{"id":"other","name":"state"},{"id":"state","name":"first","tagValue":{"minValue":0,)"
                          R"("maxValue":100,"minRaw":0,"maxRaw":1}},{"id":"state","name":"second"}])";
  ASSERT_FALSE(Start(Config({
      Table("T1", "1", kState,
            "[" + Device("D1", "hls", a) + "," + Device("D2", "rtsp", a) + "," + Device("D3", "HLS", a) + "," +
                Device("D4", "hls", "") + "," + Device("D1", "hls", a) + "]"),
      Table("T2", "0", kState, "[" + Device("X", "hls", b) + "]"),
      Table("T3", "null", kState, "[" + Device("X", "hls", b) + "]"),
      Table("T4", "1", kState, "[]"),
      Table("T5", "1", R"([{"id":"State"},{"id":"x","name":"state"}])", "[" + Device("X", "hls", b) + "]"),
      Table("T6", "1", twoStates, "[" + Device("D6", "hls", b) + "]"),
  })));
  ASSERT_TRUE(driver_.C);
  EXPECT_EQ(driver_.C->Len(), 3u) << "D1 twice in T1, D6 in T6";

  Advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.Count("/a") + server_.Count("/b"), 0) << "the first probe comes one interval after the start";
  Advance(1ms);
  ASSERT_TRUE(app_.WaitPoints(3));
  EXPECT_EQ(server_.Count("/a"), 2);
  EXPECT_EQ(server_.Count("/b"), 1);
  for (const entity::Point& p : app_.Points()) {
    EXPECT_TRUE((p.Table == "T1" && p.ID == "D1") || (p.Table == "T6" && p.ID == "D6")) << p.Table << p.ID;
    EXPECT_EQ(p.CID, "");
    EXPECT_EQ(p.UnixTime, 0);
    EXPECT_FALSE(p.FieldTypes.has_value());
    ASSERT_EQ(p.Fields.size(), 1u);
    EXPECT_EQ(p.Fields[0].Tag.ID, "state");
    EXPECT_EQ(p.Fields[0].Value.kind(), base::Kind::Int);
    EXPECT_EQ(base::json::Marshal(p.Fields[0].Value).value, "1");
    if (p.Table == "T6") {
      // The first tag with the id, whole: its scaling goes to the pipeline.
      EXPECT_EQ(p.Fields[0].Tag.Name, "first");
      ASSERT_TRUE(p.Fields[0].Tag.TagValue.has_value());
      EXPECT_EQ(p.Fields[0].Tag.TagValue->MaxValue, 100);
    }
  }
  Advance(1s);
  ASSERT_TRUE(app_.WaitPoints(6));
}

TEST_F(CameraDriverTest, ThePeriodIsTheIntervalsWholeSeconds) {
  server_.SetStatus("/a", 200);
  ASSERT_FALSE(Start(Config({Table("T", "59.9", kState, "[" + Device("D", "hls", server_.Url("/a")) + "]")})));
  Advance(58s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.Count("/a"), 0);
  Advance(1s);
  EXPECT_EQ(server_.WaitForCount("/a", 1, 30s), 1);
}

TEST_F(CameraDriverTest, AnIntervalBelowOneSecondFailsTheStartAfterTheJobsBeforeIt) {
  server_.SetStatus("/a", 200);
  std::string dev = "[" + Device("D", "hls", server_.Url("/a")) + "]";
  for (const char* bad : {"0.5", "-1", "-3", "-1e10", "-1e300"}) {
    auto p = StartRaising(
        Config({Table("T1", "2", kState, dev), Table("T2", bad, kState, dev), Table("T3", "1", kState, dev)}));
    ASSERT_TRUE(p.has_value()) << bad;
    ASSERT_EQ(p->value.kind(), base::Kind::Error);
    EXPECT_NE(p->value.AsError().Message().find("non-positive"), std::string::npos);
    ASSERT_TRUE(driver_.C);
    EXPECT_EQ(driver_.C->Len(), 1u) << "T1 keeps its job; T3 gets none";
  }
}

// Every interval of one second or more is scheduled, also those whose
// period is beyond what the steady clock reaches: their cameras are never
// probed, and the camera beside them is probed once a second.
TEST_F(CameraDriverTest, EveryIntervalOfOneSecondOrMoreIsScheduled) {
  server_.SetStatus("/one", 200);
  server_.SetStatus("/far", 200);
  std::vector<std::string> tables{Table("T1", "1", kState, "[" + Device("D", "hls", server_.Url("/one")) + "]")};
  for (const char* far : {"9223372000", "9223372036", "1e12", "1e300"}) {
    tables.push_back(Table(std::string("F") + far, far, kState, "[" + Device("D", "hls", server_.Url("/far")) + "]"));
  }
  ASSERT_FALSE(Start(Config(tables)));
  EXPECT_EQ(driver_.C->Len(), 5u);
  for (int i = 1; i <= 3; ++i) {
    Advance(1s);
    ASSERT_TRUE(app_.WaitPoints(static_cast<size_t>(i))) << i;
  }
  EXPECT_EQ(server_.Count("/one"), 3);
  EXPECT_EQ(server_.Count("/far"), 0);
  for (const entity::Point& p : app_.Points()) EXPECT_EQ(p.Table, "T1");
}

// While the writes of many cameras wait for the broker, every other camera's
// write still begins: no camera's write waits behind another's.
TEST_F(CameraDriverTest, AWriteThatWaitsHoldsUpNoOtherCamerasWrite) {
  // Three times as many cameras as a few tasks in turn would let through,
  // six on each server (a server answers a few connections at a time).
  constexpr size_t kServers = 4, kPerServer = 6, kCameras = kServers * kPerServer;
  std::string devices = Cameras(kServers, kPerServer);
  ASSERT_FALSE(devices.empty());
  ASSERT_FALSE(Start(Config({Table("T", "1", kState, "[" + devices + "]")})));
  app_.Hold();
  Advance(1s);
  EXPECT_TRUE(app_.WaitBegun(kCameras)) << "each camera's write begins while the others wait";
  EXPECT_TRUE(app_.Points().empty());
  app_.Release();
  ASSERT_TRUE(app_.WaitPoints(kCameras));
  Advance(1s);
  ASSERT_TRUE(app_.WaitPoints(2 * kCameras));
}

// A point that waits for the broker holds no thread: 200 cameras whose
// publishes end late, or not until the connector's clean-up, keep a few
// threads, and each run ends with its publish's outcome, which is recorded.
TEST_F(CameraDriverTest, PublishesThatWaitForTheBrokerHoldNoThread) {
  struct Case {
    const char* name;
    std::optional<base::Duration> delay;  // none: the outcome comes with the clean-up
    const char* record;
  };
  const Case cases[] = {
      {"late", base::Duration(200 * base::kMillisecond.ns), "\"写数据点失败:  broker refused it late\""},
      {"until the clean-up", std::nullopt, "\"写数据点失败:  connection closed\""},
  };
  // A server answers 8 connections at a time, and the prober keeps them.
  constexpr size_t kServers = 25, kPerServer = 8, kCameras = kServers * kPerServer;
  // A few tens: the lane's few tasks, the records' task, the prober and the
  // timing thread, where a thread per waiting point would be 200.
  constexpr size_t kMostMoreThreads = 40;
  std::string devices = Cameras(kServers, kPerServer);
  ASSERT_FALSE(devices.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mq = std::make_shared<LateMQ>(c.delay);
    PipelineApp app(mq);
    ASSERT_FALSE(StartOn(app, Config({Table("T", "1", kState, "[" + devices + "]")})));
    size_t before = Threads();
    size_t peak = before;
    size_t recorded = Records(c.record).size();
    Advance(1s);
    // Every camera's point is handed over while the others wait.
    for (int i = 0; i < 3000 && mq->Begun() < kCameras; ++i) {
      peak = std::max(peak, Threads());
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(mq->Begun(), kCameras);
    // A tick during the runs waits for them: no second probe starts.
    Advance(1s);
    if (!c.delay) {
      for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, Threads());
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(mq->Begun(), kCameras) << "runs whose publishes have no outcome have not ended";
      mq->Cleanup();
    }
    for (int i = 0; i < 3000 && Records(c.record).size() < recorded + kCameras; ++i) {
      peak = std::max(peak, Threads());
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(Records(c.record).size(), recorded + kCameras) << "each publish's outcome is recorded";
    EXPECT_LE(peak, before + kMostMoreThreads) << "threads before: " << before << ", peak: " << peak;
    // The runs have ended: the tick that waited starts the next ones.
    for (int i = 0; i < 3000 && mq->Begun() < 2 * kCameras; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mq->Begun(), 2 * kCameras);
    mq->Cleanup();
    // Every run ends before the App goes.
    size_t stopped = Records("\"stop job\"").size();
    driver_.C->Clear();
    for (int i = 0; i < 3000 && Records("\"stop job\"").size() < stopped + kCameras; ++i) {
      mq->Cleanup();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Records("\"stop job\"").size(), stopped + kCameras);
  }
}

TEST_F(CameraDriverTest, ARestartReplacesTheJobsAndABadOneStopsThem) {
  server_.SetStatus("/a", 200);
  server_.SetStatus("/b", 200);
  ASSERT_FALSE(Start(Config({Table("T", "1", kState, "[" + Device("D", "hls", server_.Url("/a")) + "]")})));
  ASSERT_FALSE(Start(Config({Table("T", "1", kState, "[" + Device("D", "hls", server_.Url("/b")) + "]")})));
  EXPECT_EQ(driver_.C->Len(), 1u);
  Advance(1s);
  ASSERT_EQ(server_.WaitForCount("/b", 1, 30s), 1);
  EXPECT_EQ(server_.Count("/a"), 0) << "the first start's job was stopped";

  auto old = driver_.C;
  base::Error e = Start("not json");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("invalid character"), std::string::npos) << e.Message();
  EXPECT_EQ(driver_.C, old) << "the cleared timer stays";
  EXPECT_EQ(driver_.C->Len(), 0u);
  Advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.Count("/b"), 1) << "no camera is probed until a start succeeds";

  size_t restarts = Records("\"驱动重启...\"").size();
  ASSERT_FALSE(Start("null"));
  EXPECT_EQ(Records("\"驱动重启...\"").size(), restarts + 1);
  EXPECT_GE(Records("\"驱动重启: 定时器清理\"").size(), 3u);
  EXPECT_EQ(driver_.C->Len(), 0u);
}

TEST_F(CameraDriverTest, ProbeFailuresAreLoggedAndWriteNothing) {
  server_.SetStatus("/missing", 404);
  server_.SetRedirect("/file", 302, "file:///etc/passwd");
  server_.SetStatus("/ok", 200);
  ASSERT_FALSE(Start(Config({Table("T", "1", kState,
                                   "[" + Device("M", "hls", server_.Url("/missing")) + "," +
                                       Device("F", "hls", server_.Url("/file")) + "," +
                                       Device("B", "hls", "http://[::1") + "]")})));
  Advance(1s);
  ASSERT_TRUE(WaitRecord("\"请求非200:  404\""));
  ASSERT_TRUE(WaitRecord(R"("请求失败:  Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"")"));
  ASSERT_TRUE(WaitRecord("\"创建请求失败:  B parse \\\"http://[::1\\\""));
  for (const auto& r : Records("请求")) EXPECT_NE(r.find("\"level\":\"ERROR\""), std::string::npos) << r;
  EXPECT_TRUE(app_.Points().empty());

  app_.Fail(base::New("broker gone"));
  ASSERT_FALSE(Start(Config({Table("T", "1", kState, "[" + Device("D", "hls", server_.Url("/ok")) + "]")})));
  Advance(1s);
  ASSERT_TRUE(WaitRecord("\"写数据点失败:  broker gone\""));
}

TEST_F(CameraDriverTest, TheConfigurationRecordMasksCredentials) {
  std::string cfg = Config({Table("T", "0", kState,
                                  R"([{"id":"D","device":{"settings":{"protocol":"hls","rtspUrl":"rtsp://admin:s3cret@cam/1",)"
                                  R"("hlsUrl":"http://viewer:pa55@cam/live.m3u8"}}}])")});
  ASSERT_FALSE(Start(cfg));
  auto r = Records("通用摄像头驱动配置:");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("rtsp://******@cam/1"), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("http://******@cam/live.m3u8"), std::string::npos) << r[0];
  EXPECT_EQ(r[0].find("s3cret"), std::string::npos);
  EXPECT_EQ(r[0].find("pa55"), std::string::npos);
  // The record ends with a line end, whatever the bytes hold.
  EXPECT_NE(r[0].find("}]}\\n\""), std::string::npos) << r[0];
}

// The curl prober, with the addresses of every start's cameras noted.
class RetainNotingProber : public Prober {
 public:
  void Get(const std::string& url, std::chrono::milliseconds deadline,
           std::function<void(ProbeResult)> done) override {
    curl_->Get(url, deadline, std::move(done));
  }
  void Retain(const std::vector<std::string>& urls) override {
    {
      std::lock_guard<std::mutex> l(mu);
      retained.push_back(urls);
    }
    curl_->Retain(urls);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> retained;

 private:
  std::shared_ptr<Prober> curl_ = NewCurlProber();
};

TEST_F(CameraDriverTest, EveryStartTellsTheProberWhichCamerasItProbes) {
  auto prober = std::make_shared<RetainNotingProber>();
  CameraDriver own(prober, sched_);
  std::string a = server_.Url("/a"), b = server_.Url("/b");
  ASSERT_FALSE(own.Start(base::Context::Background(), app_,
                         Bytes(Config({Table("T", "1", kState,
                                             "[" + Device("D1", "hls", a) + "," + Device("D2", "hls", b) + "," +
                                                 Device("D3", "rtsp", server_.Url("/c")) + "]")}))));
  ASSERT_FALSE(own.Start(base::Context::Background(), app_,
                         Bytes(Config({Table("T", "1", kState, "[" + Device("D2", "hls", b) + "]")}))));
  ASSERT_FALSE(own.Start(base::Context::Background(), app_, Bytes(std::string("null"))));
  own.C->Clear();
  std::lock_guard<std::mutex> l(prober->mu);
  ASSERT_EQ(prober->retained.size(), 3u);
  EXPECT_EQ(prober->retained[0], (std::vector<std::string>{a, b}));
  EXPECT_EQ(prober->retained[1], (std::vector<std::string>{b}));
  EXPECT_EQ(prober->retained[2], (std::vector<std::string>{}));
}

TEST_F(CameraDriverTest, TheOtherOperationsAnswerAsFixed) {
  base::Context ctx = base::Context::Background();
  auto d = driver_.Debug(ctx, app_, Bytes(std::string("x")));
  EXPECT_FALSE(d.err);
  EXPECT_EQ(base::json::Marshal(d.value).value, "\"implement me\"");
  EXPECT_EQ(driver_.Run(ctx, app_, entity::Command{}).value.kind(), base::Kind::Null);
  EXPECT_EQ(driver_.WriteTag(ctx, app_, entity::Command{}).value.kind(), base::Kind::Null);
  EXPECT_EQ(driver_.BatchRun(ctx, app_, entity::BatchCommand{}).value.kind(), base::Kind::Null);
  EXPECT_EQ(driver_.HttpProxy(ctx, app_, "GET", std::nullopt, {}).value.kind(), base::Kind::Null);
  EXPECT_FALSE(driver_.Stop(ctx, app_));
}

}  // namespace
}  // namespace camdrv::services
