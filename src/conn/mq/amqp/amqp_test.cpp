// The AMQP backend against a real rabbitmq-server node on loopback ports. One node serves the
// whole program (a start costs seconds); the test that stops and restarts it runs last.
#include "conn/mq/amqp/amqp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>

#include "base/scope_exit.h"
#include "fakes/amqp_cut_proxy.h"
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

// Every message of tasks that each published `each` bodies "<task>/<i>" has arrived, and each
// task's messages in its order.
void ExpectEachTaskInOrder(Watch& watch, int tasks, int each) {
  std::vector<int> next(tasks, 0);
  for (int n = 0; n < tasks * each; ++n) {
    auto m = watch.Next();
    ASSERT_TRUE(m) << n;
    int t = std::stoi(m->body.substr(0, m->body.find('/')));
    EXPECT_EQ(m->body, std::to_string(t) + "/" + std::to_string(next[t]));
    ++next[t];
  }
}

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
  ExpectEachTaskInOrder(watch, kThreads, kEach);
}

// Publishes of many tasks are under way together, each on a channel of its own, instead of one
// round trip after another.
TEST_F(AMQPTest, PublishesOfManyTasksAreUnderWayAtOnce) {
  RabbitLimits limits;
  std::atomic<size_t> most{0};
  limits.on_publishing = [&](size_t n) { most = std::max(most.load(), n); };
  conn_ = NewRabbitClient(ConfigFor(), limits);
  ASSERT_FALSE(conn_.err) << conn_.err.Message();
  Watch watch("wide");
  ASSERT_EQ(watch.err, "");
  base::Context ctx = WithExchange(bg_, "wide");
  constexpr int kThreads = 64, kEach = 8;
  std::atomic<int> failed{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All tasks publish together.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        if (mq().Publish(ctx, {"w", std::to_string(t)}, std::string_view(body))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // A quarter of the tasks at least: one at a time would be 1.
  EXPECT_GE(most.load(), size_t{kThreads / 4});
  ExpectEachTaskInOrder(watch, kThreads, kEach);
  EXPECT_FALSE(watch.Next(std::chrono::milliseconds(100))) << "each message arrives once";
}

// The connections of one user as the broker sees them: the broker's process of each, the bytes
// it has received on it, and its channels open now.
struct BrokerConnection {
  std::string pid;
  int64_t received = 0;
  int channels = 0;
};

std::vector<BrokerConnection> ConnectionsOf(const std::string& user) {
  std::string out;
  std::vector<BrokerConnection> found;
  if (Broker().Ctl({"list_connections", "-q", "--no-table-headers", "user", "recv_oct", "channels",
                    "pid"},
                   &out) != 0)
    return found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string who;
    BrokerConnection c;
    if (!(fields >> who >> c.received >> c.channels >> c.pid) || who != user) continue;
    found.push_back(c);
  }
  return found;
}

// A user of its own, so that the broker's list shows the backend's connections only; removed
// however the test ends, so that the test can run again in the same program.
class AMQPUserTest : public AMQPTest {
 protected:
  static constexpr const char* kUser = "spread";
  void SetUp() override {
    ASSERT_EQ(Broker().Ctl({"add_user", kUser, "pw"}), 0);
    added_ = true;
    ASSERT_EQ(Broker().Ctl({"set_permissions", "-p", "/", kUser, ".*", ".*", ".*"}), 0);
  }
  void TearDown() override {
    AMQPTest::TearDown();
    if (added_) {
      EXPECT_EQ(Broker().Ctl({"delete_user", kUser}), 0);
    }
  }
  RabbitMQConfig Config() {
    RabbitMQConfig cfg = ConfigFor();
    cfg.Username = kUser;
    cfg.Password = "pw";
    return cfg;
  }
  bool added_ = false;
};

// Publishes handed over together go on several connections: the broker handles the channels of
// one connection one after another, so one connection would set the rate. Each connection takes
// no more than 16 of them at once, whatever waits: every channel id that a connection has used
// costs the client library a frame-sized pool for good.
TEST_F(AMQPUserTest, PublishesUnderWayTogetherAreSpreadOverSeveralConnections) {
  // More than the four connections' windows hold together.
  constexpr int kPublishes = 200;
  const std::string payload(8192, 'p');
  std::atomic<int> handed{0};
  std::atomic<bool> first{true};
  std::atomic<size_t> most{0};
  RabbitLimits limits;
  // The first publish to get a channel holds the owner thread until every publish has been
  // handed over, so that they are all waiting for a connection at once. The owner thread then
  // gives channels to all it can before it reads any answer.
  limits.on_publishing = [&](size_t n) {
    most = std::max(most.load(), n);
    if (first.exchange(false)) Eventually([&] { return handed.load() == kPublishes; });
  };
  conn_ = NewRabbitClient(Config(), limits);
  ASSERT_FALSE(conn_.err) << conn_.err.Message();
  Watch watch("spread");
  ASSERT_EQ(watch.err, "");
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, failed = 0;
  for (int i = 0; i < kPublishes; ++i) {
    mq().PublishAsync(WithExchange(bg_, "spread"), {"s"}, payload, [&](base::Error err) {
      std::lock_guard lock(mu);
      if (err) ++failed;
      ++done;
      cv.notify_all();
    });
    ++handed;
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return done == kPublishes; }));
    EXPECT_EQ(failed, 0);
  }
  for (int i = 0; i < kPublishes; ++i) ASSERT_TRUE(watch.Next()) << i;
  // A connection that carried a publish has received more than its payload.
  std::vector<BrokerConnection> conns = ConnectionsOf(kUser);
  int carried = 0;
  for (const auto& c : conns) carried += c.received > static_cast<int64_t>(payload.size());
  EXPECT_GE(carried, 2) << conns.size() << " connections";
  // 16 on each of four connections at most; more than one connection's worth.
  EXPECT_LE(most.load(), 4u * 16u);
  EXPECT_GT(most.load(), 16u);
}

