// Kafka subscriptions (consumer groups) against librdkafka's mock cluster over loopback TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

#include "base/clock.h"
#include "conn/mq/kafka/backend.h"
#include "conn/mq/kafka/kafka.h"
#include "conn/mq/topic.h"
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
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
    ready_.clear();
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

// For each of the partitions, a first key segment "<head><i>" whose key (it, then tail) the
// default partitioner puts there.
std::vector<std::string> OnePerPartition(const std::string& head,
                                         const std::vector<std::string>& tail, int partitions = 4) {
  std::vector<std::string> keys(partitions);
  for (int i = 0, found = 0; found < partitions; ++i) {
    std::vector<std::string> key = {head + std::to_string(i)};
    key.insert(key.end(), tail.begin(), tail.end());
    int32_t p = HashPartition(JoinSegments(key, "/"), partitions);
    if (keys[p].empty()) {
      keys[p] = key[0];
      ++found;
    }
  }
  return keys;
}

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
  kafka& Backend() { return dynamic_cast<kafka&>(*conn_.mq); }
  // Runs the clean-up, lets go of the backend and waits until its last task has let go of it
  // too: no callback may have run after the clean-up returned.
  void CleanUpExpectingNoLateCallback() {
    std::weak_ptr<MQ> backend = conn_.mq;
    conn_.cleanup();
    recorder_->CleanUpReturned();
    conn_ = {};
    EXPECT_TRUE(Eventually([&] { return backend.expired(); }));
    ExpectNoCallbackAfterTheCleanUp();
  }
  // A subscription ended by its own context, once the end's second has begun on the fake clock.
  void EndOwnSubscription(LogFile& log, base::FakeClock& clock) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ASSERT_FALSE(conn_.mq->Consume(ctx, kPattern, -1, inbox_.handler()));
    WaitForSetup(log);
    cancel();
    ASSERT_TRUE(clock.AwaitWaiter(base::kSecond));
  }
  void ExpectNoCallbackAfterTheCleanUp() {
    for (const auto& c : recorder_->Calls()) {
      EXPECT_FALSE(c.after_cleanup) << c.what << " ran after the clean-up had returned";
    }
  }
  // A new group starts at the newest offsets, once it has looked them up: until a message
  // published afterwards has arrived from every partition, one could be missed. The probes are
  // published as <topic>/ready<i>/<tail...>.
  void WaitUntilEveryPartitionIsRead(const std::vector<std::string>& tail = {"T", "x"},
                                     const std::string& topic = "data", int partitions = 4) {
    std::vector<std::string> keys = OnePerPartition("ready", tail, partitions);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& k : keys) {
        std::vector<std::string> segments = {topic, k};
        segments.insert(segments.end(), tail.begin(), tail.end());
        EXPECT_FALSE(conn_.mq->Publish(base::Context::Background(), segments,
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
  // The clean-up ends the subscription too, without callbacks: the backend is going.
  CleanUpExpectingNoLateCallback();
  EXPECT_TRUE(log.WaitFor("kafka handler cleanup,topic:" + kPrinted + ",MemberID:"));
  EXPECT_EQ(recorder_->Count(), 0u);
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

TEST_F(GroupTest, CancellingTheContextEndsTheSubscription) {
  LogFile log;
  Connect("g-cancel");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(conn_.mq->Consume(ctx, kPattern, 2, inbox_.handler()));
  WaitForSetup(log);
  Clock::time_point ended = Clock::now();
  cancel();
  EXPECT_TRUE(log.WaitFor("kafka handler cleanup,topic:" + kPrinted + ",MemberID:"));
  EXPECT_TRUE(log.WaitFor("订阅数据,上下文消费错误停止,topic:data"));
  EXPECT_TRUE(log.WaitFor("订阅数据,发起停止,topic:" + kPrinted));
  ExpectCallbacksOneSecondAfter(ended);
}

// An owner that subscribes again whenever its Connect callback runs, as the callbacks are meant
// for.
class Resubscriber final : public Callback {
 public:
  explicit Resubscriber(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  base::Error Connect(MQ& mq) override {
    if (!mq.Consume(base::Context::Background(), segments_, -1, [](auto&&...) {})) ++subscribed;
    return base::Error();
  }
  base::Error Lost(MQ&) override { return base::Error(); }
  std::atomic<int> subscribed{0};

 private:
  const std::vector<std::string> segments_;
};

TEST_F(GroupTest, UnSubscriptionEndsTheSubscriptionWithoutCallbacks) {
  LogFile log;
  Connect("g-unsub");
  auto owner = std::make_shared<Resubscriber>(kPattern);
  conn_.mq->Callback(owner);
  ASSERT_FALSE(conn_.mq->Consume(base::Context::Background(), kPattern, 2, inbox_.handler()));
  WaitForSetup(log);
  // Other segments end nothing: only the pattern's own do.
  ASSERT_FALSE(conn_.mq->UnSubscription(base::Context::Background(), {"data", "#"}));
  ASSERT_FALSE(conn_.mq->UnSubscription(base::Context::Background(), kPattern));
  EXPECT_TRUE(log.WaitFor("kafka handler cleanup,topic:" + kPrinted + ",MemberID:"));
  EXPECT_TRUE(log.WaitFor("订阅数据,上下文消费错误停止,topic:data"));
  // The watchdog's last word: after it, nothing of this subscription runs any callback.
  EXPECT_TRUE(log.WaitFor("订阅数据,取消订阅,topic:" + kPrinted));
  EXPECT_EQ(recorder_->Count(), 0u);
  EXPECT_EQ(owner->subscribed.load(), 0);
  std::string text = log.Text();
  EXPECT_THAT(text, Not(HasSubstr("订阅数据,发起停止")));
  EXPECT_EQ(fakes::Count(text, "kafka handler setup"), 1u);
}

TEST_F(GroupTest, KeysThatAreNotUTF8MatchTheWildcards) {
  // Keys after "data/": a lone bad byte, a bad second byte, a character cut off, bad bytes around
  // a good character.
  const std::vector<std::string> keys = {"\xff", "\xc3(", "ab\xe4\xb8", "\xfe中\x80"};
  int round = 0;
  for (const std::vector<std::string>& pattern :
       {std::vector<std::string>{"data", "#"}, std::vector<std::string>{"data", "+"}}) {
    SCOPED_TRACE(JoinSegments(pattern, "/"));
    LogFile log;
    inbox_.Clear();
    recorder_ = std::make_shared<Recorder>();
    Connect("g-bytes-" + std::to_string(round++));
    ASSERT_FALSE(conn_.mq->Consume(base::Context::Background(), pattern, -1, inbox_.handler()));
    WaitUntilEveryPartitionIsRead({});
    for (size_t i = 0; i < keys.size(); ++i) Publish({"data", keys[i]}, std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return inbox_.Got().size() >= keys.size(); }));
    std::vector<Received> got = inbox_.Got();
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(got[i].payload, std::to_string(i));
      EXPECT_EQ(got[i].topic, "data/" + keys[i]);  // the key's own bytes
      EXPECT_THAT(got[i].parts, ElementsAre("data", keys[i]));
    }
    CleanUpExpectingNoLateCallback();
  }
}

TEST_F(GroupTest, CleanUpWaitsForAllMembersUntilOneDeadline) {
  // Handlers that hold their messages: no member can leave while one of its partitions has a
  // message in hand. Shared with the handlers, which outlive the test's frame, and let go of
  // whichever way the test ends.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool release = false;
    int Held() {
      std::lock_guard lock(mu);
      return held;
    }
    void Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  auto holding = [hold](auto&&...) {
    std::unique_lock lock(hold->mu);
    ++hold->held;
    hold->cv.wait(lock, [&] { return hold->release; });
  };
  struct ReleaseAtEnd {
    std::shared_ptr<Hold> hold;
    ~ReleaseAtEnd() { hold->Release(); }
  } releaseAtEnd{hold};

  LogFile log;
  base::FakeClock clock;
  Connect("g-close");
  // A member of a session whose every partition has a message in hand.
  ASSERT_FALSE(conn_.mq->Consume(base::Context::Background(), kPattern, -1, holding));
  WaitForSetup(log);
  const std::vector<std::string> keys = OnePerPartition("k", {"T", "x"});
  ASSERT_TRUE(Eventually([&] {
    for (const auto& k : keys) Publish({"data", k, "T", "x"}, "held");
    return hold->Held() == 4;
  }));
  // And subscriptions whose tasks never started: members that do not leave at all. (Members of
  // one group that join together do not reliably share a session on the mock broker, so a
  // second held member cannot be had for certain.)
  constexpr int kIdle = 2;
  auto backend = std::dynamic_pointer_cast<kafka>(conn_.mq);
  std::vector<std::shared_ptr<kafkaHandler>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    idle.push_back(std::make_shared<kafkaHandler>(
        std::vector<std::string>{"data", "idle" + std::to_string(i)}, -1, [](auto&&...) {},
        backend, ctx, cancel, ClaimBounds{}));
    ASSERT_TRUE(backend->Register(idle.back()));
  }
  ASSERT_EQ(backend->OpenMembers(), 1u + kIdle);

  Clock::time_point began = Clock::now();
  std::thread closer([&] { conn_.cleanup(); });
  // The clean-up waits for one deadline, 10 s after it began, and returns once it has passed;
  // the held subscription's end drops its callbacks at once.
  EXPECT_TRUE(clock.AwaitWaiter(base::kSecond * 10, base::kSecond * 15));
  EXPECT_TRUE(log.WaitFor("订阅数据,发起停止"));
  clock.Advance(base::kSecond * 10);
  closer.join();
  recorder_->CleanUpReturned();
  auto took = Clock::now() - began;
  std::printf("clean-up with %d members that do not leave: %lld ms of real time\n", 1 + kIdle,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 10s);  // a hang guard: no wait of its own on the real clock
  EXPECT_TRUE(log.WaitFor("关闭kafka客户端错误:kafka 消费者未在限时内关闭"));

  // The held member leaves once its messages are let go; nothing of it tells the callbacks,
  // even once the last task has let go of the backend.
  hold->Release();
  for (const auto& h : idle) backend->Unregister(h.get());
  EXPECT_TRUE(Eventually([&] { return backend->OpenMembers() == 0; }));
  std::weak_ptr<kafka> gone = backend;
  idle.clear();
  backend.reset();
  conn_ = {};
  EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  EXPECT_EQ(recorder_->Count(), 0u);
}

