// The real camera-driver binary against the fake platform: the seven streams
// open with the session metadata, requests are answered, and after the
// platform has gone away and come back the process reconnects by itself.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/camera_e2e.h"
#include "fakes/fake_platform.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using fakes::stream::Debug;

bool waitAllOpen(const fakes::FakePlatform& p) {
  return p.WaitForOpen<fakes::stream::Schema>(1, 20s) && p.WaitForOpen<fakes::stream::Start>(1, 20s) &&
         p.WaitForOpen<fakes::stream::Run>(1, 20s) && p.WaitForOpen<fakes::stream::WriteTag>(1, 20s) &&
         p.WaitForOpen<fakes::stream::BatchRun>(1, 20s) && p.WaitForOpen<fakes::stream::Debug>(1, 20s) &&
         p.WaitForOpen<fakes::stream::HttpProxy>(1, 20s);
}

std::set<std::string> sessionIds(const fakes::FakePlatform& p) {
  std::set<std::string> out;
  for (const auto& c : p.CallsTo(fakes::stream::Schema::kPath)) out.insert(c.Meta("sessionid").value_or(""));
  return out;
}

bool waitLog(const std::string& path, const std::string& text, std::chrono::seconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fakes::ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string debugRoundTrip(fakes::FakePlatform& p, const std::string& request) {
  ::driver::Debug d;
  d.set_request(request);
  d.set_data("ping");
  if (!p.Send<Debug>(d)) return "<not sent>";
  auto a = p.Await<Debug>(request, 20s);
  return a ? a->data() : "<no answer>";
}

TEST(SessionBinary, ServesTheStreamsAndReconnectsAfterThePlatformRestarts) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  fakes::Mosquitto broker;
  ASSERT_EQ(broker.Start(), "");
  std::string dir = fakes::MakeTempDir("camdrv-session-e2e");
  ASSERT_FALSE(dir.empty());
  std::string yaml = e2e::DriverYaml(platform.port(), e2e::MosquittoSection(broker.port()),
                                     "  health:\n    requestTime: 500ms\n    retry: 1\n");
  ASSERT_EQ(fakes::WriteFile(dir + "/config.yaml", yaml), "");
  std::string log = dir + "/out.log";
  fakes::ChildProcess proc;
  ASSERT_EQ(proc.Start({CAMDRV_BINARY, "--config", dir}, {}, log), "");

  ASSERT_TRUE(waitAllOpen(platform)) << fakes::ReadFile(log);
  auto calls = platform.CallsTo(fakes::stream::Debug::kPath);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Meta("projectid"), "64656661756c74");  // the project flag's default, "default"
  EXPECT_EQ(calls[0].Meta("serviceid"), "7331");
  EXPECT_EQ(calls[0].Meta("drivername"), "63616d657261");
  EXPECT_EQ(debugRoundTrip(platform, "e1"), R"({"code":200,"error":"","result":"implement me"})");
  auto before = sessionIds(platform);
  size_t opens = platform.CallsTo(fakes::stream::Schema::kPath).size();

  // Gone long enough for the health check to give up: the pass ends.
  platform.Stop();
  EXPECT_TRUE(waitLog(log, "健康检查: 健康检查第 2 次错误")) << fakes::ReadFile(log);
  ASSERT_TRUE(platform.Start()) << platform.error();
  ASSERT_TRUE(platform.WaitForCalls(fakes::stream::Schema::kPath, opens + 1, 20s)) << fakes::ReadFile(log);
  ASSERT_TRUE(waitAllOpen(platform));
  auto after = sessionIds(platform);
  EXPECT_GT(after.size(), before.size()) << "a new pass with a new session id";
  EXPECT_EQ(debugRoundTrip(platform, "e2"), R"({"code":200,"error":"","result":"implement me"})");

  proc.Signal(SIGTERM);
  int st = proc.Wait(20s);
  ASSERT_TRUE(WIFEXITED(st)) << fakes::ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(fakes::ReadFile(log).find("停止驱动管理连接"), std::string::npos);
  fakes::RemoveTree(dir);
}

// With no platform listening, a waitTime too short to pause - a plain 5 in the
// file (5 ns), or 0 from a zeroed driverGrpc section - pauses 100 ms: five
// seconds of passes, reopens and health requests that all fail write well
// under a thousand records, and the start names the mistake once.
TEST(SessionBinary, AWaitTimeTooShortToPauseNeitherSpinsNorFloodsTheLog) {
  fakes::Mosquitto broker;
  ASSERT_EQ(broker.Start(), "");
  fakes::ClosedPort platform;  // nothing listens there
  ASSERT_GT(platform.port(), 0);
  const std::string nobody = std::to_string(platform.port());
  struct Case {
    const char* name;
    std::string waitTime;
    std::vector<std::string> env;
    const char* warning;
  } cases[] = {
      {"waitTime: 5", "5", {}, "配置=5ns,使用=100ms"},
      {"DRIVERGRPC=x", "5s", {"DRIVERGRPC=x"}, "配置=0s,使用=100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = fakes::MakeTempDir("camdrv-session-e2e");
    ASSERT_FALSE(dir.empty());
    std::string yaml = "serviceId: s1\ndriver:\n  id: d1\n  name: camera\ndriverGrpc:\n  host: 127.0.0.1\n  port: " +
                       nobody + "\n  waitTime: " + c.waitTime + "\n" + e2e::MosquittoSection(broker.port());
    ASSERT_EQ(fakes::WriteFile(dir + "/config.yaml", yaml), "");
    std::string log = dir + "/out.log";
    fakes::ChildProcess proc;
    ASSERT_EQ(proc.Start({CAMDRV_BINARY, "--config", dir}, c.env, log), "");
    ASSERT_TRUE(waitLog(log, "连接driver: 配置=")) << fakes::ReadFile(log);
    // The window that the records are counted over, not a wait for anything.
    std::this_thread::sleep_for(5s);
    std::string out = fakes::ReadFile(log);
    size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_LT(lines, 1000u) << out.substr(0, 2000);
    size_t warnings = 0;
    for (size_t at = out.find("driverGrpc.waitTime过短"); at != std::string::npos;
         at = out.find("driverGrpc.waitTime过短", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_NE(out.find(c.warning), std::string::npos) << out.substr(0, 2000);
    proc.Signal(SIGTERM);
    int st = proc.Wait(20s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    fakes::RemoveTree(dir);
  }
}

}  // namespace
}  // namespace camdrv
