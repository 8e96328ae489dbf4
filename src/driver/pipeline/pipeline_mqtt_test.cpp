// Data points through the real MQTT backend and a real mosquitto broker: the
// bytes a subscriber receives are exactly the record's JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "conn/mq/mq.h"
#include "driver/pipeline/pipeline.h"
#include "fakes/mosquitto.h"

namespace camdrv::driver {
namespace {

using base::Value;

TEST(PipelineMQTTTest, SubscriberReceivesTheExactPayload) {
  fakes::Mosquitto broker;
  // An empty answer from Start means the broker is up; anything else is its failure text.
  ASSERT_EQ(broker.Start(), "");
  mq::Config mc;
  mc.Type = "mqtt";
  // A long mq.timeout, which the pipeline gives each publish as that publish's own deadline.
  mc.Timeout = base::Duration(60 * base::kSecond.ns);
  mc.MQTT.Host = fakes::Mosquitto::host();
  mc.MQTT.Port = broker.port();
  mq::Connector conn = mq::NewMQ(mc);
  ASSERT_FALSE(conn.err) << conn.err.Message();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> received;  // topic, payload
  // The subscription is made before the point is written, so the record cannot go out before
  // anyone listens; "#" takes every table and device under the project.
  ASSERT_FALSE(conn.mq->Consume(base::Context::Background(), {"data", "proj", "#"}, -1,
                                [&](const std::string& topic, const std::vector<std::string>&, std::string_view p) {
                                  std::lock_guard<std::mutex> l(mu);
                                  received.emplace_back(topic, std::string(p));
                                  cv.notify_all();
                                }));

  Config cfg;
  cfg.Project = "proj";
  cfg.MQ = mc;
  // An empty set of device tables is enough, because the point names its own table.
  Pipeline pipeline(conn.mq, &cfg, std::make_shared<DeviceTables>());
  entity::Point p;
  p.Table = "T";
  p.ID = "D";
  p.UnixTime = 1709618828500;
  auto field = [](std::string id, Value v) {
    entity::Field f;
    f.Tag.ID = std::move(id);
    f.Value = std::move(v);
    return f;
  };
  // Fields without tag rules pass through unchanged; the bytes and text fields exercise their JSON
  // encodings.
  p.Fields = {field("int", Value(42)), field("float", Value(21.5)), field("bytes", Value(base::Bytes{0xde, 0xad, 0x01})),
              field("text", Value("on & <off>"))};
  ASSERT_FALSE(pipeline.WritePoints(base::Context::Background(), p));

  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].first, "data/proj/T/D");
  EXPECT_EQ(received[0].second,
            R"({"id":"D","cid":"","source":"device","fields":{"bytes":"hex__dead01","float":21.5,"int":42,)"
            R"("text":"on \u0026 \u003coff\u003e"},"time":1709618828500,"fieldTypes":null})");
  // The lock is released before cleanup so that a late delivery, whose callback takes mu, is not
  // left blocked.
  l.unlock();
  conn.cleanup();
}

}  // namespace
}  // namespace camdrv::driver
