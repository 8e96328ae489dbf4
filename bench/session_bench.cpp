// Round trips of Debug requests over loopback against the fake platform:
// through the session client (receive loop, request task, driver call, JSON
// envelope, send under the stream's lock) and, in the same run, through a bare
// echo client on the generated stubs that answers each request at once. Each
// is measured one request at a time (p50 and p99 latency) and with 64 requests
// in flight (requests/s); the summary prints both and their ratios.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.grpc.pb.h"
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


// A Debug stream on the generated stub that sends every request straight back.
class BareEcho {
 public:
  explicit BareEcho(const std::string& target)
      : channel_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())),
        stub_(::driver::DriverService::NewStub(channel_)),
        stream_(stub_->DebugStream(&ctx_)),
        thread_([this] {
          ::driver::Debug d;
          while (stream_->Read(&d)) {
            if (!stream_->Write(d)) break;
          }
        }) {}
  ~BareEcho() {
    ctx_.TryCancel();
    thread_.join();
    stream_->Finish();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<::driver::Debug, ::driver::Debug>> stream_;
  std::thread thread_;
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

  bool send(const std::string& id) {
    ::driver::Debug d;
    d.set_request(id);
    d.set_data("{\"probe\":\"" + id + "\"}");
    return platform.Send<fakes::stream::Debug>(d);
  }
  bool await(const std::string& id) { return platform.Await<fakes::stream::Debug>(id, 10000ms).has_value(); }
};

struct Figures {
  double p50_us = 0, p99_us = 0, rps = 0;
};
std::map<std::string, Figures> figures;

void serial(benchmark::State& state, bool session, const char* name) {
  Rig rig(session);
  if (!rig.ok) {
    state.SkipWithError("the fake platform or the client did not come up");
    return;
  }
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "s" + std::to_string(n++);
    auto t0 = Clock::now();
    if (!rig.send(id) || !rig.await(id)) {
      state.SkipWithError("a request went unanswered");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  Figures& f = figures[name];
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
}

void inFlight64(benchmark::State& state, bool session, const char* name) {
  Rig rig(session);
  if (!rig.ok) {
    state.SkipWithError("the fake platform or the client did not come up");
    return;
  }
  constexpr int kWindow = 64;
  int64_t n = 0, done = 0;
  std::deque<std::string> outstanding;
  auto t0 = Clock::now();
  for (auto _ : state) {
    while (outstanding.size() < kWindow) {
      std::string id = "w" + std::to_string(n++);
      if (!rig.send(id)) {
        state.SkipWithError("send failed");
        return;
      }
      outstanding.push_back(id);
    }
    if (!rig.await(outstanding.front())) {
      state.SkipWithError("a request went unanswered");
      return;
    }
    outstanding.pop_front();
    ++done;
  }
  for (const auto& id : outstanding) rig.await(id);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  figures[name].rps = static_cast<double>(done + static_cast<int64_t>(outstanding.size())) / secs;
  state.counters["requests/s"] = figures[name].rps;
}

void BM_SessionDebugOneAtATime(benchmark::State& s) { serial(s, true, "session"); }
void BM_BareEchoOneAtATime(benchmark::State& s) { serial(s, false, "bare"); }
void BM_SessionDebug64InFlight(benchmark::State& s) { inFlight64(s, true, "session"); }
void BM_BareEcho64InFlight(benchmark::State& s) { inFlight64(s, false, "bare"); }
BENCHMARK(BM_SessionDebugOneAtATime)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEchoOneAtATime)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionDebug64InFlight)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEcho64InFlight)->Iterations(20000)->Unit(benchmark::kMicrosecond);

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
  std::printf("\n%-28s %12s %12s %14s\n", "", "p50 (us)", "p99 (us)", "64 in flight/s");
  std::printf("%-28s %12.1f %12.1f %14.0f\n", "session Debug round trip", s.p50_us, s.p99_us, s.rps);
  std::printf("%-28s %12.1f %12.1f %14.0f\n", "bare echo (generated stubs)", b.p50_us, b.p99_us, b.rps);
  std::printf("%-28s %12.2f %12.2f %14.2f\n", "session / bare", ratio(s.p50_us, b.p50_us), ratio(s.p99_us, b.p99_us),
              ratio(s.rps, b.rps));
  return 0;
}
