// Publish rate to a local mosquitto: QoS 0, 200-byte payload, each publish waited for, from 1, 8
// and 64 threads sharing one connection. The same loop runs directly on the client library, so
// that the cost of our layer shows as the ratio of the two rates, printed at the end.
//
// Kafka likewise, against librdkafka's mock cluster (one broker on loopback TCP, 4 partitions):
// each publish produces one keyed 200-byte message and waits for its delivery report, through
// the backend and through a bare librdkafka producer with the same settings (acks 1, no
// batching delay, 5 requests in flight) whose reports a polling thread hands to the waiting
// sender.
//
// AMQP 0-9-1 likewise, against a private rabbitmq-server node: each publish opens a channel,
// publishes and closes it; the bare loop does exactly that on rabbitmq-c, its threads sharing
// the one connection under a lock (the library is not thread-safe), where the backend's callers
// hand the work to the connection's owner thread.
//
// Only one client exists at a time: with two in one process the library serves them unequally
// (whichever came first answers more slowly), which would show up as a difference of our layer.
// The two phases alternate for a few rounds and the medians are compared, because the wake-ups
// of the library's threads make single runs noisy on a busy machine.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafkacpp.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "conn/mq/amqp/amqp.h"
#include "conn/mq/kafka/kafka.h"
#include "conn/mq/mq.h"
#include "conn/mq/mqtt/mqtt.h"
#include "fakes/kafka_mock.h"
#include "fakes/mosquitto.h"
#include "fakes/rabbitmq.h"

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
BENCHMARK(BM_BareClientPublish)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MQPublish)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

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
// A Kafka round is short, and the round trips through the mock broker's thread vary more.
constexpr int kKafkaRounds = 9;

void PrintRatios(const RateReporter& reporter, const std::string& bare, const std::string& mq,
                 const char* title, int rounds) {
  std::printf("\n%s: medians of %d rounds\n%-8s %16s %16s %8s\n", title, rounds, "threads",
              "bare msg/s", "MQ msg/s", "MQ/bare");
  for (const auto& [threads, by_name] : reporter.rates) {
    auto b = by_name.find(bare);
    auto m = by_name.find(mq);
    if (b == by_name.end() || m == by_name.end()) continue;
    double bare_rate = Median(b->second), ours_rate = Median(m->second);
    if (bare_rate <= 0) continue;
    std::printf("%-8lld %16.0f %16.0f %8.3f\n", static_cast<long long>(threads), bare_rate,
                ours_rate, ours_rate / bare_rate);
  }
  std::fflush(stdout);
}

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


// --- Kafka -------------------------------------------------------------------------------------

class Quiet final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
};

class Reports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    auto* d = static_cast<Delivery*>(m.msg_opaque());
    std::lock_guard lock(d->mu);
    d->err = m.err();
    d->done = true;
    d->cv.notify_one();
  }
};

// The bare producer and its polling thread.
struct BareKafka {
  Quiet quiet;
  Reports reports;
  std::unique_ptr<RdKafka::Producer> producer;
  std::atomic<bool> stop{false};
  std::thread poller;

  bool Open(const std::string& bootstraps) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", bootstraps, err);
    conf->set("acks", "1", err);
    conf->set("linger.ms", "0", err);
    conf->set("max.in.flight.requests.per.connection", "5", err);
    conf->set("event_cb", &quiet, err);
    conf->set("dr_cb", &reports, err);
    producer.reset(RdKafka::Producer::create(conf.get(), err));
    if (!producer) {
      std::fprintf(stderr, "bare producer: %s\n", err.c_str());
      return false;
    }
    poller = std::thread([this] {
      while (!stop) producer->poll(100);
    });
    return true;
  }
  void Close() {
    producer->flush(5000);
    stop = true;
    poller.join();
    producer.reset();
  }
};

std::unique_ptr<BareKafka> bare_kafka;
const std::string kKafkaKey = "P/T/D";