// A publishing connection that the broker closes takes only its own publishes with it: the
// callbacks hear nothing, the subscriptions go on, and the connection comes back.
TEST_F(AMQPUserTest, TheLossOfAPublishingConnectionIsNotTheBackendsLoss) {
  Connect(Config());
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Inbox inbox;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "keep-ex"), "keep-q"), {"k"}, -1,
                            inbox.handler()));
  // The subscription's channel is on the first connection; the others have none open.
  std::vector<BrokerConnection> before = ConnectionsOf(kUser);
  auto idle = std::find_if(before.begin(), before.end(),
                           [](const BrokerConnection& c) { return c.channels == 0; });
  ASSERT_NE(idle, before.end()) << before.size() << " connections";
  ASSERT_EQ(Broker().Ctl({"close_connection", idle->pid, "test"}), 0);
  ASSERT_TRUE(Eventually([&] {
    return log_.Text().find("AMQP 发布连接已断开") != std::string::npos;
  }));
  // A new one in its place on the broker's list, as many as before.
  const std::string gone = idle->pid;
  ASSERT_TRUE(Eventually([&] {
    std::vector<BrokerConnection> now = ConnectionsOf(kUser);
    return now.size() == before.size() &&
           std::none_of(now.begin(), now.end(),
                        [&](const BrokerConnection& c) { return c.pid == gone; });
  }));
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(mq().Publish(WithExchange(bg_, "keep-ex"), {"k"}, std::string_view("after")));
  }
  EXPECT_EQ(inbox.Wait(8).size(), 8u);
  EXPECT_EQ(recorder->losts, 0);
  EXPECT_EQ(recorder->connects, 0);
}

