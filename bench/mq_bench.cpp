// Publish rate to a local mosquitto: QoS 0, 200-byte payload, each publish waited for, from 1 and
// from 8 threads sharing one connection. The same loop runs directly on the client library, so
// that the cost of our layer shows as the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "fakes/mosquitto.h"

namespace {

const std::string kPayload(200, 'x');
const std::string kTopic = "data/P/T/D";

std::unique_ptr<mqtt::async_client> bare;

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
BENCHMARK(BM_BareClientPublish)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  camdrv::fakes::Mosquitto broker({.quiet = true});
  if (auto err = broker.Start(); !err.empty()) {
    std::fprintf(stderr, "mosquitto: %s\n", err.c_str());
    return 1;
  }
  bare = std::make_unique<mqtt::async_client>(broker.Address(), "",
                                              mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  try {
    bare->connect(mqtt::connect_options_builder()
                      .mqtt_version(MQTTVERSION_3_1_1)
                      .clean_session(true)
                      .finalize())
        ->wait();
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "connect: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  bare->disconnect()->wait();
  bare.reset();
  benchmark::Shutdown();
  return 0;
}
