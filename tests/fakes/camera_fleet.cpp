/*
 * Runs the fake cameras. Start sets up shared counters and loopback listeners, then forks worker
 * processes; each runs a Worker's epoll loop until Stop kills it. A Worker accepts on every
 * answering listener and on the silent one, reads request heads, and counts each "/cam/<i>" in the
 * shared array. On answering connections it queues one prebuilt answer, either at once or after
 * the delay, and a trickled body then goes out piece by piece from a second time-ordered queue.
 * The parent reads the counters through CameraFleet's accessors and builds device URLs and start
 * configurations from the ports.
 */
#include "fakes/camera_fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fakes/tls.h"

namespace camdrv::fakes {

namespace {

using Clock = std::chrono::steady_clock;

// The number of slices a trickled body is cut into; the trickle time is divided evenly among them.
constexpr int kTricklePieces = 8;

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port the kernel bound fd to, in host byte order.
int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One worker: accepts on both ports, reads request heads, answers on the answering port.
class Worker {
 public:
  // Builds the one answer every request gets. Chunked example: a 300-byte body becomes
  // "12c\r\n<body>\r\n0\r\n\r\n" after the head, and an empty body gives only the final
  // "0\r\n\r\n". Otherwise the head carries Content-Length and the body follows it, unless trickle
  // is set.
  Worker(std::vector<int> answering, int silent, SSL_CTX* tls, const FleetOptions& o, std::atomic<int>* shared)
      : answering_(answering.begin(), answering.end()),
        silent_(silent),
        tls_(tls),
        delay_(o.delay),
        n_(o.cameras),
        shared_(shared) {
    if (o.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", o.body.size());
      answer_ = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!o.body.empty()) answer_ += std::string(size) + "\r\n" + o.body + "\r\n";
      answer_ += "0\r\n\r\n";
    } else {
      answer_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n\r\n";
      if (o.trickle.count() > 0) {
        // The head now, the body in pieces later.
        for (int i = 0; i < kTricklePieces; ++i) {
          // Integer cut points spread the remainder: a 100-byte body gives pieces of 12, 13, 12,
          // 13, 12, 13, 12 and 13 bytes, which add up to 100 with no byte lost.
          size_t from = o.body.size() * i / kTricklePieces, to = o.body.size() * (i + 1) / kTricklePieces;
          pieces_.push_back(o.body.substr(from, to - from));
        }
        // An 800 ms trickle gives a step of 100 ms between pieces.
        step_ = o.trickle / kTricklePieces;
      } else {
        answer_ += o.body;
      }
    }
  }

