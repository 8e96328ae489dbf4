#include "services/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "fakes/connect_proxy.h"
#include "fakes/http_server.h"
#include "fakes/process.h"
#include "fakes/tls.h"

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

// Options with no proxy and the system's certificates, whatever the environment of the test holds.
ProberOptions Plain() { return ProberOptions{}; }

std::string Describe(const ProbeResult& r) {
  return std::to_string(r.outcome) + " " + std::to_string(r.status) + " " + (r.err ? r.err.Message() : "");
}

// A server that answers every request on a connection with one fixed head
// (an empty one: never answers), each held back for hold first and followed
// by trickle one byte every between, and counts the connections it accepted,
// those open now and at most, the requests it read and the most it held at
// once.
class RawServer {
 public:
  explicit RawServer(std::string head, std::chrono::milliseconds hold = std::chrono::milliseconds(0),
                     std::string trickle = "", std::chrono::milliseconds between = std::chrono::milliseconds(0))
      : head_(std::move(head)), hold_(hold), trickle_(std::move(trickle)), between_(between) {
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
  int Requests() const { return requests_; }
  int MostHeldAtOnce() const { return most_; }
  int Open() const { return open_; }
  // What the server does with a request that comes on a connection it has
  // answered before (with every request but its very first one, when
  // everyButTheFirst): answers it, resets the connection, closes it, or
  // sends the status line and then resets it.
  enum Reuse { kAnswer, kReset, kClose, kResetAfterStatus };
  void OnReuse(Reuse r, bool everyButTheFirst = false) {
    reuse_ = r;
    everyButTheFirst_ = everyButTheFirst;
  }
  int MostOpenAtOnce() const { return mostOpen_; }
  void ResetRequests() { requests_ = 0; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      int open = ++open_;
      for (int most = mostOpen_; open > most && !mostOpen_.compare_exchange_weak(most, open);) {
      }
      conns_.emplace_back([this, c] {
        char buf[4096];
        std::string got;
        int here = 0;  // requests on this connection
        bool stopConn = false;
        while (!stop_ && !stopConn) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
          // One answer per request head.
          for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
            got.erase(0, end + 4);
            int all = ++requests_;
            if (reuse_ != kAnswer && (++here > 1 || (everyButTheFirst_ && all > 1))) {
              if (reuse_ == kResetAfterStatus) {
                ::send(c, "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL);
                // Read before the reset comes, which would drop it unread.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
              if (reuse_ != kClose) {
                linger l{1, 0};  // a reset, not an orderly close
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              }
              stopConn = true;
              break;
            }
            int held = ++held_;
            for (int most = most_; held > most && !most_.compare_exchange_weak(most, held);) {
            }
            for (auto until = std::chrono::steady_clock::now() + hold_;
                 !stop_ && std::chrono::steady_clock::now() < until;) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            --held_;  // before the answer goes, so the prober cannot see it before the count drops
            if (!head_.empty()) ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
            for (size_t i = 0; i < trickle_.size() && !stop_; ++i) {
              std::this_thread::sleep_for(between_);
              if (::send(c, &trickle_[i], 1, MSG_NOSIGNAL) != 1) break;
            }
          }
        }
        --open_;
        ::close(c);
      });
    }
  }

