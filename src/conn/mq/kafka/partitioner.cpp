#include "conn/mq/kafka/partitioner.h"

#include <zlib.h>

#include <vector>

namespace camdrv::mq::kafka {

namespace {

uint32_t Fnv1a32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32(std::string_view key) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

}  // namespace

Balancer BalancerOf(std::string_view name) {
  if (name == "CRC32Balancer") return Balancer::kCRC32;
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

int32_t Partitioner::partitioner_cb(const RdKafka::Topic* topic, const std::string* key,
                                    int32_t partition_cnt, void*) {
  if (partition_cnt <= 0) return RdKafka::Topic::PARTITION_UA;
  std::string_view k = key ? std::string_view(*key) : std::string_view();
  // librdkafka numbers a topic's partitions 0 to partition_cnt-1, so a position among all of
  // them is the partition id itself.
  switch (balancer_) {
    case Balancer::kHash: {
      int32_t p = static_cast<int32_t>(Fnv1a32(k)) % partition_cnt;
      return p < 0 ? -p : p;
    }
    case Balancer::kCRC32:
      return static_cast<int32_t>(Crc32(k) % static_cast<uint32_t>(partition_cnt));
    case Balancer::kReferenceHash:
      return static_cast<int32_t>((Fnv1a32(k) & 0x7fffffffu) %
                                  static_cast<uint32_t>(partition_cnt));
    case Balancer::kRoundRobin:
      break;
  }
  std::vector<int32_t> led;
  led.reserve(static_cast<size_t>(partition_cnt));
  for (int32_t p = 0; p < partition_cnt; ++p) {
    if (topic->partition_available(p)) led.push_back(p);
  }
  // librdkafka may place a message before it knows the leaders (the first messages of a topic
  // wait for its metadata); turning is then over all partitions, where the message waits for its
  // leader, rather than a failed send.
  if (led.empty()) {
    for (int32_t p = 0; p < partition_cnt; ++p) led.push_back(p);
  }
  std::lock_guard lock(mu_);
  if (next_ >= static_cast<int32_t>(led.size())) next_ = 0;
  return led[static_cast<size_t>(next_++)];
}

}  // namespace camdrv::mq::kafka
