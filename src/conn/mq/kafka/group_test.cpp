// Kafka subscriptions (consumer groups) against librdkafka's mock cluster over loopback TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "conn/mq/kafka/kafka.h"
#include "fakes/kafka_mock.h"
#include "support/kafka_test_support.h"

namespace camdrv::mq::kafka {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPattern = {"data", "+", "T", "#"};
const std::string kPrinted = "[data + T #]";

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
  bool operator<(const Received& o) const { return payload < o.payload; }
};

class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  std::string_view payload) {
      std::lock_guard lock(mu_);
      if (payload == "ready") {
        ready_.push_back({topic, parts, std::string(payload)});
      } else {
        got_.push_back({topic, parts, std::string(payload)});
      }
    };
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The readiness probes received.
  std::vector<Received> Ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }

 private:
  std::mutex mu_;
  std::vector<Received> got_, ready_;
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mock_.error(), "");
    ASSERT_EQ(mock_.CreateTopic("data"), "");
  }
  void TearDown() override {
    if (conn_.cleanup) conn_.cleanup();
  }
  void Connect(const std::string& group) {
    KafkaConfig c;
    c.Brokers = {mock_.Bootstraps()};
    c.GroupID = group;
    conn_ = NewKafkaClient(c);
    ASSERT_FALSE(conn_.err) << conn_.err.Message();
    conn_.mq->Callback(recorder_);
  }
  // A new group starts at the newest offsets, once it has looked them up: until a message
  // published afterwards has arrived from every partition, one could be missed.
  void WaitUntilEveryPartitionIsRead() {
    std::vector<std::string> keys(4);
    for (int i = 0, found = 0; found < 4; ++i) {
      std::string k = "ready" + std::to_string(i);
      int32_t p = HashPartition(k + "/T/x", 4);
      if (keys[p].empty()) {
        keys[p] = k;
        ++found;
      }
    }
    ASSERT_TRUE(Eventually([&] {
      for (const auto& k : keys) {
        EXPECT_FALSE(conn_.mq->Publish(base::Context::Background(), {"data", k, "T", "x"},
                                       std::string_view("ready")));
      }
      std::set<std::string> seen;
      for (const auto& r : inbox_.Ready()) seen.insert(r.parts.size() > 1 ? r.parts[1] : "");
      return std::all_of(keys.begin(), keys.end(), [&](auto& k) { return seen.count(k) > 0; });
    }));
  }
  void Publish(const std::vector<std::string>& segments, const std::string& payload) {
    ASSERT_FALSE(conn_.mq->Publish(base::Context::Background(), segments, std::string_view(payload)));
  }
  // The Lost and then the Connect callback, both at least 1 second after since.
  void ExpectCallbacksOneSecondAfter(Clock::time_point since) {
    ASSERT_TRUE(Eventually([&] { return recorder_->Count() >= 2; }));
    auto calls = recorder_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "lost");
    EXPECT_EQ(calls[1].what, "connect");
    EXPECT_GE(calls[0].at - since, std::chrono::seconds(1));
  }
  // The member id and generation of the Setup record.
  std::string WaitForSetup(LogFile& log) {
    const std::string head = "kafka handler setup,topic:" + kPrinted + ",MemberID:";
    EXPECT_TRUE(log.WaitFor(head));
    std::string text = log.Text();
    size_t at = text.find(head);
    if (at == std::string::npos) return "";
    size_t end = text.find_first_of("\" \n", at + head.size());
    return text.substr(at + head.size(), end - at - head.size());
  }

  fakes::KafkaMock mock_;
  // Outlives the connector, whose clean-up ends the handler calls.
  Inbox inbox_;
  Connector conn_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(GroupTest, PatternPassesMatchingMessagesAndMarksSkippedOnesToo) {
  LogFile log;
  Connect("g-match");
  ASSERT_FALSE(conn_.mq->Consume(base::Context::Background(), kPattern, -1, inbox_.handler()));
  WaitForSetup(log);
  WaitUntilEveryPartitionIsRead();

  Publish({"data", "P", "T", "D"}, "1");
  Publish({"data", "P", "X", "D"}, "2");        // another table
  Publish({"data", "P", "T"}, "3");             // "#" needs the "/" after T
  Publish({"data", "Q", "T", "E", "F"}, "4");
  Publish({"data"}, "5");                       // reads data/data
  Publish({"data", "R", "T", "G"}, "6");
  ASSERT_TRUE(Eventually([&] { return inbox_.Got().size() >= 3; }));
  std::vector<Received> got = inbox_.Got();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "data/P/T/D");
  EXPECT_THAT(got[0].parts, ElementsAre("data", "P", "T", "D"));
  EXPECT_EQ(got[0].payload, "1");
  EXPECT_EQ(got[1].topic, "data/Q/T/E/F");
  EXPECT_THAT(got[1].parts, ElementsAre("data", "Q", "T", "E", "F"));
  EXPECT_EQ(got[2].topic, "data/R/T/G");

  // Every message, passed on or skipped, is marked, so the group's committed offsets reach the
  // end of each partition.
  std::vector<int64_t> ends = EndOffsets(mock_.Bootstraps(), "data");
  for (int64_t& end : ends) {
    if (end == 0) end = RdKafka::Topic::OFFSET_INVALID;  // nothing to commit there
  }
  EXPECT_TRUE(Eventually([&] { return Committed(mock_.Bootstraps(), "g-match", "data") == ends; }));
  EXPECT_EQ(recorder_->Count(), 0u);
  // The clean-up ends the subscription too.
  Clock::time_point ended = Clock::now();
  conn_.cleanup();
  EXPECT_TRUE(log.WaitFor("kafka handler cleanup,topic:" + kPrinted + ",MemberID:"));
  ExpectCallbacksOneSecondAfter(ended);
}

