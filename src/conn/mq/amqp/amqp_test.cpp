// The AMQP backend against a real rabbitmq-server node on loopback ports. One node serves the
// whole program (a start costs seconds); the test that stops and restarts it runs last.
#include "conn/mq/amqp/amqp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/amqp_peer.h"
#include "fakes/rabbitmq_environment.h"
#include "support/mq_test_support.h"

namespace camdrv::mq {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace camdrv::mq::testsupport;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::RabbitMQEnvironment);

fakes::RabbitMQ& Broker() { return fakes::SharedRabbitMQ(); }

RabbitMQConfig ConfigFor() {
  RabbitMQConfig c;
  c.Host = fakes::RabbitMQ::host();
  c.Port = Broker().port();
  c.Username = fakes::RabbitMQ::username();
  c.Password = fakes::RabbitMQ::password();
  return c;
}

// A peer with a queue of its own bound to a topic exchange.
struct Watch {
  explicit Watch(const std::string& exchange, const std::string& key = "#",
                 const std::string& queue_name = "") {
    queue = queue_name.empty() ? "watch-" + exchange + "-" + std::to_string(next++) : queue_name;
    err = peer.Connect(Broker().port());
    if (err.empty()) err = peer.DeclareExchange(exchange);
    if (err.empty()) err = peer.DeclareQueue(queue);
    if (err.empty()) err = peer.Bind(queue, exchange, key);
  }
  std::optional<fakes::AMQPMessage> Next(std::chrono::milliseconds bound = kWait) {
    return peer.Get(queue, bound);
  }
  fakes::AMQPPeer peer;
  std::string queue;
  std::string err;
  static inline int next = 0;
};

class AMQPTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (conn_.cleanup) conn_.cleanup();
  }
  void Connect(RabbitMQConfig cfg = ConfigFor()) {
    conn_ = NewRabbitClient(std::move(cfg));
    ASSERT_FALSE(conn_.err) << conn_.err.Message();
    ASSERT_TRUE(conn_.mq);
    ASSERT_TRUE(conn_.cleanup);
  }
  MQ& mq() { return *conn_.mq; }

  LogFile log_;
  Connector conn_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(AMQPTest, PublishGoesToTheContextExchangeWithTheJoinedRoutingKey) {
  Connect();
  Watch watch("pub");
  ASSERT_EQ(watch.err, "");
  base::Context ctx = WithExchange(bg_, "pub");
  struct Case {
    Parts segments;
    std::string key;
    std::string body;
  };
  const Case cases[] = {
      {{"data", "P", "T", "D"}, "data.P.T.D", "{\"v\":1}"},
      {{"data", "项目", "T", "D"}, "data.项目.T.D", "x"},
      // A segment holding "." adds words.
      {{"data", "a.b", "c"}, "data.a.b.c", ""},
      {{"bin"}, "bin", std::string("\x00\x01\xff", 3)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(mq().Publish(ctx, c.segments, std::string_view(c.body))) << c.key;
    auto m = watch.Next();
    ASSERT_TRUE(m) << c.key;
    EXPECT_EQ(m->exchange, "pub");
    EXPECT_EQ(m->routing_key, c.key);
    EXPECT_EQ(m->body, c.body);
    // Exactly these two properties.
    EXPECT_EQ(m->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
    EXPECT_EQ(m->content_type, "text/plain");
    EXPECT_EQ(m->delivery_mode, 1);
  }
}

TEST_F(AMQPTest, PublishWithoutAnyExchangeFailsAndSendsNothing) {
  Connect();
  // Where a publish without exchange could end up: the default exchange (a queue named after
  // the routing key) and a catch-all on the predeclared topic exchange.
  Watch named("amq.topic", "nothing-binds-this", "data.P.T.D");
  Watch all("amq.topic", "#");
  ASSERT_EQ(named.err, "");
  ASSERT_EQ(all.err, "");
  base::Error err = mq().Publish(bg_, {"data", "P", "T", "D"}, std::string_view("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context exchange not found");
  // The queue-name entry is no exchange.
  EXPECT_EQ(mq().Publish(WithQueue(bg_, "amq.topic"), {"data"}, std::string_view("x")).Message(),
            "context exchange not found");
  // A later publish with the exchange is the first thing that arrives.
  ASSERT_FALSE(mq().Publish(WithExchange(bg_, "amq.topic"), {"data", "P"}, std::string_view("y")));
  auto m = all.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "y");
  EXPECT_FALSE(named.Next(300ms));
}

TEST_F(AMQPTest, TheConfiguredExchangeServesPublishesWithoutOne) {
  Watch configured("conf-ex");
  Watch other("other-ex");
  ASSERT_EQ(configured.err, "");
  ASSERT_EQ(other.err, "");
  RabbitMQConfig cfg = ConfigFor();
  cfg.Exchange = "conf-ex";
  Connect(cfg);
  ASSERT_FALSE(mq().Publish(bg_, {"data", "P", "T", "D"}, std::string_view("1")));
  auto m = configured.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routing_key, "data.P.T.D");
  // The context's exchange comes first.
  ASSERT_FALSE(mq().Publish(WithExchange(bg_, "other-ex"), {"data"}, std::string_view("2")));
  m = other.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "2");
  EXPECT_FALSE(configured.Next(300ms));
}

