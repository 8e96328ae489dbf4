#include "fakes/amqp_cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "fakes/process.h"

namespace camdrv::fakes {

namespace {

// The client's side of the protocol: an 8-byte protocol header, then frames of type (1 byte),
// channel (2), payload size (4, big-endian), payload, and the end byte 0xCE. A method frame's
// payload starts with its class and method ids; basic.publish is class 60, method 40.
constexpr size_t kProtocolHeader = 8;
constexpr size_t kFrameHeader = 7;

uint32_t BigEndian32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

AMQPCutProxy::AMQPCutProxy(int broker_port) : broker_port_(broker_port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = "cannot listen on a loopback port";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

AMQPCutProxy::~AMQPCutProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  for (int fd : open_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

void AMQPCutProxy::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    open_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void AMQPCutProxy::relay(int client) {
  int broker = ConnectLoopback(broker_port_);
  if (broker < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(broker);
  }
  // Only the first connection loses a publish; the client's bytes are passed on frame by frame,
  // so that nothing of the publish leaves before it is recognised.
  const bool cutting = cuts_.load() == 0;
  std::string pending;  // client bytes not passed on yet
  bool header_done = false;
  char buf[16384];
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[1].revents != 0) {
      ssize_t n = ::recv(broker, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(client, std::string_view(buf, static_cast<size_t>(n)))) open = false;
    }
    if (open && p[0].revents != 0) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      if (!cutting) {
        if (!SendAll(broker, std::string_view(buf, static_cast<size_t>(n)))) open = false;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      if (!header_done) {
        if (pending.size() < kProtocolHeader) continue;
        if (!SendAll(broker, std::string_view(pending).substr(0, kProtocolHeader))) open = false;
        pending.erase(0, kProtocolHeader);
        header_done = true;
      }
      // Whole frames only.
      while (open && pending.size() >= kFrameHeader) {
        size_t size = BigEndian32(pending, 3);
        size_t whole = kFrameHeader + size + 1;
        if (pending.size() < whole) break;
        bool publish = pending[0] == 1 && size >= 4 && uint8_t(pending[7]) == 0 &&
                       uint8_t(pending[8]) == 60 && uint8_t(pending[9]) == 0 &&
                       uint8_t(pending[10]) == 40;
        if (publish && cuts_.fetch_add(1) == 0) {
          open = false;
          break;
        }
        if (!SendAll(broker, std::string_view(pending).substr(0, whole))) open = false;
        pending.erase(0, whole);
      }
    }
  }
  // Both sides at once, with nothing more passed on.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(broker, SHUT_RDWR);
}

}  // namespace camdrv::fakes
