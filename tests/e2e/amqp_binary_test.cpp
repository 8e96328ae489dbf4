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

// A camera-driver process on the shared node with the test's login, its platform, and a camera
// that answers 200 on /ok.
struct Driver {
  fakes::FakePlatform platform;
  fakes::HttpServer cameras;
  std::string dir, log;
  fakes::ChildProcess proc;
};

// Starts d's platform and process and waits for its start stream.
void StartDriver(Driver& d) {
  ASSERT_TRUE(d.platform.Start()) << d.platform.error();
  ASSERT_EQ(d.cameras.error(), "");
  d.cameras.SetStatus("/ok", 200);
  d.dir = fakes::MakeTempDir("camdrv-amqp-e2e");
  ASSERT_FALSE(d.dir.empty());
  ASSERT_EQ(fakes::WriteFile(d.dir + "/config.yaml", YamlConfig(d.platform.port(), fakes::RabbitMQ::username(),
                                                                fakes::RabbitMQ::password())),
            "");
  d.log = d.dir + "/out.log";
  ASSERT_EQ(d.proc.Start({CAMDRV_BINARY, "--config", d.dir}, {}, d.log), "");
  ASSERT_TRUE(d.platform.WaitForOpen<fakes::stream::Start>(1, 30s)) << fakes::ReadFile(d.log);
}

// Two cameras, one with a device id that no routing key can carry: its publishes fail alone, the
// other camera's points go on arriving every second, and the connection is never dropped.
TEST(AMQPBinary, AnOverLongDeviceIdFailsItsOwnPointsOnly) {
  DataQueue queue;
  ASSERT_EQ(queue.err, "");
  Driver d;
  ASSERT_NO_FATAL_FAILURE(StartDriver(d));
  const std::string long_id(300, 'L');
  entity::GrpcResult r = SendStart(
      d.platform, "s1",
      e2e::Config({Table("T1", "1", kState,
                         {Device("D1", "hls", d.cameras.Url("/ok")),
                          Device(long_id, "hls", d.cameras.Url("/ok"))})}));
  ASSERT_EQ(r.Code, 200) << r.Error << fakes::ReadFile(d.log);

  // "data.default.T1." and the id: 316 bytes.
  const std::string refused = "routing key longer than 255 bytes (316)";
  auto first = queue.peer.Get("points", 30s);
  ASSERT_TRUE(first) << fakes::ReadFile(d.log);
  EXPECT_EQ(first->routing_key, "data.default.T1.D1");
  ASSERT_TRUE(waitFor([&] { return fakes::ReadFile(d.log).find(refused) != std::string::npos; }))
      << fakes::ReadFile(d.log);
  // Every second a point of D1, while the long one fails at each period.
  auto start = std::chrono::steady_clock::now();
  int points = 0;
  while (std::chrono::steady_clock::now() - start < 6s) {
    auto m = queue.peer.Get("points", 3s);
    ASSERT_TRUE(m) << "no point for 3 s after " << points << "\n" << fakes::ReadFile(d.log);
    EXPECT_EQ(m->routing_key, "data.default.T1.D1");
    ++points;
  }
  EXPECT_GE(points, 5);
  std::string out = fakes::ReadFile(d.log);
  EXPECT_GE(fakes::Count(out, refused), 5) << out;
  EXPECT_THAT(out, HasSubstr("写数据点失败: "));
  EXPECT_THAT(out, Not(HasSubstr("AMQP 连接已断开")));
  EXPECT_TRUE(d.proc.Running());

  d.proc.Signal(SIGTERM);
  int status = d.proc.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fakes::ReadFile(d.log);
  fakes::RemoveTree(d.dir);
}

// Last: it stops the shared node and starts it again.
TEST(AMQPBinary, ProbedPointsReachTheExchangeAndComeBackAfterABrokerRestart) {
  auto queue = std::make_unique<DataQueue>();
  ASSERT_EQ(queue->err, "");
  Driver d;
  ASSERT_NO_FATAL_FAILURE(StartDriver(d));
  entity::GrpcResult r =
      SendStart(d.platform, "s1",
                e2e::Config({Table("T1", "1", kState, {Device("D1", "hls", d.cameras.Url("/ok"))})}));
  ASSERT_EQ(r.Code, 200) << r.Error << fakes::ReadFile(d.log);

  auto m = queue->peer.Get("points", 30s);
  ASSERT_TRUE(m) << fakes::ReadFile(d.log);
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
        return fakes::ReadFile(d.log).find("AMQP 连接已断开, 正在重连, 操作未执行") !=
               std::string::npos;
      },
      60s))
      << fakes::ReadFile(d.log);
  EXPECT_THAT(fakes::ReadFile(d.log), HasSubstr("写数据点失败"));
  EXPECT_TRUE(d.proc.Running());

  // It comes back: points arrive again without a restart of the process.
  ASSERT_EQ(Broker().Start(), "");
  queue = std::make_unique<DataQueue>();
  ASSERT_EQ(queue->err, "");
  m = queue->peer.Get("points", 120s);
  ASSERT_TRUE(m) << fakes::ReadFile(d.log);
  EXPECT_EQ(m->routing_key, "data.default.T1.D1");
  EXPECT_TRUE(d.proc.Running());

  d.proc.Signal(SIGTERM);
  int status = d.proc.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fakes::ReadFile(d.log);
  fakes::RemoveTree(d.dir);
}

}  // namespace
}  // namespace camdrv