TEST_F(AMQPTest, BrokerRefusalsFailTheOperationAndTheConnectionCarriesOn) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Watch watch("carry-on");
  ASSERT_EQ(watch.err, "");
  // A publish to an exchange that does not exist is refused by the broker on its channel, and
  // says so. Good publishes in between, more of them than channel ids are taken in turn, all go
  // through: the connection carries on.
  for (int i = 0; i < 100; ++i) {
    base::Error e =
        mq().Publish(WithExchange(bg_, "no-such-exchange"), {"a"}, std::string_view("x"));
    ASSERT_TRUE(e) << i;
    EXPECT_THAT(e.Message(), HasSubstr("server channel error 404, message: NOT_FOUND"));
    EXPECT_THAT(e.Message(), HasSubstr("no-such-exchange"));
    e = mq().Publish(WithExchange(bg_, "carry-on"), {"a"}, std::to_string(i));
    ASSERT_FALSE(e) << i << " " << e.Message();
  }
  for (int i = 0; i < 100; ++i) {
    auto m = watch.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->body, std::to_string(i));
  }
  // A subscription to an exchange of another kind under that name: its channel is closed, only.
  ASSERT_EQ(watch.peer.DeclareExchange("direct-ex", "direct"), "");
  Inbox inbox;
  base::Error err = mq().Consume(WithQueue(WithExchange(bg_, "direct-ex"), "q-refused"), {"a"}, -1,
                                 inbox.handler());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("server channel error 406"));
  ASSERT_FALSE(mq().Publish(WithExchange(bg_, "carry-on"), {"a"}, std::string_view("still")));
  auto m = watch.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "still");
  EXPECT_EQ(recorder->losts, 0);
}

TEST_F(AMQPTest, ManyTasksPublishAtOnce) {
  Connect();
  Watch watch("many");
  ASSERT_EQ(watch.err, "");
  base::Context ctx = WithExchange(bg_, "many");
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        if (mq().Publish(ctx, {"m", std::to_string(t)}, std::string_view(body))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // Every message arrived, and each task's messages in its order.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = watch.Next();
    ASSERT_TRUE(m) << n;
    int t = std::stoi(m->body.substr(0, m->body.find('/')));
    EXPECT_EQ(m->body, std::to_string(t) + "/" + std::to_string(next[t]));
    ++next[t];
  }
}