// The loss of the first connection ends the subscriptions and is reported, but publishing goes on
// over the publishing connections: the Lost callback's own publishes, made while the first
// connection is down, and those of a task that publishes throughout all go out.
TEST_F(AMQPUserTest, PublishesGoOnOverThePublishingConnectionsWhileTheFirstIsDown) {
  Connect(Config());
  Watch watch("first-gone", "f");
  ASSERT_EQ(watch.err, "");
  base::Context ctx = WithExchange(bg_, "first-gone");
  constexpr int kDuring = 20;
  auto recorder = std::make_shared<Recorder>();
  std::vector<std::string> lost_failures;  // written by the Lost callback, read after Connect
  recorder->on_lost = [&](MQ& m) {
    for (int i = 0; i < kDuring; ++i) {
      if (base::Error err = m.Publish(ctx, {"f"}, "lost/" + std::to_string(i)))
        lost_failures.push_back(err.Message());
    }
  };
  mq().Callback(recorder);
  Inbox inbox;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "first-sub"), "first-q"), {"s"}, -1,
                            inbox.handler()));
  // The first connection is the one with the subscription's channel.
  std::vector<BrokerConnection> before = ConnectionsOf(kUser);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(std::count_if(before.begin(), before.end(),
                          [](const BrokerConnection& c) { return c.channels > 0; }),
            1);
  auto first = std::find_if(before.begin(), before.end(),
                            [](const BrokerConnection& c) { return c.channels > 0; });
  // A task publishes throughout: only a publish that the closed connection took may fail, with
  // its own cause, never as refused for the first connection's loss.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> task_failures;
  std::thread publisher([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (base::Error err = mq().Publish(ctx, {"f"}, "task/" + std::to_string(i))) {
        std::lock_guard lock(mu);
        task_failures.push_back(err.Message());
      } else {
        ++sent;
      }
    }
  });
  base::ScopeExit join([&] {
    stop = true;
    publisher.join();
  });
  ASSERT_TRUE(Eventually([&] { return sent.load() > 0; }));
  ASSERT_EQ(Broker().Ctl({"close_connection", first->pid, "test"}), 0);
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 30s));
  int sent_at_return = sent.load();
  ASSERT_TRUE(Eventually([&] { return sent.load() > sent_at_return; }));
  stop = true;
  EXPECT_EQ(recorder->losts, 1);
  ASSERT_THAT(lost_failures, ::testing::IsEmpty());
  {
    std::lock_guard lock(mu);
    EXPECT_LE(task_failures.size(), 1u) << ::testing::PrintToString(task_failures);
    for (const auto& f : task_failures) EXPECT_THAT(f, Not(HasSubstr("操作未执行")));
  }
  // Every message of the Lost callback arrived, in its order.
  int next = 0;
  while (next < kDuring) {
    auto m = watch.Next();
    ASSERT_TRUE(m) << next;
    if (m->body.rfind("lost/", 0) != 0) continue;
    EXPECT_EQ(m->body, "lost/" + std::to_string(next));
    ++next;
  }
  conn_.cleanup();  // before what the callback writes to goes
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

// A Handler call under way when the clean-up begins has ended before it returns (the Handler
// waits a while for the clean-up to return and records whether it did); a Handler may run the
// clean-up itself.
TEST_F(AMQPTest, CleanupWaitsForARunningHandlerAndMayBeCalledFromOne) {
  for (bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "clean-up inside the Handler" : "clean-up beside the Handler");
    Connect();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, returned = false, handler_done = false, returned_inside = false;
    Handler handler = [&](const std::string&, const std::vector<std::string>&,
                          std::string_view) {
      std::unique_lock lock(mu);
      if (entered) return;
      entered = true;
      cv.notify_all();
      if (from_handler) {
        lock.unlock();
        conn_.cleanup();
        lock.lock();
      } else {
        cv.wait_for(lock, 1s, [&] { return returned; });
      }
      returned_inside = returned;
      handler_done = true;
      cv.notify_all();
    };
    ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "held-ex"), "held-q"), {"held"}, -1,
                              handler));
    fakes::AMQPPeer peer;
    ASSERT_EQ(peer.Connect(Broker().port()), "");
    ASSERT_EQ(peer.Publish("held-ex", "held", "1"), "");
    ASSERT_EQ(peer.Publish("held-ex", "held", "2"), "");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
    if (from_handler) {
      EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return handler_done; }));
    } else {
      lock.unlock();
      conn_.cleanup();
      lock.lock();
      bool done_at_return = handler_done;
      returned = true;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return handler_done; }));
      EXPECT_TRUE(done_at_return);
      EXPECT_FALSE(returned_inside);
    }
    lock.unlock();
    // Nothing of the clean-up is left to the next round.
    EXPECT_EQ(mq().Publish(WithExchange(bg_, "amq.topic"), {"a"}, std::string_view("x")).Message(),
              "AMQP 连接已关闭");
    conn_ = Connector{};
  }
}

