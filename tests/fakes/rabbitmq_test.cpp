/*
 * Starts a private RabbitMQ node and checks that its AMQP and epmd ports accept connections, that
 * the guest user exists and that the listeners are bound to loopback; after Stop, both ports must
 * refuse connections and a status query must fail.
 */
#include "fakes/rabbitmq.h"

#include <gtest/gtest.h>

namespace camdrv::fakes {
namespace {

TEST(RabbitMQTest, PrivateNodeStartsAnswersAndStopsWithItsEpmd) {
  RabbitMQ rabbit;
  ASSERT_EQ(rabbit.Start(), "");
  int port = rabbit.port();
  EXPECT_TRUE(PortAccepts(port));
  EXPECT_TRUE(PortAccepts(rabbit.epmd_port()));
  std::string users;
  EXPECT_EQ(rabbit.Ctl({"list_users"}, &users), 0);
  EXPECT_NE(users.find("guest"), std::string::npos) << users;
  // Listens on loopback only.
  std::string listeners;
  EXPECT_EQ(rabbit.Ctl({"eval", "rabbit_networking:active_listeners()."}, &listeners), 0);
  // The listener address is printed as an Erlang tuple.
  EXPECT_NE(listeners.find("{127,0,0,1}"), std::string::npos) << listeners;

  rabbit.Stop();
  EXPECT_FALSE(PortAccepts(port));
  EXPECT_FALSE(PortAccepts(rabbit.epmd_port()));
  EXPECT_NE(rabbit.Ctl({"status"}, nullptr, std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace camdrv::fakes
