#pragma once
// A hosted driver and an application for the session's tests, a log file to
// read the records from, and a client wired to the fake platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/task_pool.h"
#include "driver/session/client.h"
#include "fakes/fake_platform.h"
#include "logger/logger.h"
#include "support/null_app.h"
#include "support/temp_dir.h"

namespace camdrv::driver::testing {

using namespace std::chrono_literals;

// Every operation does what the test sets, and by default answers with no
// result and no error. Calls are counted.
class TestDriver : public Driver {
 public:
  std::function<base::Result<base::Value>(const base::Context&, const entity::BatchCommand&)> batchRun;
  std::function<base::Result<base::Value>(const base::Context&, const base::Bytes&)> debug;
  std::function<base::Result<base::Value>(const base::Context&, const std::string&, const std::optional<HttpHeader>&,
                                          const base::Bytes&)>
      httpProxy;
  std::function<base::Result<base::Value>(const base::Context&, const entity::Command&)> run;
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> schema;
  std::function<base::Error(const base::Context&, const base::Bytes&)> start;
  std::function<base::Result<base::Value>(const base::Context&, const entity::Command&)> writeTag;
  std::atomic<int> calls{0};

  base::Result<base::Value> BatchRun(const base::Context& ctx, App&, const entity::BatchCommand& cmd) override {
    ++calls;
    return batchRun ? batchRun(ctx, cmd) : base::Result<base::Value>();
  }
  base::Result<base::Value> Debug(const base::Context& ctx, App&, const base::Bytes& data) override {
    ++calls;
    return debug ? debug(ctx, data) : base::Result<base::Value>();
  }
  base::Result<base::Value> HttpProxy(const base::Context& ctx, App&, const std::string& type,
                                      const std::optional<HttpHeader>& header, const base::Bytes& body) override {
    ++calls;
    return httpProxy ? httpProxy(ctx, type, header, body) : base::Result<base::Value>();
  }
  base::Result<base::Value> Run(const base::Context& ctx, App&, const entity::Command& cmd) override {
    ++calls;
    return run ? run(ctx, cmd) : base::Result<base::Value>();
  }
  base::Result<std::string> Schema(const base::Context& ctx, App&, const std::string& locale) override {
    ++calls;
    return schema ? schema(ctx, locale) : base::Result<std::string>();
  }
  base::Error Start(const base::Context& ctx, App&, const base::Bytes& config) override {
    ++calls;
    return start ? start(ctx, config) : base::Error();
  }
  base::Error Stop(const base::Context&, App&) override { return {}; }
  base::Result<base::Value> WriteTag(const base::Context& ctx, App&, const entity::Command& cmd) override {
    ++calls;
    return writeTag ? writeTag(ctx, cmd) : base::Result<base::Value>();
  }
};

// The session hands this to every driver call; the tests' drivers do not use it.
using TestApp = NullApp;

// The process logger writing JSON records at debug level into a file of its own.
class LogFile {
 public:
  LogFile() : dir_("session_log.") {
    logger::Config c;
    c.Level = 5;
    c.Output = "file";
    c.OutputFile = dir_.path() + "/driver.log";
    logger::InitLogger(c);
  }
  std::vector<std::string> Records() const {
    std::ifstream in(dir_.path() + "/driver.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Records holding every one of the texts (from record number from on).
  std::vector<std::string> With(std::initializer_list<std::string> texts, size_t from = 0) const {
    std::vector<std::string> out;
    auto all_records = Records();
    for (size_t i = from; i < all_records.size(); ++i) {
      const auto& r = all_records[i];
      bool all = true;
      for (const auto& t : texts) all = all && r.find(t) != std::string::npos;
      if (all) out.push_back(r);
    }
    return out;
  }
  // Waits until at least n records hold every one of the texts.
  bool WaitFor(std::initializer_list<std::string> texts, size_t n = 1,
               std::chrono::milliseconds timeout = 10s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (With(texts).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  ::camdrv::testsupport::TempDir dir_;
};

// A pool that makes no new thread while *refuse holds: starting one fails as
// on a system out of threads. Idle workers leave at once and none spins, so
// that a task finds no worker to take it without a new thread.
inline base::TaskPool::Options RefusingPool(std::shared_ptr<std::atomic<bool>> refuse) {
  base::TaskPool::Options o;
  o.idle_timeout = base::kMillisecond;
  o.spinners = 0;
  o.start_thread = [refuse = std::move(refuse)](std::function<void()> entry) {
    if (refuse->load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(entry)).detach();
  };
  return o;
}

// A configuration that points at the fake platform, with short pauses.
inline Config TestConfig(int port) {
  Config c;
  c.ServiceID = "s1";
  c.Project = "default";
  c.Driver.ID = "d1";
  c.Driver.Name = "摄像头";
  c.DriverGrpc.Host = "127.0.0.1";
  c.DriverGrpc.Port = port;
  c.DriverGrpc.Health.RequestTime = base::kSecond * 2;
  // Stream counts every 2 s: a stream that reopens after its 100 ms pause
  // does not end the pass.
  c.DriverGrpc.Health.Retry = 20;
  c.DriverGrpc.WaitTime = base::kMillisecond * 100;
  c.DriverGrpc.Timeout = base::kSecond * 600;
  c.DriverGrpc.Limit = 100;
  return c;
}

// The fake platform and a client connected to it, with all seven streams open.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start()) << platform_.error();
    cfg_ = TestConfig(platform_.port());
    Configure(cfg_);
    client_ = std::make_unique<Client>(&cfg_, tables_, *pool_);
    if (startClient_) StartAndWaitOpen();
  }
  void TearDown() override {
    if (client_) {
      client_->Stop();
      EXPECT_TRUE(client_->Wait(base::kSecond * 20));
      client_.reset();
    }
    platform_.Stop();
  }
  // Runs before the client is made: may change the configuration, startClient_ and pool_.
  virtual void Configure(Config&) {}
  // The client counts a stream a little after the platform sees it open.
  bool WaitStreamCount(int32_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (client_->StreamCount() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void StartAndWaitOpen() {
    client_->Start(&app_, driver_);
    ASSERT_TRUE(WaitAllOpen());
    ASSERT_TRUE(WaitStreamCount(7));
  }
  bool WaitAllOpen() {
    return platform_.WaitForOpen<fakes::stream::Schema>(1, 10s) && platform_.WaitForOpen<fakes::stream::Start>(1, 10s) &&
           platform_.WaitForOpen<fakes::stream::Run>(1, 10s) && platform_.WaitForOpen<fakes::stream::WriteTag>(1, 10s) &&
           platform_.WaitForOpen<fakes::stream::BatchRun>(1, 10s) &&
           platform_.WaitForOpen<fakes::stream::Debug>(1, 10s) &&
           platform_.WaitForOpen<fakes::stream::HttpProxy>(1, 10s);
  }

  LogFile log_;
  fakes::FakePlatform platform_;
  Config cfg_;
  std::shared_ptr<DeviceTables> tables_ = std::make_shared<DeviceTables>();
  std::shared_ptr<TestDriver> driver_ = std::make_shared<TestDriver>();
  TestApp app_;
  base::TaskPool* pool_ = &base::DefaultPool();  // outlives client_
  std::unique_ptr<Client> client_;
  bool startClient_ = true;
};

}  // namespace camdrv::driver::testing
