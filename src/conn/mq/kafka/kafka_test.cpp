// The Kafka backend's producing side against librdkafka's mock cluster over loopback TCP, read
// back by a plain librdkafka consumer.
#include "conn/mq/kafka/kafka.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "conn/mq/topic.h"
#include "fakes/kafka_mock.h"
#include "support/kafka_test_support.h"

namespace camdrv::mq::kafka {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kBg = base::Context::Background();

// Standard error of the whole process goes into a file while this lives.
class StderrCapture {
 public:
  StderrCapture() : dir_(fakes::MakeTempDir("camdrv-kafka-stderr-")) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    Restore();
    fakes::RemoveTree(dir_);
  }
  std::string Text() {
    Restore();
    return fakes::ReadFile(dir_ + "/stderr");
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string dir_;
  int saved_ = -1;
};

class KafkaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mock_.error(), ""); }
  KafkaConfig Config(const std::string& balancer = "") const {
    KafkaConfig c;
    c.Brokers = {mock_.Bootstraps()};
    c.Balancer = balancer;
    return c;
  }
  fakes::KafkaMock mock_;
};

TEST_F(KafkaTest, EachPartitionerPicksItsPartitionWhateverPartitionIsConfigured) {
  // Key segments (after the topic) and the key they make.
  const std::vector<std::vector<std::string>> keys = {
      {"P", "T", "D"}, {"project-1", "table-2", "device-3"}, {"a"}, {""}, {"中文", "表", "设备"},
      {"x", "y"},      {"abc"},                              {"0123456789"}, {"data"}, {"k9"},
  };
  struct Case {
    std::string balancer, topic;
    int32_t (*expect)(const std::string& key);
  };
  const Case cases[] = {
      {"Hash", "hash", [](const std::string& k) { return HashPartition(k, 4); }},
      {"", "empty", [](const std::string& k) { return HashPartition(k, 4); }},
      {"hash", "lower", [](const std::string& k) { return HashPartition(k, 4); }},
      {"murmur2", "murmur2", [](const std::string& k) { return HashPartition(k, 4); }},
      {"CRC32Balancer", "crc",
       [](const std::string& k) { return static_cast<int32_t>(Crc32Ieee(k) % 4); }},
      {"ReferenceHash", "ref",
       [](const std::string& k) { return static_cast<int32_t>((Fnv1a(k) & 0x7fffffffu) % 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balancer);
    ASSERT_EQ(mock_.CreateTopic(c.topic), "");
    KafkaConfig cfg = Config(c.balancer);
    cfg.Partition = 3;
    Connector conn = NewKafkaClient(cfg);
    ASSERT_FALSE(conn.err) << conn.err.Message();
    std::map<std::string, int32_t> want;  // by payload
    std::set<int32_t> wanted;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<std::string> segments = {c.topic};
      segments.insert(segments.end(), keys[i].begin(), keys[i].end());
      std::string key = JoinSegments(keys[i], "/");
      std::string payload = std::to_string(i);
      want[payload] = c.expect(key);
      wanted.insert(want[payload]);
      ASSERT_FALSE(conn.mq->Publish(kBg, segments, std::string_view(payload)));
    }
    // The table only shows something when the partitioner's choice differs from the
    // configured partition for some keys.
    ASSERT_GT(wanted.size(), 2u);
    std::vector<Record> got = mock_.Read(c.topic, keys.size());
    ASSERT_EQ(got.size(), keys.size());
    for (const Record& r : got) {
      EXPECT_EQ(r.partition, want[r.value]) << "key " << r.key;
      EXPECT_EQ(r.key, JoinSegments(keys[std::stoul(r.value)], "/"));
    }
    conn.cleanup();
  }
}

TEST_F(KafkaTest, RoundRobinSpreadsOneKeyOverThePartitionsInTurnPerTopic) {
  ASSERT_EQ(mock_.CreateTopic("rr"), "");
  ASSERT_EQ(mock_.CreateTopic("rr2"), "");
  KafkaConfig cfg = Config("Murmur2Balancer");
  cfg.Partition = 3;
  Connector conn = NewKafkaClient(cfg);
  ASSERT_FALSE(conn.err) << conn.err.Message();
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(conn.mq->Publish(kBg, {"rr", "P", "T", "D"}, std::string_view(std::to_string(i))));
    // Another topic keeps a counter of its own.
    if (i == 1) {
      ASSERT_FALSE(conn.mq->Publish(kBg, {"rr2", "P", "T", "D"}, std::string_view("x")));
    }
  }
  std::vector<Record> got = mock_.Read("rr", 6);
  ASSERT_EQ(got.size(), 6u);
  std::map<int, int32_t> partition_of;
  for (const Record& r : got) partition_of[std::stoi(r.value)] = r.partition;
  // A counter shared with the other topic would have moved on by one at its message.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(partition_of[i], i % 4) << "message " << i;
  // Where the other topic's message went is not asked: it is placed when the producer has just
  // learnt that topic, and among its partitions only those whose leader is known by then count.
  EXPECT_EQ(mock_.Read("rr2", 1).size(), 1u);
  conn.cleanup();
}

