#pragma once
// The `mq` section of the process configuration: which backend to use and the
// settings of each. Plain records; the configuration loader fills them through
// their field tables, and "%+v" prints them with the passwords masked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/record.h"

namespace camdrv::mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;

  static constexpr auto fields = std::make_tuple(
      base::Field("Host", &MQTTConfig::Host, "host"), base::Field("Port", &MQTTConfig::Port, "port"),
      base::Field("Username", &MQTTConfig::Username, "username"),
      base::Field("Password", &MQTTConfig::Password, "password", base::kSecret),
      base::Field("KeepAlive", &MQTTConfig::KeepAlive, "keepAlive"),
      base::Field("ConnectTimeout", &MQTTConfig::ConnectTimeout, "connectTimeout"),
      base::Field("ProtocolVersion", &MQTTConfig::ProtocolVersion, "protocolVersion"));
  static constexpr std::string_view kTypeName = "mq.MQTTConfig";

  // The broker address "tcp://<host>:<port>".
  std::string DNS() const;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  static constexpr auto fields = std::make_tuple(
      base::Field("Host", &RabbitMQConfig::Host, "host"), base::Field("Port", &RabbitMQConfig::Port, "port"),
      base::Field("Username", &RabbitMQConfig::Username, "username"),
      base::Field("Password", &RabbitMQConfig::Password, "password", base::kSecret),
      base::Field("VHost", &RabbitMQConfig::VHost, "vHost"),
      base::Field("Exchange", &RabbitMQConfig::Exchange, "exchange"),
      base::Field("Queue", &RabbitMQConfig::Queue, "queue"));
  static constexpr std::string_view kTypeName = "mq.RabbitMQConfig";

  // The broker address "amqp://<user>:<password>@<host>:<port>/<vhost>", each part inserted
  // unchanged. It holds the password: never log it.
  std::string DNS() const;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;  // absent unless configured
  std::optional<bool> AutoCommit;    // absent unless configured

  static constexpr auto fields = std::make_tuple(
      base::Field("Brokers", &KafkaConfig::Brokers, "brokers"),
      base::Field("Version", &KafkaConfig::Version, "version"),
      base::Field("GroupID", &KafkaConfig::GroupID, "groupId"),
      base::Field("ClientID", &KafkaConfig::ClientID, "clientId"),
      base::Field("MaxOpenRequests", &KafkaConfig::MaxOpenRequests, "maxOpenRequests"),
      base::Field("Balancer", &KafkaConfig::Balancer, "balancer"),
      base::Field("Partition", &KafkaConfig::Partition, "partition"),
      base::Field("AutoCommit", &KafkaConfig::AutoCommit, "autoCommit"));
  static constexpr std::string_view kTypeName = "mq.KafkaConfig";
};

struct Config {
  std::string Type;      // "mqtt", "rabbit" or "kafka", in any letter case
  base::Duration Timeout;  // deadline of the pipeline's publishes; no backend reads it
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;

  static constexpr auto fields = std::make_tuple(
      base::Field("Type", &Config::Type, "type"), base::Field("Timeout", &Config::Timeout, "timeout"),
      base::Field("MQTT", &Config::MQTT, "mqtt"), base::Field("Rabbit", &Config::Rabbit, "rabbit"),
      base::Field("Kafka", &Config::Kafka, "kafka"));
  static constexpr std::string_view kTypeName = "mq.Config";
};

}  // namespace camdrv::mq
