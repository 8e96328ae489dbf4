// The MQTT backend against a real mosquitto broker on a loopback port.
#include "conn/mq/mqtt/mqtt.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/process_exit.h"
#include "base/utf8.h"
#include "fakes/log_file.h"
#include "fakes/mosquitto.h"
#include "fakes/process.h"
#include "logger/logger.h"
#include "support/mq_test_support.h"

namespace camdrv::mq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace camdrv::mq::testsupport;

// A second client, straight on the library, that watches what reaches the broker. Received
// messages are copied out on the library's thread: a message handed to another thread would be
// released by the library in code that ThreadSanitizer does not see, after that thread read it.
class Observer {
 public:
  struct Message {
    std::string topic, payload;
    bool retained;
    const std::string& get_topic() const { return topic; }
    const std::string& to_string() const { return payload; }
    const std::string& get_payload_str() const { return payload; }
    bool is_retained() const { return retained; }
  };
  using MessagePtr = std::shared_ptr<const Message>;

  explicit Observer(const fakes::Mosquitto& broker, const std::string& user = "",
                    const std::string& pass = "")
      : client_(broker.Address(), "observer", ::mqtt::create_options(MQTTVERSION_3_1_1),
                nullptr) {
    auto b = ::mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true);
    if (!user.empty()) b.user_name(user).password(pass);
    client_.set_message_callback([this](::mqtt::const_message_ptr m) {
      auto copy = std::make_shared<const Message>(Message{m->get_topic(), m->to_string(), m->is_retained()});
      std::lock_guard lock(mu_);
      got_.push_back(std::move(copy));
      cv_.notify_all();
    });
    client_.connect(b.finalize())->wait();
  }
  ~Observer() {
    try {
      client_.disconnect()->wait();
    } catch (const ::mqtt::exception&) {
    }
  }
  void Subscribe(const std::string& filter) { client_.subscribe(filter, 1)->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
  }
  MessagePtr Next(std::chrono::milliseconds bound = kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [&] { return !got_.empty(); })) return nullptr;
    MessagePtr m = std::move(got_.front());
    got_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MessagePtr> got_;
  ::mqtt::async_client client_;
};

MQTTConfig ConfigFor(const fakes::Mosquitto& broker) {
  MQTTConfig c;
  c.Host = fakes::Mosquitto::host();
  c.Port = broker.port();
  return c;
}

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(broker_.Start(), ""); }
  void TearDown() override {
    if (conn_.cleanup) conn_.cleanup();
  }
  void Connect(MQTTConfig cfg) {
    conn_ = NewMQTTClient(cfg);
    ASSERT_FALSE(conn_.err) << conn_.err.Message();
    ASSERT_TRUE(conn_.mq);
    ASSERT_TRUE(conn_.cleanup);
  }
  void Connect() { Connect(ConfigFor(broker_)); }
  MQ& mq() { return *conn_.mq; }

  LogFile log_;
  fakes::Mosquitto broker_;
  Connector conn_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(MQTTTest, ConnectsWithTheFixedSettingsWhateverTheIgnoredKeysSay) {
  MQTTConfig cfg = ConfigFor(broker_);
  cfg.KeepAlive = 5;
  cfg.ConnectTimeout = 1;
  cfg.ProtocolVersion = 3;
  Connect(cfg);
  EXPECT_TRUE(log_.WaitFor("MQTT 已连接"));
  // Protocol level 4 ("p2" in mosquitto's numbering), clean session, keep-alive 60, an empty
  // client identifier (the broker makes one up), no user name.
  std::string broker_log = broker_.Log();
  EXPECT_THAT(broker_log, HasSubstr(" as auto-"));
  EXPECT_THAT(broker_log, HasSubstr("(p2, c1, k60)."));
}