// A publish that waits past its limit is told so on a task, never on the process's timing thread,
// and a clean-up that begins while that completion runs returns only once it has ended (the
// completion waits a while for the clean-up to return and records whether it did).
TEST_F(AMQPTest, AWithdrawnPublishIsToldOnATaskAndTheCleanupWaitsForIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_owner = false, told = false, returned = false, ended = false;
  bool ended_at_return = false, returned_inside = false;
  std::string thread_name, told_error;
  std::atomic<bool> first{true};
  RabbitLimits limits;
  limits.operation_limit = 500ms;
  // The first publish to get a channel holds the owner thread, so that the next one waits in
  // the queue past its limit.
  limits.on_publishing = [&](size_t) {
    if (!first.exchange(false)) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, kWait, [&] { return release_owner; });
  };
  conn_ = NewRabbitClient(ConfigFor(), limits);
  ASSERT_FALSE(conn_.err) << conn_.err.Message();
  base::Context ctx = WithExchange(bg_, "amq.topic");
  mq().PublishAsync(ctx, {"held"}, "1", [](base::Error) {});
  ASSERT_TRUE(Eventually([&] { return !first.load(); }));
  mq().PublishAsync(ctx, {"late"}, "2", [&](base::Error err) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mu);
    thread_name = name;
    told_error = err.Message();
    told = true;
    cv.notify_all();
    cv.wait_for(lock, 3s, [&] { return returned; });
    returned_inside = returned;
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return told; }));
    release_owner = true;
    cv.notify_all();
  }
  conn_.cleanup();
  {
    std::unique_lock lock(mu);
    ended_at_return = ended;
    returned = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return ended; }));
  }
  EXPECT_EQ(told_error, "AMQP 操作超时, 操作未执行");
  EXPECT_NE(thread_name, "camdrv-timer");
  EXPECT_TRUE(ended_at_return);
  EXPECT_FALSE(returned_inside);
}

TEST_F(AMQPTest, APublishWhoseConnectionIsCutAfterItsWriteIsReportedFailed) {
  fakes::AMQPCutProxy proxy(Broker().port());
  ASSERT_EQ(proxy.error(), "");
  RabbitMQConfig cfg = ConfigFor();
  cfg.Port = proxy.port();
  Connect(cfg);
  // Before the cut: the reconnection may well be over before the failed publish has returned.
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Watch watch("cut");
  ASSERT_EQ(watch.err, "");
  // The proxy passes the channel's opening, swallows the publish and cuts the connection before
  // the channel's close is answered: the message was written, and its fate is unknown.
  base::Error err = mq().Publish(WithExchange(bg_, "cut"), {"a"}, std::string_view("lost"));
  ASSERT_EQ(proxy.Cuts(), 1);
  EXPECT_EQ(err.Message(), "AMQP 连接已断开, 消息是否送达未知");
  EXPECT_FALSE(watch.Next(500ms));
  // The backend reconnects through the proxy, which passes everything now.
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 30s));
  ASSERT_FALSE(mq().Publish(WithExchange(bg_, "cut"), {"a"}, std::string_view("after")));
  auto m = watch.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "after");
}

