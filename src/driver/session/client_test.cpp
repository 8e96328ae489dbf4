// The session: connection, stream metadata, keepers, health check and reconnection.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/panic.h"
#include "driver/grpc/metadata.h"
#include "driver/session/client_core.h"
#include "fakes/log_file.h"
#include "support/session_test_support.h"

namespace camdrv::driver::testing {
namespace {

const char* const kStreamPaths[] = {
    fakes::stream::Schema::kPath, fakes::stream::Start::kPath,  fakes::stream::Run::kPath,
    fakes::stream::WriteTag::kPath, fakes::stream::BatchRun::kPath, fakes::stream::Debug::kPath,
    fakes::stream::HttpProxy::kPath,
};

// The session ids of the stream calls recorded so far, in call order.
std::vector<std::string> sessionIds(const fakes::FakePlatform& p) {
  std::vector<std::string> out;
  for (const auto& c : p.Calls()) {
    if (c.method.find("Stream") == std::string::npos) continue;
    out.push_back(c.Meta("sessionid").value_or("<none>"));
  }
  return out;
}

// Waits until a stream opens with a session id not in seen.
bool waitNewSession(const fakes::FakePlatform& p, const std::set<std::string>& seen) {
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& id : sessionIds(p)) {
      if (!seen.count(id)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool isHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A configuration on which every pass fails at once, before anything starts
// (no address can be formed), with wait as its waitTime.
Config FailingPasses(base::Duration wait) {
  Config cfg = TestConfig(1);
  cfg.DriverGrpc.Host = "a:b";
  cfg.DriverGrpc.WaitTime = wait;
  return cfg;
}

using SessionTest = SessionFixture;

TEST_F(SessionTest, SevenStreamsOpenWithTheSessionMetadata) {
  EXPECT_EQ(client_->StreamCount(), 7);
  std::string session;
  for (const char* path : kStreamPaths) {
    auto calls = platform_.CallsTo(path);
    ASSERT_EQ(calls.size(), 1u) << path;
    // Exactly the five entries, beside what the library adds itself.
    std::vector<std::string> keys;
    for (const auto& [k, v] : calls[0].metadata) {
      if (k != "user-agent" && k.rfind("grpc-", 0) != 0) keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"driverid", "drivername", "projectid", "serviceid", "sessionid"}))
        << path;
    EXPECT_EQ(calls[0].Meta("serviceid"), "7331");
    EXPECT_EQ(calls[0].Meta("projectid"), "64656661756c74");
    EXPECT_EQ(calls[0].Meta("driverid"), "6431");
    EXPECT_EQ(calls[0].Meta("drivername"), drivergrpc::HexText("摄像头"));
    std::string sid = calls[0].Meta("sessionid").value_or("");
    EXPECT_EQ(sid.size(), 48u);
    EXPECT_TRUE(isHex(sid)) << sid;
    if (session.empty()) session = sid;
    EXPECT_EQ(sid, session) << path;  // one session id for the pass
  }
  // Each record of the keepers and the frame names its stream.
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_TRUE(log_.WaitFor({std::string(prefix) + ": 启动stream"})) << prefix;
    EXPECT_TRUE(log_.WaitFor({std::string(prefix) + ": stream连接成功"})) << prefix;
  }
}

TEST_F(SessionTest, HealthCheckCarriesServiceProjectAndDriver) {
  ASSERT_TRUE(platform_.WaitForCalls(fakes::method::HealthCheck::kPath, 1, 10s));
  auto reqs = platform_.Requests<fakes::method::HealthCheck>();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].service(), "s1");
  EXPECT_EQ(reqs[0].projectid(), "default");
  EXPECT_EQ(reqs[0].driverid(), "d1");
  // The health check sends no metadata of the session.
  EXPECT_FALSE(platform_.CallsTo(fakes::method::HealthCheck::kPath)[0].Meta("sessionid"));
}

TEST_F(SessionTest, AStreamThatThePlatformEndsIsReopenedInTheSamePass) {
  platform_.EndStreams<fakes::stream::Debug>();
  ASSERT_TRUE(platform_.WaitForCalls(fakes::stream::Debug::kPath, 2, 10s));
  ASSERT_TRUE(log_.WaitFor({"调试: stream创建错误"}));
  ASSERT_TRUE(log_.WaitFor({"调试: 启动stream"}, 2));
  ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Debug>(1, 10s));
  auto calls = platform_.CallsTo(fakes::stream::Debug::kPath);
  EXPECT_EQ(calls[0].Meta("sessionid"), calls[1].Meta("sessionid"));
}

