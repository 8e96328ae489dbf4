#pragma once
// A private rabbitmq-server node for tests: its own node name, AMQP port, distribution port and
// epmd port on 127.0.0.1, its folders in a temporary folder and no plugins. Start waits until the
// node reports its status; Stop ends the node and its epmd. Lines of rabbitmq.conf can be added
// (a node started under a memory alarm: "vm_memory_high_watermark.absolute = 1MB").
#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace camdrv::fakes {

class RabbitMQ {
 public:
  explicit RabbitMQ(std::string conf = "");
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;
  ~RabbitMQ();

  // Starts the node and waits until `rabbitmqctl status` answers and the AMQP port accepts
  // connections. Returns an error text, empty on success.
  std::string Start(std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Stops the node (rabbitmqctl stop, then a kill if it lingers) and its epmd.
  void Stop();
  // SIGKILL of the node: the broker vanishes without closing its connections.
  void Kill();
  // Freezes the node (SIGSTOP): its sockets stay open but nothing answers; Resume undoes it.
  void Pause();
  void Resume();

  int port() const { return port_; }
  static std::string host() { return "127.0.0.1"; }
  const std::string& node() const { return node_; }
  int epmd_port() const { return epmd_port_; }
  // The built-in login, accepted from loopback only.
  static std::string username() { return "guest"; }
  static std::string password() { return "guest"; }

  // Runs rabbitmqctl against this node with the given arguments; returns its exit status and
  // leaves its output in *out.
  int Ctl(const std::vector<std::string>& args, std::string* out = nullptr,
          std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& dir() const { return dir_; }
  std::string Log() const;

 private:
  // One start of the node on the ports chosen.
  std::string Launch(std::chrono::milliseconds timeout);
  std::vector<std::string> Env() const;
  void StopEpmd();

  std::string dir_;
  std::string conf_;
  std::string node_;
  int port_ = -1;
  int dist_port_ = -1;
  int epmd_port_ = -1;
  ChildProcess child_;
};

}  // namespace camdrv::fakes