  std::string head_;
  std::chrono::milliseconds hold_;
  std::string trickle_;
  std::chrono::milliseconds between_;
  std::atomic<Reuse> reuse_{kAnswer};
  std::atomic<bool> everyButTheFirst_{false};
  std::atomic<int> requests_{0}, held_{0}, most_{0}, open_{0}, mostOpen_{0};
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

TEST(HttpProbeTest, CredentialsRunToTheLastAtOfTheAuthority) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string userinfo;  // as written before the host, "@" included; empty: none
    std::string path;
    std::string credentials;  // what the camera is asked with; empty: no Authorization
  };
  for (const Case& c : {
           Case{"admin:p@ss@", "/a", "admin:p@ss"},
           Case{"user@mail.com:pw@", "/b", "user@mail.com:pw"},
           Case{"a%40b:c@", "/c", "a@b:c"},
           Case{":@", "/d", ":"},
           Case{"", "/live@2x.m3u8", ""},
           Case{"admin:p@ss@", "/e@f", "admin:p@ss"},
       }) {
    server.SetStatus(c.path, 200, "#EXTM3U\n");
    std::string url = "http://" + c.userinfo + hostPort + c.path;
    ProbeResult r = Probe(*NewCurlProber(Plain()), url);
    EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << url << ": " << Describe(r);
    EXPECT_EQ(r.status, 200) << url << ": " << Describe(r);
    EXPECT_EQ(server.Count(c.path), 1) << url;
    std::string expected = c.credentials.empty() ? "" : "Basic " + base::Base64Encode(c.credentials);
    EXPECT_EQ(server.LastHeader(c.path, "Authorization"), expected) << url;
  }
  // The same addresses where nothing answers: the failure shows them masked.
  fakes::ClosedPort closed;
  for (const char* userinfo : {"admin:p@ss@", "user@mail.com:pw@"}) {
    std::string url = std::string("http://") + userinfo + "127.0.0.1:" + std::to_string(closed.port()) + "/x";
    ProbeResult r = Probe(*NewCurlProber(Plain()), url);
    ASSERT_TRUE(r.err) << url;
    EXPECT_NE(r.err.Message().find("Get \"http://******@127.0.0.1:"), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.err.Message().find("ss@"), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.err.Message().find("mail"), std::string::npos) << r.err.Message();
  }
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