// A health answer that ends the pass: the next pass opens the streams again
// with a new session id.
TEST_F(SessionTest, HealthAnswersThatEndThePass) {
  struct Case {
    const char* name;
    ::driver::HealthCheckResponse::ServingStatus status;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::string> records;
  } cases[] = {
      {"start error",
       ::driver::HealthCheckResponse::SERVING,
       {{::driver::Error::Run, "运行失败"}, {::driver::Error::Start, "启动失败"}},
       {"健康检查: code=Run,错误=运行失败", "健康检查: code=Start,错误=启动失败"}},
      {"service unknown", ::driver::HealthCheckResponse::SERVICE_UNKNOWN, {}, {"健康检查: 服务端未找到本驱动服务"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = sessionIds(platform_);
    std::set<std::string> seen(now.begin(), now.end());
    ::driver::HealthCheckResponse h;
    h.set_status(c.status);
    for (const auto& [code, msg] : c.errors) {
      auto* e = h.add_errors();
      e->set_code(static_cast<::driver::Error::ErrorCode>(code));
      e->set_message(msg);
    }
    platform_.SetHealth(h);
    for (const auto& r : c.records) EXPECT_TRUE(log_.WaitFor({r})) << r;
    // Back to healthy, so that the next pass stays.
    ::driver::HealthCheckResponse ok;
    ok.set_status(::driver::HealthCheckResponse::SERVING);
    platform_.SetHealth(ok);
    EXPECT_TRUE(waitNewSession(platform_, seen)) << "the next pass has a new session id";
    ASSERT_TRUE(WaitAllOpen());
  }
}

// Health answers that keep the pass: several health cycles later the streams
// still belong to the first session.
TEST_F(SessionTest, HealthAnswersThatKeepThePass) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<int, std::string>> errors;
    int failFirst;  // health requests that fail with UNAVAILABLE before these answers
    std::vector<std::string> records;
    std::vector<std::string> absent;
  } cases[] = {
      {"not serving", ::driver::HealthCheckResponse::NOT_SERVING, {}, 0, {}, {"健康检查: 正常"}},
      {"unknown status", 9, {}, 0, {}, {"健康检查: 正常"}},
      {"unknown code", ::driver::HealthCheckResponse::SERVING, {{42, "未知"}}, 0, {"健康检查: code=42,错误=未知"}, {}},
      {"run error", ::driver::HealthCheckResponse::SERVING, {{::driver::Error::Run, "运行"}}, 0,
       {"健康检查: code=Run,错误=运行"}, {}},
      {"one failure", ::driver::HealthCheckResponse::SERVING, {}, 1, {"健康检查: 健康检查第 1 次错误"},
       {"健康检查: 健康检查第 2 次错误"}},
  };
  auto first = sessionIds(platform_);
  std::set<std::string> ids(first.begin(), first.end());
  ASSERT_EQ(ids.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fails = std::make_shared<std::atomic<int>>(c.failFirst);
    ::driver::HealthCheckResponse answer;
    answer.set_status(static_cast<::driver::HealthCheckResponse::ServingStatus>(c.status));
    for (const auto& [code, msg] : c.errors) {
      auto* e = answer.add_errors();
      e->set_code(static_cast<::driver::Error::ErrorCode>(code));
      e->set_message(msg);
    }
    size_t before = platform_.CallsTo(fakes::method::HealthCheck::kPath).size();
    size_t mark = log_.Records().size();
    platform_.SetHandler<fakes::method::HealthCheck>(
        [fails, answer](const ::driver::HealthCheckRequest&, ::driver::HealthCheckResponse* r) {
          if (fails->fetch_sub(1) > 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "稍后");
          *r = answer;
          return grpc::Status::OK;
        });
    // A request answered before the new handler may still log after the
    // mark; two calls later it has.
    ASSERT_TRUE(platform_.WaitForCalls(fakes::method::HealthCheck::kPath, before + 2, 10s));
    size_t settled = log_.Records().size();
    ASSERT_TRUE(platform_.WaitForCalls(fakes::method::HealthCheck::kPath, before + c.failFirst + 5, 10s));
    for (const auto& r : c.records) EXPECT_FALSE(log_.With({r}, mark).empty()) << r;
    // Before the default handler is back: its answers would log "正常".
    for (const auto& r : c.absent) EXPECT_TRUE(log_.With({r}, settled).empty()) << r;
    platform_.SetHandler<fakes::method::HealthCheck>(nullptr);
    auto now = sessionIds(platform_);
    EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), ids);
  }
}

TEST_F(SessionTest, StopEndsEveryKeeperOnceAndClosesTheChannel) {
  client_->Stop();
  ASSERT_TRUE(client_->Wait(base::kSecond * 20));
  EXPECT_EQ(client_->StreamCount(), 0);
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_EQ(log_.With({"\"msg\":\"" + std::string(prefix) + ": 通过上下文关闭stream检查"}).size(), 1u) << prefix;
  }
  EXPECT_EQ(log_.With({"停止驱动管理连接"}).size(), 1u);
  EXPECT_EQ(log_.With({"健康检查: 停止"}).size(), 1u);
  // Every stream has ended, on the platform's side too.
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::Schema>(10s));
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::Start>(10s));
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::Run>(10s));
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::WriteTag>(10s));
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::BatchRun>(10s));
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::Debug>(10s));
  EXPECT_TRUE(platform_.WaitForNoneOpen<fakes::stream::HttpProxy>(10s));
}

class UnreachableTest : public SessionFixture {
 protected:
  void Configure(Config& c) override {
    startClient_ = false;
    c.DriverGrpc.Health.RequestTime = base::kMillisecond * 200;
    c.DriverGrpc.Health.Retry = 1;
  }
};

