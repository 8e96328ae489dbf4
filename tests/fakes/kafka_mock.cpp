#include "kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace camdrv::fakes {

namespace {

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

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

}  // namespace camdrv::fakes
