/*
 * Hosts a one-broker librdkafka mock cluster inside a producer handle that logs nothing. Each test
 * helper reaches the cluster only through Bootstraps: Produce uses a short-lived producer, Read
 * uses a short-lived consumer assigned from the start of each partition, and StoredCount sums high
 * watermarks. Every member checks cluster_ first, so after a failed construction they do nothing
 * or return error_.
 */
#include "kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <memory>

namespace camdrv::fakes {

namespace {

// Drops every log line. It is installed only on the helper handle.
void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

// Discards every event, so the producers and consumers made here print nothing.
class QuietEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

// The first delivery that failed, if any.
class FirstFailure final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    // Only the first failed delivery is kept; later failures are ignored.
    if (m.err() != RdKafka::ERR_NO_ERROR && text.empty()) text = m.errstr();
  }
  std::string text;  // written by the producer's poll calls, on the producing thread
};

}  // namespace

KafkaMock::KafkaMock() {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The helper has no brokers of its own to talk to, and says so: nobody needs to hear it.
  rd_kafka_conf_set_log_cb(conf, Quiet);
  helper_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (helper_ == nullptr) {
    // rd_kafka_new takes ownership of conf only when it succeeds, so on failure conf is destroyed
    // here.
    rd_kafka_conf_destroy(conf);
    error_ = errstr;
    return;
  }
  cluster_ = rd_kafka_mock_cluster_new(helper_, 1);
  if (cluster_ == nullptr) error_ = "rd_kafka_mock_cluster_new failed";
}

KafkaMock::~KafkaMock() {
  // The cluster is hosted by the helper handle, so it is destroyed first.
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (helper_ != nullptr) rd_kafka_destroy(helper_);
}

std::string KafkaMock::Bootstraps() const {
  return cluster_ ? rd_kafka_mock_cluster_bootstraps(cluster_) : "";
}

std::string KafkaMock::CreateTopic(const std::string& name, int partitions) {
  if (cluster_ == nullptr) return error_;
  // A replication factor of 1 matches the single broker.
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1);
  return err == RD_KAFKA_RESP_ERR_NO_ERROR ? "" : rd_kafka_err2str(err);
}

void KafkaMock::Down() {
  if (cluster_ != nullptr) rd_kafka_mock_broker_set_down(cluster_, -1);
}

void KafkaMock::Up() {
  if (cluster_ != nullptr) rd_kafka_mock_broker_set_up(cluster_, -1);
}

void KafkaMock::Delay(std::chrono::milliseconds rtt) {
  if (cluster_ != nullptr) rd_kafka_mock_broker_set_rtt(cluster_, -1, static_cast<int>(rtt.count()));
}

std::string KafkaMock::Produce(
    const std::string& topic, int32_t partition,
    const std::vector<std::pair<std::string, std::string>>& records) const {
  // Static, so it outlives every producer and is shared by all calls.
  static QuietEvents quiet;
  // failure is declared before p, so the producer is destroyed first and never calls back into a
  // dead object.
  FirstFailure failure;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (conf->set("bootstrap.servers", Bootstraps(), err) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", &quiet, err) != RdKafka::Conf::CONF_OK ||
      conf->set("dr_cb", &failure, err) != RdKafka::Conf::CONF_OK) {
    return err;
  }
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
  if (!p) return err;
  for (const auto& [key, value] : records) {
    RdKafka::ErrorCode code;
    // RK_MSG_COPY makes librdkafka keep its own copy of the value. While the local queue is full,
    // poll(10) serves delivery reports to free room, and the produce is retried.
    while ((code = p->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY,
                              const_cast<char*>(value.data()), value.size(), key.data(),
                              key.size(), 0, nullptr)) == RdKafka::ERR__QUEUE_FULL) {
      p->poll(10);
    }
    if (code != RdKafka::ERR_NO_ERROR) return RdKafka::err2str(code);
  }
  // flush waits up to 30 s and runs the delivery callbacks, so failure.text is final when it is
  // returned.
  RdKafka::ErrorCode code = p->flush(30000);
  if (code != RdKafka::ERR_NO_ERROR) return RdKafka::err2str(code);
  return failure.text;
}

std::vector<KafkaRecord> KafkaMock::Read(const std::string& topic, size_t n, int partitions,
                                         std::chrono::milliseconds bound) const {
  static QuietEvents quiet;
  std::vector<KafkaRecord> got;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // KafkaConsumer needs a group.id. With auto commit off, reading stores no offsets for the group.
  if (conf->set("bootstrap.servers", Bootstraps(), err) != RdKafka::Conf::CONF_OK ||
      conf->set("group.id", "fakes-reader", err) != RdKafka::Conf::CONF_OK ||
      conf->set("enable.auto.commit", "false", err) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", &quiet, err) != RdKafka::Conf::CONF_OK) {
    return got;
  }
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) return got;
  std::vector<RdKafka::TopicPartition*> parts;
  for (int p = 0; p < partitions; ++p) {
    // Each partition from 0 to partitions-1 starts at OFFSET_BEGINNING through a direct assign,
    // with no group rebalance.
    parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  c->assign(parts);
  // The TopicPartition objects are freed right after assign.
  RdKafka::TopicPartition::destroy(parts);
  auto end = std::chrono::steady_clock::now() + bound;
  // The loop stops at n records or at the bound. Each consume waits at most 200 ms, and any
  // message carrying an error, such as a timeout, is skipped.
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(200));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    const char* payload = static_cast<const char*>(m->payload());
    // A missing key becomes "". A null payload becomes an empty value with null_value set, which
    // tells it apart from a real "".
    got.push_back({m->partition(), m->offset(), m->key() ? *m->key() : "",
                   payload ? std::string(payload, m->len()) : std::string(), payload == nullptr});
  }
  c->close();
  return got;
}

// Static and independent of this cluster, so it can count topics of a broker in another process.
long KafkaMock::StoredCount(const std::string& bootstraps, const std::string& topic, int partitions) {
  static QuietEvents quiet;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (conf->set("bootstrap.servers", bootstraps, err) != RdKafka::Conf::CONF_OK ||
      conf->set("group.id", "fakes-counter", err) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", &quiet, err) != RdKafka::Conf::CONF_OK) {
    return -1;
  }
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) return -1;
  long n = 0;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (c->query_watermark_offsets(topic, p, &low, &high, 5000) != RdKafka::ERR_NO_ERROR) {
      // If any partition cannot be queried, the whole result is -1.
      n = -1;
      break;
    }
    // For example, high watermarks of 3 and 5 in two partitions give 8.
    n += static_cast<long>(high);
  }
  c->close();
  return n;
}

}  // namespace camdrv::fakes
