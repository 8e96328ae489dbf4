#include "kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <memory>

namespace camdrv::fakes {

namespace {

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

class QuietEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

}  // namespace

KafkaMock::KafkaMock() {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The helper has no brokers of its own to talk to, and says so: nobody needs to hear it.
  rd_kafka_conf_set_log_cb(conf, Quiet);
  helper_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (helper_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    error_ = errstr;
    return;
  }
  cluster_ = rd_kafka_mock_cluster_new(helper_, 1);
  if (cluster_ == nullptr) error_ = "rd_kafka_mock_cluster_new failed";
}

KafkaMock::~KafkaMock() {
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (helper_ != nullptr) rd_kafka_destroy(helper_);
}

std::string KafkaMock::Bootstraps() const {
  return cluster_ ? rd_kafka_mock_cluster_bootstraps(cluster_) : "";
}

std::string KafkaMock::CreateTopic(const std::string& name, int partitions) {
  if (cluster_ == nullptr) return error_;
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1);
  return err == RD_KAFKA_RESP_ERR_NO_ERROR ? "" : rd_kafka_err2str(err);
}

std::vector<KafkaRecord> KafkaMock::Read(const std::string& topic, size_t n, int partitions,
                                         std::chrono::milliseconds bound) const {
  static QuietEvents quiet;
  std::vector<KafkaRecord> got;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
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
    parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  auto end = std::chrono::steady_clock::now() + bound;
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(200));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    got.push_back({m->partition(), m->offset(), m->key() ? *m->key() : "",
                   std::string(static_cast<const char*>(m->payload()), m->len())});
  }
  c->close();
  return got;
}

}  // namespace camdrv::fakes
