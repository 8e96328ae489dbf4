/*
 * Tests how the `mq.kafka` section is read and the librdkafka configurations built from it.
 * Version texts are checked for acceptance and for their exact error text. GetConfig is checked
 * for the order of its checks and its defaults, and balancer names for exact comparison. The
 * relied-on properties are read back from the Conf objects that were made, and a value that
 * librdkafka refuses is checked to come back as its text.
 */
#include "conn/mq/kafka/settings.h"

#include <gtest/gtest.h>

namespace camdrv::mq::kafka {
namespace {

TEST(KafkaSettingsTest, VersionTexts) {
  struct Case {
    std::string version;
    bool ok;
  };
  const Case cases[] = {
      {"0.10.2.0", true}, {"0.11.0.2", true}, {"2.8.1", true},   {"1.0.0", true},
      {"10.20.30", true}, {"2.8", false},     {"0.10.2", false}, {"v2.8.1", false},
      {"2.8.1.0", false}, {"2.8.1 ", false},  {" 2.8.1", false}, {"2..8.1", false},
      {"00.1.2.3", false}, {"2.8.x", false},  {"0.1.2.3.4", false}, {"２.８.１", false},
  };
  for (const auto& c : cases) {
    base::Error err = ParseKafkaVersion(c.version);
    EXPECT_EQ(!err, c.ok) << c.version;
    if (err) {
      // The error text is compared exactly, including the quoted input.
      EXPECT_EQ(err.Message(), "invalid version `" + c.version + "`");
    }
  }
}

TEST(KafkaSettingsTest, ChecksInOrder) {
  KafkaConfig c;
  c.Version = "bad";
  // The brokers are checked before the version.
  EXPECT_EQ(GetConfig(c).err.Message(), "kafka地址为空");
  c.Brokers = {"127.0.0.1:9092"};
  EXPECT_EQ(GetConfig(c).err.Message(), "解析kafka的version错误:invalid version `bad`");
  c.Version = "";
  SettingsResult r = GetConfig(c);
  ASSERT_FALSE(r.err);
  // An empty Version keeps kDefaultVersion.
  EXPECT_EQ(r.settings.version, "0.10.2.0");
  c.Brokers = {"a:1", "b:2"};
  c.Balancer = "hash";  // compared exactly: lower case is the default, which is hash anyway
  EXPECT_EQ(GetConfig(c).settings.brokers, "a:1,b:2");
  EXPECT_EQ(GetConfig(c).settings.balancer, Balancer::kHash);
}

TEST(KafkaSettingsTest, BalancerNames) {
  EXPECT_EQ(BalancerOf("Hash"), Balancer::kHash);
  EXPECT_EQ(BalancerOf("CRC32Balancer"), Balancer::kCRC32);
  EXPECT_EQ(BalancerOf("ReferenceHash"), Balancer::kReferenceHash);
  EXPECT_EQ(BalancerOf("Murmur2Balancer"), Balancer::kRoundRobin);
  // Case is not folded, so each of these falls through to kHash.
  for (const char* other : {"", "hash", "murmur2", "crc32balancer", "RoundRobin"}) {
    EXPECT_EQ(BalancerOf(other), Balancer::kHash) << other;
  }
}

// Turns a property that conf.get does not give back into the text "<unset>", so an EXPECT_EQ
// reports it instead of failing otherwise.
std::string Get(RdKafka::Conf& conf, const std::string& name) {
  std::string value;
  if (conf.get(name, value) != RdKafka::Conf::CONF_OK) return "<unset>";
  return value;
}

// The settings that the backend relies on, where librdkafka's defaults differ from them.
TEST(KafkaSettingsTest, ReliedOnSettingsAreExplicit) {
  KafkaConfig c;
  c.Brokers = {"127.0.0.1:1"};
  Settings s = GetConfig(c).settings;
  // A null events pointer makes MakeGlobal skip setting event_cb.
  ConfResult producer = ProducerConf(s, nullptr);
  ConfResult consumer = ConsumerConf(s, nullptr);
  Partitioner partitioner(Balancer::kHash);
  ConfResult topic = ProducerTopicConf(&partitioner);
  ASSERT_TRUE(producer.conf && consumer.conf && topic.conf);
  EXPECT_EQ(Get(*producer.conf, "max.in.flight.requests.per.connection"), "5");
  EXPECT_EQ(Get(*producer.conf, "message.send.max.retries"), "3");
  EXPECT_EQ(Get(*producer.conf, "retry.backoff.ms"), "100");
  EXPECT_EQ(Get(*producer.conf, "message.max.bytes"), "1000000");
  EXPECT_EQ(Get(*producer.conf, "broker.version.fallback"), "0.10.2.0");
  EXPECT_EQ(Get(*topic.conf, "acks"), "1");
  EXPECT_EQ(Get(*topic.conf, "request.timeout.ms"), "10000");
  // ConsumerConf sets "latest", and the value read back is expected as "largest".
  EXPECT_EQ(Get(*consumer.conf, "auto.offset.reset"), "largest");
  EXPECT_EQ(Get(*consumer.conf, "auto.commit.interval.ms"), "1000");
  EXPECT_EQ(Get(*consumer.conf, "session.timeout.ms"), "10000");
  EXPECT_EQ(Get(*consumer.conf, "heartbeat.interval.ms"), "3000");
  EXPECT_EQ(Get(*consumer.conf, "partition.assignment.strategy"), "range");
  EXPECT_EQ(Get(*consumer.conf, "enable.auto.offset.store"), "false");
  // Unset AutoCommit adds no enable.auto.commit, so this reads the library's own value.
  EXPECT_EQ(Get(*consumer.conf, "enable.auto.commit"), "true");

  c.MaxOpenRequests = 2;
  c.AutoCommit = false;
  c.ClientID = "cam-1";
  s = GetConfig(c).settings;
  consumer = ConsumerConf(s, nullptr);
  EXPECT_EQ(Get(*consumer.conf, "max.in.flight.requests.per.connection"), "2");
  EXPECT_EQ(Get(*consumer.conf, "enable.auto.commit"), "false");
  EXPECT_EQ(Get(*consumer.conf, "client.id"), "cam-1");
}

TEST(KafkaSettingsTest, RefusedValuesComeBackAsTheLibrarysText) {
  Settings s;
  s.brokers = "127.0.0.1:1";
  s.version = "0.10.2.0";
  // Only 0 becomes 5 in Common, so -1 goes to librdkafka as "-1". Make then drops the Conf and
  // keeps the library's refusal text.
  s.max_open_requests = -1;
  ConfResult r = ProducerConf(s, nullptr);
  EXPECT_FALSE(r.conf);
  EXPECT_NE(r.err.find("max.in.flight"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace camdrv::mq::kafka