// Nothing listens: the keepers log their failures, the health check gives up
// after retry + 1 attempts, and every pass has a session id of its own.
TEST_F(UnreachableTest, EveryPassFailsAndTheNextBeginsWithANewSession) {
  platform_.Stop();
  client_->Start(&app_, driver_);
  ASSERT_TRUE(log_.WaitFor({"健康检查: 启动"}, 3));
  EXPECT_TRUE(log_.WaitFor({"schema: stream创建错误"}));
  EXPECT_TRUE(log_.WaitFor({"健康检查: 健康检查第 1 次错误"}));
  EXPECT_TRUE(log_.WaitFor({"健康检查: 健康检查第 2 次错误"}));
  EXPECT_TRUE(log_.With({"健康检查: 健康检查第 3 次错误"}).empty()) << "retry 1 makes two attempts";
  EXPECT_EQ(client_->StreamCount(), 0);
  // The config dump prints the section field by field.
  auto dumps = log_.With({"连接driver: 配置={Host:127.0.0.1 Port:"});
  ASSERT_FALSE(dumps.empty());
  EXPECT_NE(dumps[0].find("WaitTime:100ms"), std::string::npos) << dumps[0];
}

// The platform goes away and comes back on the same port: the client finds it
// again by itself. Back soon, the same pass reconnects its streams; gone long
// enough for the health check to give up, a new pass does, with a new session.
TEST_F(UnreachableTest, ReconnectsAfterThePlatformRestarts) {
  client_->Start(&app_, driver_);
  ASSERT_TRUE(WaitAllOpen());
  // Counted from here, not from the first pass: on a loaded machine a pass
  // may already have given up and the next begun before the platform stops.
  const std::vector<std::string> seen = sessionIds(platform_);
  const size_t starts = log_.With({"健康检查: 启动"}).size();

  size_t schemaOpens = platform_.CallsTo(fakes::stream::Schema::kPath).size();
  platform_.Stop();
  ASSERT_TRUE(log_.WaitFor({"健康检查: 启动"}, starts + 1)) << "the health check gave up and a new pass began";
  ASSERT_TRUE(platform_.Start()) << platform_.error();
  ASSERT_TRUE(platform_.WaitForCalls(fakes::stream::Schema::kPath, schemaOpens + 1, 15s));
  ASSERT_TRUE(WaitAllOpen());
  EXPECT_TRUE(waitNewSession(platform_, std::set<std::string>(seen.begin(), seen.end())));
  // And the new pass is healthy: its health requests are answered.
  size_t health = platform_.CallsTo(fakes::method::HealthCheck::kPath).size();
  EXPECT_TRUE(platform_.WaitForCalls(fakes::method::HealthCheck::kPath, health + 2, 10s));
}

// A host that cannot form a target ends each pass before it starts: one record per pause,
// and no stream or health request is ever tried.
TEST_F(UnreachableTest, AHostThatCannotFormATargetFailsEveryPassAtOnce) {
  cfg_.DriverGrpc.Host = "a:b";
  client_->Start(&app_, driver_);
  ASSERT_TRUE(log_.WaitFor({"grpc.Dial error: invalid target address \\\"a:b:"}, 3)) << log_.Records().size();
  EXPECT_TRUE(log_.With({"stream创建错误"}).empty());
  EXPECT_TRUE(log_.With({"健康检查"}).empty());
}

TEST_F(SessionTest, AShortOutageIsBridgedWithinThePass) {
  std::string first = sessionIds(platform_).back();
  size_t schemaOpens = platform_.CallsTo(fakes::stream::Schema::kPath).size();
  platform_.Stop();
  ASSERT_TRUE(log_.WaitFor({"schema: stream创建错误"}));
  ASSERT_TRUE(platform_.Start()) << platform_.error();
  ASSERT_TRUE(platform_.WaitForCalls(fakes::stream::Schema::kPath, schemaOpens + 1, 15s));
  ASSERT_TRUE(WaitAllOpen());
  EXPECT_TRUE(WaitStreamCount(7));
}

}  // namespace
}  // namespace camdrv::driver::testing

namespace camdrv::driver::testing {
namespace {

// The health check's rules on a fake clock: the test moves the time from one
// pause to the next, so that each rule is seen at its exact second.

// The health check of a pass with its own channel, on a thread of its own;
// the test waits for it to return.
class HealthCheckRun {
 public:
  HealthCheckRun(Config* cfg, Pass& pass, int32_t streamCount = 0)
      : core_(std::make_shared<Client::Core>(cfg, std::make_shared<DeviceTables>())) {
    EXPECT_TRUE(core_->connDriver(base::Context::Background()).ok());
    core_->streamCount_ = streamCount;
    auto [session, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async,
                       [core = core_, &pass, session = session] { core->healthCheck(session, pass); });
  }
  ~HealthCheckRun() {
    cancel_();
    done_.wait();
    core_->close(base::Context::Background());
  }
  bool Returned(std::chrono::seconds within = 30s) { return done_.wait_for(within) == std::future_status::ready; }

