#pragma once
// Shared by the Kafka backend's tests: the mock cluster's records read back by a plain client,
// the process logger writing into a file that a test reads, and a recording Callback.
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/mq.h"
#include "fakes/kafka_mock.h"
#include "fakes/log_file.h"
#include "fakes/process.h"
#include "logger/logger.h"

namespace camdrv::mq::kafka::testing {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

template <class P>
bool Eventually(P pred, std::chrono::milliseconds bound = kWait) {
  return fakes::Eventually(pred, bound);
}

// The process logger writes into a file of its own while this lives.
class LogFile : public fakes::LogFile {
 public:
  bool WaitFor(const std::string& what, size_t times = 1) const {
    return fakes::LogFile::WaitFor(what, times, kWait);
  }
};

// The Connect and Lost calls, in order, with the moment of each and whether the test had
// marked the clean-up as returned by then. An optional hook runs inside each call.
class Recorder final : public Callback {
 public:
  struct Call {
    std::string what;
    std::chrono::steady_clock::time_point at;
    bool after_cleanup;
  };
  // The clean-up has returned: every later call is one too many.
  void CleanUpReturned() { cleaned_up_ = true; }
  std::function<void(const char* what, MQ& mq)> during;
  base::Error Connect(MQ& mq) override { return Add("connect", mq); }
  base::Error Lost(MQ& mq) override { return Add("lost", mq); }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() { return Calls().size(); }

 private:
  base::Error Add(const char* what, MQ& mq) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({what, std::chrono::steady_clock::now(), cleaned_up_.load()});
    }
    if (during) during(what, mq);
    return base::Error();
  }
  std::atomic<bool> cleaned_up_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
};

// librdkafka's lines of the plain clients that tests use as independent peers stay quiet.
class Quiet final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event&) override {}
};

using Record = fakes::KafkaRecord;

// The committed offsets of a group on a topic's partitions (-1001 where none).
inline std::vector<int64_t> Committed(const std::string& bootstraps, const std::string& group,
                                      const std::string& topic, int partitions = 4) {
  static Quiet quiet;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("group.id", group, err);
  conf->set("event_cb", &quiet, err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<RdKafka::TopicPartition*> parts;
  for (int p = 0; p < partitions; ++p) parts.push_back(RdKafka::TopicPartition::create(topic, p));
  c->committed(parts, 10000);
  std::vector<int64_t> out;
  for (auto* tp : parts) out.push_back(tp->offset());
  RdKafka::TopicPartition::destroy(parts);
  c->close();
  return out;
}

// The end offset (high watermark) of each of a topic's partitions.
inline std::vector<int64_t> EndOffsets(const std::string& bootstraps, const std::string& topic,
                                       int partitions = 4) {
  static Quiet quiet;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("group.id", "test-reader", err);
  conf->set("event_cb", &quiet, err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<int64_t> out;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = -1, high = -1;
    c->query_watermark_offsets(topic, p, &low, &high, 10000);
    out.push_back(high);
  }
  c->close();
  return out;
}

// FNV-1a 32-bit, written out here independently of the backend's.
inline uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char ch : s) h = (h ^ ch) * 0x01000193u;
  return h;
}

// CRC-32 with the reflected IEEE polynomial, bit by bit.
inline uint32_t Crc32Ieee(const std::string& s) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Where the default hash partitioner puts a key among n partitions.
inline int32_t HashPartition(const std::string& key, int32_t n) {
  int32_t r = static_cast<int32_t>(Fnv1a(key)) % n;
  return r < 0 ? -r : r;
}

}  // namespace camdrv::mq::kafka::testing
