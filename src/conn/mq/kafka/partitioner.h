#pragma once
// The four partitioners of the Kafka backend, chosen by the `Balancer` key (compared exactly):
//   "Hash" (and any other text): FNV-1a 32-bit of the key as a signed number, remainder by the
//       partition count, a negative remainder made positive;
//   "CRC32Balancer": CRC-32 (IEEE) of the key, unsigned, modulo the partition count;
//   "ReferenceHash": FNV-1a 32-bit with the top bit cleared, modulo the partition count;
//   "Murmur2Balancer": round robin, one counter per topic, over the partitions that have a leader.
// The number chosen is a position among the topic's partitions by ascending id (all of them for
// the hashes, those with a leader for round robin).
//
// librdkafka runs a partitioner callback only for messages produced through a Topic object whose
// topic configuration carries it, and only when the message asks for no partition: the producer
// therefore keeps one Topic, with its own Partitioner, per topic name, and never passes a
// requested partition on.
#include <librdkafka/rdkafkacpp.h>

#include <cstdint>
#include <mutex>
#include <string_view>

namespace camdrv::mq::kafka {

enum class Balancer { kHash, kCRC32, kReferenceHash, kRoundRobin };

Balancer BalancerOf(std::string_view name);

// One per producer topic. librdkafka calls it from the producing threads and from its own.
class Partitioner final : public RdKafka::PartitionerCb {
 public:
  explicit Partitioner(Balancer b) : balancer_(b) {}
  int32_t partitioner_cb(const RdKafka::Topic* topic, const std::string* key,
                         int32_t partition_cnt, void* msg_opaque) override;

 private:
  Balancer balancer_;
  std::mutex mu_;       // the round-robin counter
  int32_t next_ = 0;
};

}  // namespace camdrv::mq::kafka
