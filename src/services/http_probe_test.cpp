#include "services/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/http_server.h"
#include "fakes/process.h"

namespace camdrv::services {
namespace {

using namespace std::chrono_literals;

ProbeResult Probe(Prober& p, const std::string& url, std::chrono::milliseconds deadline = 5s) {
  auto done = std::make_shared<std::promise<ProbeResult>>();
  auto f = done->get_future();
  p.Get(url, deadline, [done](ProbeResult r) { done->set_value(std::move(r)); });
  if (f.wait_for(60s) != std::future_status::ready) return ProbeResult{ProbeResult::kFailed, 0, base::New("no outcome")};
  return f.get();
}

std::string Describe(const ProbeResult& r) {
  return std::to_string(r.outcome) + " " + std::to_string(r.status) + " " + (r.err ? r.err.Message() : "");
}

// A server that answers every request on a connection with one fixed head and
// counts the connections it accepted; with stall set it sends the head of a
// long answer and then nothing more.
class RawServer {
 public:
  explicit RawServer(std::string head) : head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.m3u8"; }
  int Accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      conns_.emplace_back([this, c] {
        char buf[4096];
        std::string got;
        while (!stop_) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
          // One answer per request head.
          for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
            got.erase(0, end + 4);
            ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      });
    }
  }

  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

TEST(HttpProbeTest, TheLastAnswersStatusCounts) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetStatus("/ok", 200, "#EXTM3U\n");
  server.SetStatus("/missing", 404);
  server.SetStatus("/empty", 204);
  server.SetRedirect("/moved", 302, "/ok");
  server.SetRedirect("/chain", 301, server.Url("/moved"));
  server.SetRedirect("/to-missing", 307, "missing");
  auto p = NewCurlProber();
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/ok", 200}, Case{"/missing", 404}, Case{"/empty", 204}, Case{"/moved", 200},
                        Case{"/chain", 200}, Case{"/to-missing", 404}}) {
    ProbeResult r = Probe(*p, server.Url(c.path));
    EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << c.path << ": " << Describe(r);
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  EXPECT_EQ(server.Count("/ok"), 3);
}

TEST(HttpProbeTest, FailuresSayWhyAndNeverShowCredentials) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetRedirect("/file", 302, "file:///etc/passwd");
  server.SetRedirect("/ftp", 302, "ftp://127.0.0.1/x");
  server.SetRedirect("/loop", 302, "/loop");
  fakes::ClosedPort closed;
  std::string refused = "http://admin:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/live.m3u8";
  auto p = NewCurlProber();
  struct Case {
    std::string url;
    ProbeResult::Outcome outcome;
    const char* says;
  };
  for (const Case& c : {
           Case{server.Url("/file"), ProbeResult::kFailed, "unsupported protocol scheme \"file\""},
           Case{server.Url("/ftp"), ProbeResult::kFailed, "unsupported protocol scheme \"ftp\""},
           Case{server.Url("/loop"), ProbeResult::kFailed, "stopped after 10 redirects"},
           Case{"gopher://127.0.0.1/1", ProbeResult::kFailed, "unsupported protocol scheme \"gopher\""},
           Case{refused, ProbeResult::kFailed, "Get \"http://******@127.0.0.1:"},
           Case{"http://admin:hunter2@[::1/x", ProbeResult::kBadAddress, "parse \"http://******@[::1/x\""},
           Case{"not an address", ProbeResult::kBadAddress, "parse "},
       }) {
    ProbeResult r = Probe(*p, c.url);
    EXPECT_EQ(r.outcome, c.outcome) << c.url << ": " << Describe(r);
    ASSERT_TRUE(r.err) << c.url;
    EXPECT_NE(r.err.Message().find(c.says), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.err.Message().find("hunter2"), std::string::npos) << r.err.Message();
  }
  // Ten redirects are followed: the first request and ten more.
  EXPECT_EQ(server.Count("/loop"), 11);
}

TEST(HttpProbeTest, TheDeadlineCoversAnAnswerThatDoesNotCome) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetStatus("/slow", 200);
  server.SetDelay("/slow", 20s);
  auto p = NewCurlProber();
  auto start = std::chrono::steady_clock::now();
  ProbeResult r = Probe(*p, server.Url("/slow"), 300ms);
  EXPECT_EQ(r.outcome, ProbeResult::kFailed) << Describe(r);
  EXPECT_NE(r.err.Message().find("context deadline exceeded"), std::string::npos) << r.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(HttpProbeTest, TheBodyIsNeverWaitedFor) {
  // The head of a long answer, then silence: the status is known, the probe is done.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
  auto p = NewCurlProber();
  ProbeResult r = Probe(*p, server.Url(), 30s);
  EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << Describe(r);
  EXPECT_EQ(r.status, 200);
}

TEST(HttpProbeTest, AnswersWithoutBodyKeepTheConnection) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto p = NewCurlProber();
  for (int i = 0; i < 3; ++i) {
    ProbeResult r = Probe(*p, server.Url());
    EXPECT_EQ(r.status, 200) << Describe(r);
  }
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpProbeTest, ClosingTheProberEndsItsProbes) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetStatus("/slow", 200);
  server.SetDelay("/slow", 20s);
  auto p = NewCurlProber();
  auto done = std::make_shared<std::promise<ProbeResult>>();
  auto f = done->get_future();
  p->Get(server.Url("/slow"), 30s, [done](ProbeResult r) { done->set_value(std::move(r)); });
  ASSERT_EQ(server.WaitForCount("/slow", 1, 30s), 1);
  p.reset();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get().outcome, ProbeResult::kFailed);
}

}  // namespace
}  // namespace camdrv::services