TEST_F(AMQPTest, ConsumeReceivesInOrderAndUnSubscriptionStopsIt) {
  Connect();
  base::Context ctx = WithQueue(WithExchange(bg_, "sub-ex"), "sub-q");
  // The context values that Consume needs.
  Inbox none;
  EXPECT_EQ(mq().Consume(WithExchange(bg_, "sub-ex"), {"a"}, -1, none.handler()).Message(),
            "context queue not found");
  EXPECT_EQ(mq().Consume(WithQueue(bg_, "sub-q"), {"a"}, -1, none.handler()).Message(),
            "context exchange not found");

  Inbox inbox;
  ASSERT_FALSE(mq().Consume(ctx, {"data", "*", "T", "#"}, 2, inbox.handler()));
  // The exchange exists now (Consume declared it); the peer publishes.
  fakes::AMQPPeer peer;
  ASSERT_EQ(peer.Connect(Broker().port()), "");
  constexpr int kN = 30;
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(peer.Publish("sub-ex", "data.P" + std::to_string(i) + ".T.D", std::to_string(i)), "");
  }
  ASSERT_EQ(peer.Publish("sub-ex", "data.P.X.D", "not bound"), "");
  ASSERT_EQ(peer.Publish("sub-ex", "data.P.T", "last"), "");
  std::vector<Received> got = inbox.Wait(kN + 1);
  ASSERT_EQ(got.size(), static_cast<size_t>(kN + 1));
  for (int i = 0; i < kN; ++i) {
    std::string key = "data.P" + std::to_string(i) + ".T.D";
    EXPECT_EQ(got[i],
              (Received{key, {"data", "P" + std::to_string(i) + ".T.D"}, std::to_string(i)}));
  }
  EXPECT_EQ(got[kN], (Received{"data.P.T", {"data", "P.T"}, "last"}));

  ASSERT_FALSE(mq().UnSubscription(bg_, {"data", "*", "T", "#"}));
  // A tag that no consumer has is no error.
  EXPECT_FALSE(mq().UnSubscription(bg_, {"never", "subscribed"}));
  // A new subscription on another queue gets what follows; the ended one nothing more.
  Inbox after;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "sub-ex"), "sub-q2"), {"data", "#"}, 0,
                            after.handler()));
  ASSERT_EQ(peer.Publish("sub-ex", "data.P.T.D", "after"), "");
  EXPECT_THAT(after.Wait(1), ElementsAre(Received{"data.P.T.D", {}, "after"}));
  EXPECT_EQ(inbox.Now().size(), static_cast<size_t>(kN + 1));
}

TEST_F(AMQPTest, TwoConsumeCallsWithTheSameSegmentsBothReceive) {
  Connect();
  Inbox first, second;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "twice"), "twice-1"), {"a", "b"}, -1,
                            first.handler()));
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "twice"), "twice-2"), {"a", "b"}, -1,
                            second.handler()));
  fakes::AMQPPeer peer;
  ASSERT_EQ(peer.Connect(Broker().port()), "");
  ASSERT_EQ(peer.Publish("twice", "a.b", "1"), "");
  EXPECT_THAT(first.Wait(1), ElementsAre(Received{"a.b", {"a", "b"}, "1"}));
  EXPECT_THAT(second.Wait(1), ElementsAre(Received{"a.b", {"a", "b"}, "1"}));
  // One UnSubscription ends both consumers of that tag.
  ASSERT_FALSE(mq().UnSubscription(bg_, {"a", "b"}));
  Inbox later;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "twice"), "twice-3"), {"a", "b"}, -1,
                            later.handler()));
  ASSERT_EQ(peer.Publish("twice", "a.b", "2"), "");
  EXPECT_EQ(later.Wait(1).size(), 1u);
  EXPECT_EQ(first.Now().size(), 1u);
  EXPECT_EQ(second.Now().size(), 1u);
}

TEST_F(AMQPTest, CleanupClosesForGood) {
  Connect();
  conn_.cleanup();
  Inbox inbox;
  const std::string closed = "AMQP 连接已关闭";
  EXPECT_EQ(mq().Publish(WithExchange(bg_, "amq.topic"), {"a"}, std::string_view("x")).Message(),
            closed);
  EXPECT_EQ(mq().Consume(WithQueue(WithExchange(bg_, "amq.topic"), "q"), {"a"}, -1, inbox.handler())
                .Message(),
            closed);
  EXPECT_EQ(mq().UnSubscription(bg_, {"a"}).Message(), closed);
  conn_.cleanup();  // a second run does nothing
  EXPECT_THAT(log_.Text(), Not(HasSubstr("rabbitmq close error")));
}

