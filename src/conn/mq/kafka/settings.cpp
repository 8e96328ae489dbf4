#include "conn/mq/kafka/settings.h"

#include <vector>

#include "base/fmt.h"
#include "conn/mq/topic.h"

namespace camdrv::mq::kafka {

namespace {

// The settings this backend relies on (see the header). The whole life of one message is bounded
// by its four attempts: a produce request may take 10 s and three retries follow 100 ms apart.
constexpr int kRequestTimeoutMs = 10000;
constexpr int kRetries = 3;
constexpr int kRetryBackoffMs = 100;
constexpr int kMessageTimeoutMs = (kRetries + 1) * kRequestTimeoutMs + kRetries * kRetryBackoffMs;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

using Props = std::vector<std::pair<std::string, std::string>>;

ConfResult Make(RdKafka::Conf::ConfType type, const Props& props) {
  ConfResult r{std::unique_ptr<RdKafka::Conf>(RdKafka::Conf::create(type)), ""};
  for (const auto& [name, value] : props) {
    if (r.conf->set(name, value, r.err) != RdKafka::Conf::CONF_OK) {
      r.conf.reset();
      return r;
    }
  }
  r.err.clear();
  return r;
}

ConfResult MakeGlobal(const Props& props, RdKafka::EventCb* events) {
  ConfResult r = Make(RdKafka::Conf::CONF_GLOBAL, props);
  if (r.conf && events && r.conf->set("event_cb", events, r.err) != RdKafka::Conf::CONF_OK) {
    r.conf.reset();
  }
  return r;
}

// Properties that every handle reads.
Props Common(const Settings& s) {
  Props p = {
      {"bootstrap.servers", s.brokers},
      // The brokers tell which requests they accept; the configured version is what the client
      // assumes of a broker that cannot say.
      {"api.version.request", "true"},
      {"broker.version.fallback", s.version},
      {"message.max.bytes", "1000000"},
  };
  // librdkafka's own default (a million) is not the 5 that an unset MaxOpenRequests stands for.
  p.emplace_back("max.in.flight.requests.per.connection",
                 std::to_string(s.max_open_requests != 0 ? s.max_open_requests : 5));
  if (!s.client_id.empty()) p.emplace_back("client.id", s.client_id);
  return p;
}

}  // namespace

base::Error ParseKafkaVersion(const std::string& text) {
  auto invalid = [&] { return base::New(base::Sprintf("invalid version `%s`", text)); };
  if (text.size() < 5) return invalid();
  std::vector<std::string> parts = SplitN(text, ".", -1);
  size_t want = text[0] == '0' ? 4 : 3;
  if (parts.size() != want) return invalid();
  if (want == 4 && parts[0] != "0") return invalid();
  for (const auto& part : parts) {
    if (!AllDigits(part)) return invalid();
  }
  return base::Error();
}

SettingsResult GetConfig(const KafkaConfig& config) {
  SettingsResult r;
  if (config.Brokers.empty()) {
    r.err = base::New("kafka地址为空");
    return r;
  }
  Settings& s = r.settings;
  s.brokers = JoinSegments(config.Brokers, ",");
  s.version = std::string(kDefaultVersion);
  if (!config.Version.empty()) {
    if (base::Error err = ParseKafkaVersion(config.Version)) {
      r.err = base::Errorf("解析kafka的version错误:%w", err);
      return r;
    }
    s.version = config.Version;
  }
  s.max_open_requests = config.MaxOpenRequests;
  s.auto_commit = config.AutoCommit;
  s.balancer = BalancerOf(config.Balancer);
  s.client_id = config.ClientID;
  s.group_id = config.GroupID;
  return r;
}

ConfResult ProducerConf(const Settings& s, RdKafka::EventCb* events) {
  Props p = Common(s);
  p.insert(p.end(), {
                        {"message.send.max.retries", std::to_string(kRetries)},
                        {"retry.backoff.ms", std::to_string(kRetryBackoffMs)},
                        // Every send is waited for: a batching delay would only add to each.
                        {"linger.ms", "0"},
                    });
  return MakeGlobal(p, events);
}

ConfResult ConsumerConf(const Settings& s, RdKafka::EventCb* events) {
  Props p = Common(s);
  p.insert(p.end(), {
                        {"group.id", s.group_id},
                        {"auto.offset.reset", "latest"},
                        // Offsets are stored when a message has been handled (or skipped).
                        {"enable.auto.offset.store", "false"},
                        {"auto.commit.interval.ms", "1000"},
                        {"session.timeout.ms", "10000"},
                        {"heartbeat.interval.ms", "3000"},
                        {"partition.assignment.strategy", "range"},
                        {"enable.partition.eof", "false"},
                    });
  if (s.auto_commit) p.emplace_back("enable.auto.commit", *s.auto_commit ? "true" : "false");
  return MakeGlobal(p, events);
}

ConfResult ProducerTopicConf(RdKafka::PartitionerCb* partitioner) {
  ConfResult r = Make(RdKafka::Conf::CONF_TOPIC,
                      {
                          {"acks", "1"},
                          {"request.timeout.ms", std::to_string(kRequestTimeoutMs)},
                          {"message.timeout.ms", std::to_string(kMessageTimeoutMs)},
                      });
  if (r.conf && r.conf->set("partitioner_cb", partitioner, r.err) != RdKafka::Conf::CONF_OK) {
    r.conf.reset();
  }
  return r;
}

}  // namespace camdrv::mq::kafka
