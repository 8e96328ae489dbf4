#include "rabbitmq.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace camdrv::fakes {

namespace {
constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char* kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
constexpr const char* kEpmd = "/usr/bin/epmd";

std::atomic<int> next_node{0};
}  // namespace

RabbitMQ::RabbitMQ(std::string conf) : conf_(std::move(conf)) {
  dir_ = MakeTempDir("camdrv-rabbitmq-");
  // Through snprintf: g++ 12 warns falsely (-Wrestrict) about short string concatenations here.
  char name[64];
  std::snprintf(name, sizeof name, "t%dn%d@localhost", static_cast<int>(::getpid()), next_node++);
  node_ = name;
}

RabbitMQ::~RabbitMQ() {
  if (child_.Running()) Stop();
  StopEpmd();
  RemoveTree(dir_);
}

// Everything private to this node. A private epmd port keeps parallel test programs from sharing
// (and stopping) each other's epmd; HOME holds the node's Erlang cookie, which rabbitmqctl reads
// too.
std::vector<std::string> RabbitMQ::Env() const {
  return {
      "HOME=" + dir_,
      "RABBITMQ_NODENAME=" + node_,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      "RABBITMQ_NODE_PORT=" + std::to_string(port_),
      "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_),
      "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
      "RABBITMQ_LOG_BASE=" + dir_ + "/log",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/plugins",
      "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir_ + "/advanced.config",
      "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
      "RABBITMQ_PID_FILE=" + dir_ + "/rabbitmq.pid",
      "ERL_EPMD_ADDRESS=127.0.0.1",
      "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
  };
}

std::string RabbitMQ::Log() const { return ReadFile(dir_ + "/server.log"); }

int RabbitMQ::Ctl(const std::vector<std::string>& args, std::string* out,
                  std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {kCtl, "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string log = dir_ + "/ctl.out";
  ::unlink(log.c_str());
  int rc = RunCommand(argv, Env(), log, timeout);
  if (out) *out = ReadFile(log);
  return rc;
}

std::string RabbitMQ::Start(std::chrono::milliseconds timeout) {
  if (dir_.empty()) return "no temporary folder";
  if (child_.Running()) return "rabbitmq already runs";
  // A restart keeps its ports; a first start picks them, and picks again when another process
  // took one of them before the node could bind it.
  if (port_ > 0) return Launch(timeout);
  std::string err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    dist_port_ = FreeLoopbackPort();
    epmd_port_ = FreeLoopbackPort();
    if (port_ <= 0 || dist_port_ <= 0 || epmd_port_ <= 0) return "no free port";
    if (port_ == dist_port_ || port_ == epmd_port_ || dist_port_ == epmd_port_) {
      err = "free ports collided";
    } else {
      err = Launch(timeout);
      if (err.empty() || err.find("eaddrinuse") == std::string::npos) return err;
    }
    StopEpmd();
  }
  port_ = dist_port_ = epmd_port_ = -1;
  return err;
}

std::string RabbitMQ::Launch(std::chrono::milliseconds timeout) {
  std::filesystem::create_directories(dir_ + "/mnesia");
  std::filesystem::create_directories(dir_ + "/log");
  if (auto err = WriteFile(dir_ + "/plugins", "[].\n"); !err.empty()) return err;
  if (auto err = WriteFile(dir_ + "/rabbitmq.conf", conf_ + "\n"); !err.empty()) return err;
  if (auto err = WriteFile(dir_ + "/rabbitmq-env.conf", "\n"); !err.empty()) return err;
  if (auto err = child_.Start({kServer}, Env(), dir_ + "/server.log"); !err.empty()) return err;

  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!child_.Running()) return "rabbitmq-server exited at start:\n" + Log();
    std::string out;
    if (Ctl({"status"}, &out, std::chrono::seconds(30)) == 0 && PortAccepts(port_)) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Kill();
  return "rabbitmq-server did not come up in time:\n" + Log();
}

void RabbitMQ::Stop() {
  if (child_.Running()) {
    Ctl({"stop"}, nullptr, std::chrono::seconds(60));
    child_.Signal(SIGTERM);
    child_.Wait(std::chrono::seconds(30));
  }
  StopEpmd();
}

void RabbitMQ::Kill() {
  child_.Signal(SIGKILL);
  child_.Wait(std::chrono::seconds(10));
  // The Erlang VM is started by the script with exec, so the child is the VM itself; anything
  // left over (epmd) goes with StopEpmd.
}

void RabbitMQ::Pause() { child_.Signal(SIGSTOP); }

void RabbitMQ::Resume() { child_.Signal(SIGCONT); }

void RabbitMQ::StopEpmd() {
  if (epmd_port_ <= 0) return;
  if (PortAccepts(epmd_port_)) {
    RunCommand({kEpmd, "-port", std::to_string(epmd_port_), "-kill"}, Env(), dir_ + "/epmd.out",
               std::chrono::seconds(10));
  }
}

}  // namespace camdrv::fakes