// An end that is still in its second when the clean-up begins drops its callbacks: the pause
// ends at once, and the clock's second passing afterwards brings none.
TEST_F(GroupTest, CleanUpDropsTheCallbacksOfAnEndStillInItsSecond) {
  LogFile log;
  base::FakeClock clock;
  Connect("g-pending");
  ASSERT_NO_FATAL_FAILURE(EndOwnSubscription(log, clock));
  std::weak_ptr<MQ> backend = conn_.mq;
  conn_.cleanup();
  recorder_->CleanUpReturned();
  clock.Advance(base::kSecond * 2);
  conn_ = {};
  EXPECT_TRUE(Eventually([&] { return backend.expired(); }));
  ExpectNoCallbackAfterTheCleanUp();
  EXPECT_EQ(recorder_->Count(), 0u);
  EXPECT_THAT(log.Text(), Not(HasSubstr("lost callback")));
}

// A callback already running when the clean-up begins is waited for: the clean-up returns only
// after it, and the Connect after that Lost is dropped.
TEST_F(GroupTest, CleanUpWaitsForARunningCallback) {
  LogFile log;
  base::FakeClock clock;
  Connect("g-running");
  std::atomic<bool> returned{false};
  std::atomic<bool> seen_returned{true};
  std::thread closer;
  recorder_->during = [&](const char* what, MQ&) {
    if (std::string(what) != "lost") return;
    closer = std::thread([&] {
      conn_.cleanup();
      returned = true;
    });
    // Until the clean-up waits for what is under way: it must not return before this ends.
    clock.AwaitWaiter(base::Duration::Max(), base::kSecond * 5);
    seen_returned = returned.load();
  };
  ASSERT_NO_FATAL_FAILURE(EndOwnSubscription(log, clock));
  clock.Advance(base::kSecond);
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  if (closer.joinable()) closer.join();
  EXPECT_FALSE(seen_returned.load()) << "the clean-up returned while a callback ran";
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "lost");
  EXPECT_THAT(log.Text(), Not(HasSubstr("connect callback")));
}

