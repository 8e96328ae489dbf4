// scripts/run around the real binary: the private broker it starts from the configuration that
// camera-driver reads, the stop signals it passes on, camera-driver's exit status as its own, and
// the processes it leaves behind (none) however it ends, during the build too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;

bool WaitForText(const std::string& path, const std::string& text) { return fakes::WaitForText(path, text, 60s); }

// How the script is started.
struct How {
  std::string from;          // the folder the script is started in; empty: the test's own
  std::string bin = CAMDRV_BINARY;  // CAMDRV_BIN; empty: the script builds
  bool background = false;   // as a background job of a non-interactive shell
  std::string script = RUN_SCRIPT;
};

struct Process {
  pid_t pid;
  std::string name;
};

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fakes::MakeTempDir("camdrv-run");
    log_ = dir_ + "/run.log";
    tmp_ = dir_ + "/tmp";
    pidFile_ = dir_ + "/run.pid";
    std::filesystem::create_directory(tmp_);
  }
  void TearDown() override {
    // A run that left processes behind has failed already; they must not outlive the test.
    for (const Process& p : Left()) ::kill(p.pid, SIGKILL);
    fakes::RemoveTree(dir_);
  }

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

  // Starts the script; pid() is then the script's own process.
  std::string Start(const std::vector<std::string>& args, std::vector<std::string> env = {}, How how = How()) {
    std::string line = "cd \"${RUN_FROM:-.}\" || exit 1; ";
    line += how.background ? "/bin/bash \"$0\" \"$@\" & echo $! > \"$RUN_PID\"; wait $!"
                           : "echo $$ > \"$RUN_PID\"; exec /bin/bash \"$0\" \"$@\"";
    std::vector<std::string> argv = {"/bin/bash", "-c", line, how.script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::remove(pidFile_);
    if (!how.bin.empty()) env.push_back("CAMDRV_BIN=" + how.bin);
    env.push_back("TMPDIR=" + tmp_);
    env.push_back("RUN_PID=" + pidFile_);
    if (!how.from.empty()) env.push_back("RUN_FROM=" + how.from);
    if (std::string err = script_.Start(argv, env, log_); !err.empty()) return err;
    if (!fakes::WaitForText(pidFile_, "\n", 20s)) return "no pid of the script";
    pid_ = std::stoi(fakes::ReadFile(pidFile_));
    return "";
  }
  pid_t pid() const { return pid_; }
  // Every live process of the run, whatever its session or parent now: each one inherits the
  // environment that Start gave the script, which names this test's own folder. A process that
  // has ended and is not yet reaped has no environment left to read.
  std::vector<Process> Left() const {
    const std::string mark = "RUN_PID=" + pidFile_;
    std::vector<Process> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string env = fakes::ReadFile(entry.path().string() + "/environ");
      std::istringstream vars(env);
      for (std::string var; std::getline(vars, var, '\0');) {
        if (var != mark) continue;
        std::string comm = fakes::ReadFile(entry.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        left.push_back({static_cast<pid_t>(std::stoi(name)), comm});
        break;
      }
    }
    return left;
  }
  static std::string Names(const std::vector<Process>& ps) {
    std::string out;
    for (const Process& p : ps) out += std::to_string(p.pid) + " " + p.name + "\n";
    return out;
  }
  // The script's temporary folders left behind.
  size_t LeftInTmp() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp_), {}));
  }

  std::string dir_, log_, tmp_, pidFile_;
  pid_t pid_ = -1;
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
    bool background;
  };
  for (const Case& c : {Case{"folder of --config", false, SIGTERM, false}, Case{"MQ.MQTT.PORT", true, SIGINT, false},
                        Case{"SIGINT to a background job", false, SIGINT, true}}) {
    SCOPED_TRACE(c.name);
    fakes::WriteFile(log_, "");
    int port = fakes::FreeLoopbackPort();
    int file_port = c.by_environment ? fakes::FreeLoopbackPort() : port;
    std::string conf = Config(file_port);
    std::vector<std::string> env;
    if (c.by_environment) env.push_back("MQ.MQTT.PORT=" + std::to_string(port));
    How how;
    how.background = c.background;
    ASSERT_EQ(Start({"--config", conf}, env, how), "");
    ASSERT_TRUE(WaitForText(log_, "run: started mosquitto on 127.0.0.1:" + std::to_string(port) + " "))
        << fakes::ReadFile(log_);
    ASSERT_TRUE(WaitForText(log_, "MQTT 已连接")) << fakes::ReadFile(log_);
    ASSERT_TRUE(WaitForText(log_, "连接driver: 配置=")) << fakes::ReadFile(log_);
    ::kill(pid(), c.sig);
    int status = script_.Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << fakes::ReadFile(log_);
    std::string log = fakes::ReadFile(log_);
    EXPECT_NE(log.find(std::string("关闭服务: 信号=") + (c.sig == SIGTERM ? "terminated" : "interrupt")),
              std::string::npos)
        << log;
    EXPECT_FALSE(fakes::PortAccepts(port)) << "the private broker outlived the run";
    EXPECT_EQ(LeftInTmp(), 0u) << "the broker's folder outlived the run";
  }
}