TEST_F(KafkaTest, SegmentsMakeTopicAndKey) {
  for (const char* t : {"data", "x", "logs"}) ASSERT_EQ(mock_.CreateTopic(t), "");
  Connector conn = NewKafkaClient(Config());
  ASSERT_FALSE(conn.err) << conn.err.Message();
  struct Case {
    std::vector<std::string> segments;
    std::string topic, key;
  };
  const Case cases[] = {
      {{"data", "P", "T", "D"}, "data", "P/T/D"},
      {{"x"}, "x", "x"},
      {{"logs", "P", "info", "a", "b"}, "logs", "P/info/a/b"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(conn.mq->Publish(kBg, c.segments, std::string_view("v\x01\xff")));
    std::vector<Record> got = mock_.Read(c.topic, 1);
    ASSERT_EQ(got.size(), 1u) << c.topic;
    EXPECT_EQ(got[0].key, c.key);
    EXPECT_EQ(got[0].value, "v\x01\xff");
  }
  // An empty payload is an empty value, never a null one (a tombstone on a compacted topic),
  // whatever pointer its view holds: that of an empty byte list is null.
  const base::Bytes none;
  ASSERT_EQ(none.data(), nullptr);
  ASSERT_FALSE(conn.mq->Publish(kBg, {"data", "empty", "bytes"}, none));
  ASSERT_FALSE(conn.mq->Publish(kBg, {"data", "empty", "view"}, std::string_view()));
  ASSERT_FALSE(conn.mq->Publish(kBg, {"data", "empty", "text"}, std::string_view("")));
  std::vector<Record> empty = mock_.Read("data", 4);
  ASSERT_EQ(empty.size(), 4u);
  std::set<std::string> empty_keys;
  for (const Record& r : empty) {
    if (r.key == "P/T/D") continue;  // the first case's
    empty_keys.insert(r.key);
    EXPECT_EQ(r.value, "") << r.key;
    EXPECT_FALSE(r.null_value) << r.key;
  }
  EXPECT_EQ(empty_keys, (std::set<std::string>{"empty/bytes", "empty/view", "empty/text"}));
  EXPECT_EQ(conn.mq->Publish(kBg, {}, std::string_view("v")).Message(), "topic为空");
  EXPECT_EQ(conn.mq->UnSubscription(kBg, {}).Message(), "topic为空");
  EXPECT_EQ(conn.mq->Consume(kBg, {}, -1, [](auto&&...) {}).Message(), "topic为空");
  // Nothing to end, nothing to fail.
  EXPECT_FALSE(conn.mq->UnSubscription(kBg, {"data", "#"}));
  conn.cleanup();
}

TEST_F(KafkaTest, ConfigurationChecksAndUnreachableClusters) {
  LogFile log;
  struct Case {
    std::vector<std::string> brokers;
    std::string version;
    std::string err;  // empty: a connector
  };
  const std::string ok = mock_.Bootstraps();
  const Case cases[] = {
      {{}, "", "kafka地址为空"},
      {{}, "v1", "kafka地址为空"},  // the brokers come first
      {{ok}, "", ""},
      {{ok}, "0.10.2.0", ""},
      {{ok}, "0.11.0.2", ""},
      {{ok}, "2.8.1", ""},
      {{ok}, "2.8", "解析kafka的version错误:invalid version `2.8`"},
      {{ok}, "0.10.2", "解析kafka的version错误:invalid version `0.10.2`"},
      {{ok}, "v2.8.1", "解析kafka的version错误:invalid version `v2.8.1`"},
      {{ok}, "2.8.1.0", "解析kafka的version错误:invalid version `2.8.1.0`"},
  };
  for (const auto& c : cases) {
    mq::Config cfg;
    cfg.Type = "kafka";
    cfg.Kafka.Brokers = c.brokers;
    cfg.Kafka.Version = c.version;
    Connector conn = NewMQ(cfg);
    if (c.err.empty()) {
      ASSERT_FALSE(conn.err) << c.version << ": " << conn.err.Message();
      ASSERT_TRUE(conn.mq && conn.cleanup);
      conn.cleanup();
    } else {
      EXPECT_EQ(conn.err.Message(), c.err) << c.version;
      EXPECT_FALSE(conn.mq);
      EXPECT_FALSE(conn.cleanup);
    }
  }

  // A value that the library refuses, and a cluster that nobody serves: the client fails, and
  // librdkafka's lines reach the log file, never standard error.
  KafkaConfig refused = Config();
  refused.MaxOpenRequests = -1;
  Connector conn = NewKafkaClient(refused);
  EXPECT_THAT(conn.err.Message(), StartsWith("创建kafka客户端错误:"));
  EXPECT_THAT(conn.err.Message(), HasSubstr("max.in.flight"));

  fakes::ClosedPort closed;
  KafkaConfig unreachable;
  unreachable.Brokers = {"127.0.0.1:" + std::to_string(closed.port())};
  StderrCapture stderr_capture;
  conn = NewKafkaClient(unreachable);
  std::string err_text = stderr_capture.Text();
  EXPECT_THAT(conn.err.Message(), StartsWith("创建kafka客户端错误:"));
  EXPECT_FALSE(conn.mq);
  EXPECT_EQ(err_text, "");
  EXPECT_THAT(log.Text(), HasSubstr("rdkafka"));
}

TEST_F(KafkaTest, PublishAfterTheCleanUpFails) {
  ASSERT_EQ(mock_.CreateTopic("data"), "");
  LogFile log;
  Connector never = NewKafkaClient(Config());
  ASSERT_FALSE(never.err);
  never.cleanup();
  EXPECT_TRUE(log.WaitFor("关闭kafka客户端"));
  // No producer yet: making it fails, and is tried again (failing again) at the next publish.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(never.mq->Publish(kBg, {"data", "P"}, std::string_view("v")).Message(),
              "创建生产者错误:kafka客户端已关闭");
  }
  Connector used = NewKafkaClient(Config());
  ASSERT_FALSE(used.err);
  ASSERT_FALSE(used.mq->Publish(kBg, {"data", "P"}, std::string_view("v")));
  used.cleanup();
  EXPECT_EQ(used.mq->Publish(kBg, {"data", "P"}, std::string_view("v")).Message(),
            "发送消息错误:kafka客户端已关闭");
  EXPECT_EQ(used.mq->Consume(kBg, {"data", "#"}, -1, [](auto&&...) {}).Message(),
            "创建消费者错误:kafka客户端已关闭");
}

