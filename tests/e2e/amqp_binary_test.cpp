// The real camera-driver binary with the AMQP backend against a private rabbitmq-server node,
// one node for the whole program: the data points of a probed camera reach a queue bound to the
// configured exchange, through a broker restart; a refused login ends start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e/camera_e2e.h"
#include "fakes/amqp_peer.h"
#include "fakes/fake_platform.h"
#include "fakes/http_server.h"
#include "fakes/log_file.h"
#include "fakes/process.h"
#include "fakes/rabbitmq_environment.h"

namespace camdrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace camdrv::e2e;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::RabbitMQEnvironment);

fakes::RabbitMQ& Broker() { return fakes::SharedRabbitMQ(); }

// The configuration of a run: the platform at platform_port, the broker with the login given.
std::string YamlConfig(int platform_port, const std::string& user, const std::string& password) {
  return DriverYaml(platform_port, "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " +
                                       std::to_string(Broker().port()) + "\n    username: " + user +
                                       "\n    password: '" + password + "'\n    exchange: camera\n");
}

TEST(AMQPBinary, AWrongPasswordEndsStartUpWithoutShowingIt) {
  std::string dir = fakes::MakeTempDir("camdrv-amqp-e2e");
  ASSERT_FALSE(dir.empty());
  const std::string password = "Wr0ng@pass/word";
  ASSERT_EQ(fakes::WriteFile(dir + "/config.yaml",
                             YamlConfig(fakes::FreeLoopbackPort(), "guest", password)),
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

// A queue of a peer's own, bound to the camera exchange for every data point.
struct DataQueue {
  DataQueue() {
    err = peer.Connect(Broker().port());
    if (err.empty()) err = peer.DeclareExchange("camera");
    if (err.empty()) err = peer.DeclareQueue("points");
    if (err.empty()) err = peer.Bind("points", "camera", "data.#");
  }
  fakes::AMQPPeer peer;
  std::string err;
};

// Two cameras, one with a device id that no routing key can carry: its publishes fail alone, the
// other camera's points go on arriving every second, and the connection is never dropped.
TEST(AMQPBinary, AnOverLongDeviceIdFailsItsOwnPointsOnly) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  fakes::HttpServer cameras;
  ASSERT_EQ(cameras.error(), "");
  cameras.SetStatus("/ok", 200);
  std::string dir = fakes::MakeTempDir("camdrv-amqp-e2e");
  ASSERT_FALSE(dir.empty());
  DataQueue queue;
  ASSERT_EQ(queue.err, "");
  ASSERT_EQ(fakes::WriteFile(dir + "/config.yaml",
                             YamlConfig(platform.port(), fakes::RabbitMQ::username(),
                                        fakes::RabbitMQ::password())),
            "");
  std::string log = dir + "/out.log";
  fakes::ChildProcess proc;
  ASSERT_EQ(proc.Start({CAMDRV_BINARY, "--config", dir}, {}, log), "");
  ASSERT_TRUE(platform.WaitForOpen<fakes::stream::Start>(1, 30s)) << fakes::ReadFile(log);
  const std::string long_id(300, 'L');
  entity::GrpcResult r = SendStart(
      platform, "s1",
      e2e::Config({Table("T1", "1", kState,
                         {Device("D1", "hls", cameras.Url("/ok")),
                          Device(long_id, "hls", cameras.Url("/ok"))})}));
  ASSERT_EQ(r.Code, 200) << r.Error << fakes::ReadFile(log);

  // "data.default.T1." and the id: 316 bytes.
  const std::string refused = "routing key longer than 255 bytes (316)";
  auto first = queue.peer.Get("points", 30s);
  ASSERT_TRUE(first) << fakes::ReadFile(log);
  EXPECT_EQ(first->routing_key, "data.default.T1.D1");
  ASSERT_TRUE(waitFor([&] { return fakes::ReadFile(log).find(refused) != std::string::npos; }))
      << fakes::ReadFile(log);
  // Every second a point of D1, while the long one fails at each period.
  auto start = std::chrono::steady_clock::now();
  int points = 0;
  while (std::chrono::steady_clock::now() - start < 6s) {
    auto m = queue.peer.Get("points", 3s);
    ASSERT_TRUE(m) << "no point for 3 s after " << points << "\n" << fakes::ReadFile(log);
    EXPECT_EQ(m->routing_key, "data.default.T1.D1");
    ++points;
  }
  EXPECT_GE(points, 5);
  std::string out = fakes::ReadFile(log);
  EXPECT_GE(fakes::Count(out, refused), 5) << out;
  EXPECT_THAT(out, HasSubstr("写数据点失败: "));
  EXPECT_THAT(out, Not(HasSubstr("AMQP 连接已断开")));
  EXPECT_TRUE(proc.Running());

  proc.Signal(SIGTERM);
  int status = proc.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fakes::ReadFile(log);
  fakes::RemoveTree(dir);
}

// Last: it stops the shared node and starts it again.
TEST(AMQPBinary, ProbedPointsReachTheExchangeAndComeBackAfterABrokerRestart) {
  fakes::FakePlatform platform;
  ASSERT_TRUE(platform.Start()) << platform.error();
  fakes::HttpServer cameras;
  ASSERT_EQ(cameras.error(), "");
  cameras.SetStatus("/ok", 200);
  std::string dir = fakes::MakeTempDir("camdrv-amqp-e2e");
  ASSERT_FALSE(dir.empty());
  auto queue = std::make_unique<DataQueue>();
  ASSERT_EQ(queue->err, "");
  ASSERT_EQ(fakes::WriteFile(dir + "/config.yaml",
                             YamlConfig(platform.port(), fakes::RabbitMQ::username(),
                                        fakes::RabbitMQ::password())),
            "");
  std::string log = dir + "/out.log";
  fakes::ChildProcess proc;
  ASSERT_EQ(proc.Start({CAMDRV_BINARY, "--config", dir}, {}, log), "");
  ASSERT_TRUE(platform.WaitForOpen<fakes::stream::Start>(1, 30s)) << fakes::ReadFile(log);
  entity::GrpcResult r =
      SendStart(platform, "s1",
                e2e::Config({Table("T1", "1", kState, {Device("D1", "hls", cameras.Url("/ok"))})}));
  ASSERT_EQ(r.Code, 200) << r.Error << fakes::ReadFile(log);

  auto m = queue->peer.Get("points", 30s);
  ASSERT_TRUE(m) << fakes::ReadFile(log);
  EXPECT_EQ(m->exchange, "camera");
  EXPECT_EQ(m->routing_key, "data.default.T1.D1");
  EXPECT_EQ(m->delivery_mode, 1);
  EXPECT_EQ(m->content_type, "text/plain");
  EXPECT_THAT(m->body, HasSubstr(R"("id":"D1","cid":"","source":"device","fields":{"state":1})"));

  // The broker goes: the probes' publishes fail with error records, and the process lives.
  queue.reset();
  Broker().Stop();
  ASSERT_TRUE(waitFor(
      [&] {
        return fakes::ReadFile(log).find("AMQP 连接已断开, 正在重连, 操作未执行") !=
               std::string::npos;
      },
      60s))
      << fakes::ReadFile(log);
  EXPECT_THAT(fakes::ReadFile(log), HasSubstr("写数据点失败"));
  EXPECT_TRUE(proc.Running());

  // It comes back: points arrive again without a restart of the process.
  ASSERT_EQ(Broker().Start(), "");
  queue = std::make_unique<DataQueue>();
  ASSERT_EQ(queue->err, "");
  m = queue->peer.Get("points", 120s);
  ASSERT_TRUE(m) << fakes::ReadFile(log);
  EXPECT_EQ(m->routing_key, "data.default.T1.D1");
  EXPECT_TRUE(proc.Running());

  proc.Signal(SIGTERM);
  int status = proc.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fakes::ReadFile(log);
  fakes::RemoveTree(dir);
}

}  // namespace
}  // namespace camdrv
