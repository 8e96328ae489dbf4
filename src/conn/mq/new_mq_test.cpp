/*
 * Checks that NewMQ picks the backend from its type in any letter case but without trimming. It
 * also checks that a failed construction, whether from an unknown type or an unreachable server,
 * leaves neither a connector nor a clean-up. Further tests cover BackendName's per-code-point
 * upper-casing, the DNS texts built from the MQTT and RabbitMQ settings, and that a printed Config
 * hides its passwords.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "conn/mq/mq.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"

namespace camdrv::mq {
namespace {

using ::testing::HasSubstr;

TEST(NewMQTest, TypeSelectsTheBackendInAnyLetterCase) {
  // The cases that build an MQTT connector need a live broker to connect to; Start returns empty
  // text on success.
  fakes::Mosquitto broker({.quiet = true});
  ASSERT_EQ(broker.Start(), "");
  struct Case {
    std::string type;
    std::string err;  // empty: an MQTT connector
  };
  const Case cases[] = {
      {"mqtt", ""},
      {"Mqtt", ""},
      {"MQTT", ""},
      {"mQtT", ""},
      {" mqtt", "未知mq类型"},
      {"mqtt ", "未知mq类型"},
      {"", "未知mq类型"},
      {"rabbitmq", "未知mq类型"},
      {"amqp", "未知mq类型"},
      {"ｍｑｔｔ", "未知mq类型"},  // full-width letters upper-case to full-width capitals
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Type = c.type;
    cfg.MQTT.Host = "127.0.0.1";
    cfg.MQTT.Port = broker.port();
    Connector conn = NewMQ(cfg);
    if (c.err.empty()) {
      EXPECT_FALSE(conn.err) << c.type << ": " << conn.err.Message();
      ASSERT_TRUE(conn.mq) << c.type;
      // A publish on a one-segment topic must give a false result, showing that the connector
      // works.
      EXPECT_FALSE(conn.mq->Publish(base::Context::Background(), {"t"}, std::string_view("x")));
      // Each connector that was built is cleaned up before the next case.
      conn.cleanup();
    } else {
      EXPECT_EQ(conn.err.Message(), c.err) << "[" << c.type << "]";
      EXPECT_FALSE(conn.mq);
      EXPECT_FALSE(conn.cleanup);
    }
  }
}

TEST(NewMQTest, UnreachableBrokerFailsWithoutAConnector) {
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  fakes::ClosedPort closed;
  cfg.MQTT.Port = closed.port();
  Connector conn = NewMQ(cfg);
  EXPECT_TRUE(conn.err);
  // The type is known here, so the error must come from building the MQTT client.
  EXPECT_NE(conn.err.Message(), "未知mq类型");
  EXPECT_FALSE(conn.mq);
  EXPECT_FALSE(conn.cleanup);
}

TEST(NewMQTest, RabbitSelectsTheAMQPBackend) {
  fakes::ClosedPort closed;
  for (const char* type : {"rabbit", "Rabbit", "RABBIT"}) {
    Config cfg;
    cfg.Type = type;
    cfg.Rabbit.Host = "127.0.0.1";
    cfg.Rabbit.Port = closed.port();
    Connector conn = NewMQ(cfg);
    // All three spellings reach the AMQP backend, whose failure to connect is reported with its
    // own prefix.
    EXPECT_THAT(conn.err.Message(), ::testing::StartsWith("创建AMQP客户端错误: ")) << type;
    EXPECT_FALSE(conn.mq);
    EXPECT_FALSE(conn.cleanup);
  }
}

TEST(NewMQTest, BackendNameUpperCasesRuneByRune) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"mqtt", "MQTT"},
      {"Kafka", "KAFKA"},
      {"rabbıt", "RABBIT"},  // dotless i upper-cases to I
      {"ſ", "S"},            // long s upper-cases to S
      {" mqtt", " MQTT"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BackendName(c.in), c.want) << c.in;
}

TEST(ConfigTest, DNSTexts) {
  MQTTConfig m;
  m.Host = "broker";
  m.Port = 1883;
  EXPECT_EQ(m.DNS(), "tcp://broker:1883");
  RabbitMQConfig r;
  r.Host = "rabbit";
  r.Port = 5672;
  r.Username = "admin";
  r.Password = "p@ss/word";
  r.VHost = "vh";
  // Inserted unchanged, without escaping.
  EXPECT_EQ(r.DNS(), "amqp://admin:p@ss/word@rabbit:5672/vh");
  r.VHost = "";
  EXPECT_EQ(r.DNS(), "amqp://admin:p@ss/word@rabbit:5672/");
}

TEST(ConfigTest, PrintedFormsMaskThePasswords) {
  Config c;
  c.Type = "mqtt";
  c.MQTT.Host = "h";
  c.MQTT.Port = 1883;
  c.MQTT.Username = "admin";
  c.MQTT.Password = "hunter2";
  c.Rabbit.Password = "hunter3";
  // The %+v form is expected to show each field as Name:value, with six asterisks in place of any
  // password.
  std::string text = base::Sprintf("%+v", c);
  EXPECT_THAT(text, HasSubstr("Host:h Port:1883 Username:admin Password:******"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter")));
}

}  // namespace
}  // namespace camdrv::mq