TEST(AMQPLoginTest, LogsInWithTheFieldsAsTheyAreAndNeverShowsThePassword) {
  LogFile log;
  // A password with every character that an address would give a meaning to.
  const std::string password = "p@ss/w:rd%41?#";
  ASSERT_EQ(Broker().Ctl({"add_user", "cam", password}), 0);
  // The node is shared: it is left as it was found, however the test ends, so that the test can
  // run again in the same program.
  base::ScopeExit remove_user([] { EXPECT_EQ(Broker().Ctl({"delete_user", "cam"}), 0); });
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

TEST_F(AMQPTest, ANameOverTheLimitFailsThatOperationOnly) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  Watch watch("names");
  ASSERT_EQ(watch.err, "");
  base::Context ctx = WithExchange(bg_, "names");
  const std::string long_segment(295, 'd');  // "data." and it: 300 bytes
  Inbox inbox;
  struct Case {
    std::string what;
    std::function<base::Error()> op;
    std::string err;
  };
  const Case cases[] = {
      {"routing key",
       [&] { return mq().Publish(ctx, {"data", long_segment}, std::string_view("x")); },
       "routing key longer than 255 bytes (300)"},
      {"exchange",
       [&] {
         return mq().Publish(WithExchange(bg_, std::string(256, 'e')), {"a"}, std::string_view("x"));
       },
       "exchange longer than 255 bytes (256)"},
      {"queue",
       [&] {
         return mq().Consume(WithQueue(ctx, std::string(300, 'q')), {"a"}, -1, inbox.handler());
       },
       "queue longer than 255 bytes (300)"},
      {"subscription exchange",
       [&] {
         return mq().Consume(WithQueue(WithExchange(bg_, std::string(300, 'e')), "q-names"), {"a"},
                             -1, inbox.handler());
       },
       "exchange longer than 255 bytes (300)"},
      {"binding key",
       [&] { return mq().Consume(WithQueue(ctx, "q-names"), {"data", long_segment}, -1,
                                 inbox.handler()); },
       "binding key longer than 255 bytes (300)"},
      {"consumer tag", [&] { return mq().UnSubscription(bg_, {"data", long_segment}); },
       "consumer tag longer than 255 bytes (300)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    base::Error err = c.op();
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.err) << c.what;
    // The connection carries on: a good publish right after goes through.
    std::string body = std::to_string(n++);
    ASSERT_FALSE(mq().Publish(ctx, {"a"}, std::string_view(body))) << c.what;
    auto m = watch.Next();
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->body, body);
  }
  // 255 bytes are allowed.
  ASSERT_FALSE(mq().Publish(ctx, {"data", std::string(250, 'd')}, std::string_view("edge")));
  auto m = watch.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routing_key.size(), 255u);
  EXPECT_EQ(recorder->losts, 0);
  EXPECT_THAT(log_.Text(), Not(HasSubstr("AMQP 连接已断开")));
}

// A flood of deliveries on one subscription: the publishes of other callers keep their turn.
// Leaves n messages, numbered from 0, on the shared queue "<exchange>-q", bound to exchange by
// "<key>.#" and sent with the routing key "<key>.x", and waits until the broker holds them all.
// Empty, or what went wrong.
std::string Backlog(fakes::AMQPPeer& feeder, const std::string& exchange, const std::string& key, int n) {
  const std::string queue = exchange + "-q";
  std::string err = feeder.Connect(Broker().port());
  if (err.empty()) err = feeder.DeclareExchange(exchange);
  if (err.empty()) err = feeder.DeclareSharedQueue(queue);
  if (err.empty()) err = feeder.Bind(queue, exchange, key + ".#");
  if (err.empty()) err = feeder.PublishNumbered(exchange, key + ".x", n);
  if (err.empty() && !Eventually([&] { return feeder.MessageCount(queue) == n; }, 60s)) {
    err = "the broker holds " + std::to_string(feeder.MessageCount(queue)) + " of " + std::to_string(n);
  }
  return err;
}

// The backlog waits in the subscription's queue before it starts, so that the broker pushes as
// fast as it can. (50 000 are enough to stall a publish for minutes when the drain of the
// library's frame queue grows with its square.)
TEST_F(AMQPTest, PublishesKeepTheirTurnWhileASubscriptionIsFlooded) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  constexpr int kFlood = 50000;
  fakes::AMQPPeer feeder;
  ASSERT_EQ(Backlog(feeder, "flood", "f", kFlood), "");
  Watch watch("flood-pub");
  ASSERT_EQ(watch.err, "");

  std::atomic<int> handled{0};
  std::atomic<bool> in_order{true};
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "flood"), "flood-q"), {"f", "#"}, -1,
                            [&](const std::string&, const Parts&, std::string_view body) {
                              if (body != std::to_string(handled.load())) in_order = false;
                              ++handled;
                            }));
  // A publish that waited behind the flood would come back only once the flood had been handled
  // whole; counting the publishes that came back while deliveries were still being handled shows
  // their turn without reading a clock.
  int published = 0;
  int during_flood = 0;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (handled < kFlood && std::chrono::steady_clock::now() < end) {
    std::string body = std::to_string(published);
    base::Error err = mq().Publish(WithExchange(bg_, "flood-pub"), {"p"}, std::string_view(body));
    ASSERT_FALSE(err) << err.Message();
    if (handled < kFlood) ++during_flood;
    ++published;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(handled, kFlood);
  EXPECT_TRUE(in_order);
  EXPECT_GE(during_flood, 2) << published << " publishes";
  for (int i = 0; i < published; ++i) {
    auto m = watch.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->body, std::to_string(i));
  }
  EXPECT_EQ(recorder->losts, 0);
}

