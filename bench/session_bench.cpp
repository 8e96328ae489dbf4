// Round trips of Debug requests over loopback, with the driver's side in a
// process of its own (this program started again with --bench-client), as the
// platform meets the driver process:
// - session: the session client (stream reactor, request task, driver call,
//   JSON envelope, the stream's answer queue);
// - bare: an echo on gRPC's callback API that sends each request straight
//   back from the reactor: the fastest answer the transport allows;
// - bare via a task: the same echo, each request answered from a task of the
//   process's task pool, the next read started before the hand-over: the
//   floor for a driver that gives every request a task of its own, which the
//   session must.
// Each is measured one request at a time (p50 and p99 latency) and with 64
// requests in flight (requests/s); the summary prints them, the session's
// ratios to both echoes, and the CPU time per request with 64 in flight of the
// driver's process and of this one (the platform's side).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/session/client.h"
#include "fakes/fake_platform.h"
#include "fakes/process.h"
#include "base/task_pool.h"
#include "logger/logger.h"
#include "support/null_app.h"

namespace camdrv::driver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EchoDriver : public Driver {
 public:
  base::Result<base::Value> BatchRun(const base::Context&, App&, const entity::BatchCommand&) override { return {}; }
  base::Result<base::Value> Debug(const base::Context&, App&, const base::Bytes& data) override {
    return base::Value(std::string(data.begin(), data.end()));
  }
  base::Result<base::Value> HttpProxy(const base::Context&, App&, const std::string&, const std::optional<HttpHeader>&,
                                      const base::Bytes&) override {
    return {};
  }
  base::Result<base::Value> Run(const base::Context&, App&, const entity::Command&) override { return {}; }
  base::Result<std::string> Schema(const base::Context&, App&, const std::string&) override { return {}; }
  base::Error Start(const base::Context&, App&, const base::Bytes&) override { return {}; }
  base::Error Stop(const base::Context&, App&) override { return {}; }
  base::Result<base::Value> WriteTag(const base::Context&, App&, const entity::Command&) override { return {}; }
};


// The floor of the transport: a Debug stream on gRPC's callback API over raw
// buffers that sends every request straight back, without decoding it, from
// its read's completion or (viaTask) from a task of the default pool. One
// write in flight; while more are queued, a write goes out with the buffer
// hint.
class BareEcho : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  BareEcho(const std::string& target, bool viaTask)
      : channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())), stub_(channel_),
        viaTask_(viaTask) {
    stub_.PrepareBidiStreamingCall(&ctx_, "/driver.DriverService/DebugStream", grpc::StubOptions(), this);
    StartRead(&in_);
    StartCall();
  }
  ~BareEcho() {
    ctx_.TryCancel();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (viaTask_) {
      // As the session's streams do: the next read starts before the
      // hand-over.
      auto b = std::make_shared<grpc::ByteBuffer>(std::move(in_));
      in_.Clear();
      StartRead(&in_);
      if (base::DefaultPool().Spawn([this, b] { answer(std::move(*b)); })) answer(std::move(*b));
      return;
    }
    answer(std::move(in_));
    in_.Clear();
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    queue_.pop_front();
    if (ok) writeNextLocked();
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  void answer(grpc::ByteBuffer b) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(b));
    if (!writing_) writeNextLocked();
  }
  void writeNextLocked() {
    if (queue_.empty()) return;
    writing_ = true;
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();
    StartWrite(&queue_.front(), options);
  }

  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  const bool viaTask_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::ByteBuffer> queue_;  // the front is being written while writing_
  bool writing_ = false;
  bool done_ = false;
};

// The driver's side, in a process of its own: the session client with the
// echo driver ("session"), or the bare echo ("bare", "task"), against the
// platform at port, until SIGTERM.
int driverSide(const std::string& kind, int port) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  camdrv::logger::Config lc;
  lc.Output = "file";
  lc.OutputFile = "/tmp/session_bench-driver.log";
  camdrv::logger::InitLogger(lc);
  Config cfg;
  EchoDriver driverImpl;
  std::shared_ptr<EchoDriver> driver(&driverImpl, [](EchoDriver*) {});
  NullApp app;
  std::unique_ptr<Client> client;
  std::unique_ptr<BareEcho> bare;
  if (kind == "session") {
    cfg.ServiceID = "s1";
    cfg.Project = "default";
    cfg.Driver = {"d1", "bench"};
    cfg.DriverGrpc.Host = "127.0.0.1";
    cfg.DriverGrpc.Port = port;
    cfg.DriverGrpc.Health.RequestTime = base::kSecond * 10;
    cfg.DriverGrpc.Health.Retry = 3;
    cfg.DriverGrpc.WaitTime = base::kSecond * 5;
    cfg.DriverGrpc.Timeout = base::kSecond * 600;
    cfg.DriverGrpc.Limit = 100;
    client = std::make_unique<Client>(&cfg, std::make_shared<DeviceTables>());
    client->Start(&app, driver);
  } else {
    bare = std::make_unique<BareEcho>("127.0.0.1:" + std::to_string(port), kind == "task");
  }
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  if (client) {
    client->Stop();
    (void)client->Wait(base::kSecond * 10);
  }
  return 0;
}

// The fake platform, with the driver's side of one of the three kinds in a
// child process.
struct Rig {
  fakes::FakePlatform platform;
  fakes::ChildProcess child;
  bool ok = false;

  // kind: "session", "bare" or "task".
  explicit Rig(const std::string& kind) {
    if (!platform.Start()) return;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    if (!child.Start({self, "--bench-client=" + kind, "--bench-port=" + std::to_string(platform.port())}, {},
                     "/tmp/session_bench-" + kind + ".out")
             .empty()) {
      return;
    }
    ok = platform.WaitForOpen<fakes::stream::Debug>(1, 10000ms);
  }
  ~Rig() {
    child.Signal(SIGTERM);
    child.Wait(20000ms);
    platform.Stop();
  }