TEST_F(MQTTTest, PublishArrivesOnTheJoinedTopicWithQoS0AndNoRetain) {
  Connect();
  Observer observer(broker_);
  observer.Subscribe("data/#");
  struct Case {
    Parts segments;
    std::string topic;
  };
  const Case cases[] = {
      {{"data", "P", "T", "D"}, "data/P/T/D"},
      {{"data", "项目", "T", "D"}, "data/项目/T/D"},
      // A segment holding "/" adds levels.
      {{"data", "a/b", "c"}, "data/a/b/c"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(mq().Publish(ctx_, c.segments, std::string_view("{\"v\":1}"))) << c.topic;
    auto m = observer.Next();
    ASSERT_TRUE(m) << c.topic;
    EXPECT_EQ(m->get_topic(), c.topic);
    EXPECT_EQ(m->to_string(), "{\"v\":1}");
    EXPECT_FALSE(m->is_retained());
    EXPECT_THAT(broker_.Log(), HasSubstr("(d0, q0, r0, m0, '" + c.topic + "'"));
  }
  // Byte payloads pass unchanged too.
  base::Bytes bytes = {0, 1, 0xff};
  ASSERT_FALSE(mq().Publish(ctx_, {"data", "bin"}, bytes));
  auto m = observer.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_payload_str(), std::string("\x00\x01\xff", 3));
  // Nothing was retained: a late subscriber gets nothing.
  Observer late(broker_);
  late.Subscribe("data/#");
  EXPECT_FALSE(late.Next(300ms));
}

// A burst from many publishers at once (a thousand cameras answering in the same
// second): every publish goes out, none is refused for a full client queue.
TEST_F(MQTTTest, ABurstOfConcurrentPublishesAllGoOut) {
  Connect();
  constexpr int kPublishers = 400;
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPublishers; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (base::Error e = mq().Publish(ctx_, {"data", "burst", std::to_string(i)}, std::string_view("{}"))) {
        if (failed++ == 0) ADD_FAILURE() << e.Message();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(MQTTTest, PublishRefusesTopicsThatWouldBreakTheConnection) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Observer observer(broker_);
  observer.Subscribe("#");
  const Parts bad[] = {
      {"data", "+"}, {"data", "#"}, {"data", "a+b"}, {"data", std::string("P\0Q", 3)}, {}, {""},
      {std::string(70000, 'x')},
  };
  for (const auto& segments : bad) {
    base::Error err = mq().Publish(ctx_, segments, std::string_view("x"));
    EXPECT_TRUE(err) << testing::PrintToString(segments).substr(0, 40);
  }
  EXPECT_THAT(mq().Publish(ctx_, {"data", "+"}, std::string_view("x")).Message(),
              HasSubstr("\"+\""));
  // The connection is untouched: the next good publish goes through and nothing was lost.
  ASSERT_FALSE(mq().Publish(ctx_, {"ok"}, std::string_view("y")));
  auto m = observer.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "ok");
  EXPECT_EQ(recorder->losts, 0);
  EXPECT_THAT(broker_.Log(), Not(HasSubstr("disconnected, not authorised")));
}

TEST_F(MQTTTest, ACharacterTheBrokerWouldCloseOverFailsOnlyItsOwnPublish) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Observer observer(broker_);
  observer.Subscribe("data/#");
  struct Case {
    std::string id;    // a device id, the last level of the topic
    std::string want;  // in the error: the code point (or byte) and its offset in the topic
  };
  // The offsets count from the start of "data/P/T/".
  const Case cases[] = {
      {"cam\tA", "在字节偏移 12 处含有 U+0009"},
      {"\x01", "在字节偏移 9 处含有 U+0001"},
      {"a\x7f", "在字节偏移 10 处含有 U+007F"},
      {"a\xc2\x85", "在字节偏移 10 处含有 U+0085"},
      {"\xed\xa0\x80", "在字节偏移 9 处含有 U+D800"},
      {"x\xef\xbf\xbf", "在字节偏移 10 处含有 U+FFFF"},
      {"\xef\xb7\x90", "含有 U+FDD0"},
      {"\xf0\x9f\xbf\xbe", "含有 U+1FFFE"},
      {"ab\xff", "在字节偏移 11 处含有不合法的 UTF-8 字节 0xFF"},
      {"\xc3", "含有不合法的 UTF-8 字节 0xC3"},
  };
  int good = 0;
  for (const auto& c : cases) {
    base::Error err = mq().Publish(ctx_, {"data", "P", "T", c.id}, std::string_view("bad"));
    ASSERT_TRUE(err) << testing::PrintToString(c.id);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_THAT(err.Message(), HasSubstr("不能发布"));
    // The error text itself stays clean text: the refused bytes are shown escaped.
    EXPECT_TRUE(base::ValidString(err.Message())) << err.Message();
    ASSERT_FALSE(mq().Publish(ctx_, {"data", "P", "T", "good"}, std::string_view("ok")));
    ++good;
  }
  // Allowed beside them: characters outside the refused ranges, as they are.
  ASSERT_FALSE(mq().Publish(ctx_, {"data", "P", "T", "good\xc2\xa0\xef\xbf\xbd\xf0\x9f\x98\x80"},
                            std::string_view("ok")));
  ++good;
  // Every good publish arrives, and nothing else: the connection was never cut.
  for (int i = 0; i < good; ++i) {
    auto m = observer.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->to_string(), "ok");
  }
  EXPECT_FALSE(observer.Next(300ms));
  EXPECT_EQ(recorder->losts, 0);
  EXPECT_THAT(log_.Text(), Not(HasSubstr("MQTT Lost错误")));

  // Filters are checked the same way before the SUBSCRIBE goes out.
  Inbox inbox;
  EXPECT_THAT(mq().Consume(ctx_, {"data", "a\tb"}, -1, inbox.handler()).Message(),
              HasSubstr("在字节偏移 6 处含有 U+0009"));
  EXPECT_THAT(mq().UnSubscription(ctx_, {"data", "\xc2\x85"}).Message(), HasSubstr("U+0085"));
  ASSERT_FALSE(mq().Publish(ctx_, {"data", "after"}, std::string_view("ok")));
  ASSERT_TRUE(observer.Next());
  EXPECT_EQ(recorder->losts, 0);
}

