#pragma once
// A real mosquitto broker for tests: private configuration in a temporary folder, a listener on
// 127.0.0.1 and a free port, no persistence. The test starts and stops it, and can kill it with
// SIGKILL (or freeze it with SIGSTOP) and start it again on the same port to exercise connection
// loss and reconnection.
#include <chrono>
#include <memory>
#include <string>

#include "process.h"

namespace camdrv::fakes {

struct MosquittoOptions {
  // With a user name the broker refuses anonymous clients and knows exactly this one login.
  std::string username;
  std::string password;
  // Leaves out the per-packet debug lines (for benchmarks, where they would cost more than the
  // traffic itself).
  bool quiet = false;
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions options = {});
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;
  ~Mosquitto();

  // Starts the broker and waits until its port accepts connections. The first start picks the
  // port; later starts reuse it. Returns an error text, empty on success.
  std::string Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // SIGKILL: the broker vanishes without closing its connections gracefully.
  void Kill();
  // SIGTERM and wait for the exit.
  void Stop();
  // Freezes the broker (SIGSTOP): its sockets stay open but nothing answers; Resume undoes it.
  void Pause();
  void Resume();

  bool Running() { return child_.Running(); }
  int port() const { return port_; }
  static std::string host() { return "127.0.0.1"; }
  // "tcp://127.0.0.1:<port>"
  std::string Address() const;

  // The broker's log so far, across restarts (connection lines include the protocol level,
  // clean-session flag, keep-alive and user name of every client).
  std::string Log() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string WriteConfig();
  std::string Launch(std::chrono::milliseconds timeout, bool* exited);
  void Hold();

  MosquittoOptions options_;
  std::string dir_;
  int port_ = -1;
  // While the broker is down between runs, its port is held here so that no other test's
  // server can take it before the restart.
  std::unique_ptr<ClosedPort> held_;
  ChildProcess child_;
};

}  // namespace camdrv::fakes
