/*
 * Runs a real mosquitto broker as a child process from a private temporary folder, writing its
 * config, and a password file when a username is set, before each launch. Start picks a free
 * loopback port on first use and keeps that port across restarts, retrying when the broker exits
 * at start. Launch reports success only once the port accepts connections. Kill and Stop end the
 * broker and then bind the port with a ClosedPort, so connections are refused until the next
 * Launch releases it. Pause and Resume freeze and thaw the process with SIGSTOP and SIGCONT.
 */
#include "mosquitto.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace camdrv::fakes {

namespace {
constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";
}  // namespace

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)) {
  // An empty dir_ makes Start refuse to run.
  dir_ = MakeTempDir("camdrv-mosquitto-");
}

Mosquitto::~Mosquitto() {
  if (child_.Running()) {
    child_.Signal(SIGKILL);
    child_.Wait(std::chrono::seconds(10));
  }
  RemoveTree(dir_);
}

std::string Mosquitto::Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string Mosquitto::Log() const { return ReadFile(dir_ + "/mosquitto.log"); }

std::string Mosquitto::WriteConfig() {
  std::string conf;
  // The broker listens on loopback only.
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  conf += "persistence false\n";
  conf += "log_dest stderr\n";
  if (options_.quiet) {
    // Quiet mode keeps only error, warning, notice and information messages.
    conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  } else {
    conf += "log_type all\n";
  }
  conf += "connection_messages true\n";
  // Run as whoever runs the test: as root mosquitto would otherwise switch to its own user, which
  // cannot read our private folder.
  if (passwd* pw = ::getpwuid(::getuid())) conf += std::string("user ") + pw->pw_name + "\n";
  if (options_.username.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    std::string file = dir_ + "/passwd";
    // The password file is made once per folder, and later launches reuse it.
    if (::access(file.c_str(), F_OK) != 0) {
      int rc = RunCommand({kPasswd, "-b", "-c", file, options_.username, options_.password}, {},
                          dir_ + "/passwd.log", std::chrono::seconds(10));
      if (rc != 0) return "mosquitto_passwd failed: " + ReadFile(dir_ + "/passwd.log");
    }
    conf += "allow_anonymous false\n";
    conf += "password_file " + file + "\n";
  }
  return WriteFile(dir_ + "/mosquitto.conf", conf);
}

std::string Mosquitto::Launch(std::chrono::milliseconds timeout, bool* exited) {
  *exited = false;
  if (auto err = WriteConfig(); !err.empty()) return err;
  // The held port is released just before the child starts, so the broker can bind it.
  held_.reset();
  if (auto err = child_.Start({kBroker, "-c", dir_ + "/mosquitto.conf"}, {},
                              dir_ + "/mosquitto.log");
      !err.empty()) {
    return err;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  // Once the child exits, the loop ends and exited tells Start to retry.
  while (child_.Running()) {
    if (PortAccepts(port_)) return "";
    if (std::chrono::steady_clock::now() >= end) {
      // On timeout the child is killed. exited stays false, so Start returns this error instead of
      // retrying.
      child_.Signal(SIGKILL);
      child_.Wait(std::chrono::seconds(5));
      return "mosquitto did not accept connections in time:\n" + Log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *exited = true;
  return "mosquitto exited at start:\n" + Log();
}

std::string Mosquitto::Start(std::chrono::milliseconds timeout) {
  if (dir_.empty()) return "no temporary folder";
  if (child_.Running()) return "mosquitto already runs";
  std::string err;
  bool exited = false;
  // A positive port_ means the broker has run before. Reusing that port keeps the address clients
  // already hold valid; up to 10 tries are made, 200 ms apart.
  if (port_ > 0) {
    // The same port again; a killed broker's port may linger for a moment, so retry briefly.
    for (int attempt = 0; attempt < 10; ++attempt) {
      err = Launch(timeout, &exited);
      if (!exited) return err;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return err;
  }
  // A free port can be taken by someone else before the broker binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ <= 0) return "no free port";
    err = Launch(timeout, &exited);
    if (!exited) {
      // After a timeout the port is forgotten, so the next Start picks a new one.
      if (!err.empty()) port_ = -1;
      return err;
    }
  }
  port_ = -1;
  return err;
}

void Mosquitto::Kill() {
  // SIGKILL ends a frozen broker too; resuming it first would let it answer once more.
  child_.Signal(SIGKILL);
  child_.Wait(std::chrono::seconds(10));
  // The port is held only after the broker has gone, so it cannot be bound in between.
  Hold();
}

void Mosquitto::Stop() {
  // SIGCONT comes first so that a paused broker can act on SIGTERM.
  child_.Signal(SIGCONT);
  child_.Signal(SIGTERM);
  child_.Wait(std::chrono::seconds(10));
  Hold();
}

void Mosquitto::Hold() {
  if (port_ > 0) held_ = std::make_unique<ClosedPort>(port_);
}

void Mosquitto::Pause() { child_.Signal(SIGSTOP); }

void Mosquitto::Resume() { child_.Signal(SIGCONT); }

}  // namespace camdrv::fakes