 private:
  std::shared_ptr<Client::Core> core_;
  base::CancelFunc cancel_;
  std::future<void> done_;
};

// The stream count is first read in the first cycle that ends later than
// wait x retry after the start (20 s for 5 s x 3: at 15 s the time is not yet
// later), then again wait x retry after each reading. It counts the streams of
// its own pass only: streams of an ended pass still counted in streamCount do
// not keep a pass alive that has lost one of its own.
TEST(HealthCheckClockTest, TheStreamCountIsReadOnlyAfterItsTime) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  Config cfg = TestConfig(platform.port());
  cfg.DriverGrpc.WaitTime = base::kSecond * 5;
  cfg.DriverGrpc.Health.Retry = 3;
  struct Case {
    int open;
    bool givesUp;
  } cases[] = {{6, true}, {0, true}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    LogFile log;
    base::FakeClock clock;
    Pass pass;
    pass.open = c.open;
    HealthCheckRun run(&cfg, pass, 14);  // 14: earlier passes' streams, not yet ended
    // The cycles at 0, 5, 10 and 15 s end in their pause without reading the count.
    for (int cycle = 0; cycle < 4; ++cycle) {
      ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime)) << "cycle " << cycle;
      EXPECT_TRUE(log.With({"找到流数量"}).empty()) << "cycle " << cycle;
      clock.Advance(cfg.DriverGrpc.WaitTime);
    }
    std::string mismatch = "健康检查: 找到流数量不匹配,应为=7,实际为=" + std::to_string(c.open);
    if (c.givesUp) {
      EXPECT_TRUE(log.WaitFor({mismatch}));
      EXPECT_TRUE(run.Returned());
      EXPECT_EQ(log.With({"健康检查: 找到流数量="}).size(), 1u);
    } else {
      // Read at 20 s, then not before 35 s is passed: at 40 s.
      ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime));
      EXPECT_EQ(log.With({"健康检查: 找到流数量=7"}).size(), 1u);
      for (int cycle = 5; cycle < 8; ++cycle) {
        clock.Advance(cfg.DriverGrpc.WaitTime);
        ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime)) << "cycle " << cycle;
        EXPECT_EQ(log.With({"健康检查: 找到流数量=7"}).size(), 1u) << "cycle " << cycle;
      }
      clock.Advance(cfg.DriverGrpc.WaitTime);
      EXPECT_TRUE(log.WaitFor({"健康检查: 找到流数量=7"}, 2));
      EXPECT_FALSE(run.Returned(0s));
      EXPECT_TRUE(log.With({"找到流数量不匹配"}).empty());
    }
  }
}

// retry 0: the next reading is due at once, so every cycle reads the count -
// except the first on a clock that stands still, since "later than" the start
// needs some time to have passed (a real request always takes some).
TEST(HealthCheckClockTest, RetryZeroReadsTheCountInEveryCycle) {
  LogFile log;
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  Config cfg = TestConfig(platform.port());
  cfg.DriverGrpc.WaitTime = base::kSecond * 5;
  cfg.DriverGrpc.Health.Retry = 0;
  base::FakeClock clock;
  Pass pass;
  pass.open = 7;
  HealthCheckRun run(&cfg, pass);
  for (size_t cycle = 1; cycle <= 4; ++cycle) {
    ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime)) << cycle;
    EXPECT_EQ(log.With({"健康检查: 找到流数量=7"}).size(), cycle - 1);
    clock.Advance(cfg.DriverGrpc.WaitTime);
  }
}

// A failed request is followed by a pause of exactly waitTime; after retry + 1
// failures the check gives up, without a pause of its own after the last one's.
TEST(HealthCheckClockTest, AFailedRequestIsRetriedAfterThePause) {
  LogFile log;
  fakes::FakePlatform gone;
  ASSERT_TRUE(gone.Start()) << gone.error();
  gone.Stop();  // health requests fail at once
  Config cfg = TestConfig(gone.port());
  cfg.DriverGrpc.WaitTime = base::kSecond * 5;
  cfg.DriverGrpc.Health.Retry = 2;
  base::FakeClock clock;
  Pass pass;
  HealthCheckRun run(&cfg, pass);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string failed = "健康检查: 健康检查第 " + std::to_string(attempt) + " 次错误";
    const std::string next = "健康检查: 健康检查第 " + std::to_string(attempt + 1) + " 次错误";
    ASSERT_TRUE(log.WaitFor({failed})) << failed;
    ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime)) << attempt;
    clock.Advance(cfg.DriverGrpc.WaitTime - base::kMillisecond);
    ASSERT_TRUE(clock.AwaitWaiter(base::kMillisecond)) << "still pausing";
    EXPECT_TRUE(log.With({next}).empty()) << next;
    clock.Advance(base::kMillisecond);
  }
  EXPECT_TRUE(run.Returned()) << "three attempts for retry 2, then the check gives up";
  EXPECT_TRUE(log.With({"健康检查: 健康检查第 4 次错误"}).empty());
  EXPECT_TRUE(log.With({"找到流数量"}).empty());
  EXPECT_TRUE(log.With({"健康检查: 停止"}).empty()) << "giving up is not stopping";
}

// A pass that fails is followed by a pause of exactly waitTime before the next.
TEST(ReconnectClockTest, ThePauseBetweenPassesIsTheWaitTime) {
  LogFile log;
  Config cfg = FailingPasses(base::kSecond * 5);
  base::FakeClock clock;
  TestApp app;
  auto driver = std::make_shared<TestDriver>();
  Client client(&cfg, std::make_shared<DeviceTables>());
  client.Start(&app, driver);
  const std::string failed = "grpc.Dial error";
  for (size_t pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(log.WaitFor({failed}, pass)) << pass;
    ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime)) << pass;
    clock.Advance(cfg.DriverGrpc.WaitTime - base::kMillisecond);
    ASSERT_TRUE(clock.AwaitWaiter(base::kMillisecond)) << "still pausing";
    EXPECT_EQ(log.With({failed}).size(), pass);
    clock.Advance(base::kMillisecond);
  }
  client.Stop();
  EXPECT_TRUE(client.Wait(base::kSecond * 30));
}

