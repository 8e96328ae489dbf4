#pragma once
// librdkafka's mock Kafka cluster for tests: one in-process broker listening on a free loopback
// port, which other handles of this process and other processes (the real binary) reach over TCP
// through Bootstraps(). Topics are made explicitly, with 4 partitions unless asked otherwise.
// The helper handle that hosts it logs nothing.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace camdrv::fakes {

struct KafkaRecord {
  int32_t partition;
  int64_t offset;
  std::string key, value;
  bool null_value = false;  // no value at all (a tombstone), not an empty one
};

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

  // The broker drops its connections and refuses new ones until Up; while down, a client's
  // messages wait in its queues.
  void Down();
  void Up();
  // Every answer of the broker comes this long after its request (0: at once).
  void Delay(std::chrono::milliseconds rtt);

  // Produces the records (key, value) to the topic's partition, in this order, through a plain
  // librdkafka producer that does not wait for one before it sends the next; returns once every
  // one is stored. Returns an error text, empty on success.
  std::string Produce(const std::string& topic, int32_t partition,
                      const std::vector<std::pair<std::string, std::string>>& records) const;

  // The records of a topic's partitions 0..partitions-1, read from the start by a plain
  // librdkafka consumer (which logs nothing), until n have arrived or the bound has passed.
  std::vector<KafkaRecord> Read(const std::string& topic, size_t n, int partitions = 4,
                                std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  // The records stored in a topic's partitions 0..partitions-1 of the cluster at bootstraps
  // (which may run in another process), from their high watermarks; -1 when they cannot be had.
  static long StoredCount(const std::string& bootstraps, const std::string& topic, int partitions);

 private:
  rd_kafka_s* helper_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  std::string error_;
};

}  // namespace camdrv::fakes