TEST_F(GroupTest, SecondMemberJoiningEndsTheSession) {
  LogFile log;
  Connect("g-rebalance");
  ASSERT_FALSE(conn_.mq->Consume(base::Context::Background(), kPattern, -1, inbox_.handler()));
  std::string member = WaitForSetup(log);
  ASSERT_FALSE(member.empty());
  EXPECT_EQ(recorder_->Count(), 0u);

  // A plain librdkafka member of the same group.
  Clock::time_point joined = Clock::now();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    Quiet quiet;
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", mock_.Bootstraps(), err);
    conf->set("group.id", "g-rebalance", err);
    conf->set("event_cb", &quiet, err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    c->subscribe({"data"});
    while (!stop) delete c->consume(100);
    c->close();
  });
  // member holds "<id>,GenerationID:<n>": the session that ends is the one that was set up.
  EXPECT_TRUE(log.WaitFor("kafka handler cleanup,topic:" + kPrinted + ",MemberID:" + member));
  EXPECT_TRUE(log.WaitFor("订阅数据,上下文消费错误停止,topic:data"));
  EXPECT_TRUE(log.WaitFor("订阅数据,发起停止,topic:" + kPrinted));
  ExpectCallbacksOneSecondAfter(joined);
  std::string text = log.Text();
  EXPECT_LT(text.find("订阅数据,发起停止"), text.find("lost callback"));
  EXPECT_LT(text.find("lost callback"), text.find("connect callback"));
  stop = true;
  other.join();
}

TEST_F(GroupTest, CancelAndUnSubscriptionEndTheSubscription) {
  for (bool unsubscribe : {false, true}) {
    SCOPED_TRACE(unsubscribe ? "UnSubscription" : "cancel");
    recorder_ = std::make_shared<Recorder>();
    LogFile log;
    Connect(unsubscribe ? "g-unsub" : "g-cancel");
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ASSERT_FALSE(conn_.mq->Consume(ctx, kPattern, 2, inbox_.handler()));
    WaitForSetup(log);
    Clock::time_point ended = Clock::now();
    if (unsubscribe) {
      // Other segments end nothing: only the pattern's own do.
      ASSERT_FALSE(conn_.mq->UnSubscription(base::Context::Background(), {"data", "#"}));
      ASSERT_FALSE(conn_.mq->UnSubscription(base::Context::Background(), kPattern));
    } else {
      cancel();
    }
    EXPECT_TRUE(log.WaitFor("kafka handler cleanup,topic:" + kPrinted + ",MemberID:"));
    EXPECT_TRUE(log.WaitFor("订阅数据,上下文消费错误停止,topic:data"));
    EXPECT_TRUE(log.WaitFor("订阅数据,发起停止,topic:" + kPrinted));
    ExpectCallbacksOneSecondAfter(ended);
    conn_.cleanup();
    conn_ = {};
  }
}

TEST_F(GroupTest, MemberThatCannotBeMadeWaitsForTheCallersContext) {
  LogFile log;
  Connect("");  // librdkafka refuses a member without a group
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err = conn_.mq->Consume(ctx, kPattern, -1, [](auto&&...) {});
  EXPECT_THAT(err.Message(), StartsWith("创建消费者错误:"));
  Clock::time_point ended = Clock::now();
  cancel();
  EXPECT_TRUE(log.WaitFor("订阅数据,发起停止,topic:" + kPrinted));
  ExpectCallbacksOneSecondAfter(ended);
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("kafka handler cleanup")));
}

}  // namespace
}  // namespace camdrv::mq::kafka

namespace camdrv::mq::kafka {
namespace {

TEST(KafkaCallbackDeathTest, CallbackErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Failing : Callback {
    explicit Failing(bool on_connect) : on_connect(on_connect) {}
    base::Error Connect(MQ&) override { return on_connect ? base::New("boom") : base::Error(); }
    base::Error Lost(MQ&) override { return on_connect ? base::Error() : base::New("bang"); }
    bool on_connect;
  };
  // Runs in the child: one subscription ended at once, so that its callbacks run 1 s later.
  auto child = [](bool on_connect) {
    logger::Config c;
    c.Output = "stderr";
    c.Format = "text";
    logger::InitLogger(c);
    fakes::KafkaMock mock;
    if (!mock.error().empty() || !mock.CreateTopic("data").empty()) std::_Exit(3);
    KafkaConfig cfg;
    cfg.Brokers = {mock.Bootstraps()};
    cfg.GroupID = "g-fatal";
    Connector conn = NewKafkaClient(cfg);
    if (conn.err) std::_Exit(4);
    conn.mq->Callback(std::make_shared<Failing>(on_connect));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (conn.mq->Consume(ctx, {"data", "#"}, -1, [](auto&&...) {})) std::_Exit(5);
    cancel();
    std::this_thread::sleep_for(60s);
    std::_Exit(6);
  };
  for (bool on_connect : {true, false}) {
    EXPECT_EXIT(child(on_connect), ::testing::ExitedWithCode(1),
                on_connect ? "connect callback err, boom" : "lost callback err, bang");
  }
}

}  // namespace
}  // namespace camdrv::mq::kafka
