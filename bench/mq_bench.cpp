// Publish rate to a local mosquitto: QoS 0, 200-byte payload, each publish waited for, from 1 and
// from 8 threads sharing one connection. The same loop runs directly on the client library, so
// that the cost of our layer shows as the ratio of the two rates, printed at the end.
//
// Only one client exists at a time: with two in one process the library serves them unequally
// (whichever came first answers more slowly), which would show up as a difference of our layer.
// The two phases alternate for a few rounds and the medians are compared, because the wake-ups
// of the library's threads make single runs noisy on a busy machine.
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "conn/mq/mq.h"
#include "conn/mq/mqtt/mqtt.h"
#include "fakes/mosquitto.h"

namespace {

const std::string kPayload(200, 'x');
const std::string kTopic = "data/P/T/D";
const std::vector<std::string> kSegments = {"data", "P", "T", "D"};

std::unique_ptr<mqtt::async_client> bare;
camdrv::mq::Connector ours;

void BM_BareClientPublish(benchmark::State& state) {
  for (auto _ : state) {
    try {
      bare->publish(kTopic, kPayload.data(), kPayload.size(), 0, false)->wait();
    } catch (const mqtt::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MQPublish(benchmark::State& state) {
  const camdrv::base::Context ctx = camdrv::base::Context::Background();
  camdrv::mq::MQ& mq = *ours.mq;
  std::string_view payload(kPayload);
  for (auto _ : state) {
    if (camdrv::base::Error err = mq.Publish(ctx, kSegments, payload)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareClientPublish)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MQPublish)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

// Keeps the rates of every run (by thread count) besides printing them as usual.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      rates[r.threads][name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<int64_t, std::map<std::string, std::vector<double>>> rates;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int kRounds = 5;

bool ConnectBare(const std::string& address) {
  bare = std::make_unique<mqtt::async_client>(address, "",
                                              mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  try {
    bare->connect(mqtt::connect_options_builder()
                      .mqtt_version(MQTTVERSION_3_1_1)
                      .clean_session(true)
                      .keep_alive_interval(std::chrono::seconds(60))
                      .finalize())
        ->wait();
    return true;
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "connect: %s\n", e.what());
    return false;
  }
}

void DropBare() {
  try {
    bare->disconnect()->wait();
  } catch (const mqtt::exception&) {
  }
  bare.reset();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  camdrv::fakes::MosquittoOptions options;
  options.quiet = true;
  camdrv::fakes::Mosquitto broker(options);
  if (auto err = broker.Start(); !err.empty()) {
    std::fprintf(stderr, "mosquitto: %s\n", err.c_str());
    return 1;
  }
  camdrv::mq::MQTTConfig cfg;
  cfg.Host = camdrv::fakes::Mosquitto::host();
  cfg.Port = broker.port();
  auto fail = [&broker] {
    broker.Kill();
    camdrv::fakes::RemoveTree(broker.dir());
    std::_Exit(1);
  };

  RateReporter reporter;
  for (int round = 0; round < kRounds; ++round) {
    if (!ConnectBare(broker.Address())) fail();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_BareClientPublish");
    DropBare();

    ours = camdrv::mq::NewMQTTClient(cfg);
    if (ours.err) {
      std::fprintf(stderr, "NewMQTTClient: %s\n", ours.err.Message().c_str());
      fail();
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_MQPublish");
    ours.cleanup();
    ours = {};
  }

  std::printf("\nmedians of %d rounds\n%-8s %16s %16s %8s\n", kRounds, "threads", "bare msg/s",
              "MQ msg/s", "MQ/bare");
  for (const auto& [threads, by_name] : reporter.rates) {
    auto b = by_name.find("BM_BareClientPublish");
    auto m = by_name.find("BM_MQPublish");
    if (b == by_name.end() || m == by_name.end()) continue;
    double bare_rate = Median(b->second), ours_rate = Median(m->second);
    if (bare_rate <= 0) continue;
    std::printf("%-8lld %16.0f %16.0f %8.3f\n", static_cast<long long>(threads), bare_rate,
                ours_rate, ours_rate / bare_rate);
  }

  benchmark::Shutdown();
  broker.Kill();
  camdrv::fakes::RemoveTree(broker.dir());
  // Library threads may still run: leave without static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}
