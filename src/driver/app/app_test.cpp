#include "driver/app/app.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/pipeline_test_support.h"

namespace camdrv::driver {
namespace {

using base::Value;
using testsupport::RecordingMQ;

// What a driver holding only the App reaches: the four level logs through App itself,
// and the topic log through the one cast the interface offers.
TEST(AppTest, DriverReachesEveryDriverLogThroughItsApp) {
  processConfig.Project = "proj";
  auto mq = std::make_shared<RecordingMQ>();
  app a(mq, nullptr);
  App& held = a;

  auto* topic_log = dynamic_cast<TopicLog*>(&held);
  ASSERT_NE(topic_log, nullptr);
  topic_log->Log("x", Value("hello"));
  held.LogInfo("a", "b", Value("hi"));

  std::vector<testsupport::Published> all = mq->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].topic, (std::vector<std::string>{"logs", "x"}));
  EXPECT_EQ(all[0].payload.rfind(R"({"message":"hello","time":")", 0), 0u) << all[0].payload;
  EXPECT_EQ(all[1].topic, (std::vector<std::string>{"logs", "proj", "info", "a", "b"}));
}

}  // namespace
}  // namespace camdrv::driver
