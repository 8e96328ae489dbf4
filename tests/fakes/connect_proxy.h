#pragma once
// A loopback HTTP proxy for tests of clients behind a proxy. It listens on 127.0.0.1 and a free
// port; a CONNECT request gets a tunnel ("200 Connection established", then bytes both ways) and
// a request in absolute form ("GET http://host:port/path") is forwarded, one per connection. Its
// peer is always 127.0.0.1 at the port that the request names, whatever host it names, so no
// test ever reaches another machine through it. It can refuse the tunnels to a port (403).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camdrv::fakes {

class ConnectProxy {
 public:
  ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();

  // Empty when the proxy listens; otherwise why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // From now on CONNECT requests to port are answered "403 Forbidden".
  void RefuseTunnelsTo(int port);

  // The targets of the requests so far, in order: "CONNECT <host:port>", "GET <address>".
  std::vector<std::string> Requests() const;
  int Tunnels() const { return tunnels_; }      // CONNECT requests answered 200
  int Refused() const { return refused_; }      // CONNECT requests answered 403
  int Forwarded() const { return forwarded_; }  // requests in absolute form passed on

 private:
  void serve();
  void handle(int client);

  std::string error_;
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0}, refused_{0}, forwarded_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> refusedPorts_;
  std::vector<std::string> requests_;
  std::vector<std::thread> conns_;
};

}  // namespace camdrv::fakes