TEST(AMQPLoginTest, LogsInWithTheFieldsAsTheyAreAndNeverShowsThePassword) {
  LogFile log;
  // A password with every character that an address would give a meaning to.
  const std::string password = "p@ss/w:rd%41?#";
  ASSERT_EQ(Broker().Ctl({"add_user", "cam", password}), 0);
  ASSERT_EQ(Broker().Ctl({"set_permissions", "-p", "/", "cam", ".*", ".*", ".*"}), 0);
  fakes::ClosedPort closed;
  struct Case {
    std::string user, pass, vhost;
    int port;
    bool ok;
  };
  const Case cases[] = {
      {"cam", password, "", Broker().port(), true},
      {"cam", password, "/", Broker().port(), true},
      {"cam", "wrong" + password, "", Broker().port(), false},
      {"guest", password, "", Broker().port(), false},
      {"cam", password, "no-such-vhost", Broker().port(), false},
      {"cam", password, "", closed.port(), false},
  };
  for (const auto& c : cases) {
    RabbitMQConfig cfg = ConfigFor();
    cfg.Username = c.user;
    cfg.Password = c.pass;
    cfg.VHost = c.vhost;
    cfg.Port = c.port;
    Connector conn = NewRabbitClient(cfg);
    EXPECT_EQ(!conn.err, c.ok) << c.user << " " << c.vhost << ": " << conn.err.Message();
    EXPECT_EQ(conn.mq != nullptr, c.ok);
    EXPECT_EQ(static_cast<bool>(conn.cleanup), c.ok);
    if (conn.mq) {
      Watch watch("login");
      ASSERT_EQ(watch.err, "");
      EXPECT_FALSE(conn.mq->Publish(WithExchange(base::Context::Background(), "login"), {"t"},
                                    std::string_view("x")));
      EXPECT_TRUE(watch.Next());
      conn.cleanup();
    } else {
      EXPECT_THAT(conn.err.Message(), StartsWith("创建AMQP客户端错误: "));
      EXPECT_THAT(conn.err.Message(), Not(HasSubstr(password)));
    }
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr(password)));
  EXPECT_THAT(log.Text(), Not(HasSubstr("p@ss")));
}

TEST_F(AMQPTest, AFrozenBrokerIsFoundByTheMissingHeartbeats) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Broker().Pause();
  // Nothing closes the socket: only the broker's silence for two heartbeats (20 s) tells.
  bool lost = Eventually([&] { return recorder->losts == 1; }, 60s);
  Broker().Resume();
  ASSERT_TRUE(lost);
  EXPECT_THAT(log_.Text(), HasSubstr("AMQP 连接已断开: no heartbeat from the broker"));
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 90s));
  Watch watch("thawed");
  ASSERT_EQ(watch.err, "");
  ASSERT_FALSE(mq().Publish(WithExchange(bg_, "thawed"), {"a"}, std::string_view("x")));
  EXPECT_TRUE(watch.Next());
}

// Last: it stops the shared node and starts it again.
TEST_F(AMQPTest, BrokerStoppedAndBackRunsTheCallbacksAndPublishingWorksAgain) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  Inbox renewed;
  // The Connect callback subscribes again: it runs on a task of ours, so the owner thread is
  // free to do the work.
  recorder->on_connect = [&](MQ& m) {
    EXPECT_FALSE(m.Consume(WithQueue(WithExchange(base::Context::Background(), "back"), "back-q"),
                           {"r", "#"}, -1, renewed.handler()));
  };
  mq().Callback(recorder);
  Inbox before;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "back"), "before-q"), {"r", "#"}, -1,
                            before.handler()));
  base::Context ctx = WithExchange(bg_, "back");

  Broker().Stop();
  ASSERT_TRUE(Eventually([&] { return recorder->losts == 1; }, 60s));
  EXPECT_THAT(log_.Text(), HasSubstr("AMQP 连接已断开: "));
  EXPECT_EQ(recorder->connects, 0);
  // While it is down every operation fails, and says why.
  const std::string down = "AMQP 连接已断开, 正在重连, 操作未执行";
  EXPECT_EQ(mq().Publish(ctx, {"r", "x"}, std::string_view("lost")).Message(), down);
  Inbox inbox;
  EXPECT_EQ(mq().Consume(WithQueue(ctx, "q"), {"r"}, -1, inbox.handler()).Message(), down);
  EXPECT_EQ(mq().UnSubscription(bg_, {"r"}).Message(), down);

  ASSERT_EQ(Broker().Start(), "");
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 120s));
  std::string text = log_.Text();
  EXPECT_LT(text.find("AMQP 连接已断开"), text.rfind("AMQP 已连接"));

  Watch watch("back", "r.#");
  ASSERT_EQ(watch.err, "");
  ASSERT_FALSE(mq().Publish(ctx, {"r", "x"}, std::string_view("again")));
  auto m = watch.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "again");
  // The subscription renewed by the callback receives; the one from before the loss is gone.
  EXPECT_THAT(renewed.Wait(1), ElementsAre(Received{"r.x", {"r", "x"}, "again"}));
  EXPECT_TRUE(before.Now().empty());
  EXPECT_EQ(recorder->losts, 1);
}

}  // namespace
}  // namespace camdrv::mq