// A Lost callback may call the clean-up itself: it returns in the callback, no Connect follows,
// and a later call from elsewhere returns too.
TEST_F(GroupTest, CallbackMayCallTheCleanUp) {
  LogFile log;
  base::FakeClock clock;
  Connect("g-reentrant");
  std::atomic<bool> returned{false};
  std::function<void()> cleanup = conn_.cleanup;
  recorder_->during = [&](const char* what, MQ&) {
    if (std::string(what) != "lost") return;
    cleanup();
    returned = true;
  };
  ASSERT_NO_FATAL_FAILURE(EndOwnSubscription(log, clock));
  clock.Advance(base::kSecond);
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  cleanup = nullptr;  // it holds the backend too
  recorder_->CleanUpReturned();
  CleanUpExpectingNoLateCallback();
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "lost");
}

TEST_F(GroupTest, SlowHandlerPausesThePartitionAndLosesNothing) {
  // A queue bounded by its count of messages, and one bounded by its bytes: each value is eight
  // bytes and each key one, so 1800 bytes are 200 messages.
  struct Case {
    const char* name;
    size_t high_messages, low_messages, high_bytes, low_bytes;
  };
  const Case cases[] = {
      {"messages", 200, 40, size_t{1} << 30, size_t{1} << 29},
      {"bytes", 100000, 50000, 1800, 360},
  };
  constexpr size_t kHigh = 200;
  constexpr int kBacklog = 1000;
  ASSERT_EQ(mock_.CreateTopic("backlog", 1), "");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    inbox_.Clear();
    recorder_ = std::make_shared<Recorder>();
    Connect("g-backlog-" + std::to_string(round++));
    std::atomic<size_t> peak{0};
    ClaimBounds bounds;
    bounds.high_messages = c.high_messages;
    bounds.low_messages = c.low_messages;
    bounds.high_bytes = c.high_bytes;
    bounds.low_bytes = c.low_bytes;
    bounds.observe = [&](size_t queued) {
      size_t was = peak.load();
      while (queued > was && !peak.compare_exchange_weak(was, queued)) {
      }
    };
    Backend().SetClaimBounds(bounds);
    Handler record = inbox_.handler();
    ASSERT_FALSE(conn_.mq->Consume(
        base::Context::Background(), {"backlog", "#"}, -1,
        [&](const std::string& topic, const std::vector<std::string>& parts,
            std::string_view payload) {
          record(topic, parts, payload);
          if (payload != "ready") std::this_thread::sleep_for(1ms);  // the slow Handler
        }));
    WaitUntilEveryPartitionIsRead({}, "backlog", 1);

    std::vector<std::pair<std::string, std::string>> backlog;
    char value[16];
    for (int i = 0; i < kBacklog; ++i) {
      std::snprintf(value, sizeof(value), "%08d", i);
      backlog.emplace_back("k", value);
    }
    ASSERT_EQ(mock_.Produce("backlog", 0, backlog), "");
    ASSERT_TRUE(Eventually([&] { return inbox_.Got().size() >= kBacklog; }, 60s));
    // Every message once, in offset order.
    std::vector<Received> got = inbox_.Got();
    ASSERT_EQ(got.size(), static_cast<size_t>(kBacklog));
    for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(got[i].payload, backlog[i].second);
    // The queue reached its mark and went no further.
    EXPECT_EQ(peak.load(), kHigh);
    CleanUpExpectingNoLateCallback();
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