// However short the configured waitTime, a pause lasts at least 100 ms: with
// every pass failing at once, a simulated second holds one pass at its start
// and one after each pause, never more. A shorter length is named once, at
// the start, with the length used instead.
TEST(ReconnectClockTest, APauseLastsAtLeastAHundredMilliseconds) {
  struct Case {
    const char* name;
    base::Duration configured;
    base::Duration used;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"5 (5 ns from the file)", base::kNanosecond * 5, kShortestWait, "配置=5ns,使用=100ms"},
      {"0 (a zeroed section)", base::Duration(0), kShortestWait, "配置=0s,使用=100ms"},
      {"99ms", base::kMillisecond * 99, kShortestWait, "配置=99ms,使用=100ms"},
      {"100ms", base::kMillisecond * 100, base::kMillisecond * 100, nullptr},
      {"1s", base::kSecond, base::kSecond, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    Config cfg = FailingPasses(c.configured);
    base::FakeClock clock;
    TestApp app;
    Client client(&cfg, std::make_shared<DeviceTables>());
    client.Start(&app, std::make_shared<TestDriver>());
    const std::string failed = "grpc.Dial error";
    const size_t passes = 1 + static_cast<size_t>(base::kSecond.ns / c.used.ns);
    for (size_t pass = 1; pass <= passes; ++pass) {
      ASSERT_TRUE(log.WaitFor({failed}, pass)) << pass;
      ASSERT_TRUE(clock.AwaitWaiter(c.used)) << pass;
      EXPECT_EQ(log.With({failed}).size(), pass);
      if (pass < passes) clock.Advance(c.used);
    }
    const std::string tooShort = "运行驱动: driverGrpc.waitTime过短";
    EXPECT_EQ(log.With({tooShort}).size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(log.With({tooShort, c.warning, "\"level\":\"WARN\""}).size(), 1u);
    }
    client.Stop();
    EXPECT_TRUE(client.Wait(base::kSecond * 30));
  }
}

// An open stream that ends is opened again one pause later, and that pause too
// lasts at least 100 ms however short the configured waitTime: a platform that
// ends streams at once would otherwise get a new one as fast as the machine
// goes. The health check pauses as long beside it, so the stream's pause is
// the second waiter of that length.
TEST(ReconnectClockTest, AnEndedStreamIsReopenedAfterAtLeastAHundredMilliseconds) {
  struct Case {
    const char* name;
    base::Duration configured, used;
  } cases[] = {
      {"5 (5 ns from the file)", base::kNanosecond * 5, kShortestWait},
      {"0 (a zeroed section)", base::Duration(0), kShortestWait},
      {"250ms", base::kMillisecond * 250, base::kMillisecond * 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    fakes::FakePlatform platform;
    ASSERT_TRUE(platform.Start()) << platform.error();
    Config cfg = TestConfig(platform.port());
    cfg.DriverGrpc.WaitTime = c.configured;
    base::FakeClock clock;
    TestApp app;
    Client client(&cfg, std::make_shared<DeviceTables>());
    client.Start(&app, std::make_shared<TestDriver>());
    for (const char* path : kStreamPaths) ASSERT_TRUE(platform.WaitForCalls(path, 1, 10s)) << path;
    ASSERT_TRUE(platform.WaitForOpen<fakes::stream::Debug>(1, 10s));
    ASSERT_TRUE(clock.AwaitWaiter(c.used)) << "the health check's pause";
    platform.EndStreams<fakes::stream::Debug>(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    ASSERT_TRUE(log.WaitFor({"调试: stream创建错误", "gone"}));
    ASSERT_TRUE(clock.AwaitWaitersFor(2, c.used)) << "the stream's pause";
    EXPECT_EQ(platform.CallsTo(fakes::stream::Debug::kPath).size(), 1u) << "reopened before its pause";
    clock.Advance(c.used);
    EXPECT_TRUE(platform.WaitForCalls(fakes::stream::Debug::kPath, 2, 10s));
    client.Stop();
    EXPECT_TRUE(client.Wait(base::kSecond * 30));
  }
}

// A reconnect loop that gets no thread at Start is tried again after each
// waitTime, each failure logged once, until it gets one: the streams open one
// pause after threads can be had again.
TEST(ReconnectClockTest, ALoopThatGetsNoThreadIsTriedAgainAfterEachPause) {
  LogFile log;
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  Config cfg = TestConfig(platform.port());
  cfg.DriverGrpc.WaitTime = base::kSecond * 5;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  base::TaskPool pool(RefusingPool(refuse));  // outlives the client's tasks
  base::FakeClock clock;
  TestApp app;
  Client client(&cfg, std::make_shared<DeviceTables>(), pool);
  client.Start(&app, std::make_shared<TestDriver>());
  const std::string failed = "运行驱动: 重连任务启动失败";
  EXPECT_EQ(log.With({failed}).size(), 1u);
  for (size_t tries = 2; tries <= 3; ++tries) {
    ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime)) << "no next try at " << tries;
    clock.Advance(cfg.DriverGrpc.WaitTime);
    ASSERT_TRUE(log.WaitFor({failed}, tries)) << tries;
    EXPECT_EQ(log.With({failed}).size(), tries);
  }
  EXPECT_TRUE(platform.Calls().empty());

  refuse->store(false);
  ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime));
  clock.Advance(cfg.DriverGrpc.WaitTime);
  for (const char* path : kStreamPaths) EXPECT_TRUE(platform.WaitForCalls(path, 1, 10s)) << path;
  EXPECT_EQ(log.With({failed}).size(), 3u);
  client.Stop();
  EXPECT_TRUE(client.Wait(base::kSecond * 30));
}