// A relative --config folder and CAMDRV_BIN are taken from where the script was started, not
// from the repository's root where camera-driver runs.
TEST_F(RunScriptTest, RelativePathsAreTakenFromWhereTheScriptWasStarted) {
  int port = fakes::FreeLoopbackPort();
  std::string conf = Config(port);
  How how;
  how.from = dir_;
  how.bin = std::filesystem::relative(CAMDRV_BINARY, dir_).string();
  ASSERT_EQ(how.bin.rfind('/', 0), std::string::npos) << how.bin;
  ASSERT_EQ(Start({"--config", std::filesystem::path(conf).filename().string()}, {}, how), "");
  ASSERT_TRUE(WaitForText(log_, "run: started mosquitto on 127.0.0.1:" + std::to_string(port) + " "))
      << fakes::ReadFile(log_);
  ASSERT_TRUE(WaitForText(log_, "MQTT 已连接")) << fakes::ReadFile(log_);
  ASSERT_TRUE(WaitForText(log_, "连接driver: 配置=")) << fakes::ReadFile(log_);  // past start-up
  ::kill(pid(), SIGTERM);
  int status = script_.Wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << fakes::ReadFile(log_);
  EXPECT_EQ(LeftInTmp(), 0u);
}

// A broker that does not come up (its port is taken by a socket that is bound but does not
// listen, so the script finds the port free) ends the run before camera-driver starts: a clear
// message with the end of the broker's log, a status that is not 0, and no folder left behind.
TEST_F(RunScriptTest, ABrokerThatDoesNotStartEndsTheRunWithItsLog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // No SO_REUSEADDR: the broker cannot bind the port beside it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  std::string conf = Config(port);
  ASSERT_EQ(Start({"--config", conf}), "");
  int status = script_.Wait(60s);
  ::close(fd);
  std::string log = fakes::ReadFile(log_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << log;
  EXPECT_NE(log.find("run: mosquitto did not start on 127.0.0.1:" + std::to_string(port) + "; the end of its log:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("run: started mosquitto"), std::string::npos) << log;
  EXPECT_EQ(log.find("连接driver"), std::string::npos) << "camera-driver was started:\n" << log;
  EXPECT_EQ(LeftInTmp(), 0u);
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

// A signal that ends the script during the build (a long build is often stopped by its user) ends
// the whole build, then the script with 128 + the signal's number. The repository here is the
// script beside a scripts/build that stands in for the real one, with a "compiler" that would
// never end by itself.
TEST_F(RunScriptTest, ASignalDuringTheBuildEndsTheWholeBuildAndTheScript) {
  const std::string root = dir_ + "/repo";
  std::filesystem::create_directories(root + "/scripts");
  std::filesystem::create_symlink(RUN_SCRIPT, root + "/scripts/run");
  fakes::WriteFile(root + "/scripts/build",
                   "sleep infinity &\n"
                   "echo \"build: compiling in $!\"\n"
                   "wait\n");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fakes::WriteFile(log_, "");
    How how;
    how.bin = "";
    how.script = root + "/scripts/run";
    ASSERT_EQ(Start({}, {}, how), "");
    ASSERT_TRUE(WaitForText(log_, "build: compiling in ")) << fakes::ReadFile(log_);
    std::string log = fakes::ReadFile(log_);
    pid_t compiler = std::stoi(log.substr(log.find(" in ") + 4));
    std::vector<Process> before = Left();
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), [&](const Process& p) { return p.pid == compiler; }))
        << Names(before);
    ::kill(pid(), sig);
    int status = script_.Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status << "\n" << fakes::ReadFile(log_);
    std::vector<Process> left = Left();
    EXPECT_TRUE(left.empty()) << Names(left);
    for (const Process& p : left) ::kill(p.pid, SIGKILL);
  }
}

// A signal that the script does not pass on, which ends the script while camera-driver runs,
// stops camera-driver first (its own stop sequence, through SIGTERM) and then the private broker:
// nothing of the run is left.
TEST_F(RunScriptTest, ASignalThatEndsTheScriptStopsCameraDriverAndTheBrokerFirst) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    fakes::WriteFile(log_, "");
    int port = fakes::FreeLoopbackPort();
    ASSERT_EQ(Start({"--config", Config(port)}), "");
    ASSERT_TRUE(WaitForText(log_, "run: started mosquitto on 127.0.0.1:" + std::to_string(port) + " "))
        << fakes::ReadFile(log_);
    ASSERT_TRUE(WaitForText(log_, "连接driver: 配置=")) << fakes::ReadFile(log_);
    std::vector<Process> before = Left();
    for (const char* name : {"camera-driver", "mosquitto"}) {
      EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const Process& p) { return p.name == name; }))
          << name << "\n" << Names(before);
    }
    ::kill(pid(), sig);
    int status = script_.Wait(60s);
    std::string log = fakes::ReadFile(log_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status << "\n" << log;
    EXPECT_NE(log.find("关闭服务: 信号=terminated"), std::string::npos) << log;
    std::vector<Process> left = Left();
    EXPECT_TRUE(left.empty()) << Names(left);
    for (const Process& p : left) ::kill(p.pid, SIGKILL);
    EXPECT_EQ(LeftInTmp(), 0u) << "the broker's folder outlived the run";
  }
}

}  // namespace
}  // namespace camdrv