TEST_F(MQTTTest, ConsumeHandsEveryMatchingSubscriptionTheSplitTopic) {
  Connect();
  struct Sub {
    Parts filter;
    int64_t splitN;
    Inbox inbox;
  };
  Sub subs[] = {
      {{"data", "+", "T", "D"}, -1, {}},
      {{"data", "#"}, 2, {}},
      {{"data", "P", "#"}, 0, {}},
      {{"data", "P", "T", "D"}, 1, {}},
  };
  for (auto& s : subs) {
    ASSERT_FALSE(mq().Consume(ctx_, s.filter, s.splitN, s.inbox.handler()));
  }
  Observer observer(broker_);
  observer.Publish("data/P/T/D", "m1");
  observer.Publish("data/Q/T/D", "m2");
  observer.Publish("data/P/x", "m3");

  EXPECT_THAT(subs[0].inbox.Wait(2),
              ::testing::UnorderedElementsAre(Received{"data/P/T/D", {"data", "P", "T", "D"}, "m1"},
                                              Received{"data/Q/T/D", {"data", "Q", "T", "D"}, "m2"}));
  EXPECT_THAT(subs[1].inbox.Wait(3),
              ::testing::UnorderedElementsAre(Received{"data/P/T/D", {"data", "P/T/D"}, "m1"},
                                              Received{"data/Q/T/D", {"data", "Q/T/D"}, "m2"},
                                              Received{"data/P/x", {"data", "P/x"}, "m3"}));
  EXPECT_THAT(subs[2].inbox.Wait(2),
              ::testing::UnorderedElementsAre(Received{"data/P/T/D", {}, "m1"},
                                              Received{"data/P/x", {}, "m3"}));
  EXPECT_THAT(subs[3].inbox.Wait(1),
              ::testing::ElementsAre(Received{"data/P/T/D", {"data/P/T/D"}, "m1"}));
  // Nothing more than that arrives.
  observer.Publish("other", "m4");
  Inbox all;
  ASSERT_FALSE(mq().Consume(ctx_, {"other"}, -1, all.handler()));
  observer.Publish("other", "m5");
  ASSERT_EQ(all.Wait(1).size(), 1u);
  EXPECT_EQ(subs[0].inbox.Now().size(), 2u);
  EXPECT_EQ(subs[1].inbox.Now().size(), 3u);
}