// How long a clean-up takes, for the report; the bound only guards against a hang.
std::chrono::milliseconds Timed(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("clean-up took %lld ms\n", static_cast<long long>(took.count()));
  return took;
}

TEST_F(AMQPTest, CleanupEndsSoonWithAFrozenBroker) {
  Connect();
  Inbox inbox;
  ASSERT_FALSE(mq().Consume(WithQueue(WithExchange(bg_, "frozen"), "frozen-q"), {"a"}, -1,
                            inbox.handler()));
  Broker().Pause();
  auto took = Timed(conn_.cleanup);
  Broker().Resume();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(mq().Publish(WithExchange(bg_, "frozen"), {"a"}, std::string_view("x")).Message(),
            "AMQP 连接已关闭");
}

TEST_F(AMQPTest, CleanupEndsSoonWhileAReconnectionWaitsForAFrozenBroker) {
  Connect();
  auto recorder = std::make_shared<Recorder>();
  mq().Callback(recorder);
  // The broker drops the connection and then freezes: the next attempt's TCP connection is
  // accepted by the kernel, and its handshake waits.
  ASSERT_EQ(Broker().Ctl({"close_all_connections", "test"}), 0);
  ASSERT_TRUE(Eventually([&] { return recorder->losts == 1; }));
  Broker().Pause();
  bool attempting = Eventually([&] { return log_.Text().find("AMQP 正在重连") != std::string::npos; });
  auto took = Timed(conn_.cleanup);
  Broker().Resume();
  ASSERT_TRUE(attempting);
  EXPECT_LT(took, 5s);
}

TEST(AMQPLimitsTest, ASlowHandlerHoldsNoMoreThanTheHighWaterMark) {
  LogFile log;
  constexpr int kBacklog = 1000;
  fakes::AMQPPeer feeder;
  ASSERT_EQ(Backlog(feeder, "slow", "s", kBacklog), "");

  RabbitLimits limits;
  limits.high_water = 40;
  limits.low_water = 10;
  std::atomic<size_t> deepest{0};
  limits.on_queued = [&](size_t depth) {
    size_t seen = deepest.load();
    while (depth > seen && !deepest.compare_exchange_weak(seen, depth)) {
    }
  };
  Connector conn = NewRabbitClient(ConfigFor(), limits);
  ASSERT_FALSE(conn.err) << conn.err.Message();
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_FALSE(conn.mq->Consume(WithQueue(WithExchange(base::Context::Background(), "slow"),
                                          "slow-q"),
                                {"s", "#"}, -1,
                                [&](const std::string&, const Parts&, std::string_view body) {
                                  std::this_thread::sleep_for(2ms);
                                  std::lock_guard lock(mu);
                                  got.emplace_back(body);
                                }));
  bool all = Eventually(
      [&] {
        std::lock_guard lock(mu);
        return got.size() == kBacklog;
      },
      60s);
  conn.cleanup();
  ASSERT_TRUE(all);
  // Nothing dropped, in order, and never more held than the mark.
  for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_GT(deepest, 0u);
  EXPECT_LE(deepest, limits.high_water);
}

