/*
 * Tests the topic helpers: JoinSegments joins segments with a backend's separator, SplitN cuts
 * text at a separator up to a count, and AMQPRoutingKey and KafkaAddressOf turn one segment list
 * into each backend's address. Table cases run in loops, and each failure is labelled with its
 * case.
 */
#include "conn/mq/topic.h"

#include <gtest/gtest.h>

namespace camdrv::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(TopicTest, JoinSegmentsPerBackendSeparator) {
  struct Case {
    Parts segments;
    std::string_view sep;
    std::string want;
  };
  // Joining adds no escaping, so a separator inside a segment adds levels. Two empty segments give
  // a lone separator.
  const Case cases[] = {
      {{"data", "P", "T", "D"}, kMQTTSeparator, "data/P/T/D"},
      {{"data", "P", "T", "D"}, kAMQPSeparator, "data.P.T.D"},
      {{}, kMQTTSeparator, ""},
      {{"x"}, kMQTTSeparator, "x"},
      // Segments pass unchanged: a separator inside one adds levels.
      {{"a/b", "c"}, kMQTTSeparator, "a/b/c"},
      {{"a.b", "c"}, kAMQPSeparator, "a.b.c"},
      {{"", ""}, kMQTTSeparator, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinSegments(c.segments, c.sep), c.want) << c.want;
  }
}

TEST(TopicTest, SplitNFollowsTheSplitCountRule) {
  struct Case {
    std::string text;
    int64_t n;
    Parts want;
  };
  // An n of 0 gives no parts, and any negative n splits at every separator. A positive n gives at
  // most n parts, with the rest left unsplit in the last: "a/b/c" with 2 gives "a" and "b/c".
  // Empty text gives one empty part unless n is 0.
  const Case cases[] = {
      {"a/b/c", 0, {}},
      {"a/b/c", -1, {"a", "b", "c"}},
      {"a/b/c", -7, {"a", "b", "c"}},
      {"a/b/c", 1, {"a/b/c"}},
      {"a/b/c", 2, {"a", "b/c"}},
      {"a/b/c", 3, {"a", "b", "c"}},
      {"a/b/c", 10, {"a", "b", "c"}},
      {"/a//", -1, {"", "a", "", ""}},
      {"", -1, {""}},
      {"", 2, {""}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.text, kMQTTSeparator, c.n), c.want) << c.text << " n=" << c.n;
  }
  EXPECT_EQ(SplitN("data.P.T", kAMQPSeparator, 2), (Parts{"data", "P.T"}));
}

TEST(TopicTest, EachBackendAddressesTheSameSegmentsItsOwnWay) {
  const Parts point = {"data", "P", "T", "D"};
  EXPECT_EQ(JoinSegments(point, kMQTTSeparator), "data/P/T/D");
  EXPECT_EQ(AMQPRoutingKey(point), "data.P.T.D");
  // The first segment is the Kafka topic and the rest, joined with '/', is the key. With a single
  // segment, as in {"x"}, the key repeats the topic.
  KafkaAddress k = KafkaAddressOf(point);
  EXPECT_FALSE(k.err);
  EXPECT_EQ(k.topic, "data");
  EXPECT_EQ(k.key, "P/T/D");

  KafkaAddress one = KafkaAddressOf({"x"});
  EXPECT_FALSE(one.err);
  EXPECT_EQ(one.topic, "x");
  EXPECT_EQ(one.key, "x");
  KafkaAddress two = KafkaAddressOf({"logs", "a/b"});
  EXPECT_EQ(two.key, "a/b");

  // An empty segment list is an error for Kafka but yields an empty AMQP routing key.
  EXPECT_EQ(KafkaAddressOf({}).err.Message(), "topic为空");
  EXPECT_EQ(AMQPRoutingKey({}), "");
}

}  // namespace
}  // namespace camdrv::mq