  // The worker's whole life: it never returns and ends only when Stop kills its process. Each pass
  // waits for socket events or the next due time, serves what is ready, then sends the answers and
  // pieces that have come due.
  [[noreturn]] void Run() {
    ep_ = ::epoll_create1(0);
    std::vector<int> listeners(answering_.begin(), answering_.end());
    listeners.push_back(silent_);
    for (int fd : listeners) {
      epoll_event ev{};
      // Each connection goes to one worker only.
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    epoll_event events[256];
    for (;;) {
      // -1 blocks until an event; otherwise the wait is the shortest time until the front of
      // either queue is due. The fronts are the earliest entries because every entry is pushed at
      // now plus one fixed amount. Rounding up keeps epoll_wait from returning just before the
      // time and spinning; an overdue front gives 0.
      int wait = -1;
      for (auto* q : {&due_, &trickling_}) {
        if (q->empty()) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(q->front().at - Clock::now()).count();
        int w = static_cast<int>(std::max<int64_t>(left, 0));
        wait = wait < 0 ? w : std::min(wait, w);
      }
      int n = ::epoll_wait(ep_, events, 256, wait);
      for (int i = 0; i < n; ++i) {
        // Listener fds go to acceptAll. A connection dropped by an earlier event of this batch is
        // no longer in conns_, so the lookup skips it.
        int fd = events[i].data.fd;
        if (answering_.count(fd) != 0 || fd == silent_) {
          acceptAll(fd);
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        if (!serve(*it->second, events[i].events)) drop(fd);
      }
      // The answers whose delay is over, oldest first (one delay for all keeps them in order).
      for (Clock::time_point now = Clock::now(); !due_.empty() && due_.front().at <= now;) {
        Due d = due_.front();
        due_.pop_front();
        auto it = conns_.find(d.fd);
        // The id tells the connection the answer was for from a newer one that got the same fd
        // number after a drop; a stale entry is skipped.
        if (it == conns_.end() || it->second->id != d.id) continue;
        it->second->out += answer_;
        if (!flush(*it->second)) drop(d.fd);
        // A trickled body starts with its first piece one step after the head was sent.
        queuePieces(d.fd, d.id);
      }
      // The pieces of trickling bodies whose time has come (one step for all
      // keeps them in order).
      for (Clock::time_point now = Clock::now(); !trickling_.empty() && trickling_.front().at <= now;) {
        Due d = trickling_.front();
        trickling_.pop_front();
        auto it = conns_.find(d.fd);
        if (it == conns_.end() || it->second->id != d.id) continue;
        it->second->out += pieces_[static_cast<size_t>(d.piece)];
        if (!flush(*it->second)) drop(d.fd);
        // Piece 7 is the last of 8; each next piece is due one step after this one was sent.
        if (d.piece + 1 < kTricklePieces) trickling_.push_back(Due{now + step_, d.fd, d.id, d.piece + 1});
      }
    }
  }

  // Does nothing when the body goes with the head (pieces_ empty).
  void queuePieces(int fd, uint64_t id) {
    if (!pieces_.empty()) trickling_.push_back(Due{Clock::now() + step_, fd, id, 0});
  }

 private:
  // One accepted connection. Destroying it frees the TLS object and closes the socket, so erasing
  // it from conns_ is the whole teardown.
  struct Conn {
    int fd = -1;
    // Unique within the worker and never reused, unlike fd.
    uint64_t id = 0;
    // True for connections from an answering listener; silent ones are counted but never answered.
    bool answers = false;
    SSL* ssl = nullptr;
    bool handshaken = false;
    std::string in, out;
    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
    }
  };
  // A timed send for the connection fd with id: an answer in due_ or a body piece in trickling_.
  struct Due {
    Clock::time_point at;
    int fd;
    uint64_t id;
    int piece = 0;  // of a trickling body
  };

  // Takes every pending connection until accept4 fails, normally with EAGAIN on the nonblocking
  // listener. A worker that shares the listener and finds the connections already taken gets the
  // same failure. Only answering connections get TLS. Each accepted connection, on either port,
  // increments the counter that follows the n try counters.
  void acceptAll(int listener) {
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      auto conn = std::make_unique<Conn>();
      conn->fd = c;
      conn->id = ++ids_;
      conn->answers = listener != silent_;
      if (conn->answers && tls_ != nullptr) {
        conn->ssl = SSL_new(tls_);
        SSL_set_fd(conn->ssl, c);
        SSL_set_accept_state(conn->ssl);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = c;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
      shared_[n_].fetch_add(1, std::memory_order_relaxed);
      conns_[c] = std::move(conn);
    }
  }

  // The fd leaves epoll before erase runs Conn's destructor, which closes it.
  void drop(int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    conns_.erase(fd);
  }

  // EPOLLOUT is requested only while output or a TLS step waits for the socket to take bytes, so
  // an idle connection does not wake the loop again and again.
  void watch(Conn& c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // False when the connection is done with.
  bool serve(Conn& c, uint32_t events) {
    // The handshake is driven by the same events as reads. Once it completes, serve goes on to
    // read in the same call.
    if (c.ssl != nullptr && !c.handshaken) {
      int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          watch(c, e == SSL_ERROR_WANT_WRITE);
          return true;
        }
        ERR_clear_error();
        return false;
      }
      c.handshaken = true;
      watch(c, false);
    }
    // When EPOLLOUT fires, output that the socket refused earlier goes out first.
    if ((events & EPOLLOUT) && !flush(c)) return false;
    // One buffer for the process is enough: each worker runs a single thread and copies every read
    // into c.in before the next one.
    static char buf[16384];
    // Reads until the socket or the TLS layer has nothing more; a closed or failed connection ends
    // the connection.
    for (;;) {
      ssize_t got;
      if (c.ssl != nullptr) {
        int r = SSL_read(c.ssl, buf, sizeof buf);
        if (r <= 0) {
          int e = SSL_get_error(c.ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          ERR_clear_error();
          return false;
        }
        got = r;
      } else {
        got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got == 0) return false;
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return false;
        }
      }
      c.in.append(buf, static_cast<size_t>(got));
    }
    // Each complete head is one request, so a pipelined batch is handled head by head in arrival
    // order. For example, "GET /cam/17 HTTP/1.1\r\n..." counts a try for camera 17. A number
    // outside 0..n-1 counts nothing, which also keeps it off the connection counter at index n.
    // Only a "/cam/" before the end of this head counts.
    for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      size_t p = c.in.find("/cam/");
      if (p != std::string::npos && p < end) {
        int cam = std::atoi(c.in.c_str() + p + 5);
        if (cam >= 0 && cam < n_) shared_[cam].fetch_add(1, std::memory_order_relaxed);
      }
      c.in.erase(0, end + 4);
      // Silent connections stop here: counted, head discarded, never answered.
      if (!c.answers) continue;
      // With a delay, the loop in Run appends the answer later; otherwise it is appended and
      // flushed now.
      if (delay_.count() > 0) {
        due_.push_back(Due{Clock::now() + delay_, c.fd, c.id});
      } else {
        c.out += answer_;
        queuePieces(c.fd, c.id);
      }
    }
    return flush(c);
  }

  // Sends what is pending; false when the connection broke.
  bool flush(Conn& c) {
    // Sends until all of out is taken or the socket would block. On would-block it asks for
    // EPOLLOUT and keeps the rest for the next event.
    while (!c.out.empty()) {
      ssize_t sent;
      if (c.ssl != nullptr) {
        // Until the handshake completes, the answer stays queued; serve flushes again once the
        // handshake is done.
        if (!c.handshaken) return true;
        int r = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
        if (r <= 0) {
          int e = SSL_get_error(c.ssl, r);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            watch(c, true);
            return true;
          }
          ERR_clear_error();
          return false;
        }
        sent = r;
      } else {
        sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            watch(c, true);
            return true;
          }
          return false;
        }
      }
      c.out.erase(0, static_cast<size_t>(sent));
    }
    // Everything is sent, so the connection stops watching for writability.
    watch(c, false);
    return true;
  }

  std::unordered_set<int> answering_;
  int silent_;
  SSL_CTX* tls_;
  std::chrono::milliseconds delay_;
  int n_;
  std::atomic<int>* shared_;
  std::string answer_;
  int ep_ = -1;
  uint64_t ids_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::deque<Due> due_;
  std::vector<std::string> pieces_;  // of a trickling body
  std::chrono::milliseconds step_{0};
  std::deque<Due> trickling_;
};

}  // namespace