// Deliveries that had not reached the Handler when UnSubscription came go back to the queue, to
// another consumer of it: none is handed over late, none is lost, none comes twice.
TEST(AMQPLimitsTest, UnSubscriptionHandsOverNothingMoreAndTheBrokerKeepsTheRest) {
  LogFile log;
  constexpr int kBacklog = 200;
  fakes::AMQPPeer feeder;
  ASSERT_EQ(Backlog(feeder, "handover", "h", kBacklog), "");
  base::Context ctx = WithQueue(WithExchange(base::Context::Background(), "handover"),
                                "handover-q");

  RabbitLimits limits;
  limits.high_water = 40;
  limits.low_water = 10;
  std::atomic<size_t> deepest{0};
  limits.on_queued = [&](size_t depth) { deepest = std::max(deepest.load(), depth); };
  Connector first = NewRabbitClient(ConfigFor(), limits);
  ASSERT_FALSE(first.err) << first.err.Message();
  std::mutex mu;
  std::vector<std::string> got_first, got_second;
  std::atomic<bool> release{false};
  // The first Handler holds on to its first delivery while more wait behind it.
  ASSERT_FALSE(first.mq->Consume(ctx, {"h", "#"}, -1,
                                 [&](const std::string&, const Parts&, std::string_view body) {
                                   {
                                     std::lock_guard lock(mu);
                                     got_first.emplace_back(body);
                                   }
                                   while (!release) std::this_thread::sleep_for(1ms);
                                 }));
  ASSERT_TRUE(Eventually([&] { return deepest.load() >= 10; }));
  Connector second = NewRabbitClient(ConfigFor(), limits);
  ASSERT_FALSE(second.err) << second.err.Message();
  ASSERT_FALSE(second.mq->Consume(ctx, {"h", "#"}, -1,
                                  [&](const std::string&, const Parts&, std::string_view body) {
                                    std::lock_guard lock(mu);
                                    got_second.emplace_back(body);
                                  }));
  ASSERT_FALSE(first.mq->UnSubscription(base::Context::Background(), {"h", "#"}));
  release = true;
  bool all = Eventually(
      [&] {
        std::lock_guard lock(mu);
        return got_first.size() + got_second.size() >= kBacklog;
      },
      30s);
  first.cleanup();
  second.cleanup();
  ASSERT_TRUE(all);
  std::lock_guard lock(mu);
  EXPECT_EQ(got_first.size(), 1u);
  std::vector<std::string> every = got_first;
  every.insert(every.end(), got_second.begin(), got_second.end());
  std::sort(every.begin(), every.end());
  std::vector<std::string> want;
  for (int i = 0; i < kBacklog; ++i) want.push_back(std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(every, want);
}

// A node of its own under a memory alarm from the start: the broker blocks a connection once it
// has been sent a message.
TEST(AMQPAlarmTest, ABlockedConnectionFailsPublishesAtOnceAndGoesOnWhenUnblocked) {
  LogFile log;
  fakes::RabbitMQ node("vm_memory_high_watermark.absolute = 1MB");
  ASSERT_EQ(node.Start(), "");
  RabbitMQConfig cfg = ConfigFor();
  cfg.Port = node.port();
  Connector conn = NewRabbitClient(cfg);
  ASSERT_FALSE(conn.err) << conn.err.Message();
  auto recorder = std::make_shared<Recorder>();
  conn.mq->Callback(recorder);
  base::Context ctx = WithExchange(base::Context::Background(), "amq.topic");
  fakes::AMQPPeer peer;
  ASSERT_EQ(peer.Connect(node.port()), "");
  ASSERT_EQ(peer.DeclareQueue("before-alarm"), "");
  ASSERT_EQ(peer.Bind("before-alarm", "amq.topic", "a"), "");
  const std::string blocked = "broker blocked the connection: low on memory";
  // The first publish is the one that the broker blocks on: it was written, and the broker
  // routes it, so its outcome is unknown. The later ones fail with the broker's reason, at once,
  // and the connection stays.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = conn.mq->Publish(ctx, {"a"}, std::to_string(i));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << i;
    EXPECT_EQ(err.Message(), i == 0 ? blocked + ", 消息是否送达未知" : blocked) << i;
    EXPECT_LT(took, 5s) << i;
  }
  // So does a subscription, which would wait for answers the broker does not send.
  Inbox inbox;
  EXPECT_EQ(conn.mq->Consume(WithQueue(ctx, "q-blocked"), {"a"}, -1, inbox.handler()).Message(),
            blocked);

  // The alarm clears: publishing goes on, on the same connection.
  ASSERT_EQ(peer.DeclareQueue("after-alarm"), "");
  ASSERT_EQ(peer.Bind("after-alarm", "amq.topic", "a"), "");
  ASSERT_EQ(node.Ctl({"set_vm_memory_high_watermark", "0.9"}), 0);
  ASSERT_TRUE(Eventually(
      [&] { return !conn.mq->Publish(ctx, {"a"}, std::string_view("after")); }, 30s));
  bool arrived = false;
  while (auto m = peer.Get("after-alarm", 5s)) {
    if (m->body == "after") {
      arrived = true;
      break;
    }
  }
  EXPECT_TRUE(arrived);
  // The one whose outcome was unknown had reached the broker; none of the refused ones had.
  std::vector<std::string> early;
  while (auto m = peer.Get("before-alarm", 1s)) early.push_back(m->body);
  EXPECT_THAT(early, ElementsAre("0", "after"));
  conn.cleanup();
  EXPECT_EQ(recorder->losts, 0);
  EXPECT_THAT(log.Text(), Not(HasSubstr("AMQP 连接已断开")));
  node.Stop();
}

