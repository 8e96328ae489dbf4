// Round trips of Debug requests over loopback against the fake platform:
// through the session client (stream reactor, request task, driver call, JSON
// envelope, the stream's answer queue) and, in the same run, through a bare
// echo on gRPC's callback API that sends each request straight back: the
// fastest answer the transport allows. Each
// is measured one request at a time (p50 and p99 latency) and with 64 requests
// in flight (requests/s); the summary prints both and their ratios.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
// buffers that sends every request straight back from its read's completion,
// without decoding it. One write in flight; while more are queued, a write
// goes out with the buffer hint.
class BareEcho : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit BareEcho(const std::string& target)
      : channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())), stub_(channel_) {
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
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(in_));
      if (!writing_) writeNextLocked();
    }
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
  void writeNextLocked() {
    if (queue_.empty()) return;
    writing_ = true;
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();
    StartWrite(&queue_.front(), options);
  }

  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::ByteBuffer> queue_;  // the front is being written while writing_
  bool writing_ = false;
  bool done_ = false;
};

// The fake platform with one of the two clients on it.
struct Rig {
  fakes::FakePlatform platform;
  Config cfg;
  std::unique_ptr<Client> client;
  std::unique_ptr<BareEcho> bare;
  EchoDriver driverImpl;
  std::shared_ptr<EchoDriver> driver = std::shared_ptr<EchoDriver>(&driverImpl, [](EchoDriver*) {});
  NullApp app;
  bool ok = false;

  explicit Rig(bool session) {
    if (!platform.Start()) return;
    if (session) {
      cfg.ServiceID = "s1";
      cfg.Project = "default";
      cfg.Driver = {"d1", "bench"};
      cfg.DriverGrpc.Host = "127.0.0.1";
      cfg.DriverGrpc.Port = platform.port();
      cfg.DriverGrpc.Health.RequestTime = base::kSecond * 10;
      cfg.DriverGrpc.Health.Retry = 3;
      cfg.DriverGrpc.WaitTime = base::kSecond * 5;
      cfg.DriverGrpc.Timeout = base::kSecond * 600;
      cfg.DriverGrpc.Limit = 100;
      client = std::make_unique<Client>(&cfg, std::make_shared<DeviceTables>());
      client->Start(&app, driver);
    } else {
      bare = std::make_unique<BareEcho>(platform.Target());
    }
    ok = platform.WaitForOpen<fakes::stream::Debug>(1, 10000ms);
  }
  ~Rig() {
    if (client) {
      client->Stop();
      client->Wait(base::kSecond * 10);
    }
    bare.reset();
    platform.Stop();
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
  double cpu_us = 0;  // CPU time of the whole process (client and platform) per request, 64 in flight
};

// CPU time of this process so far, both sides of the wire together: unlike
// the wall clock, it hardly moves with what else the machine runs.
double processCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}
std::map<std::string, Figures> figures;

double micros(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

void serial(benchmark::State& state, bool session, const char* name) {
  Rig rig(session);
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

void inFlight64(benchmark::State& state, bool session, const char* name) {
  Rig rig(session);
  if (!rig.ok) {
    state.SkipWithError("the fake platform or the client did not come up");
    return;
  }
  rig.drive(2000, 64);  // warm-up: the task pool's workers are there
  for (auto _ : state) {
    const int64_t n = state.range(0);
    auto t0 = Clock::now();
    const double cpu0 = processCpuMicros();
    auto rtt = rig.drive(n, 64);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    figures[name].cpu_us = (processCpuMicros() - cpu0) / static_cast<double>(n);
    if (rtt.empty()) {
      state.SkipWithError("a request went unanswered");
      return;
    }
    figures[name].rps = static_cast<double>(n) / secs;
    state.counters["requests/s"] = figures[name].rps;
  }
}

void BM_SessionDebugOneAtATime(benchmark::State& s) { serial(s, true, "session"); }
void BM_BareEchoOneAtATime(benchmark::State& s) { serial(s, false, "bare"); }
void BM_SessionDebug64InFlight(benchmark::State& s) { inFlight64(s, true, "session"); }
void BM_BareEcho64InFlight(benchmark::State& s) { inFlight64(s, false, "bare"); }
// One run each, of many round trips.
BENCHMARK(BM_SessionDebugOneAtATime)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoOneAtATime)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionDebug64InFlight)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho64InFlight)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace camdrv::driver

int main(int argc, char** argv) {
  using camdrv::driver::figures;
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
  auto ratio = [](double a, double c) { return c > 0 ? a / c : 0.0; };
  std::printf("\n%-28s %12s %12s %14s %16s\n", "", "p50 (us)", "p99 (us)", "64 in flight/s", "CPU us/request");
  auto row = [](const char* what, const camdrv::driver::Figures& f) {
    std::printf("%-28s %12.1f %12.1f %14.0f %16.1f\n", what, f.p50_us, f.p99_us, f.rps, f.cpu_us);
  };
  row("session Debug round trip", s);
  row("bare echo (callback API)", b);
  std::printf("%-28s %12.2f %12.2f %14.2f %16.2f\n", "session / bare", ratio(s.p50_us, b.p50_us),
              ratio(s.p99_us, b.p99_us), ratio(s.rps, b.rps), ratio(s.cpu_us, b.cpu_us));
  return 0;
}
