// The real camera-driver binary with the AMQP backend against a private rabbitmq-server node,
// one node for the whole program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "fakes/process.h"
#include "fakes/rabbitmq_environment.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::RabbitMQEnvironment);

fakes::RabbitMQ& Broker() { return fakes::SharedRabbitMQ(); }

// The configuration of a run: the platform at platform_port, the broker with the login given.
std::string Config(int platform_port, const std::string& user, const std::string& password) {
  return "serviceId: s1\ndriver:\n  id: d1\n  name: camera\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(platform_port) +
         "\n  waitTime: 200ms\n"
         "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " +
         std::to_string(Broker().port()) + "\n    username: " + user + "\n    password: '" +
         password + "'\n    exchange: camera\nlog:\n  level: 5\n";
}

TEST(AMQPBinary, AWrongPasswordEndsStartUpWithoutShowingIt) {
  std::string dir = fakes::MakeTempDir("camdrv-amqp-e2e");
  ASSERT_FALSE(dir.empty());
  const std::string password = "Wr0ng@pass/word";
  ASSERT_EQ(
      fakes::WriteFile(dir + "/config.yaml", Config(fakes::FreeLoopbackPort(), "guest", password)),
      "");
  std::string log = dir + "/out.log";
  fakes::ChildProcess proc;
  ASSERT_EQ(proc.Start({CAMDRV_BINARY, "--config", dir}, {}, log), "");
  int status = proc.Wait(60s);
  std::string out = fakes::ReadFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_THAT(out, HasSubstr("创建AMQP客户端错误: "));
  EXPECT_THAT(out, Not(HasSubstr(password)));
  EXPECT_THAT(out, Not(HasSubstr("Wr0ng")));
  fakes::RemoveTree(dir);
}

}  // namespace
}  // namespace camdrv