// Standard error goes into a pipe while this lives, so that a test decides
// when records written there can get through: once the pipe is full, every
// write to it waits until the test reads.
class StderrPipe {
 public:
  StderrPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);  // the reading end only: writers still wait
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    Drain();
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    close(fds_[0]);
    close(fds_[1]);
  }
  bool ok() const { return saved_ >= 0; }
  // Fills the pipe up; what was in it joins Text().
  void Fill() {
    Drain();
    const int size = fcntl(fds_[1], F_GETPIPE_SZ);
    const std::string filler(static_cast<size_t>(size), '\n');
    // Into an empty pipe a write of its capacity goes whole at once.
    ssize_t n = write(fds_[1], filler.data(), filler.size());
    filled_ = n == size;
  }
  bool filled() const { return filled_; }
  // Reads what is there without waiting; the filler is dropped.
  void Drain() {
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n' || (!text_.empty() && text_.back() != '\n')) text_ += buf[i];
      }
    }
  }
  const std::string& Text() const { return text_; }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  bool filled_ = false;
  std::string text_;
};

// A retry that gets no thread either writes its record off the timing thread:
// with the log output held up, the timing thread still runs the alarm due
// right after the retry's, and the record arrives once the output drains.
TEST(ReconnectClockTest, ARetryThatGetsNoThreadIsRecordedOffTheTimingThread) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  StderrPipe err;
  ASSERT_TRUE(err.ok());
  logger::Config lc;
  lc.Level = 5;
  lc.Format = "text";
  lc.Output = "stderr";
  logger::InitLogger(lc);
  Config cfg = TestConfig(platform.port());
  cfg.DriverGrpc.WaitTime = base::kSecond * 5;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  base::TaskPool pool(RefusingPool(refuse));
  base::FakeClock clock;
  TestApp app;
  Client client(&cfg, std::make_shared<DeviceTables>(), pool);
  client.Start(&app, std::make_shared<TestDriver>());
  const std::string failed = "运行驱动: 重连任务启动失败";
  ASSERT_TRUE(clock.AwaitWaiter(cfg.DriverGrpc.WaitTime));
  err.Fill();
  ASSERT_TRUE(err.filled());
  ASSERT_EQ(fakes::Count(err.Text(), failed), 1u);
  // Set after the retry for the same time: it runs right after it.
  std::mutex mu;
  std::condition_variable cv;
  bool after_retry = false;
  base::SetAlarm(base::Later(base::SteadyNow(), cfg.DriverGrpc.WaitTime), [&] {
    std::lock_guard lock(mu);
    after_retry = true;
    cv.notify_all();
  });
  clock.Advance(cfg.DriverGrpc.WaitTime);
  bool timing_thread_free;
  {
    std::unique_lock lock(mu);
    timing_thread_free = cv.wait_for(lock, 10s, [&] { return after_retry; });
  }
  // Whatever happened, the output is let through now.
  EXPECT_TRUE(fakes::Eventually([&] {
    err.Drain();
    return fakes::Count(err.Text(), failed) >= 2;
  }));
  EXPECT_TRUE(timing_thread_free) << "the timing thread waited for the record";
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return after_retry; }));
  }
  client.Stop();
  EXPECT_TRUE(client.Wait(base::kSecond * 30));
  logger::InitLogger(logger::Config{});
}

}  // namespace
}  // namespace camdrv::driver::testing

namespace camdrv::driver::testing {
namespace {

// Stopped in the pause after a failed attempt, the check ends without counting streams, even
// when the count is due: the streams are being closed by the stop, not lost.
TEST(HealthCheckStopTest, CancelledInThePauseAfterAFailureEndsWithoutTheStreamCount) {
  LogFile log;
  fakes::FakePlatform gone;
  ASSERT_TRUE(gone.Start()) << gone.error();
  gone.Stop();  // health requests fail at once
  Config cfg = TestConfig(gone.port());
  cfg.DriverGrpc.WaitTime = base::kSecond * 600;  // the pause lasts until the cancellation
  cfg.DriverGrpc.Health.Retry = 0;                // the stream count is due after every cycle
  auto core = std::make_shared<Client::Core>(&cfg, std::make_shared<DeviceTables>());
  ASSERT_TRUE(core->connDriver(base::Context::Background()).ok());
  Pass pass;  // no stream of this pass is open
  auto [session, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, session = session] { core->healthCheck(session, pass); });
  EXPECT_TRUE(log.WaitFor({"健康检查: 健康检查第 1 次错误"}));
  cancel();
  t.join();
  EXPECT_TRUE(log.With({"找到流数量"}).empty());
  EXPECT_EQ(log.With({"健康检查: 停止"}).size(), 1u);
  core->close(base::Context::Background());
}

}  // namespace
}  // namespace camdrv::driver::testing