TEST(HttpProbeTest, AHeadTooLargeForTheProbeIsNamed) {
  struct Case {
    const char* what;
    std::string head;
  };
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "X-Part-" + std::to_string(i) + ": " + std::string(50 * 1024, 'b') + "\r\n";
  for (const Case& c : {
           Case{"one 150 KB header", "X-Big: " + std::string(150 * 1024, 'a') + "\r\n"},
           Case{"eight 50 KB headers", eight},
       }) {
    RawServer server("HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 0\r\n\r\n");
    ProbeResult r = Probe(*NewCurlProber(Plain()), server.Url());
    EXPECT_EQ(r.outcome, ProbeResult::kFailed) << c.what << ": " << Describe(r);
    EXPECT_NE(Describe(r).find("header too large for the probe"), std::string::npos) << c.what << ": " << Describe(r);
    EXPECT_EQ(Describe(r).find("Out of memory"), std::string::npos) << c.what << ": " << Describe(r);
  }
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

// Starts n probes of url at once: their outcomes to come.
std::vector<std::future<ProbeResult>> Launch(Prober& p, const std::string& url, int n,
                                             std::chrono::milliseconds deadline) {
  std::vector<std::future<ProbeResult>> futures;
  for (int i = 0; i < n; ++i) {
    auto done = std::make_shared<std::promise<ProbeResult>>();
    futures.push_back(done->get_future());
    p.Get(url, deadline, [done](ProbeResult r) { done->set_value(std::move(r)); });
  }
  return futures;
}

// Starts n probes of url at once and waits for every outcome.
std::vector<ProbeResult> ProbeAll(Prober& p, const std::string& url, int n, std::chrono::milliseconds deadline) {
  std::vector<ProbeResult> out;
  for (auto& f : Launch(p, url, n, deadline)) {
    if (f.wait_for(60s) != std::future_status::ready) {
      out.push_back(ProbeResult{ProbeResult::kFailed, 0, base::New("no outcome")});
      continue;
    }
    out.push_back(f.get());
  }
  return out;
}

TEST(HttpProbeTest, ShortBodiesAreReadSoTheConnectionStays) {
  struct Case {
    const char* what;
    std::string answer;
    int connections;  // for three probes in a row
  };
  std::string big(9000, 'x');
  for (const Case& c : {
           Case{"a playlist", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n#EXTM3U\n", 1},
           Case{"a page of another status", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n", 1},
           Case{"8 KB", "HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'x'), 1},
           Case{"a body past 8 KB", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + big, 3},
           Case{"a chunked playlist", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n#EXTM3U\n\r\n0\r\n\r\n", 1},
           Case{"a playlist in three chunks",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n#EXTM3U\n\r\n3\r\nab\n\r\n4\r\ncd\r\n\r\n0\r\n\r\n", 1},
           Case{"chunks past 8 KB",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2328\r\n" + big + "\r\n0\r\n\r\n", 3},
           Case{"a body that ends with its connection", "HTTP/1.1 200 OK\r\n\r\n#EXTM3U\n", 3},
           Case{"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\n#EXTM3U\n", 3},
           Case{"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n#EXTM3U\n", 3},
       }) {
    RawServer server(c.answer);
    auto p = NewCurlProber(Plain());
    for (int i = 0; i < 3; ++i) {
      ProbeResult r = Probe(*p, server.Url());
      EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << c.what << ": " << Describe(r);
    }
    EXPECT_EQ(server.Requests(), 3) << c.what;
    EXPECT_EQ(server.Accepted(), c.connections) << c.what;
  }
}

TEST(HttpProbeTest, TheOutcomeNeverWaitsForAShortBody) {
  // The head, a tenth of the body it announces, then silence.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n#EXTM3U\n");
  auto p = NewCurlProber(Plain());
  auto start = std::chrono::steady_clock::now();
  ProbeResult r = Probe(*p, server.Url(), 30s);
  EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << Describe(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(HttpProbeTest, AKeptConnectionThatFailsBeforeTheAnswerIsTriedOnceMoreOnANewOne) {
  struct Case {
    const char* what;
    RawServer::Reuse reuse;
    bool everyButTheFirst;
    bool answered;    // the second probe, on the connection of the first
    int connections;  // for the two
    int requests;
  };
  for (const Case& c : {
           // The reuse fails, and the request goes again on a connection of its own.
           Case{"reset", RawServer::kReset, false, true, 2, 3},
           Case{"closed", RawServer::kClose, false, true, 2, 3},
           // Not the connection's fault alone: the answer had begun.
           Case{"reset after the status line", RawServer::kResetAfterStatus, false, false, 1, 2},
           // The new connection fails too: once more only.
           Case{"reset on every connection", RawServer::kReset, true, false, 2, 3},
       }) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    server.OnReuse(c.reuse, c.everyButTheFirst);
    auto p = NewCurlProber(Plain());
    EXPECT_EQ(Probe(*p, server.Url()).status, 200) << c.what;
    ProbeResult r = Probe(*p, server.Url());
    EXPECT_EQ(r.outcome == ProbeResult::kAnswered && r.status == 200, c.answered) << c.what << ": " << Describe(r);
    EXPECT_EQ(server.Accepted(), c.connections) << c.what;
    EXPECT_EQ(server.Requests(), c.requests) << c.what;
  }
  // A camera that closes a connection just as it is used again, probe after
  // probe (one that resets connections idle for exactly its interval): curl
  // tries a few of those again by itself, but counts them over the life of
  // its handle and gives up after five.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  server.OnReuse(RawServer::kReset);
  auto p = NewCurlProber(Plain());
  for (int i = 0; i < 20; ++i) {
    ProbeResult r = Probe(*p, server.Url());
    EXPECT_EQ(r.status, 200) << i << ": " << Describe(r);
  }
  EXPECT_EQ(server.Accepted(), 20);
}

TEST(HttpProbeTest, TheNextProbeWaitsForTheLastBodyToDrain) {
  // The body comes in 60 ms after the head: each probe's outcome is known
  // before it ends, and the next probe of the camera, at once, takes the
  // same connection once it has.
  const std::string body = "#EXTM3U\nab\ncd\n";
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", 0ms, body, 4ms);
  auto p = NewCurlProber(Plain());
  for (int i = 0; i < 5; ++i) {
    ProbeResult r = Probe(*p, server.Url());
    EXPECT_EQ(r.status, 200) << Describe(r);
  }
  EXPECT_EQ(server.Requests(), 5);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpProbeTest, SlowAndStalledBodiesHoldNothingThatQuickCamerasNeed) {
  // Two cameras whose 2 KB body trickles over 4 s, two whose body stops short
  // of its announced length, four that answer at once; eight descriptors.
  RawServer trickling("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", 0ms, std::string(2000, 'x'), 2ms);
  RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n#EXTM3U\n");
  RawServer quick("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n#EXTM3U\n");
  ProberOptions o = Plain();
  o.threads = 1;
  o.descriptors = 8;
  auto p = NewCurlProber(o);
  std::vector<std::string> slow, fast;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(trickling.Url() + "?cam=" + std::to_string(i));
    slow.push_back(stalled.Url() + "?cam=" + std::to_string(i));
  }
  for (int i = 0; i < 4; ++i) fast.push_back(quick.Url() + "?cam=" + std::to_string(i));
  // Rounds of every camera, as a period's ticks bring them; the slow bodies
  // of one round are still coming when the next begins.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<ProbeResult>> slowOnes, fastOnes;
    for (const std::string& u : slow) slowOnes.push_back(std::move(Launch(*p, u, 1, 5s).front()));
    for (const std::string& u : fast) fastOnes.push_back(std::move(Launch(*p, u, 1, 1s).front()));
    for (auto* group : {&slowOnes, &fastOnes}) {
      for (auto& f : *group) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        ProbeResult r = f.get();
        EXPECT_EQ(r.status, 200) << Describe(r);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // A slow body is cut with its connection: no camera holds more than about
  // two at once, and the quick ones keep theirs.
  EXPECT_LE(trickling.MostOpenAtOnce(), 4);
  EXPECT_LE(stalled.MostOpenAtOnce(), 4);
  EXPECT_EQ(quick.Accepted(), 4);
  EXPECT_EQ(quick.Requests(), 24);
}

TEST(HttpProbeTest, AProbeWithoutADescriptorWaitsForOneAndThenSaysSo) {
  RawServer silent("");
  RawServer answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ProberOptions o = Plain();
  o.threads = 1;
  o.descriptors = 8;  // eight transfers under way at once: an IP literal takes one
  struct Case {
    std::chrono::milliseconds deadline;
    bool answered;  // else: out of descriptors
  };
  for (const Case& c : {Case{300ms, false}, Case{20s, true}}) {
    auto p = NewCurlProber(o);
    // Eight silent cameras hold every descriptor for a second.
    std::vector<std::future<ProbeResult>> holders = Launch(*p, silent.Url(), 8, 1000ms);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         silent.Requests() < 8 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(silent.Requests(), 8);
    ProbeResult r = Probe(*p, answering.Url(), c.deadline);
    if (c.answered) {
      EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << Describe(r);
      EXPECT_EQ(r.status, 200) << Describe(r);
    } else {
      EXPECT_EQ(r.outcome, ProbeResult::kFailed) << Describe(r);
      EXPECT_NE(Describe(r).find("too many open files (open-file limit "), std::string::npos) << Describe(r);
    }
    for (auto& f : holders) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      EXPECT_NE(Describe(f.get()).find("context deadline exceeded"), std::string::npos);
    }
    silent.ResetRequests();
  }
  EXPECT_EQ(answering.Requests(), 1);
}

TEST(HttpProbeTest, EveryProbeThatNeverHadADescriptorSaysSo) {
  RawServer silent("");
  ProberOptions o = Plain();
  o.threads = 1;
  o.descriptors = 4;
  auto p = NewCurlProber(o);
  // Four cameras hold the descriptors for longer than any of the six behind
  // them waits.
  std::vector<std::future<ProbeResult>> holders;
  for (int i = 0; i < 4; ++i) {
    auto one = Launch(*p, silent.Url() + "?hold=" + std::to_string(i), 1, 3s);
    holders.push_back(std::move(one.front()));
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       silent.Requests() < 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(silent.Requests(), 4);
  std::vector<std::future<ProbeResult>> waiting;
  for (int i = 0; i < 6; ++i) {
    auto one = Launch(*p, silent.Url() + "?wait=" + std::to_string(i), 1, 300ms);
    waiting.push_back(std::move(one.front()));
  }
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    ProbeResult r = f.get();
    EXPECT_NE(Describe(r).find("too many open files (open-file limit "), std::string::npos) << Describe(r);
  }
  for (auto& f : holders) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_NE(Describe(f.get()).find("context deadline exceeded"), std::string::npos);
  }
  EXPECT_EQ(silent.Requests(), 4);
}

TEST(HttpProbeTest, WhenDescriptorsAreShortCamerasThatAnsweredGoFirst) {
  RawServer silent("");
  RawServer answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ProberOptions o = Plain();
  o.threads = 1;
  o.descriptors = 4;
  auto p = NewCurlProber(o);
  auto cam = [](const RawServer& s, int i) { return s.Url() + "?cam=" + std::to_string(i); };
  // Each camera once, so that the prober knows which answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Probe(*p, cam(answering, i)).status, 200);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Probe(*p, cam(silent, i), 100ms).outcome, ProbeResult::kFailed);
  // Rounds of the six silent cameras, then the three answering ones: the
  // silent ones would hold every descriptor for their whole deadline.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int before = silent.Requests();
    std::vector<std::future<ProbeResult>> silentOnes, answers;
    for (int i = 0; i < 6; ++i) silentOnes.push_back(std::move(Launch(*p, cam(silent, i), 1, 3s).front()));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         silent.Requests() < before + 4 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(silent.Requests(), before + 4);
    // Their deadline is shorter than the silent ones'.
    for (int i = 0; i < 3; ++i) answers.push_back(std::move(Launch(*p, cam(answering, i), 1, 1500ms).front()));
    for (auto& f : answers) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      ProbeResult r = f.get();
      EXPECT_EQ(r.status, 200) << Describe(r);
    }
    // The silent probes that gave their place, and those that never had one,
    // blame the limit; the others ran to their own deadline. (How many gave
    // theirs depends on whether an answering camera's kept connection was
    // still open when its probe came, so it is not counted.)
    for (auto& f : silentOnes) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      std::string d = Describe(f.get());
      if (d.find("too many open files (open-file limit ") == std::string::npos) {
        EXPECT_NE(d.find("context deadline exceeded"), std::string::npos) << d;
      }
    }
  }
}

TEST(HttpProbeTest, KeptConnectionsMayUseWhatTransfersDoNot) {
  // Ten cameras of one thread with eight descriptors, probed in turn: six
  // keep their connections (the budget less a quarter for transfers), the
  // others' close with each probe rather than take one of theirs.
  std::vector<std::unique_ptr<RawServer>> cameras;
  for (int i = 0; i < 10; ++i) cameras.push_back(std::make_unique<RawServer>("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  ProberOptions o = Plain();
  o.threads = 1;
  o.descriptors = 8;
  auto p = NewCurlProber(o);
  for (int round = 0; round < 3; ++round) {
    for (auto& c : cameras) EXPECT_EQ(Probe(*p, c->Url()).status, 200);
  }
  for (size_t i = 0; i < cameras.size(); ++i) EXPECT_EQ(cameras[i]->Accepted(), i < 6 ? 1 : 3) << i;
}

TEST(HttpProbeTest, TheConnectionsOfCamerasNoLongerProbedAreClosed) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  RawServer kept(answer), dropped(answer), droppedMidProbe(answer, 300ms);
  auto p = NewCurlProber(Plain());
  for (RawServer* s : {&kept, &dropped, &droppedMidProbe}) EXPECT_EQ(Probe(*p, s->Url()).status, 200);
  // A probe of the last one is under way while a start drops it.
  std::vector<std::future<ProbeResult>> underWay = Launch(*p, droppedMidProbe.Url(), 1, 5s);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       droppedMidProbe.Requests() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  p->Retain({kept.Url(), "not an address"});
  ASSERT_EQ(underWay.front().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(underWay.front().get().status, 200);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (dropped.Open() > 0 || droppedMidProbe.Open() > 0) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(dropped.Open(), 0);
  EXPECT_EQ(droppedMidProbe.Open(), 0);
  EXPECT_EQ(kept.Open(), 1);
  // The camera still probed keeps its connection, and one probed again
  // connects anew.
  EXPECT_EQ(Probe(*p, kept.Url()).status, 200);
  EXPECT_EQ(Probe(*p, dropped.Url()).status, 200);
  EXPECT_EQ(kept.Accepted(), 1);
  EXPECT_EQ(dropped.Accepted(), 2);
}

TEST(HttpProbeTest, CamerasAreSharedAmongTheProbeThreads) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  ProberOptions o = Plain();
  o.threads = 3;
  auto p = NewCurlProber(o);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::future<ProbeResult>> futures;
  // Enough cameras that every thread has its share of them, whatever the port.
  for (int i = 0; i < 300; ++i) {
    std::string path = "/cam/" + std::to_string(i);
    server.SetStatus(path, 200);
    auto done = std::make_shared<std::promise<ProbeResult>>();
    futures.push_back(done->get_future());
    p->Get(server.Url(path), 5s, [done, &mu, &threads](ProbeResult r) {
      {
        std::lock_guard<std::mutex> l(mu);
        threads.insert(std::this_thread::get_id());
      }
      done->set_value(std::move(r));
    });
    // One at a time: the loopback server has a few threads only.
    ASSERT_EQ(futures.back().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(futures.back().get().status, 200);
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(threads.size(), 3u);
}

TEST(HttpProbeTest, ABurstOfProbesSharesTheLimitOfTransfers) {
  // The limit is the process's, however many threads share its cameras: a
  // thread added holds no more transfers (and their memory) under way.
  for (size_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    // Every answer is held 100 ms, so probes that all start at once would all be held together.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 100ms);
    ProberOptions o = Plain();
    o.threads = threads;
    o.concurrent = 4;
    o.stallAfter = std::chrono::hours(1);  // nothing stalls here
    auto p = NewCurlProber(o);
    // Forty cameras of one host, so that every thread has its share of them.
    std::vector<std::future<ProbeResult>> futures;
    for (int i = 0; i < 40; ++i) {
      std::vector<std::future<ProbeResult>> one = Launch(*p, server.Url() + "?cam=" + std::to_string(i), 1, 30s);
      futures.push_back(std::move(one.front()));
    }
    for (auto& f : futures) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      ProbeResult r = f.get();
      EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << Describe(r);
      EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(server.Requests(), 40);
    EXPECT_LE(server.MostHeldAtOnce(), 4);
    // The few transfers take turns on the connections they opened.
    EXPECT_LE(server.Accepted(), 4);
  }
}

TEST(HttpProbeTest, CamerasThatNeverAnswerHoldTheirPlacesOnlyUntilTheyStall) {
  RawServer silent("");
  ProberOptions o = Plain();
  o.concurrent = 2;
  o.stallAfter = 20ms;
  auto p = NewCurlProber(o);
  // Ten turns of 20 ms, well inside the deadline: every camera is asked, none fails unasked.
  for (const ProbeResult& r : ProbeAll(*p, silent.Url(), 20, 3s)) {
    EXPECT_EQ(r.outcome, ProbeResult::kFailed) << Describe(r);
    EXPECT_NE(Describe(r).find("context deadline exceeded"), std::string::npos) << Describe(r);
  }
  EXPECT_EQ(silent.Requests(), 20);
}

TEST(HttpProbeTest, ClosingTheProberEndsItsProbes) {
  fakes::HttpServer server;
  ASSERT_EQ(server.error(), "");
  server.SetStatus("/slow", 200);
  server.SetDelay("/slow", 20s);
  // One probe under way, two waiting for their turn.
  ProberOptions o = Plain();
  o.concurrent = 1;
  o.stallAfter = std::chrono::hours(1);
  auto p = NewCurlProber(o);
  std::vector<std::future<ProbeResult>> futures = Launch(*p, server.Url("/slow"), 3, 30s);
  ASSERT_EQ(server.WaitForCount("/slow", 1, 30s), 1);
  p.reset();
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    ProbeResult r = f.get();
    EXPECT_EQ(r.outcome, ProbeResult::kFailed);
    EXPECT_NE(Describe(r).find("prober stopped"), std::string::npos) << Describe(r);
  }
  EXPECT_EQ(server.Count("/slow"), 1);
}

// The address of a loopback server by a name that the loopback rule does not take for this
// machine, so that a proxy may carry it.
constexpr const char* kMapped = "[::ffff:127.0.0.1]";

TEST(HttpProbeTest, AnHttpsCameraAnswersThroughTheTunnelOfAProxy) {
  fakes::TestCertificate tls;
  ASSERT_EQ(tls.error(), "");
  fakes::HttpServer camera(tls);
  ASSERT_EQ(camera.error(), "");
  camera.SetStatus("/ok", 200, "#EXTM3U\n");
  camera.SetStatus("/missing", 404);
  camera.SetRedirect("/moved", 302, "/ok");
  fakes::ConnectProxy proxy;
  ASSERT_EQ(proxy.error(), "");
  ProberOptions o = Plain();
  o.httpsProxy = proxy.Url();
  o.caFile = tls.caFile();
  auto p = NewCurlProber(o);
  struct Case {
    const char* path;
    int status;
  };
  // The camera's own answers count, never the proxy's "200 Connection established".
  for (const Case& c : {Case{"/ok", 200}, Case{"/missing", 404}, Case{"/moved", 200}}) {
    ProbeResult r = Probe(*p, camera.UrlAt(kMapped, c.path));
    EXPECT_EQ(r.outcome, ProbeResult::kAnswered) << c.path << ": " << Describe(r);
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  EXPECT_EQ(camera.Count("/ok"), 2);
  EXPECT_EQ(camera.Count("/missing"), 1);
  EXPECT_GE(proxy.Tunnels(), 1);
  for (const std::string& req : proxy.Requests()) {
    EXPECT_EQ(req, "CONNECT " + std::string(kMapped) + ":" + std::to_string(camera.port())) << req;
  }
}

TEST(HttpProbeTest, ARefusedOrUntrustedTunnelFailsTheProbe) {
  fakes::TestCertificate tls;
  ASSERT_EQ(tls.error(), "");
  fakes::HttpServer camera(tls);
  ASSERT_EQ(camera.error(), "");
  camera.SetStatus("/ok", 200);
  fakes::ConnectProxy proxy;
  ASSERT_EQ(proxy.error(), "");
  fakes::ClosedPort closed;
  proxy.RefuseTunnelsTo(camera.port());
  ProberOptions o = Plain();
  o.httpsProxy = "http://user:hunter2@127.0.0.1:" + std::to_string(proxy.port());
  o.caFile = tls.caFile();
  auto p = NewCurlProber(o);
  std::string refused = camera.UrlAt(kMapped, "/ok");
  std::string unreachable = "https://" + std::string(kMapped) + ":" + std::to_string(closed.port()) + "/ok";
  struct Case {
    std::string url;
    const char* says;
  };
  for (const Case& c : {Case{refused, "403"}, Case{unreachable, "502"}}) {
    ProbeResult r = Probe(*p, c.url);
    EXPECT_EQ(r.outcome, ProbeResult::kFailed) << c.url << ": " << Describe(r);
    ASSERT_TRUE(r.err) << c.url;
    EXPECT_NE(r.err.Message().find("Get \"" + c.url + "\": "), std::string::npos) << r.err.Message();
    EXPECT_NE(r.err.Message().find(c.says), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.err.Message().find("hunter2"), std::string::npos) << r.err.Message();
  }
  EXPECT_EQ(proxy.Refused(), 1);
  EXPECT_EQ(camera.Count("/ok"), 0);

  // A tunnel that stands leads to a certificate that only the test's authority vouches for.
  fakes::ConnectProxy open;
  ASSERT_EQ(open.error(), "");
  ProberOptions system = Plain();
  system.httpsProxy = open.Url();
  ProbeResult r = Probe(*NewCurlProber(system), camera.UrlAt(kMapped, "/ok"));
  EXPECT_EQ(r.outcome, ProbeResult::kFailed) << Describe(r);
  EXPECT_EQ(open.Tunnels(), 1);
  EXPECT_EQ(camera.Count("/ok"), 0);
}

TEST(HttpProbeTest, NoProxyAndTheLoopbackRuleDecideEachRequest) {
  fakes::HttpServer camera;
  ASSERT_EQ(camera.error(), "");
  camera.SetStatus("/ok", 200);
  fakes::ConnectProxy proxy;
  ASSERT_EQ(proxy.error(), "");
  std::string port = std::to_string(camera.port());
  struct Case {
    std::string noProxy;
    std::string host;
    bool viaProxy;
  };
  for (const Case& c : {
           Case{"", kMapped, true},
           Case{"*", kMapped, false},
           Case{" * ", kMapped, false},
           Case{"example.com,*", kMapped, false},
           Case{"example.com", kMapped, true},
           Case{"::ffff:127.0.0.1", kMapped, false},
           Case{"[::FFFF:127.0.0.1]", kMapped, false},
           Case{"[::ffff:127.0.0.1]:" + port, kMapped, false},
           Case{"[::ffff:127.0.0.1]:1", kMapped, true},
           Case{"::ffff:127.0.0.0/104", kMapped, false},
           Case{"fd00::/8", kMapped, true},
           // This machine by its loopback, whatever NO_PROXY says.
           Case{"", "127.0.0.1", false},
           Case{"example.com", "localhost", false},
           Case{"", "[::1]", false},
       }) {
    ProberOptions o = Plain();
    o.httpProxy = proxy.Url();
    o.noProxy = c.noProxy;
    int before = proxy.Forwarded();
    int served = camera.Count("/ok");
    ProbeResult r = Probe(*NewCurlProber(o), camera.UrlAt(c.host, "/ok"));
    std::string what = "NO_PROXY=\"" + c.noProxy + "\" " + c.host;
    if (c.host == "[::1]") {
      // The camera listens on 127.0.0.1 only: straight to ::1 is refused, through the proxy it
      // would answer.
      EXPECT_EQ(r.outcome, ProbeResult::kFailed) << what << ": " << Describe(r);
    } else {
      EXPECT_EQ(r.status, 200) << what << ": " << Describe(r);
      EXPECT_EQ(camera.Count("/ok"), served + 1) << what;
    }
    EXPECT_EQ(proxy.Forwarded() - before, c.viaProxy ? 1 : 0) << what;
  }
}

TEST(HttpProbeTest, NoProxyListsKeepEveryStandardForm) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool matches;
  };
  for (const Case& c : {
           Case{"", "example.com", 80, false},
           Case{"*", "example.com", 80, true},
           Case{"a.org, * ,b.org", "10.0.0.9", 443, true},
           Case{"*.", "example.com", 80, false},
           // A name: itself and every host below it, never a longer name.
           Case{"example.com", "example.com", 80, true},
           Case{"example.com", "cam.example.com", 80, true},
           Case{"example.com", "badexample.com", 80, false},
           Case{"example.com", "example.com.evil", 80, false},
           Case{" EXAMPLE.com ", "Cam.Example.COM", 80, true},
           // Below it only.
           Case{".example.com", "example.com", 80, false},
           Case{".example.com", "cam.example.com", 80, true},
           Case{"*.example.com", "example.com", 80, false},
           Case{"*.example.com", "a.b.example.com", 80, true},
           // With a port.
           Case{"example.com:8080", "example.com", 8080, true},
           Case{"example.com:8080", "example.com", 80, false},
           Case{"10.0.0.9:554", "10.0.0.9", 554, true},
           Case{"10.0.0.9:554", "10.0.0.9", 80, false},
           Case{"[fd00::9]:8080", "[fd00::9]", 8080, true},
           Case{"[fd00::9]:8080", "fd00::9", 80, false},
           // Addresses.
           Case{"10.0.0.9", "10.0.0.9", 80, true},
           Case{"10.0.0.9", "10.0.0.90", 80, false},
           Case{"fd00::9", "[FD00:0:0::9]", 80, true},
           Case{"[fd00::9]", "fd00::9", 80, true},
           Case{"10.0.0.9", "::ffff:10.0.0.9", 80, false},
           // Ranges.
           Case{"10.0.0.0/8", "10.200.1.2", 80, true},
           Case{"10.0.0.0/8", "11.0.0.1", 80, false},
           Case{"192.168.1.0/25", "192.168.1.127", 80, true},
           Case{"192.168.1.0/25", "192.168.1.128", 80, false},
           Case{"0.0.0.0/0", "203.0.113.5", 80, true},
           Case{"fd00::/8", "fdff::1", 80, true},
           Case{"fd00::/8", "fe80::1", 80, false},
           Case{"10.0.0.0/8", "fd00::1", 80, false},
           Case{"10.0.0.0/8", "ten.example", 80, false},
           // Entries that mean nothing are passed over; the others still count.
           Case{",,10.0.0.0/99,example.com:x,[fd00::9,cam.local", "cam.local", 80, true},
           Case{"10.0.0.0/99", "10.0.0.1", 80, false},
       }) {
    EXPECT_EQ(NoProxyList(c.list).Matches(c.host, c.port), c.matches)
        << "NO_PROXY=\"" << c.list << "\" " << c.host << ":" << c.port;
  }
}

TEST(HttpProbeTest, LoopbackHostsAreThisMachine) {
  for (const char* h : {"localhost", "LocalHost", "cam.localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]",
                        "[0:0::1]"}) {
    EXPECT_TRUE(LoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost.example", "notlocalhost", "128.0.0.1", "10.0.0.1", "::2", "::ffff:127.0.0.1",
                        "[::ffff:127.0.0.1]", ""}) {
    EXPECT_FALSE(LoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace camdrv::services