TEST_F(MQTTTest, HandlersRunConcurrentlyOnTasksOfTheirOwn) {
  Connect();
  // A handler that blocks until a second message has reached another call of it: with one task
  // per message this ends; with handlers run one after the other it would wait in vain.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> met{0};
  std::set<std::thread::id> threads;
  ASSERT_FALSE(mq().Consume(ctx_, {"c", "+"}, -1,
                            [&](const std::string&, const Parts&, std::string_view) {
                              std::unique_lock lock(mu);
                              threads.insert(std::this_thread::get_id());
                              ++inside;
                              cv.notify_all();
                              if (cv.wait_for(lock, kWait, [&] { return inside >= 2; })) ++met;
                            }));
  Observer observer(broker_);
  observer.Publish("c/1", "a");
  observer.Publish("c/2", "b");
  EXPECT_TRUE(Eventually([&] { return met == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(MQTTTest, UnSubscriptionRemovesOnlyTheSameFilter) {
  Connect();
  Inbox hash, exact;
  ASSERT_FALSE(mq().Consume(ctx_, {"a", "#"}, -1, hash.handler()));
  ASSERT_FALSE(mq().Consume(ctx_, {"a", "b"}, -1, exact.handler()));
  Observer observer(broker_);
  observer.Publish("a/b", "1");
  ASSERT_EQ(hash.Wait(1).size(), 1u);
  ASSERT_EQ(exact.Wait(1).size(), 1u);

  // A filter that merely matches removes nothing.
  ASSERT_FALSE(mq().UnSubscription(ctx_, {"a", "+"}));
  ASSERT_FALSE(mq().UnSubscription(ctx_, {"a", "#"}));
  observer.Publish("a/b", "2");
  ASSERT_EQ(exact.Wait(2).size(), 2u);
  EXPECT_EQ(hash.Now().size(), 1u);
  // Malformed filters never reach the broker.
  EXPECT_TRUE(mq().UnSubscription(ctx_, {"a", "#", "b"}));
  EXPECT_TRUE(mq().Consume(ctx_, {"a#"}, -1, hash.handler()));
  EXPECT_TRUE(mq().Consume(ctx_, {}, -1, hash.handler()));
  observer.Publish("a/b", "3");
  EXPECT_EQ(exact.Wait(3).size(), 3u);
}

TEST(MQTTLoginTest, SendsUserAndPasswordOnlyWhenSet) {
  LogFile log;
  fakes::Mosquitto secured({.username = "cam", .password = "s3cret"});
  ASSERT_EQ(secured.Start(), "");
  fakes::Mosquitto open;
  ASSERT_EQ(open.Start(), "");
  struct Case {
    fakes::Mosquitto* broker;
    std::string user, pass;
    bool ok;
    std::string broker_log;  // expected in the broker's log when it connects
  };
  const Case cases[] = {
      {&secured, "cam", "s3cret", true, "u'cam'"},
      {&secured, "cam", "wrong", false, ""},
      {&secured, "cam", "", false, ""},
      {&secured, "", "s3cret", false, ""},
      // A password without a user name is not sent: the broker would refuse the CONNECT.
      {&open, "", "s3cret", true, "(p2, c1, k60)."},
      {&open, "viewer", "", true, "u'viewer'"},
  };
  for (const auto& c : cases) {
    MQTTConfig cfg = ConfigFor(*c.broker);
    cfg.Username = c.user;
    cfg.Password = c.pass;
    Connector conn = NewMQTTClient(cfg);
    EXPECT_EQ(!conn.err, c.ok) << c.user << "/" << c.pass << ": " << conn.err.Message();
    EXPECT_EQ(conn.mq != nullptr, c.ok);
    EXPECT_EQ(static_cast<bool>(conn.cleanup), c.ok);
    if (conn.mq) {
      EXPECT_FALSE(conn.mq->Publish(base::Context::Background(), {"t"}, std::string_view("x")));
      EXPECT_THAT(c.broker->Log(), HasSubstr(c.broker_log));
      conn.cleanup();
    }
  }
}

TEST(MQTTConnectTest, BrokerNotListeningFailsAtOnce) {
  LogFile log;
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  fakes::ClosedPort closed;
  cfg.Port = closed.port();
  cfg.Username = "user";
  cfg.Password = "secret-word";
  Connector conn = NewMQTTClient(cfg);
  ASSERT_TRUE(conn.err);
  EXPECT_FALSE(conn.mq);
  EXPECT_FALSE(conn.cleanup);
  // The broker that was tried, then the library's own text; never the password.
  EXPECT_EQ(conn.err.Message(),
            "127.0.0.1:" + std::to_string(closed.port()) + ": MQTT error [-1]: TCP/TLS connect failure");
  EXPECT_THAT(log.Text(), Not(HasSubstr("MQTT 已连接")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret-word")));
}

TEST(MQTTConnectTest, BrokerThatNeverAnswersIsNamedWithinTheConnectTime) {
  LogFile log;
  fakes::SilentPort silent;
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = silent.port();
  const std::string where = "127.0.0.1:" + std::to_string(silent.port());
  std::atomic<bool> returned{false}, seen_while_waiting{false};
  std::thread watcher([&] {
    // While the connect waits, the record of what it waits for is already there.
    Eventually([&] {
      if (returned) return true;
      if (log.Text().find("MQTT 正在连接: " + where) == std::string::npos) return false;
      seen_while_waiting = !returned;
      return true;
    });
  });
  Connector conn = NewMQTTClient(cfg, MQTTLimits{std::chrono::seconds(2)});
  returned = true;
  watcher.join();
  EXPECT_TRUE(seen_while_waiting);
  ASSERT_TRUE(conn.err);
  EXPECT_FALSE(conn.mq);
  EXPECT_THAT(conn.err.Message(), ::testing::StartsWith(where + ": MQTT 代理在 2s 内没有应答连接"));
}

TEST_F(MQTTTest, LossAndReconnectionRunTheHandlersAndCallbacks) {
  Connect();
  ASSERT_TRUE(log_.WaitFor("MQTT 已连接"));
  auto recorder = std::make_shared<Recorder>();
  Inbox before, renewed;
  // The Connect callback subscribes again and waits for the broker's answer: it must run on a
  // task of ours, not on the client library's thread, or it could never get the answer.
  recorder->on_connect = [&](MQ& m) {
    EXPECT_FALSE(m.Consume(base::Context::Background(), {"r", "#"}, -1, renewed.handler()));
  };
  mq().Callback(recorder);
  // An exact subscription that the renewed r/# also covers: after the loss it must not get the
  // renewed subscription's messages.
  ASSERT_FALSE(mq().Consume(ctx_, {"r", "x"}, -1, before.handler()));

  broker_.Kill();
  ASSERT_TRUE(Eventually([&] { return recorder->losts == 1; }));
  EXPECT_THAT(log_.Text(), HasSubstr("MQTT Lost错误: connection to the broker lost"));
  EXPECT_EQ(recorder->connects, 0);
  // While the client reconnects, publishing fails instead of dropping the message.
  base::Error err = mq().Publish(ctx_, {"data", "P"}, std::string_view("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "MQTT 连接已断开, 正在重连, 消息未发送");
  // Subscribing says so about the subscription.
  Inbox refused;
  EXPECT_EQ(mq().Consume(ctx_, {"q", "#"}, -1, refused.handler()).Message(),
            "MQTT 连接已断开, 正在重连, 订阅未完成");
  EXPECT_EQ(mq().UnSubscription(ctx_, {"r", "x"}).Message(), "MQTT 连接已断开, 正在重连, 取消订阅未完成");

  ASSERT_EQ(broker_.Start(), "");
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 30s));
  EXPECT_TRUE(log_.WaitFor("MQTT 已连接", 2));
  std::string text = log_.Text();
  EXPECT_LT(text.find("MQTT Lost错误"), text.rfind("MQTT 已连接"));

  Observer observer(broker_);
  observer.Subscribe("data/#");
  EXPECT_FALSE(mq().Publish(ctx_, {"data", "P"}, std::string_view("after")));
  auto m = observer.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_string(), "after");
  // The subscription made before the loss is gone; the one the callback renewed works.
  observer.Publish("r/x", "2");
  observer.Publish("r/y", "3");
  EXPECT_EQ(renewed.Wait(2).size(), 2u);
  EXPECT_TRUE(before.Now().empty());
  EXPECT_EQ(recorder->losts, 1);
}

TEST_F(MQTTTest, SubscriptionCutOffByTheLossFailsInsteadOfWaitingForever) {
  Connect();
  broker_.Pause();
  base::Error err;
  std::thread consumer([&] {
    Inbox inbox;
    err = mq().Consume(ctx_, {"a", "#"}, -1, inbox.handler());
  });
  std::this_thread::sleep_for(300ms);  // let the SUBSCRIBE go out to the frozen broker
  broker_.Kill();
  consumer.join();
  // Normally the SUBSCRIBE was out and its answer is what the loss took; on a very busy machine
  // it may not have left yet, and then the loss refuses it as not sent.
  EXPECT_THAT(err.Message(), ::testing::AnyOf("MQTT 连接在收到应答前断开, 操作未完成",
                                              HasSubstr("正在重连")));
}

TEST_F(MQTTTest, CleanupDisconnectsForGood) {
  Connect();
  Inbox inbox;
  ASSERT_FALSE(mq().Consume(ctx_, {"x"}, -1, inbox.handler()));
  conn_.cleanup();
  EXPECT_TRUE(Eventually([&] { return Count(broker_.Log(), " disconnected.") >= 1; }));
  EXPECT_EQ(mq().Publish(ctx_, {"data"}, std::string_view("x")).Message(), "not Connected");
  EXPECT_EQ(mq().Consume(ctx_, {"x"}, -1, inbox.handler()).Message(), "not Connected");
  EXPECT_EQ(mq().UnSubscription(ctx_, {"x"}).Message(), "not Connected");
  conn_.cleanup();  // a second run does nothing
}

TEST_F(MQTTTest, CleanupReturnsOnlyAfterTheLossEventThatWasUnderWay) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  std::atomic<bool> entered{false}, cleaned{false}, ran_after_cleanup{false};
  // The callback is still busy when the clean-up begins; it also logs, as the backend's own
  // event does, into the test's log file, which goes when the test ends.
  recorder->on_lost = [&](MQ&) {
    entered = true;
    // Longer than the clean-up's own bound for the disconnect.
    std::this_thread::sleep_for(1s);
    logger::Infof("loss handled");
    if (cleaned) ran_after_cleanup = true;
  };
  mq().Callback(recorder);
  broker_.Kill();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  conn_.cleanup();
  cleaned = true;
  EXPECT_EQ(recorder->losts, 1);
  EXPECT_FALSE(ran_after_cleanup);
  EXPECT_THAT(log_.Text(), HasSubstr("loss handled"));
}

// The clean-up waits for the code of ours that the backend runs on any thread: a message
// handler (on a task of its own) and a publish's completion (on the client library's thread).
// Beside the clean-up, the call is still busy when the clean-up begins and must have finished
// when it returns; inside it, the call runs the clean-up itself, which must not wait for it.
TEST_F(MQTTTest, CleanupWaitsForARunningHandlerOrCompletionAndMayBeCalledFromOne) {
  for (bool completion : {false, true}) {
    for (bool inside : {false, true}) {
      SCOPED_TRACE(std::string(completion ? "a publish's completion" : "a message handler") +
                   (inside ? ", clean-up inside it" : ", clean-up beside it"));
      Connect();
      std::mutex mu;
      std::condition_variable cv;
      bool entered = false, returned = false, call_done = false, returned_inside = false;
      auto call = [&] {
        std::unique_lock lock(mu);
        if (entered) return;
        entered = true;
        cv.notify_all();
        if (inside) {
          lock.unlock();
          conn_.cleanup();
          lock.lock();
        } else {
          // Longer than the clean-up's own bound for the disconnect, so that a clean-up that
          // does not wait for this call returns meanwhile.
          cv.wait_for(lock, 2s, [&] { return returned; });
        }
        returned_inside = returned;
        call_done = true;
        cv.notify_all();
      };
      if (completion) {
        mq().PublishAsync(ctx_, {"held"}, std::string_view("1"), [&](base::Error) { call(); });
      } else {
        ASSERT_FALSE(mq().Consume(ctx_, {"held"}, -1,
                                  [&](const std::string&, const Parts&, std::string_view) { call(); }));
        Observer observer(broker_);
        observer.Publish("held", "1");
      }
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
      if (inside) {
        EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return call_done; }));
      } else {
        lock.unlock();
        conn_.cleanup();
        lock.lock();
        bool done_at_return = call_done;
        returned = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return call_done; }));
        EXPECT_TRUE(done_at_return);
        EXPECT_FALSE(returned_inside);
      }
      lock.unlock();
      EXPECT_EQ(mq().Publish(ctx_, {"data"}, std::string_view("x")).Message(), "not Connected");
      conn_ = Connector{};
    }
  }
}