  // CPU time of the driver's process so far, in microseconds: unlike the
  // wall clock, it hardly moves with what else the machine runs.
  double driverCpuMicros() const {
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::strtod(f.c_str(), nullptr);
      if (i == 15) stime = std::strtod(f.c_str(), nullptr);
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // n round trips, window of them in flight, driven from the platform's
  // own reactions; empty when they did not all come back.
  std::vector<std::chrono::nanoseconds> drive(int64_t n, int window) {
    return platform.Drive<fakes::stream::Debug>(
        [](int64_t i) {
          ::driver::Debug d;
          d.set_request(std::to_string(i));
          d.set_data("{\"probe\":" + std::to_string(i) + "}");
          return d;
        },
        n, window, 60000ms);
  }
};

struct Figures {
  double p50_us = 0, p99_us = 0, rps = 0;
  double cpu_us = 0;           // CPU time of the driver's process per request, 64 in flight
  double platform_cpu_us = 0;  // and of this process, the platform's side
};

// CPU time of this process so far, in microseconds.
double ownCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

std::map<std::string, Figures> figures;

double micros(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

void serial(benchmark::State& state, const char* name) {
  Rig rig(name);
  if (!rig.ok) {
    state.SkipWithError("the fake platform or the client did not come up");
    return;
  }
  rig.drive(500, 1);  // warm-up
  for (auto _ : state) {
    auto rtt = rig.drive(state.range(0), 1);
    if (rtt.empty()) {
      state.SkipWithError("a request went unanswered");
      return;
    }
    std::sort(rtt.begin(), rtt.end());
    Figures& f = figures[name];
    f.p50_us = micros(rtt[rtt.size() / 2]);
    f.p99_us = micros(rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]);
    state.counters["p50_us"] = f.p50_us;
    state.counters["p99_us"] = f.p99_us;
  }
}

void inFlight64(benchmark::State& state, const char* name) {
  Rig rig(name);
  if (!rig.ok) {
    state.SkipWithError("the fake platform or the client did not come up");
    return;
  }
  rig.drive(2000, 64);  // warm-up: the task pool's workers are there
  for (auto _ : state) {
    const int64_t n = state.range(0);
    auto t0 = Clock::now();
    const double cpu0 = rig.driverCpuMicros();
    const double own0 = ownCpuMicros();
    auto rtt = rig.drive(n, 64);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    figures[name].cpu_us = (rig.driverCpuMicros() - cpu0) / static_cast<double>(n);
    figures[name].platform_cpu_us = (ownCpuMicros() - own0) / static_cast<double>(n);
    if (rtt.empty()) {
      state.SkipWithError("a request went unanswered");
      return;
    }
    figures[name].rps = static_cast<double>(n) / secs;
    state.counters["requests/s"] = figures[name].rps;
  }
}

void BM_SessionDebugOneAtATime(benchmark::State& s) { serial(s, "session"); }
void BM_BareEchoOneAtATime(benchmark::State& s) { serial(s, "bare"); }
void BM_BareEchoViaTaskOneAtATime(benchmark::State& s) { serial(s, "task"); }
void BM_SessionDebug64InFlight(benchmark::State& s) { inFlight64(s, "session"); }
void BM_BareEcho64InFlight(benchmark::State& s) { inFlight64(s, "bare"); }
void BM_BareEchoViaTask64InFlight(benchmark::State& s) { inFlight64(s, "task"); }
// One run each, of many round trips.
BENCHMARK(BM_SessionDebugOneAtATime)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoOneAtATime)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoViaTaskOneAtATime)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionDebug64InFlight)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho64InFlight)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoViaTask64InFlight)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace camdrv::driver

int main(int argc, char** argv) {
  using camdrv::driver::figures;
  std::string kind;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--bench-client=", 0) == 0) kind = a.substr(15);
    if (a.rfind("--bench-port=", 0) == 0) port = std::atoi(a.c_str() + 13);
  }
  if (!kind.empty()) return camdrv::driver::driverSide(kind, port);
  // Records to a file, at info: the session's stream records stay off the
  // benchmark's output and its debug receipts are not written.
  camdrv::logger::Config lc;
  lc.Output = "file";
  lc.OutputFile = "/tmp/session_bench.log";
  camdrv::logger::InitLogger(lc);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& s = figures["session"];
  const auto& b = figures["bare"];
  const auto& t = figures["task"];
  auto ratio = [](double a, double c) { return c > 0 ? a / c : 0.0; };
  std::printf("\n%-30s %12s %12s %14s %16s %16s\n", "", "p50 (us)", "p99 (us)", "64 in flight/s", "CPU us/request",
              "platform CPU us");
  auto row = [](const char* what, const camdrv::driver::Figures& f) {
    std::printf("%-30s %12.1f %12.1f %14.0f %16.1f %16.1f\n", what, f.p50_us, f.p99_us, f.rps, f.cpu_us,
                f.platform_cpu_us);
  };
  auto ratios = [&](const char* what, const camdrv::driver::Figures& c) {
    std::printf("%-30s %12.2f %12.2f %14.2f %16.2f\n", what, ratio(s.p50_us, c.p50_us), ratio(s.p99_us, c.p99_us),
                ratio(s.rps, c.rps), ratio(s.cpu_us, c.cpu_us));
  };
  row("session Debug round trip", s);
  row("bare echo (callback API)", b);
  row("bare echo via a task", t);
  ratios("session / bare", b);
  ratios("session / bare via a task", t);
  return 0;
}
