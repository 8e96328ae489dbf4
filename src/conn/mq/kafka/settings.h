#pragma once
// The client settings of the Kafka backend, read from the `mq.kafka` section, and the librdkafka
// configurations made from them. Reading the section checks it (brokers present, a well-formed
// version); making the configurations is where librdkafka may still refuse a value.
//
// Besides the section's own keys, the settings that the backend relies on are set explicitly
// rather than left to the library's defaults, which differ from them: a message counts as stored
// once the partition leader has it (acks 1), a produce request gives the broker 10 s, a failed
// send is retried 3 times 100 ms apart, messages up to 1,000,000 bytes, a new group starts at
// the newest offset, offsets are committed every second, group sessions time out after 10 s with
// heartbeats every 3 s, partitions are assigned by ranges, and at most 5 requests are outstanding
// on one broker connection unless MaxOpenRequests says otherwise.
#include <librdkafka/rdkafkacpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/kafka/partitioner.h"

namespace camdrv::mq::kafka {

inline constexpr std::string_view kDefaultVersion = "0.10.2.0";

// Checks a version text: at least 5 characters; four dot-separated decimal numbers when it
// begins with "0" (0.10.2.0), otherwise three (2.8.1), nothing before or after. The error is
// "invalid version `<text>`".
base::Error ParseKafkaVersion(const std::string& text);

// What the backend asks of the client, read from the section.
struct Settings {
  std::string brokers;  // "host:port" items joined with ","
  std::string version;  // the Kafka version assumed where the brokers cannot say theirs
  std::string client_id;  // empty: the library's own
  int64_t max_open_requests = 0;  // 0: 5
  std::optional<bool> auto_commit;
  Balancer balancer = Balancer::kHash;
  std::string group_id;
};

// getConfig: "kafka地址为空" without brokers; "解析kafka的version错误:%w" around the version
// parser's error.
struct SettingsResult {
  Settings settings;
  base::Error err;
};
SettingsResult GetConfig(const KafkaConfig& config);

// The librdkafka configurations. Each kind carries only the properties its handle reads, so the
// library has no reason to warn about ignored ones. The event callback (logs, errors) is set on
// each; callers add their own callbacks afterwards. A value that librdkafka refuses comes back as
// its error text.
struct ConfResult {
  std::unique_ptr<RdKafka::Conf> conf;
  std::string err;
};
ConfResult ProducerConf(const Settings& s, RdKafka::EventCb* events);
ConfResult ConsumerConf(const Settings& s, RdKafka::EventCb* events);
// The topic configuration of one producer topic, with its partitioner.
ConfResult ProducerTopicConf(RdKafka::PartitionerCb* partitioner);

}  // namespace camdrv::mq::kafka