// The counters live in an anonymous shared mapping, so the forked workers and this process see the
// same atomics. They hold n try counters, then at index n the accepted-connection counter, all
// value-initialized to zero. For example, 1000 cameras need 1001 atomics.
std::string CameraFleet::Start(const FleetOptions& o) {
  n_ = o.cameras;
  https_ = o.tls != nullptr;
  sharedBytes_ = sizeof(std::atomic<int>) * static_cast<size_t>(n_ + 1);
  void* shared = ::mmap(nullptr, sharedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return "no shared memory";
  shared_ = new (shared) std::atomic<int>[static_cast<size_t>(n_ + 1)]();
  int answering = listenLoopback(), silent = listenLoopback();
  if (answering < 0 || silent < 0) return "cannot listen on 127.0.0.1";
  answeringPort_ = portOf(answering);
  std::vector<int> listeners{answering};
  // With portEach, the single answering listener is replaced by one per camera. answeringPort_
  // becomes camera 0's port, so Url can recognise it and map it to camera i's own port.
  if (o.portEach) {
    ::close(answering);
    listeners.clear();
    for (int i = 0; i < n_; ++i) {
      int fd = listenLoopback();
      if (fd < 0) return "cannot listen on 127.0.0.1";
      listeners.push_back(fd);
      cameraPorts_.push_back(portOf(fd));
    }
    answeringPort_ = cameraPorts_.front();
  }
  silentPort_ = portOf(silent);
  SSL_CTX* ctx = nullptr;
  if (o.tls != nullptr) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, o.tls->cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, o.tls->key()) != 1) {
      return "cannot set up TLS";
    }
  }
  // The parent's pid is taken before forking so that a child can tell whether its parent is
  // already gone.
  pid_t parent = ::getpid();
  for (int i = 0; i < std::max(o.workers, 1); ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return "cannot fork";
    // Each child runs a Worker over the same listeners. PR_SET_PDEATHSIG ends the child with
    // SIGKILL when the parent dies, and the getppid check covers a parent that died before prctl
    // took effect.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // OpenSSL writes with write(): a client that has gone must not end the worker.
      ::signal(SIGPIPE, SIG_IGN);
      if (::getppid() != parent) ::_exit(0);
      Worker(listeners, silent, ctx, o, shared_).Run();
    }
    workers_.push_back(pid);
  }
  // After fork the children have their own copies of the context and the listener descriptors, so
  // the parent releases its own; only the workers accept from here on.
  if (ctx != nullptr) SSL_CTX_free(ctx);
  for (int fd : listeners) ::close(fd);
  ::close(silent);
  return "";
}