// A publish that the library cannot finish (the frozen broker's socket takes nothing more) is
// told its time-out after 30 s, on a task: the caller's completion never runs on the timing
// thread, which every deadline of the process shares.
TEST_F(MQTTTest, APublishTheLibraryCannotFinishIsToldItsTimeOutOnATask) {
  base::FakeClock clock;
  Connect();
  Observer observer(broker_);
  observer.Subscribe("big");
  broker_.Pause();
  // More than the socket buffers of both ends can hold (a few MB on loopback): the later
  // publishes wait to be written.
  const std::string payload(1 << 20, 'x');
  constexpr int kPublishes = 24;
  struct Outcome {
    std::string err, thread;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;
  for (int i = 0; i < kPublishes; ++i) {
    mq().PublishAsync(ctx_, {"big"}, payload, [&](base::Error err) {
      char name[16] = "";
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      outcomes.push_back({err ? err.Message() : "", name});
    });
  }
  clock.Advance(base::kSecond * 30);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return outcomes.size() == static_cast<size_t>(kPublishes);
  }));
  std::lock_guard lock(mu);
  size_t timed_out = 0;
  for (const Outcome& o : outcomes) {
    if (o.err != "publish was broken by timeout") continue;
    ++timed_out;
    EXPECT_NE(o.thread, "camdrv-timer");
  }
  EXPECT_GT(timed_out, 0u);
  broker_.Resume();
  // The library writes what it held once the broker reads again: when the observer has every
  // message, nothing of the library's is left pending for the clean-up to drop.
  for (int i = 0; i < kPublishes; ++i) ASSERT_TRUE(observer.Next()) << i;
}