TEST(AMQPStartTest, StartUpErrorsNameHostAndPortAndBracketsAreRemoved) {
  fakes::ClosedPort closed;
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:" + std::to_string(closed.port())},
      // Without the brackets the address is looked up no further than itself.
      {"[::1]", "[::1]:" + std::to_string(closed.port())},
      {"::1", "[::1]:" + std::to_string(closed.port())},
  };
  for (const auto& c : cases) {
    RabbitMQConfig cfg = ConfigFor();
    cfg.Host = c.host;
    cfg.Port = closed.port();
    cfg.Password = "secret-word";
    Connector conn = NewRabbitClient(cfg);
    ASSERT_TRUE(conn.err) << c.host;
    EXPECT_THAT(conn.err.Message(), StartsWith("创建AMQP客户端错误: " + c.shown + ": ")) << c.host;
    EXPECT_THAT(conn.err.Message(), Not(HasSubstr("hostname lookup failed"))) << c.host;
    EXPECT_THAT(conn.err.Message(), Not(HasSubstr("secret-word"))) << c.host;
  }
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

// Last: it stops the shared node and starts it again. The broker stays down until the backend
// has tried five times, long enough for a back-off that doubles past 5 s to show it.
TEST_F(AMQPTest, BrokerStoppedAndBackRunsTheCallbacksAndPublishingWorksAgain) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  RabbitLimits limits;
  limits.on_reconnect = [&] {
    std::lock_guard lock(mu);
    attempts.push_back(std::chrono::steady_clock::now());
  };
  auto attempted = [&] {
    std::lock_guard lock(mu);
    return attempts.size();
  };
  conn_ = NewRabbitClient(ConfigFor(), limits);
  ASSERT_FALSE(conn_.err) << conn_.err.Message();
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

  ASSERT_TRUE(Eventually([&] { return attempted() >= 5; }, 60s));
  ASSERT_EQ(Broker().Start(), "");
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return recorder->connects == 1; }, 120s));
  auto connected = std::chrono::steady_clock::now();
  {
    // The waits between attempts stop growing at about 5 s (a little more for the attempt
    // itself), so the broker is reached within about that of its return.
    std::lock_guard lock(mu);
    std::chrono::steady_clock::duration longest{};
    for (size_t i = 1; i < attempts.size(); ++i) {
      EXPECT_LT(attempts[i] - attempts[i - 1], 6500ms) << "attempt " << i + 1;
      longest = std::max(longest, attempts[i] - attempts[i - 1]);
    }
    std::printf("broker back: connected %.1f s later, after %zu attempts, %.1f s apart at most\n",
                std::chrono::duration<double>(connected - back).count(), attempts.size(),
                std::chrono::duration<double>(longest).count());
  }
  EXPECT_LT(connected - back, 9s);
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
  conn_.cleanup();  // before the attempts' record goes
}

}  // namespace
}  // namespace camdrv::mq