CameraFleet::~CameraFleet() {
  Stop();
  if (shared_ != nullptr) ::munmap(shared_, sharedBytes_);
}

// SIGKILL cannot be caught, so every worker ends; waitpid then reaps each one.
void CameraFleet::Stop() {
  for (pid_t pid : workers_) ::kill(pid, SIGKILL);
  for (pid_t pid : workers_) ::waitpid(pid, nullptr, 0);
  workers_.clear();
}

// Sums only the n per-camera counters, leaving out the accepted counter at index n.
int CameraFleet::totalTries() const {
  int sum = 0;
  for (int i = 0; i < n_; ++i) sum += shared_[i].load();
  return sum;
}

// Returns 0 when there are no cameras.
int CameraFleet::fewestTries() const {
  int fewest = n_ > 0 ? shared_[0].load() : 0;
  for (int i = 1; i < n_; ++i) fewest = std::min(fewest, shared_[i].load());
  return fewest;
}

std::string CameraFleet::Url(int port, int i) const {
  bool tls = https_ && port == answeringPort_;
  if (port == answeringPort_ && !cameraPorts_.empty()) port = cameraPorts_[static_cast<size_t>(i)];
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/cam/" + std::to_string(i);
}

// The silent port puts every camera there (firstSilent 0); any other port puts every camera at the
// answering port (firstSilent n).
std::string CameraFleet::StartConfig(int port, const std::string& interval) const {
  return port == silentPort_ ? StartConfigSplit(0, interval) : StartConfigSplit(n_, interval);
}

// Cameras below firstSilent answer: with 4 cameras and firstSilent 2, C0 and C1 use the answering
// port and C2 and C3 use the silent one. The JSON is assembled as text, so interval is inserted
// exactly as given.
std::string CameraFleet::StartConfigSplit(int firstSilent, const std::string& interval) const {
  std::string devices;
  for (int i = 0; i < n_; ++i) {
    devices += std::string(i ? "," : "") + R"({"id":"C)" + std::to_string(i) +
               R"(","device":{"settings":{"protocol":"hls","hlsUrl":")" +
               Url(i < firstSilent ? answeringPort_ : silentPort_, i) + R"("}}})";
  }
  return R"({"tables":[{"id":"T","device":{"settings":{"interval":)" + interval +
         R"(},"tags":[{"id":"state"}]},"devices":[)" + devices + "]}]}";
}

}  // namespace camdrv::fakes