// The stop keeps to its time whatever the cluster does: the publishes that the cluster has not
// answered when the clean-up begins are failed, each with its own error, before the clean-up
// returns. A broker that answers only after 3 s counts, for a stop, as one that does not answer:
// its messages fail too, although they would arrive if the stop waited.
TEST(KafkaStopTest, CleanUpFailsEveryPublishTheClusterHasNotAnswered) {
  struct Case {
    const char* name;
    std::function<void(fakes::KafkaMock&)> fault;
  };
  const Case cases[] = {
      {"unreachable", [](fakes::KafkaMock& m) { m.Down(); }},
      {"answering after 3 s", [](fakes::KafkaMock& m) { m.Delay(3s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    fakes::KafkaMock mock;
    ASSERT_EQ(mock.error(), "");
    ASSERT_EQ(mock.CreateTopic("data"), "");
    KafkaConfig cfg;
    cfg.Brokers = {mock.Bootstraps()};
    Connector conn = NewKafkaClient(cfg);
    ASSERT_FALSE(conn.err) << conn.err.Message();
    // The producer exists and knows the topic's leaders before the fault.
    ASSERT_FALSE(conn.mq->Publish(kBg, {"data", "P", "T", "first"}, std::string_view("v")));
    c.fault(mock);
    constexpr int kPublishes = 200;
    std::mutex mu;
    std::vector<std::string> outcomes;
    for (int i = 0; i < kPublishes; ++i) {
      conn.mq->PublishAsync(kBg, {"data", "P", "T", std::to_string(i)}, std::string_view("v"),
                            [&](base::Error err) {
                              std::lock_guard lock(mu);
                              outcomes.push_back(err ? err.Message() : "delivered");
                            });
    }
    const auto start = std::chrono::steady_clock::now();
    conn.cleanup();
    const auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard lock(mu);
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(kPublishes)) << "told before the clean-up returned";
    for (const std::string& o : outcomes) {
      EXPECT_THAT(o, ::testing::AnyOf("发送消息错误:Local: Purged in queue", "发送消息错误:Local: Purged in flight"));
    }
    EXPECT_TRUE(log.WaitFor("关闭kafka客户端"));
    std::printf("[ figures  ] %s: clean-up with %d publishes unanswered took %lld ms\n", c.name,
                kPublishes,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

TEST_F(KafkaTest, ConcurrentPublishersAllGetTheirAcknowledgement) {
  ASSERT_EQ(mock_.CreateTopic("data"), "");
  Connector conn = NewKafkaClient(Config());
  ASSERT_FALSE(conn.err);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string v = std::to_string(t * kEach + i);
        if (conn.mq->Publish(kBg, {"data", "P", std::to_string(t)}, std::string_view(v))) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  std::vector<Record> got = mock_.Read("data", kThreads * kEach);
  std::set<std::string> values;
  for (const Record& r : got) values.insert(r.value);
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
  conn.cleanup();
}

}  // namespace
}  // namespace camdrv::mq::kafka
