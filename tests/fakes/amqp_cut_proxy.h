#pragma once
// A loopback TCP proxy in front of an AMQP broker that loses one message on purpose: bytes pass
// both ways unchanged until the client sends its first basic.publish method frame; that frame
// (and whatever follows it from the client) is never passed on, and both connections are cut at
// once. The client has then written a publish that the broker never saw, and the connection is
// gone before any answer, which is the case a client cannot tell from a delivered message.
// Connections made after the cut pass everything. Listens on 127.0.0.1 only and always forwards
// to 127.0.0.1.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camdrv::fakes {

class AMQPCutProxy {
 public:
  explicit AMQPCutProxy(int broker_port);
  AMQPCutProxy(const AMQPCutProxy&) = delete;
  AMQPCutProxy& operator=(const AMQPCutProxy&) = delete;
  ~AMQPCutProxy();

  // Empty when the proxy listens; otherwise why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // Publishes swallowed so far (0 or 1).
  int Cuts() const { return cuts_; }

 private:
  void serve();
  void relay(int client);

  const int broker_port_;
  std::string error_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;  // sockets of the relays, shut at the end
  std::vector<std::thread> relays_;
};

}  // namespace camdrv::fakes
