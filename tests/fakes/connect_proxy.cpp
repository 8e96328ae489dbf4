/*
 * Serves the proxy. The constructor binds a loopback listener on a free port and starts serve,
 * which accepts connections and starts one handle thread for each. handle reads the request head
 * and records its method and target under mu_. For CONNECT it then opens a tunnel; an
 * absolute-form request is rewritten to its path with "Connection: close". In both cases it then
 * copies bytes both ways until either side closes. The destructor sets stop_, which the 100 ms
 * polls in handle check, and joins every thread.
 */
#include "fakes/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fakes/process.h"

namespace camdrv::fakes {

namespace {

// The port at the end of "host:port" (a bracketed IPv6 host too); fallback when there is none.
int portOf(const std::string& authority, int fallback) {
  // Examples: "h:8080" gives 8080 and "[::1]:443" gives 443. "h" gives fallback, and so does
  // "[::1]", whose last colon is followed by "]". "h:", "h:x" and "h:70000" give -1. Checking port
  // > 65535 before each further digit stops the sum from growing past that.
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) return fallback;
  int port = 0;
  for (size_t i = colon + 1; i < authority.size(); ++i) {
    char c = authority[i];
    if (c < '0' || c > '9' || port > 65535) return -1;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535 ? port : -1;
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads back its choice. On any failure error_ says
// why and no thread starts.
ConnectProxy::ConnectProxy() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Shutting the listener down makes the accept4 blocked in serve fail, so serve returns and thread_
// can be joined. Only after that join does conns_ stop growing, which is why the connection
// threads are joined last.
ConnectProxy::~ConnectProxy() {
  stop_ = true;
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  for (auto& t : conns_) t.join();
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::RefuseTunnelsTo(int port) {
  std::lock_guard l(mu_);
  refusedPorts_.push_back(port);
}

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void ConnectProxy::serve() {
  while (!stop_) {
    // A blocking accept. EINTR and ECONNABORTED are transient; any other error, including the one
    // after shutdown, ends the loop.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    conns_.emplace_back([this, c] { handle(c); });
  }
}

void ConnectProxy::handle(int client) {
  // The request's head.
  std::string got;
  size_t end = std::string::npos;
  char buf[16384];
  // Polls in 100 ms slices so that stop_ is seen. It gives up at 64 KiB or when the client closes,
  // and then closes without answering.
  while (!stop_ && (end = got.find("\r\n\r\n")) == std::string::npos && got.size() < 65536) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  // rest holds bytes already read past the head, either the start of tunnel traffic or a request
  // body; they are passed on to the peer below.
  std::string head = got.substr(0, end + 4);
  std::string rest = got.substr(end + 4);
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
  size_t eol = head.find("\r\n");
  // The request line needs two spaces, as in "GET /x HTTP/1.1"; otherwise the answer is 400.
  if (sp2 == std::string::npos || sp2 > eol) {
    SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  std::string method = head.substr(0, sp1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard l(mu_);
    requests_.push_back(method + " " + target);
  }
  int upstream = -1;
  if (method == "CONNECT") {
    // A target without a valid port gives -1 and ends in 502 below.
    int port = portOf(target, -1);
    bool refuse;
    {
      std::lock_guard l(mu_);
      refuse = std::find(refusedPorts_.begin(), refusedPorts_.end(), port) != refusedPorts_.end();
    }
    if (refuse) {
      ++refused_;
      SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(client);
      return;
    }
    upstream = port > 0 ? ConnectLoopback(port) : -1;
    if (upstream < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(client);
      return;
    }
    ++tunnels_;
    if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !SendAll(upstream, rest)) {
      ::close(upstream);
      ::close(client);
      return;
    }
  } else {
    // "http://host[:port]/path": the path goes to the peer, with the connection closed after
    // the answer, so that every request of the client comes through here.
    std::string scheme = "http://";
    if (target.compare(0, scheme.size(), scheme) != 0) {
      SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(client);
      return;
    }
    size_t slash = target.find('/', scheme.size());
    std::string authority = target.substr(scheme.size(), slash == std::string::npos ? std::string::npos
                                                                                       : slash - scheme.size());
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    int port = portOf(authority, 80);
    upstream = port > 0 ? ConnectLoopback(port) : -1;
    if (upstream < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(client);
      return;
    }
    ++forwarded_;
    std::string out = method + " " + path + head.substr(sp2, eol - sp2) + "\r\nConnection: close" +
                      head.substr(eol);
    if (!SendAll(upstream, out) || !SendAll(upstream, rest)) {
      ::close(upstream);
      ::close(client);
      return;
    }
  }
  // Bytes both ways until one side closes.
  pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  // Hang-ups and errors also lead to a recv, which then returns 0 or less and ends the relay. Both
  // sockets are closed whichever side ended.
  while (!stop_) {
    int n = ::poll(p, 2, 100);
    if (n < 0) break;
    if (n == 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (r <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(r)))) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace camdrv::fakes
