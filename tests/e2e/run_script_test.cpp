// scripts/run around the real binary: the private broker it starts from the configuration that
// camera-driver reads, the stop signals it passes on, and camera-driver's exit status as its own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;

bool WaitForText(const std::string& path, const std::string& text) { return fakes::WaitForText(path, text, 60s); }

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fakes::MakeTempDir("camdrv-run");
    log_ = dir_ + "/run.log";
  }
  void TearDown() override { fakes::RemoveTree(dir_); }

  // A configuration folder whose MQTT broker is 127.0.0.1:port.
  std::string Config(int port, bool with_identity = true) {
    std::string folder = dir_ + "/conf" + std::to_string(++folders_);
    std::filesystem::create_directory(folder);
    std::string yaml = with_identity ? "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n" : "serviceId: s1\n";
    yaml += "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(fakes::FreeLoopbackPort()) + "\n";
    yaml += "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n";
    yaml += "log:\n  level: 5\n";
    fakes::WriteFile(folder + "/config.yaml", yaml);
    return folder;
  }

  std::string Start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/bin/bash", RUN_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back(std::string("CAMDRV_BIN=") + CAMDRV_BINARY);
    return script_.Start(argv, env, log_);
  }

  std::string dir_, log_;
  int folders_ = 0;
  fakes::ChildProcess script_;
};

// The broker port of the folder named by --config, or of MQ.MQTT.PORT over it, is the one the
// script serves; SIGTERM to the script alone (as a service manager sends it) runs camera-driver's
// stop sequence, the broker is stopped after it, and the script ends with camera-driver's 0.
TEST_F(RunScriptTest, ServesTheBrokerTheProcessReadsAndPassesStopSignalsOn) {
  struct Case {
    const char* name;
    bool by_environment;
    int sig;
  };
  for (const Case& c : {Case{"folder of --config", false, SIGTERM}, Case{"MQ.MQTT.PORT", true, SIGINT}}) {
    SCOPED_TRACE(c.name);
    fakes::WriteFile(log_, "");
    int port = fakes::FreeLoopbackPort();
    int file_port = c.by_environment ? fakes::FreeLoopbackPort() : port;
    std::string conf = Config(file_port);
    std::vector<std::string> env;
    if (c.by_environment) env.push_back("MQ.MQTT.PORT=" + std::to_string(port));
    ASSERT_EQ(Start({"--config", conf}, env), "");
    ASSERT_TRUE(WaitForText(log_, "run: started mosquitto on 127.0.0.1:" + std::to_string(port) + " "))
        << fakes::ReadFile(log_);
    ASSERT_TRUE(WaitForText(log_, "MQTT 已连接")) << fakes::ReadFile(log_);
    ASSERT_TRUE(WaitForText(log_, "连接driver: 配置=")) << fakes::ReadFile(log_);
    ::kill(script_.pid(), c.sig);
    int status = script_.Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << fakes::ReadFile(log_);
    std::string log = fakes::ReadFile(log_);
    EXPECT_NE(log.find(std::string("关闭服务: 信号=") + (c.sig == SIGTERM ? "terminated" : "interrupt")),
              std::string::npos)
        << log;
    EXPECT_FALSE(fakes::PortAccepts(port)) << "the private broker outlived the run";
  }
}

// A start-up failure of camera-driver is the script's own status, and the broker goes with it.
TEST_F(RunScriptTest, EndsWithTheStatusOfCameraDriver) {
  int port = fakes::FreeLoopbackPort();
  std::string conf = Config(port, /*with_identity=*/false);
  ASSERT_EQ(Start({"--config", conf}), "");
  int status = script_.Wait(60s);
  std::string log = fakes::ReadFile(log_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << log;
  EXPECT_NE(log.find("驱动id或name不能为空"), std::string::npos) << log;
  EXPECT_NE(log.find("run: started mosquitto on 127.0.0.1:" + std::to_string(port) + " "), std::string::npos)
      << log;
  EXPECT_FALSE(fakes::PortAccepts(port));
}

}  // namespace
}  // namespace camdrv