namespace camdrv::driver::testing {
namespace {

// Anything thrown while a request is handed over ends that stream the way a failed receive
// does: counted down, half-closed, ended on the platform's side, and open to a new stream.
TEST(StreamFrameTest, AThrowOutsideTheRequestGuardsEndsTheStreamAndItsCloseStepRuns) {
  LogFile log;
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  Config cfg = TestConfig(platform.port());
  auto core = std::make_shared<Client::Core>(&cfg, std::make_shared<DeviceTables>());
  ASSERT_TRUE(core->connDriver(base::Context::Background()).ok());
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string err;
  } cases[] = {
      {"an allocation", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"a raised error", [] { base::Raise(base::Value(base::New("boom"))); }, "boom"},
      {"a raised value", [] { base::Raise(base::Value("text")); }, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pass = std::make_shared<Pass>();
    auto ended = std::make_shared<std::promise<base::Error>>();
    base::Error opened = core->frame<protocol::streams::Debug>(
        base::Context::Background(), "s1", pass, "调试", protocol::Pace::kFree,
        [fail = c.fail](const auto&, std::shared_ptr<::driver::Debug>) { fail(); },
        [ended](base::Error end) { ended->set_value(std::move(end)); });
    ASSERT_FALSE(opened) << opened.Message();
    ASSERT_TRUE(platform.WaitForOpen<fakes::stream::Debug>(1, 10s));
    for (int i = 0; i < 1000 && core->streamCount_.load() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(core->streamCount_.load(), 1);
    ::driver::Debug req;
    req.set_request("r1");
    ASSERT_TRUE(platform.Send<fakes::stream::Debug>(req));
    auto end = ended->get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    base::Error err = end.get();
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(core->streamCount_.load(), 0);
    EXPECT_EQ(pass->open.load(), 0);
    EXPECT_TRUE(platform.WaitForNoneOpen<fakes::stream::Debug>(10s));
  }
  core->close(base::Context::Background());
}

}  // namespace
}  // namespace camdrv::driver::testing

namespace camdrv::driver::testing {
namespace {

// Configured lengths at the ends of the range the loader accepts, on a fake
// clock. The clock is first moved on by an hour, so that the top lengths
// reach past the steady clock's end whatever the machine's uptime: such a
// pause lasts until its context ends, such a deadline is none.
constexpr base::Duration kTopHours = base::kHour * 2562047;
constexpr base::Duration kTopSeconds = base::kSecond * 9223372036LL;
constexpr base::Duration kCenturies = base::kHour * 24 * 365 * 200;

struct Length {
  const char* name;
  base::Duration d;
  bool never;  // beyond the clock's end
  base::Duration pause;  // what a pause of this length lasts
};
const Length kLengths[] = {
    {"0", base::Duration(0), false, kShortestWait},
    {"1ns", base::kNanosecond, false, kShortestWait},
    {"2562047h", kTopHours, true, base::Duration::Max()},
    {"9223372036s", kTopSeconds, true, base::Duration::Max()},
};

TEST(SessionLengthsTest, TheReconnectPauseLastsItsLengthAtTheEndsOfTheRange) {
  for (const Length& c : kLengths) {
    SCOPED_TRACE(c.name);
    LogFile log;
    Config cfg = FailingPasses(c.d);
    base::FakeClock clock;
    clock.Advance(base::kHour);
    TestApp app;
    Client client(&cfg, std::make_shared<DeviceTables>());
    client.Start(&app, std::make_shared<TestDriver>());
    const std::string failed = "grpc.Dial error";
    if (c.never) {
      ASSERT_TRUE(log.WaitFor({failed}));
      ASSERT_TRUE(clock.AwaitWaiter(base::Duration::Max(), base::kSecond * 10)) << "a pause for never";
      clock.Advance(kCenturies);
      ASSERT_TRUE(clock.AwaitWaiter(base::Duration::Max()));
      EXPECT_EQ(log.With({failed}).size(), 1u);
    } else {
      for (size_t pass = 1; pass <= 3; ++pass) {
        ASSERT_TRUE(log.WaitFor({failed}, pass)) << pass;
        ASSERT_TRUE(clock.AwaitWaiter(c.pause)) << pass;
        EXPECT_EQ(log.With({failed}).size(), pass);
        clock.Advance(c.pause);
      }
    }
    // Whatever its length, the pause ends with the context.
    client.Stop();
    EXPECT_TRUE(client.Wait(base::kSecond * 30));
  }
}

// With the platform down, each of the seven keepers and the health check fail
// once and pause: the pauses last their length (the shortest one 100 ms), the
// top ones until the stop.
TEST(SessionLengthsTest, TheKeepersAndTheHealthCheckPauseTheirLengthAtTheEndsOfTheRange) {
  fakes::FakePlatform gone;
  ASSERT_TRUE(gone.Start()) << gone.error();
  gone.Stop();
  for (const Length& c : kLengths) {
    SCOPED_TRACE(c.name);
    LogFile log;
    Config cfg = TestConfig(gone.port());
    cfg.DriverGrpc.WaitTime = c.d;
    base::FakeClock clock;
    clock.Advance(base::kHour);
    TestApp app;
    Client client(&cfg, std::make_shared<DeviceTables>());
    client.Start(&app, std::make_shared<TestDriver>());
    const base::Duration left = c.pause;
    // Seven keepers and the health check, each in its pause at once.
    ASSERT_TRUE(clock.AwaitWaitersFor(8, left, base::kSecond * 20));
    EXPECT_EQ(log.With({"stream创建错误"}).size(), 7u);
    EXPECT_EQ(log.With({"健康检查: 健康检查第 1 次错误"}).size(), 1u);
    EXPECT_TRUE(log.With({"健康检查: 健康检查第 2 次错误"}).empty());
    if (c.never) {
      clock.Advance(kCenturies);
      ASSERT_TRUE(clock.AwaitWaitersFor(8, left));
      EXPECT_EQ(log.With({"stream创建错误"}).size(), 7u);
      EXPECT_TRUE(log.With({"健康检查: 健康检查第 2 次错误"}).empty());
    } else {
      clock.Advance(c.pause);
      EXPECT_TRUE(log.WaitFor({"健康检查: 健康检查第 2 次错误"}, 1, 20s));
      EXPECT_TRUE(log.WaitFor({"stream创建错误"}, 14, 20s));
    }
    client.Stop();
    EXPECT_TRUE(client.Wait(base::kSecond * 30));
  }
}

// A health request's deadline of requestTime: 0 and 1 ns have passed before
// the platform can answer; the top lengths give no deadline at all, so a
// request the platform holds for long is answered, never failed at once.
TEST(SessionLengthsTest, TheHealthRequestDeadlineAtTheEndsOfTheRange) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  for (const Length& c : kLengths) {
    SCOPED_TRACE(c.name);
    LogFile log;
    Config cfg = TestConfig(platform.port());
    cfg.DriverGrpc.Health.RequestTime = c.d;
    base::FakeClock clock;
    clock.Advance(base::kHour);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto held = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    platform.SetHandler<fakes::method::HealthCheck>(
        [released, held, first](const ::driver::HealthCheckRequest&, ::driver::HealthCheckResponse* r) {
          if (first->exchange(false)) {
            held->set_value();
            released.wait();
          }
          r->set_status(::driver::HealthCheckResponse::SERVING);
          return grpc::Status::OK;
        });
    size_t calls = platform.CallsTo(fakes::method::HealthCheck::kPath).size();
    {
      Pass pass;
      pass.open = 7;
      HealthCheckRun run(&cfg, pass);
      if (c.never) {
        ASSERT_EQ(held->get_future().wait_for(10s), std::future_status::ready);
        clock.Advance(kCenturies);
        release->set_value();
        EXPECT_TRUE(log.WaitFor({"健康检查: 正常"}));
        EXPECT_TRUE(log.With({"健康检查: 健康检查第 1 次错误"}).empty());
      } else {
        EXPECT_TRUE(log.WaitFor({"健康检查: 健康检查第 1 次错误"}));
        EXPECT_NE(log.With({"健康检查: 健康检查第 1 次错误"})[0].find("DeadlineExceeded"), std::string::npos);
        release->set_value();
      }
    }
    platform.SetHandler<fakes::method::HealthCheck>(nullptr);
    EXPECT_GE(platform.CallsTo(fakes::method::HealthCheck::kPath).size(), calls + (c.never ? 1 : 0));
  }
}

// The stream-count time, now + wait x retry: a product beyond the longest
// length counts as that length, a time beyond the clock's end is never, and
// neither wraps into the past (the count would then be read at once and end
// a pass whose streams are all there). Every case here gives up at its first
// reading, since no stream of the pass is open.
TEST(SessionLengthsTest, TheStreamCountTimeAtTheEndsOfTheRange) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  struct Case {
    const char* name;
    base::Duration wait;
    int64_t retry;
    int readAt;  // the cycle (from 0) that reads the count; -1: none within the cycles looked at
  } cases[] = {
      {"5s x 2000000000", base::kSecond * 5, 2000000000, -1},
      {"5s x the largest retry", base::kSecond * 5, INT64_MAX, -1},
      {"1ns (100ms) x 3", base::kNanosecond, 3, 4},
      {"2562047h x 3", kTopHours, 3, -1},
      {"9223372036s x 3", kTopSeconds, 3, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    Config cfg = TestConfig(platform.port());
    cfg.DriverGrpc.WaitTime = c.wait;
    cfg.DriverGrpc.Health.Retry = c.retry;
    base::FakeClock clock;
    clock.Advance(base::kHour);
    Pass pass;
    HealthCheckRun run(&cfg, pass);
    const bool never = c.wait > base::kHour * 1000000;
    if (never) {
      ASSERT_TRUE(clock.AwaitWaiter(base::Duration::Max(), base::kSecond * 10));
      clock.Advance(kCenturies);
      ASSERT_TRUE(clock.AwaitWaiter(base::Duration::Max()));
      EXPECT_TRUE(log.With({"找到流数量"}).empty());
      EXPECT_FALSE(run.Returned(0s));
      continue;
    }
    for (int cycle = 0; cycle < 6; ++cycle) {
      if (cycle == c.readAt) {
        EXPECT_TRUE(log.WaitFor({"健康检查: 找到流数量不匹配,应为=7,实际为=0"}));
        EXPECT_TRUE(run.Returned());
        break;
      }
      const base::Duration pause = std::max(c.wait, kShortestWait);
      ASSERT_TRUE(clock.AwaitWaiter(pause)) << "cycle " << cycle;
      EXPECT_TRUE(log.With({"找到流数量"}).empty()) << "cycle " << cycle;
      clock.Advance(pause);
    }
    if (c.readAt < 0) {
      EXPECT_FALSE(run.Returned(0s));
    }
  }
}

}  // namespace
}  // namespace camdrv::driver::testing
