#pragma once
// Helpers of the end-to-end tests that run the real binary as the camera driver: waiting,
// writing its configuration, building start configurations, sending a start request through the
// fake platform, and a fixture of one process with its platform and broker.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "driver/entity/command.h"
#include "fakes/fake_platform.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"

namespace camdrv::e2e {

// Waits until cond holds or the timeout passes; returns cond's last value.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The configuration file of a test's process: the fake platform at platformPort (reconnect pause
// 200 ms, then grpcExtra's lines of driverGrpc), the mq section given, every record logged (or
// those of logLevel and above).
inline std::string DriverYaml(int platformPort, const std::string& mqSection, const std::string& grpcExtra = "",
                              int logLevel = 5) {
  return "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(platformPort) + "\n  waitTime: 200ms\n" + grpcExtra + mqSection +
         "log:\n  level: " + std::to_string(logLevel) + "\n";
}
// The mq section of a mosquitto on this machine.
inline std::string MosquittoSection(int port) {
  return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n";
}

// A start configuration: tables of devices, each table with its probe interval and tags.
inline std::string Table(const std::string& id, const std::string& interval,
                         const std::string& tags, const std::vector<std::string>& devices) {
  std::string d;
  for (size_t i = 0; i < devices.size(); ++i) d += (i ? "," : "") + devices[i];
  return R"({"id":")" + id + R"(","device":{"settings":{"interval":)" + interval +
         R"(},"tags":)" + tags + R"(},"devices":[)" + d + "]}";
}
inline std::string Device(const std::string& id, const std::string& protocol,
                          const std::string& url) {
  return R"({"id":")" + id + R"(","device":{"settings":{"protocol":")" + protocol +
         R"(","hlsUrl":")" + url + R"("}}})";
}
inline std::string Config(const std::vector<std::string>& tables, const std::string& extra = "") {
  std::string s = R"({"id":"inst",)" + extra + R"("tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tables[i];
  return s + "]}";
}
inline constexpr const char* kState = R"([{"id":"state","name":"在线"}])";

// Sends a start request and returns the answer's envelope (code -1 when none came).
inline entity::GrpcResult SendStart(fakes::FakePlatform& platform, const std::string& request,
                                    const std::string& config) {
  ::driver::StartRequest req;
  req.set_request(request);
  req.set_config(config);
  entity::GrpcResult r;
  r.Code = -1;
  if (!platform.Send<fakes::stream::Start>(req)) return r;
  auto a = platform.Await<fakes::stream::Start>(request, std::chrono::seconds(30));
  if (!a) return r;
  r.Error = a->message();
  // The callers check Code and Error: an answer that does not read leaves them at -1 and the raw
  // text, or at what could be read, and the check shows it.
  (void)base::json::Unmarshal(a->message(), &r);
  return r;
}

// One camera-driver process against the fake platform and a private mosquitto, whose data points
// a subscriber (mosquitto_sub) writes down with each message's retained flag and QoS.
class DriverProcessTest : public ::testing::Test {
 protected:
  // Starts the platform, the broker, the subscriber and the binary (env added to its
  // environment; started through the command wrapper, such as prlimit with its options, when one
  // is given) in a new folder named after folder, and waits for its start stream.
  void StartDriver(const std::string& folder, const std::vector<std::string>& env = {},
                   const std::vector<std::string>& wrapper = {}) {
    ASSERT_TRUE(platform_.Start()) << platform_.error();
    ASSERT_EQ(broker_.Start(), "");
    dir_ = fakes::MakeTempDir(folder);
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/out.log";
    sub_ = dir_ + "/sub.log";
    ASSERT_EQ(subscriber_.Start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()),
                                 "-t", "data/#", "-F", "%r %q %t %p"},
                                {}, sub_),
              "");
    ASSERT_EQ(fakes::WriteFile(dir_ + "/config.yaml", DriverYaml(platform_.port(), MQSection(), "", LogLevel())), "");
    // CAMDRV_E2E_BINARY runs another build of the binary (a release one, say) in the same test.
    const char* other = std::getenv("CAMDRV_E2E_BINARY");
    std::vector<std::string> argv = wrapper;
    argv.emplace_back(other != nullptr && *other != 0 ? other : CAMDRV_BINARY);
    argv.emplace_back("--config");
    argv.push_back(dir_);
    ASSERT_EQ(proc_.Start(argv, env, log_), "");
    ASSERT_TRUE(platform_.WaitForOpen<fakes::stream::Start>(1, std::chrono::seconds(30))) << Log();
  }
  void TearDown() override {
    proc_.Signal(SIGKILL);
    proc_.Wait(std::chrono::seconds(10));
    subscriber_.Signal(SIGTERM);
    subscriber_.Wait(std::chrono::seconds(10));
    fakes::RemoveTree(dir_);
  }

  // The mq section of the configuration: the test's mosquitto unless a test chooses otherwise.
  virtual std::string MQSection() const { return MosquittoSection(broker_.port()); }
  // The level of the process's log: every record unless a test chooses otherwise.
  virtual int LogLevel() const { return 5; }

  std::string Log() const { return fakes::ReadFile(log_); }
  // The data points received on topic so far: "<retained> <qos> <topic> <payload>" lines.
  std::vector<std::string> Messages(const std::string& topic) const {
    std::vector<std::string> out;
    std::istringstream in(fakes::ReadFile(sub_));
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + topic + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  fakes::FakePlatform platform_;
  fakes::Mosquitto broker_;
  fakes::ChildProcess proc_;
  fakes::ChildProcess subscriber_;
  std::string dir_, log_, sub_;
};

}  // namespace camdrv::e2e
