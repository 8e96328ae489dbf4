// What the curl prober holds in memory per camera: heap bytes (glibc's count of what is in use,
// the prober's thread included) while n probes are under way at once (the burst of n cameras
// whose ticks fall together, were they all held at once), and once they are done, when the
// prober keeps its pooled easy handles (as many as may count against its limit of probes under
// way, p = ProberOptions::concurrent) and one idle connection per camera for the next probe. Two
// sizes tell a pooled handle from an idle connection:
//   connection = (idle(n) - idle(p)) / (n - p), handle = idle(p) / p - connection.
// http and https; https trusts the system's bundle with the test's own certificate authority
// added, so that what the trusted certificates cost shows as it would on a machine. The camera
// is served by a child process (forked before any thread exists), one thread per connection,
// which holds every answer back until all n requests are in, so that the peak is n probes in
// flight (held probes stall and give their places up, so all n start); its memory is not counted.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/tls.h"
#include "services/http_probe.h"

namespace {

using namespace std::chrono_literals;
namespace services = camdrv::services;

struct Shared {
  std::atomic<int> arrived{0};  // requests the camera has read
  std::atomic<int> release{0};  // answer every request read while this is below arrived
};

Shared* shared = nullptr;
camdrv::fakes::TestCertificate* tls = nullptr;
std::string bundle;  // the system's trusted certificates and the test's authority
int httpPort = 0, httpsPort = 0;

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One connection of the camera: every request head gets "200, no body" once the parent lets it.
void serveConnection(int c, SSL_CTX* ctx) {
  SSL* ssl = nullptr;
  if (ctx != nullptr) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(c);
      return;
    }
  }
  static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string got;
  char buf[4096];
  for (;;) {
    int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
      got.erase(0, end + 4);
      int mine = shared->arrived.fetch_add(1) + 1;
      while (shared->release.load() < mine) std::this_thread::sleep_for(1ms);
      if (ssl != nullptr) {
        SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      } else {
        ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      }
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::close(c);
}

void serve(int fd, SSL_CTX* ctx) {
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, ctx] { serveConnection(c, ctx); }).detach();
  }
}

size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Burst {
  double inFlight = 0;  // heap per probe under way
  double idle = 0;      // heap per camera once they are done
  std::string failure;  // of the first probe that did not get its 200
};

// n probes at once against the camera, held until all are in.
Burst burst(int n, bool https) {
  services::ProberOptions o;
  if (https) o.caFile = bundle;
  std::string url = std::string(https ? "https" : "http") + "://127.0.0.1:" +
                    std::to_string(https ? httpsPort : httpPort) + "/live.m3u8";
  int base = shared->arrived.load();
  shared->release = base;
  size_t before = heapInUse();
  Burst b;
  {
    auto p = services::NewCurlProber(o);
    std::atomic<int> done{0}, ok{0};
    std::mutex mu;
    for (int i = 0; i < n; ++i) {
      p->Get(url, 60s, [&](services::ProbeResult r) {
        if (r.outcome == services::ProbeResult::kAnswered && r.status == 200) {
          ++ok;
        } else {
          std::lock_guard l(mu);
          if (b.failure.empty()) b.failure = r.err ? r.err.Message() : "status " + std::to_string(r.status);
        }
        ++done;
      });
    }
    // Every probe is either at the camera or failed.
    while (shared->arrived.load() - base + done.load() < n) std::this_thread::sleep_for(1ms);
    b.inFlight = static_cast<double>(heapInUse() - before) / n;
    shared->release = base + n;
    while (done.load() < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the prober's thread settles its handles
    b.idle = static_cast<double>(heapInUse() - before) / n;

  }
  return b;
}

void BM_ProberMemory(benchmark::State& state) {
  bool https = state.range(0) != 0;
  int n = static_cast<int>(state.range(1));
  const int kPooled = static_cast<int>(services::ProberOptions().concurrent);
  Burst big, pooled;
  for (auto _ : state) {
    big = burst(n, https);
    pooled = burst(kPooled, https);
  }
  if (!big.failure.empty() || !pooled.failure.empty()) {
    std::string why = "a probe did not get its 200: " + big.failure + pooled.failure;
    state.SkipWithError(why.c_str());
    return;
  }
  double connection = (big.idle * n - pooled.idle * kPooled) / (n - kPooled);
  state.counters["B_per_probe_in_flight"] = big.inFlight;
  state.counters["B_per_camera_idle"] = big.idle;
  state.counters["B_per_idle_connection"] = connection;
  state.counters["B_per_pooled_handle"] = pooled.idle - connection;
}
BENCHMARK(BM_ProberMemory)->ArgNames({"https", "n"})->Args({0, 1000})->Args({1, 1000})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The camera: forked before any thread exists, ended with the bench.
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  shared = new (mem) Shared;
  tls = new camdrv::fakes::TestCertificate;
  if (!tls->error().empty()) {
    std::fprintf(stderr, "probe_bench: %s\n", tls->error().c_str());
    return 1;
  }
  bundle = tls->caFile() + ".bundle";
  {
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt"), own(tls->caFile());
    std::ofstream out(bundle);
    out << system.rdbuf() << own.rdbuf();
  }
  int httpFd = listenLoopback(), httpsFd = listenLoopback();
  httpPort = portOf(httpFd);
  httpsPort = portOf(httpsFd);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, tls->cert());
    SSL_CTX_use_PrivateKey(ctx, tls->key());
    std::thread([httpFd] { serve(httpFd, nullptr); }).detach();
    serve(httpsFd, ctx);
    ::_exit(0);
  }
  ::close(httpFd);
  ::close(httpsFd);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
