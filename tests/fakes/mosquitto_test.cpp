/*
 * Exercises the Mosquitto fake against a real broker through the mosquitto_pub client: an
 * anonymous broker must accept clients, refuse them after a kill and accept them again after a
 * restart on the same port; a password broker must accept only its login, also after a restart;
 * and two brokers must get distinct ports.
 */
#include "fakes/mosquitto.h"

#include <gtest/gtest.h>

namespace camdrv::fakes {
namespace {

// Publishes one message with Debian's command-line client; returns its exit status.
int Pub(const Mosquitto& broker, const std::string& user, const std::string& pass) {
  std::vector<std::string> argv = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p",
                                   std::to_string(broker.port()), "-t", "t", "-m", "m", "-q", "1"};
  // With no user name, no -u or -P is passed and the client connects anonymously.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  // A nonzero status, or -1 when the client could not start or ran past ten seconds, means the
  // publish failed.
  return RunCommand(argv, {}, broker.dir() + "/pub.out", std::chrono::seconds(10));
}

TEST(MosquittoTest, AnonymousBrokerAcceptsClientsAndSurvivesKillAndRestart) {
  Mosquitto broker;
  ASSERT_EQ(broker.Start(), "");
  int port = broker.port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(PortAccepts(port));
  EXPECT_EQ(Pub(broker, "", ""), 0);

  broker.Kill();
  EXPECT_FALSE(broker.Running());
  // The port must refuse connections now, though the next Start reuses it.
  EXPECT_FALSE(PortAccepts(port));
  EXPECT_NE(Pub(broker, "", ""), 0);

  ASSERT_EQ(broker.Start(), "");
  EXPECT_EQ(broker.port(), port);
  EXPECT_EQ(Pub(broker, "", ""), 0);
  // The log keeps both runs.
  std::string log = broker.Log();
  // find and rfind return different positions only when "running" occurs at least twice, once for
  // each run.
  EXPECT_NE(log.find("running"), log.rfind("running")) << log;
}

TEST(MosquittoTest, PasswordBrokerAcceptsOnlyItsLogin) {
  Mosquitto broker({.username = "cam", .password = "s3cret"});
  ASSERT_EQ(broker.Start(), "");
  struct Case {
    std::string user, pass;
    bool ok;
  };
  for (const Case& c : {Case{"cam", "s3cret", true}, Case{"cam", "wrong", false},
                        Case{"", "", false}, Case{"other", "s3cret", false}}) {
    // Only the exact login succeeds: a wrong password, an anonymous client and another user with
    // the right password all fail.
    EXPECT_EQ(Pub(broker, c.user, c.pass) == 0, c.ok) << c.user << "/" << c.pass;
  }
  // A restart keeps the login.
  broker.Stop();
  ASSERT_EQ(broker.Start(), "");
  EXPECT_EQ(Pub(broker, "cam", "s3cret"), 0);
}

TEST(MosquittoTest, TwoBrokersGetDifferentPorts) {
  Mosquitto a, b;
  ASSERT_EQ(a.Start(), "");
  ASSERT_EQ(b.Start(), "");
  EXPECT_NE(a.port(), b.port());
}

}  // namespace
}  // namespace camdrv::fakes