TEST_F(MQTTTest, CleanupWhileReconnectingStopsTheAttempts) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  broker_.Kill();
  ASSERT_TRUE(Eventually([&] { return recorder->losts == 1; }));
  conn_.cleanup();
  EXPECT_EQ(mq().Publish(ctx_, {"data"}, std::string_view("x")).Message(), "not Connected");
  ASSERT_EQ(broker_.Start(), "");
  // Reconnection attempts come every second at first. One that was already under way may still
  // get through, but it is ended at once, and no later one follows.
  std::this_thread::sleep_for(3s);
  // The broker logs the end of such a connection a little after its start.
  std::string second_run;
  EXPECT_TRUE(Eventually([&] {
    std::string log = broker_.Log();
    second_run = log.substr(log.rfind(" running"));
    return Count(second_run, "New client connected") == Count(second_run, " disconnected.");
  })) << second_run;
  EXPECT_LE(Count(second_run, "New client connected"), 1u) << second_run;
  EXPECT_EQ(recorder->connects, 0);
}

TEST(MQTTCallbackDeathTest, CallbackErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Failing : Callback {
    explicit Failing(bool on_connect) : on_connect(on_connect) {}
    base::Error Connect(MQ&) override { return on_connect ? base::New("boom") : base::Error(); }
    base::Error Lost(MQ&) override { return on_connect ? base::Error() : base::New("bang"); }
    bool on_connect;
  };
  for (bool on_connect : {true, false}) {
    EXPECT_EXIT(
        {
          logger::Config c;
          c.Output = "stderr";
          c.Format = "text";
          logger::InitLogger(c);
          fakes::Mosquitto broker;
          // The exit hook runs on the thread of the failing callback, which may come while this
          // thread still stops or starts the broker: both take turns on it.
          std::mutex broker_lock;
          // The process leaves through _exit: the broker must go with it.
          base::AddExitFlush([&broker, &broker_lock] {
            std::lock_guard<std::mutex> g(broker_lock);
            broker.Kill();
            fakes::RemoveTree(broker.dir());
          });
          std::unique_lock<std::mutex> g(broker_lock);
          if (std::string e = broker.Start(); !e.empty()) {
            std::fprintf(stderr, "start: %s\n", e.c_str());
            std::_Exit(3);
          }
          g.unlock();
          Connector conn = NewMQTTClient(ConfigFor(broker));
          if (conn.err) std::_Exit(4);
          conn.mq->Callback(std::make_shared<Failing>(on_connect));
          g.lock();
          broker.Kill();
          // A failing lost callback ends the process from paho's side of the loss, and its
          // exit hook removes the broker's folder: a restart racing it would fail for that
          // reason alone. Only the connect callback needs the broker back.
          if (on_connect) {
            if (std::string e = broker.Start(); !e.empty()) {
              std::fprintf(stderr, "restart: %s\n", e.c_str());
              std::_Exit(5);
            }
          }
          g.unlock();
          std::this_thread::sleep_for(30s);
          g.lock();
          broker.Kill();
          std::_Exit(6);
        },
        ::testing::ExitedWithCode(1),
        on_connect ? "connect callback err, boom" : "lost callback err, bang");
  }
}

}  // namespace
}  // namespace camdrv::mq