void BM_BareKafkaProduce(benchmark::State& state) {
  RdKafka::Producer& p = *bare_kafka->producer;
  for (auto _ : state) {
    Delivery d;
    RdKafka::ErrorCode err =
        p.produce("data", RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                  const_cast<char*>(kPayload.data()), kPayload.size(), kKafkaKey.data(),
                  kKafkaKey.size(), 0, &d);
    if (err != RdKafka::ERR_NO_ERROR) {
      state.SkipWithError(RdKafka::err2str(err).c_str());
      break;
    }
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] { return d.done; });
    if (d.err != RdKafka::ERR_NO_ERROR) {
      state.SkipWithError(RdKafka::err2str(d.err).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KafkaPublish(benchmark::State& state) { BM_MQPublish(state); }
BENCHMARK(BM_BareKafkaProduce)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_KafkaPublish)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

// Rounds of the bare loop and of the backend, one client at a time; prints the medians.
bool RunKafka() {
  camdrv::fakes::KafkaMock mock;
  if (!mock.error().empty() || !mock.CreateTopic("data").empty()) {
    std::fprintf(stderr, "kafka mock: %s\n", mock.error().c_str());
    return false;
  }
  camdrv::mq::KafkaConfig cfg;
  cfg.Brokers = {mock.Bootstraps()};
  RateReporter reporter;
  for (int round = 0; round < kKafkaRounds; ++round) {
    bare_kafka = std::make_unique<BareKafka>();
    if (!bare_kafka->Open(mock.Bootstraps())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_BareKafkaProduce");
    bare_kafka->Close();
    bare_kafka.reset();

    ours = camdrv::mq::NewKafkaClient(cfg);
    if (ours.err) {
      std::fprintf(stderr, "NewKafkaClient: %s\n", ours.err.Message().c_str());
      return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_KafkaPublish");
    ours.cleanup();
    ours = {};
  }
  PrintRatios(reporter, "BM_BareKafkaProduce", "BM_KafkaPublish", "Kafka", kKafkaRounds);
  return true;
}

// --- AMQP 0-9-1 ---------------------------------------------------------------------------------

const std::string kAMQPKey = "data.P.T.D";
// An even count: each loop goes first in half of them.
constexpr int kAMQPRounds = 6;
const std::string kAMQPExchange = "amq.topic";
amqp_connection_state_t bare_amqp = nullptr;
std::mutex bare_amqp_mu;

amqp_bytes_t AMQPBytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

void BM_BareAMQPPublish(benchmark::State& state) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  for (auto _ : state) {
    std::lock_guard lock(bare_amqp_mu);
    amqp_channel_open(bare_amqp, 1);
    bool ok = amqp_get_rpc_reply(bare_amqp).reply_type == AMQP_RESPONSE_NORMAL;
    ok = ok && amqp_basic_publish(bare_amqp, 1, AMQPBytes(kAMQPExchange), AMQPBytes(kAMQPKey), 0, 0,
                                  &props, AMQPBytes(kPayload)) == AMQP_STATUS_OK;
    ok = ok && amqp_channel_close(bare_amqp, 1, AMQP_REPLY_SUCCESS).reply_type ==
                   AMQP_RESPONSE_NORMAL;
    amqp_maybe_release_buffers(bare_amqp);
    if (!ok) {
      state.SkipWithError("bare AMQP publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The backend publishes to the configured exchange.
void BM_AMQPPublish(benchmark::State& state) { BM_MQPublish(state); }
BENCHMARK(BM_BareAMQPPublish)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AMQPPublish)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

bool ConnectBareAMQP(int port) {
  bare_amqp = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(bare_amqp);
  if (!socket || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) return false;
  amqp_rpc_reply_t r = amqp_login(bare_amqp, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                  AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  return r.reply_type == AMQP_RESPONSE_NORMAL;
}

void DropBareAMQP() {
  amqp_connection_close(bare_amqp, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(bare_amqp);
  bare_amqp = nullptr;
}

// Rounds of the bare loop and of the backend on a node of their own; prints the medians.
bool RunAMQP() {
  camdrv::fakes::RabbitMQ rabbit;
  if (auto err = rabbit.Start(); !err.empty()) {
    std::fprintf(stderr, "rabbitmq: %s\n", err.c_str());
    return false;
  }
  camdrv::mq::RabbitMQConfig cfg;
  cfg.Host = camdrv::fakes::RabbitMQ::host();
  cfg.Port = rabbit.port();
  cfg.Username = camdrv::fakes::RabbitMQ::username();
  cfg.Password = camdrv::fakes::RabbitMQ::password();
  cfg.Exchange = kAMQPExchange;
  RateReporter reporter;
  bool ok = true;
  // The broker winds down the channels of a run for a while after it: the two loops take turns
  // at going first, so that neither always runs in the other's wake.
  auto bare_run = [&] {
    if (!ConnectBareAMQP(rabbit.port())) {
      std::fprintf(stderr, "bare AMQP connect failed\n");
      return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_BareAMQPPublish");
    DropBareAMQP();
    return true;
  };
  auto ours_run = [&] {
    ours = camdrv::mq::NewRabbitClient(cfg);
    if (ours.err) {
      std::fprintf(stderr, "NewRabbitClient: %s\n", ours.err.Message().c_str());
      return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_AMQPPublish");
    ours.cleanup();
    ours = {};
    return true;
  };
  for (int round = 0; ok && round < kAMQPRounds; ++round) {
    ok = round % 2 == 0 ? bare_run() && ours_run() : ours_run() && bare_run();
  }
  rabbit.Stop();
  if (ok) PrintRatios(reporter, "BM_BareAMQPPublish", "BM_AMQPPublish", "AMQP", kAMQPRounds);
  return ok;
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

  PrintRatios(reporter, "BM_BareClientPublish", "BM_MQPublish", "MQTT", kRounds);
  if (!RunKafka()) fail();
  if (!RunAMQP()) fail();

  benchmark::Shutdown();
  broker.Kill();
  camdrv::fakes::RemoveTree(broker.dir());
  // Library threads may still run: leave without static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}
