#pragma once
// The cameras of the benchmarks: a child process, forked while the benchmark has no thread yet,
// that serves n cameras with one epoll loop on two loopback ports and counts, in memory shared
// with the benchmark, the requests of every camera ("GET /cam/<n> ...") and the connections it
// took. On the answering port every request gets an empty 200 (the connection stays open), on the
// silent one nothing ever. The cameras' CPU and memory are their own process's, never counted
// with what is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

namespace camdrv::benchsupport {

class Cameras {
 public:
  // Forks the cameras' process; false when it cannot be had.
  bool Start(int n) {
    n_ = n;
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>) * static_cast<size_t>(n + 1), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    tries_ = new (shared) std::atomic<int>[static_cast<size_t>(n + 1)]();
    accepted_ = tries_ + n;
    int answering = listenLoopback(), silent = listenLoopback();
    if (answering < 0 || silent < 0) return false;
    answeringPort_ = portOf(answering);
    silentPort_ = portOf(silent);
    child_ = ::fork();
    if (child_ == 0) serve(answering, silent);
    ::close(answering);
    ::close(silent);
    return child_ > 0;
  }
  // Ends the cameras' process.
  void Stop() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

  int answeringPort() const { return answeringPort_; }
  int silentPort() const { return silentPort_; }
  // Requests of camera i so far (settable, so a case can count from zero).
  std::atomic<int>& tries(int i) { return tries_[i]; }
  int totalTries() const {
    int sum = 0;
    for (int i = 0; i < n_; ++i) sum += tries_[i].load();
    return sum;
  }
  int accepted() const { return accepted_->load(); }

  // The start configuration of the cameras at port, one table "T" with the given interval
  // whose devices "C<i>" ask for "/cam/<i>".
  std::string StartConfig(int port, const std::string& interval) const {
    std::string devices;
    for (int i = 0; i < n_; ++i) {
      devices += std::string(i ? "," : "") + R"({"id":"C)" + std::to_string(i) +
                 R"(","device":{"settings":{"protocol":"hls","hlsUrl":"http://127.0.0.1:)" + std::to_string(port) +
                 "/cam/" + std::to_string(i) + R"("}}})";
    }
    return R"({"tables":[{"id":"T","device":{"settings":{"interval":)" + interval +
           R"(},"tags":[{"id":"state"}]},"devices":[)" + devices + "]}]}";
  }

 private:
  static int listenLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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

  static int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  [[noreturn]] void serve(int answering, int silent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int ep = ::epoll_create1(0);
    for (int fd : {answering, silent}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::unordered_map<int, std::pair<bool, std::string>> conns;  // fd -> answers?, unread bytes
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    epoll_event events[256];
    static char buf[16384];
    for (;;) {
      int n = ::epoll_wait(ep, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == answering || fd == silent) {
          for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
            conns[c] = {fd == answering, ""};
            accepted_->fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        }
        auto& [answers, pending] = conns[fd];
        ssize_t got;
        bool closed = false;
        while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) pending.append(buf, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN)) closed = true;
        for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          size_t p = pending.find("/cam/");
          if (p != std::string::npos && p < end) {
            int cam = std::atoi(pending.c_str() + p + 5);
            if (cam >= 0 && cam < n_) tries_[cam].fetch_add(1, std::memory_order_relaxed);
          }
          pending.erase(0, end + 4);
          if (answers) (void)::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        }
        if (closed) {
          ::close(fd);
          conns.erase(fd);
        }
      }
    }
  }

  int n_ = 0;
  std::atomic<int>* tries_ = nullptr;
  std::atomic<int>* accepted_ = nullptr;
  int answeringPort_ = 0, silentPort_ = 0;
  pid_t child_ = -1;
};

}  // namespace camdrv::benchsupport
