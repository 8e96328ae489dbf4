// The real camera-driver binary, started as a subprocess: start-up failures,
// stop signals and what it writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fakes/mosquitto.h"
#include "fakes/process.h"

namespace camdrv {
namespace {

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit by itself
  int signal = 0;   // the signal that ended it, 0 when none did
  std::string out, err;
};

// One run of the binary with separate standard output and error files.
class Binary {
 public:
  explicit Binary(std::vector<std::string> args, std::vector<std::string> env = {}) {
    dir_ = fakes::MakeTempDir("camdrv-e2e");
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    out_path_ = out;
    err_path_ = err;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      static std::string bin = CAMDRV_BINARY;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Binary() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fakes::RemoveTree(dir_);
  }
  void Signal(int sig) { kill(pid_, sig); }
  Outcome Wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    Outcome r;
    auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t p = waitpid(pid_, &st, WNOHANG);
      if (p == pid_) {
        reaped_ = true;
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.out = fakes::ReadFile(out_path_);
    r.err = fakes::ReadFile(err_path_);
    return r;
  }
  std::string Out() const { return fakes::ReadFile(out_path_); }
  // Waits until standard output holds text.
  bool WaitOut(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string dir_, out_path_, err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A configuration folder holding config.yaml with the given text.
class ConfigDir {
 public:
  explicit ConfigDir(const std::string& yaml) : dir_(fakes::MakeTempDir("camdrv-conf")) {
    fakes::WriteFile(dir_ + "/config.yaml", yaml);
  }
  ~ConfigDir() { fakes::RemoveTree(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

std::string Identity() { return "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n"; }

std::string MqttSection(int port, const std::string& extra = "") {
  return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n" + extra;
}

// The platform is never reachable here: the session retries quietly in the background.
std::string PlatformSection() {
  return "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(fakes::FreeLoopbackPort()) + "\n";
}

void ExpectVersionLineFirst(const std::string& err) {
  std::string first = err.substr(0, err.find('\n'));
  // "2026/12/16 08:30:00 版本:  <version>"
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  bool ok = first.size() > shape.size();
  for (size_t i = 0; ok && i < shape.size(); ++i) {
    ok = shape[i] == 'd' ? (first[i] >= '0' && first[i] <= '9') : first[i] == shape[i];
  }
  const std::string prefix = "版本:  ";
  ok = ok && first.substr(shape.size(), prefix.size()) == prefix && first.size() > shape.size() + prefix.size();
  EXPECT_TRUE(ok) << "first line of standard error: " << first;
}

TEST(Binary, StartupFailuresEndWithStatusTwo) {
  ConfigDir with_identity(Identity() + "mq:\n  type: \" mqtt\"\n");
  ConfigDir no_driver_name("serviceId: s1\ndriver:\n  id: d1\n");
  ConfigDir no_driver_id("serviceId: s1\ndriver:\n  name: camera\n");
  ConfigDir no_service("driver:\n  id: d1\n  name: n\n");
  ConfigDir bad_duration(Identity() + "driverGrpc:\n  waitTime: soon\n");
  std::string missing = fakes::MakeTempDir("camdrv-empty");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
  };
  const Case cases[] = {
      {"missing folder", {"--config", missing}, "读取配置错误: Config File \"config\" Not Found in"},
      {"unknown flag", {"--nosuch=1", "--config", missing}, "unknown flag: --nosuch"},
      {"help", {"--help"}, "Usage of"},
      {"empty project", {"--project=", "--config", with_identity.path()}, "项目id未配置或未传参"},
      {"missing service id", {"--config", no_service.path()}, "服务id未配置或未传参"},
      {"missing driver name", {"--config=" + no_driver_name.path()}, "驱动id或name不能为空"},
      {"missing driver id", {"--config", no_driver_id.path()}, "驱动id或name不能为空"},
      {"unknown mq type", {"--config", with_identity.path()}, "初始化消息队列错误: 未知mq类型"},
      {"bad duration", {"--config", bad_duration.path()}, "配置解析错误: "},
  };
  for (const auto& c : cases) {
    Binary b(c.args);
    Outcome r = b.Wait();
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    ExpectVersionLineFirst(r.err);
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << c.name << ": " << r.err;
  }
  fakes::RemoveTree(missing);
}

TEST(Binary, KafkaStartupFailuresEndWithStatusTwo) {
  fakes::ClosedPort closed;
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed.port());
  auto kafka = [](const std::string& body) {
    return Identity() + "mq:\n  type: kafka\n  kafka:\n" + body;
  };
  struct Case {
    std::string name, section, want_err;
  };
  const Case cases[] = {
      {"no brokers", "    brokers: []\n", "初始化消息队列错误: kafka地址为空"},
      {"short version", "    brokers: [" + unreachable + "]\n    version: \"2.8\"\n",
       "初始化消息队列错误: 解析kafka的version错误:invalid version `2.8`"},
      {"three numbers after 0", "    brokers: [" + unreachable + "]\n    version: 0.10.2\n",
       "初始化消息队列错误: 解析kafka的version错误:invalid version `0.10.2`"},
      {"prefix", "    brokers: [" + unreachable + "]\n    version: v2.8.1\n",
       "初始化消息队列错误: 解析kafka的version错误:invalid version `v2.8.1`"},
      {"four numbers", "    brokers: [" + unreachable + "]\n    version: 2.8.1.0\n",
       "初始化消息队列错误: 解析kafka的version错误:invalid version `2.8.1.0`"},
      {"unreachable cluster", "    brokers: [" + unreachable + "]\n    version: 2.8.1\n",
       "初始化消息队列错误: 创建kafka客户端错误:"},
  };
  for (const auto& c : cases) {
    ConfigDir conf(kafka(c.section));
    Binary b({"--config", conf.path()});
    Outcome r = b.Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << c.name << ": " << r.err;
    // librdkafka's own lines (which it would print as "%<level>|...") come only as records.
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_EQ(text->find("\n%"), std::string::npos) << c.name << ": " << *text;
      EXPECT_NE(text->rfind("%", 0), 0u) << c.name << ": " << *text;
    }
  }
}

TEST(Binary, StopSignalsEndWithStatusZeroAndSecretsStayOut) {
  fakes::Mosquitto broker({"camuser", "s3cr3t-pw-42"});
  ASSERT_EQ(broker.Start(), "");
  ConfigDir conf(Identity() + PlatformSection() +
                 MqttSection(broker.port(), "    username: camuser\n    password: s3cr3t-pw-42\n") +
                 "log:\n  level: 5\n");
  for (int sig : {SIGTERM, SIGINT}) {
    Binary b({"--config", conf.path()});
    // The session has started: the signal now runs the stop sequence.
    ASSERT_TRUE(b.WaitOut("连接driver: 配置=")) << b.Out();
    if (sig == SIGINT) {
      // A second signal during the stop sequence changes nothing.
      b.Signal(SIGINT);
      b.Signal(SIGINT);
    } else {
      b.Signal(sig);
    }
    Outcome r = b.Wait();
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    ExpectVersionLineFirst(r.err);
    EXPECT_NE(r.out.find("关闭服务: 信号="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cr3t-pw-42"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("s3cr3t-pw-42"), std::string::npos) << r.err;
  }
}

// A stop signal during start-up (here while the connector waits for a broker that takes the
// connection and never answers) ends the process at once, as killed by that signal: it does not
// wait for the connect attempt to fail and end start-up with status 2.
TEST(Binary, StopSignalDuringStartUpEndsTheProcessAtOnce) {
  fakes::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  ConfigDir conf(Identity() + PlatformSection() + MqttSection(silent.port()) + "log:\n  level: 5\n");
  for (int sig : {SIGTERM, SIGINT}) {
    Binary b({"--config", conf.path()});
    ASSERT_TRUE(b.WaitOut("启动配置=")) << b.Out();
    b.Signal(sig);
    Outcome r = b.Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.signal, sig) << "status " << r.status << "\n" << r.err << r.out;
    EXPECT_EQ(r.err.find("初始化消息队列错误"), std::string::npos) << r.err;
  }
}

// One curl request; the body goes to body_path and the HTTP status is returned
// (0 when curl could not reach the server).
int Curl(const std::string& url, const std::string& body_path, const std::string& log_path,
         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", body_path, "-w", "%{http_code}", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::remove(body_path.c_str());  // an answer without a body must not show the previous one
  fakes::WriteFile(log_path, "");
  if (fakes::RunCommand(argv, {}, log_path, std::chrono::seconds(30)) != 0) return 0;
  std::string code = fakes::ReadFile(log_path);
  return code.empty() ? 0 : std::atoi(code.c_str());
}

TEST(Binary, ProfilingServerAnswersOverHttp) {
  fakes::Mosquitto broker;
  ASSERT_EQ(broker.Start(), "");
  int port = fakes::FreeLoopbackPort();
  ConfigDir conf(Identity() + PlatformSection() + MqttSection(broker.port()) +
                 "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + std::to_string(port) + "\"\n");
  Binary b({"--config", conf.path()});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(b.WaitOut("pprof启动: 地址=127.0.0.1:" + std::to_string(port))) << b.Out();

  std::string dir = fakes::MakeTempDir("camdrv-curl");
  std::string body = dir + "/body", log = dir + "/log";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (Curl(base + "/debug/pprof/", body, log) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  const Case cases[] = {
      {"/debug/pprof/", 200, "profile"},
      {"/debug/pprof/cmdline", 200, "camera-driver"},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/pprof/trace", 501, "not available"},
      {"/debug/pprof/nosuch", 404, "Unknown profile"},
      {"/debug/requests", 200, "/debug/requests"},
      {"/debug/events", 200, "/debug/events"},
      {"/debug/pprof/profile?seconds=x", 400, "bad seconds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(base + c.path, body, log), c.status) << c.path;
    std::string got = fakes::ReadFile(body);
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.path << ": " << got;
  }
  // The binary runs on the system allocator or tcmalloc: a real sample or a clear refusal.
  int heap = Curl(base + "/debug/pprof/heap", body, log);
  EXPECT_TRUE(heap == 200 || (heap == 501 && fakes::ReadFile(body).find("tcmalloc") != std::string::npos) ||
              (heap == 501 && fakes::ReadFile(body).find("TCMALLOC_SAMPLE_PARAMETER") != std::string::npos))
      << heap << " " << fakes::ReadFile(body);

  // One second of CPU profile in the gperftools format: header words 0, 3, 0, period, 0.
  ASSERT_EQ(Curl(base + "/debug/pprof/profile?seconds=1", body, log), 200) << fakes::ReadFile(body);
  std::string prof = fakes::ReadFile(body);
  ASSERT_GE(prof.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, prof.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  fakes::RemoveTree(dir);

  ASSERT_TRUE(b.WaitOut("连接driver: 配置=")) << b.Out();
  b.Signal(SIGTERM);
  Outcome r = b.Wait();
  EXPECT_EQ(r.status, 0) << r.err << r.out;
}

}  // namespace
}  // namespace camdrv
