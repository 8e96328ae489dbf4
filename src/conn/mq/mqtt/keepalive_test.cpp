// A broker that stops answering without closing its connections: only the keep-alive ping can
// tell. Slow by nature (the keep-alive is fixed at 60 seconds), so it is a program of its own
// that runs beside the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conn/mq/mqtt/mqtt.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"
#include "logger/logger.h"

namespace camdrv::mq {
namespace {

using namespace std::chrono_literals;

template <class P>
bool Eventually(P pred, std::chrono::seconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Recorder : Callback {
  base::Error Connect(MQ&) override {
    ++connects;
    return base::Error();
  }
  base::Error Lost(MQ&) override {
    ++losts;
    return base::Error();
  }
  std::atomic<int> connects{0};
  std::atomic<int> losts{0};
};

TEST(MQTTKeepAliveTest, FrozenBrokerCountsAsLostAndTheClientComesBack) {
  std::string dir = fakes::MakeTempDir("camdrv-keepalive-");
  logger::Config lc;
  lc.Format = "text";
  lc.Output = "file";
  lc.OutputFile = dir + "/driver.log";
  logger::InitLogger(lc);

  fakes::Mosquitto broker;
  ASSERT_EQ(broker.Start(), "");
  MQTTConfig cfg;
  cfg.Host = fakes::Mosquitto::host();
  cfg.Port = broker.port();
  Connector conn = NewMQTTClient(cfg);
  ASSERT_FALSE(conn.err) << conn.err.Message();
  auto recorder = std::make_shared<Recorder>();
  conn.mq->Callback(recorder);

  broker.Pause();
  // The ping goes out after 60 s without traffic from the broker; the client gives up on its
  // answer within one more keep-alive period and a half.
  ASSERT_TRUE(Eventually([&] { return recorder->losts == 1; }, 200s));
  EXPECT_THAT(fakes::ReadFile(dir + "/driver.log"), ::testing::HasSubstr("MQTT Lost错误: "));
  EXPECT_TRUE(conn.mq->Publish(base::Context::Background(), {"data"}, std::string_view("x")));

  broker.Resume();
  // The frozen broker still holds the old session; it lets the new connection in once it sees
  // that the old one is gone.
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 200s))
      << broker.Log().substr(0, 20000) << fakes::ReadFile(dir + "/driver.log");
  EXPECT_FALSE(conn.mq->Publish(base::Context::Background(), {"data"}, std::string_view("y")));
  conn.cleanup();
  logger::InitLogger(logger::Config{});
  fakes::RemoveTree(dir);
}

}  // namespace
}  // namespace camdrv::mq
