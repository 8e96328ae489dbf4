#pragma once
// librdkafka's mock Kafka cluster for tests: one in-process broker listening on a free loopback
// port, which other handles of this process and other processes (the real binary) reach over TCP
// through Bootstraps(). Topics are made explicitly, with 4 partitions unless asked otherwise.
// The helper handle that hosts it logs nothing.
#include <string>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace camdrv::fakes {

class KafkaMock {
 public:
  KafkaMock();
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;
  ~KafkaMock();

  // Empty when the cluster is up; otherwise why it is not.
  const std::string& error() const { return error_; }
  // "127.0.0.1:<port>"
  std::string Bootstraps() const;
  // Returns an error text, empty on success.
  std::string CreateTopic(const std::string& name, int partitions = 4);

 private:
  rd_kafka_s* helper_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  std::string error_;
};

}  // namespace camdrv::fakes
