#include "conn/mq/mqtt/mqtt.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/alarm.h"
#include "base/fmt.h"
#include "base/task_pool.h"
#include "conn/mq/gate.h"
#include "conn/mq/mqtt/paho_log.h"
#include "conn/mq/mqtt/router.h"
#include "conn/mq/mqtt/topic_filter.h"
#include "conn/mq/serial_tasks.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"

namespace camdrv::mq {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kMinRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::minutes(10);
constexpr auto kDisconnectWait = std::chrono::milliseconds(250);
// How long the clean-up waits for the library to finish its disconnect. The library runs its
// commands one at a time, so a disconnect queued behind a reconnection attempt (a slow name
// look-up, a peer that takes the connection and never answers) would otherwise wait for that
// attempt, and the stop sequence with it.
constexpr auto kDisconnectBound = std::chrono::milliseconds(500);
// How long a QoS 0 publish may take to be handed to the connection's writer.
constexpr auto kPublishTimeout = std::chrono::seconds(30);

// The client library reports no cause for a lost connection; this is the text that stands in.
constexpr std::string_view kLostCause = "connection to the broker lost";

const char* const kNotConnected = "not Connected";
const char* const kReconnecting = "MQTT 连接已断开, 正在重连, 消息未发送";
const char* const kReconnectingSubscribe = "MQTT 连接已断开, 正在重连, 订阅未完成";
const char* const kReconnectingUnsubscribe = "MQTT 连接已断开, 正在重连, 取消订阅未完成";
// A subscription or unsubscription whose answer the lost connection took with it.
constexpr int kMaxQueuedPublishes = 1 << 20;
const char* const kLostInFlight = "MQTT 连接在收到应答前断开, 操作未完成";
const char* const kPublishTimedOut = "publish was broken by timeout";

// True on a client library thread while one of our handlers runs there. The library must never
// be destroyed from its own threads, so the last owner dropping on one hands it off.
thread_local bool on_library_thread = false;

struct LibraryThreadScope {
  LibraryThreadScope() { on_library_thread = true; }
  ~LibraryThreadScope() { on_library_thread = false; }
};

// The library's error text for a failed operation.
base::Error LibraryError(const ::mqtt::exception& e) { return base::New(e.what()); }

}  // namespace

class mqtt final : public MQ, public std::enable_shared_from_this<mqtt> {
 public:
  explicit mqtt(MQTTLimits limits) : limits_(limits) {}
  ~mqtt() override;

  // The first connection; empty on success.
  base::Error Open(const MQTTConfig& cfg);
  void Cleanup();

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                      int64_t splitN, Handler handler) override;
  using MQ::Publish;
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                      std::string_view payload) override;
  void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic,
                    std::string_view payload, PublishDone done) override;
  base::Error UnSubscription(const base::Context& ctx,
                             const std::vector<std::string>& topic) override;

 private:
  enum class State { kConnecting, kConnected, kReconnecting, kClosed };

  // A publish under way: the library calls it back when the message has been written (or has
  // failed), or the time-out tells the outcome first. The library holds only a reference, so it
  // lives in pending_ until the library has called it, or until the library is gone.
  class PendingPublish final : public ::mqtt::iaction_listener {
   public:
    PendingPublish(std::weak_ptr<mqtt> owner, PublishDone done)
        : owner_(std::move(owner)), done_(std::move(done)) {}
    void on_success(const ::mqtt::token&) override;
    void on_failure(const ::mqtt::token& tok) override;
    // Tells the outcome unless it has been told; the first call wins.
    void Tell(base::Error err);
    // The outcome from the library or the time-out: told inside the backend's gate, so that the
    // clean-up waits for the caller's code it runs. Once the gate is closed it is kept instead,
    // and the clean-up tells it.
    void Report(base::Error err);
    // The clean-up's: the kept outcome, or err when there is none.
    void TellKept(base::Error err);

    base::AlarmId alarm = 0;

   private:
    friend class mqtt;
    const std::weak_ptr<mqtt> owner_;
    std::mutex mu_;
    PublishDone done_;  // empty once told
    std::optional<base::Error> kept_;
  };
  // The publish's time-out, on the timing thread: the outcome is told on a task.
  void TimedOut(std::shared_ptr<PendingPublish> p);
  // The library has called p back: it may go.
  void Forget(PendingPublish* p);

  // Library handlers: they run on the library's threads, so they only record and hand over.
  void OnConnected();
  void OnLost();
  void OnMessage(::mqtt::const_message_ptr msg);
  void EndLateConnection();

  // Queues a connection event on our tasks.
  void PostEvent(std::function<void()> f);
  // Run on our tasks, one at a time.
  void connect();
  void lost();

  // The error for an operation refused while the connection is down; reconnecting names
  // what did not happen.
  base::Error NotConnectedError(const char* reconnecting) const;
  void Disconnect();

  const MQTTLimits limits_;
  // Before client_: the library's handlers may still be entering while the client goes.
  Gate gate_;
  std::mutex lock_;  // guards callbacks_; held while callbacks run
  // Declared before the client, so that they outlive it: the library refers to them until then.
  std::mutex pending_mu_;
  std::unordered_map<PendingPublish*, std::shared_ptr<PendingPublish>> pending_;
  std::unique_ptr<::mqtt::async_client> client_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::atomic<State> state_{State::kConnecting};
  Router router_;
  SerialTasks events_;
  std::promise<void> first_connect_;
  std::atomic<bool> first_connect_done_{false};
  std::once_flag cleanup_once_;
};

mqtt::~mqtt() {
  // Events hold only weak references, so none can start any more; one that has its strong
  // reference is what runs this destructor, so there is nothing to wait for here.
  if (client_ && on_library_thread) {
    // Destroying the library from its own thread would join that thread with itself.
    auto* raw = client_.release();
    if (base::DefaultPool().Spawn([raw] { delete raw; })) {
      // No task could take it: leaking one client is better than a dead lock at exit.
      logger::Errorf("MQTT 客户端无法释放");
    }
  }
}

base::Error mqtt::Open(const MQTTConfig& cfg) {
  RoutePahoLogs();
  // Every start-up error names the broker that was tried; the address holds no password.
  const std::string where = base::Sprintf("%s:%d", cfg.Host, cfg.Port);
  auto failed = [&](const ::mqtt::exception& e) {
    return base::New(base::Sprintf("%s: %s", where, e.what()));
  };
  // Said at once, so that a broker that takes the connection and never answers leaves a record
  // of what is being waited for during the whole connect time.
  logger::Infof("MQTT 正在连接: %s", where);
  try {
    // No persistence: the default file store would write into the working directory, and QoS 0
    // keeps nothing worth restoring. paho refuses a publish while 100 others wait to be written,
    // even when connected; every publisher here waits for its own, so the queue is already
    // bounded by the publishing threads and a burst (a thousand cameras in one second) must not
    // fail.
    ::mqtt::create_options opts(MQTTVERSION_3_1_1);
    opts.set_max_buffered_messages(kMaxQueuedPublishes);
    client_ = std::make_unique<::mqtt::async_client>(cfg.DNS(), "", opts, nullptr);
  } catch (const ::mqtt::exception& e) {
    return failed(e);
  }

  std::weak_ptr<mqtt> weak = weak_from_this();
  client_->set_connected_handler([weak](const std::string&) {
    LibraryThreadScope scope;
    if (auto self = weak.lock()) self->OnConnected();
  });
  client_->set_connection_lost_handler([weak](const std::string&) {
    LibraryThreadScope scope;
    if (auto self = weak.lock()) self->OnLost();
  });
  client_->set_message_callback([weak](::mqtt::const_message_ptr msg) {
    LibraryThreadScope scope;
    if (auto self = weak.lock()) self->OnMessage(std::move(msg));
  });

  auto opts = ::mqtt::connect_options_builder()
                  .mqtt_version(MQTTVERSION_3_1_1)
                  .clean_session(true)
                  .keep_alive_interval(kKeepAlive)
                  .connect_timeout(limits_.connect_timeout)
                  .automatic_reconnect(kMinRetry, kMaxRetry)
                  .finalize();
  // The library would send a password without a user name, which brokers refuse.
  if (!cfg.Username.empty()) {
    opts.set_user_name(cfg.Username);
    if (!cfg.Password.empty()) opts.set_password(cfg.Password);
  }

  std::future<void> first = first_connect_.get_future();
  const auto start = std::chrono::steady_clock::now();
  try {
    client_->connect(opts)->wait();
  } catch (const ::mqtt::exception& e) {
    state_ = State::kClosed;
    // The library gives the same text to a refused connection and to one that was taken but
    // never answered; only the time tells them apart.
    if (std::chrono::steady_clock::now() - start >= limits_.connect_timeout) {
      return base::New(base::Sprintf("%s: MQTT 代理在 %ds 内没有应答连接: %s", where,
                                     static_cast<int64_t>(limits_.connect_timeout.count()), e.what()));
    }
    return failed(e);
  }
  // The first connection's event (its log line and the callbacks registered by then, which are
  // none) is handled before the connector is handed out, so every later event finds the
  // connector's user in place. The bound only guards against a library that never reports it.
  first.wait_for(limits_.connect_timeout);
  return base::Error();
}

void mqtt::PostEvent(std::function<void()> f) {
  if (!events_.Post(std::move(f))) logger::Errorf("MQTT 连接事件任务无法启动");
}

void mqtt::EndLateConnection() {
  // A reconnection attempt that was already under way when the clean-up disconnected: end this
  // connection too. Only asked for, not waited for: waiting on the library's thread would wait
  // for that thread itself.
  try {
    client_->disconnect(kDisconnectWait);
  } catch (const ::mqtt::exception&) {
    // Already disconnected.
  }
}

void mqtt::OnConnected() {
  Gate::Scope scope(gate_);
  if (!scope) {
    EndLateConnection();
    return;
  }
  std::weak_ptr<mqtt> weak = weak_from_this();
  // One step from any state but closed, so that a clean-up running at this moment is never
  // overwritten.
  State was = state_.load();
  do {
    if (was == State::kClosed) {
      EndLateConnection();
      return;
    }
  } while (!state_.compare_exchange_weak(was, State::kConnected));
  PostEvent([weak] {
    if (auto self = weak.lock()) self->connect();
  });
}

void mqtt::OnLost() {
  Gate::Scope scope(gate_);
  if (!scope) return;
  State was = state_.load();
  do {
    if (was == State::kClosed) return;
  } while (!state_.compare_exchange_weak(was, State::kReconnecting));
  // With a clean session the broker has forgotten our subscriptions; so do we, or a later
  // subscription's messages would also reach handlers of filters that are gone.
  router_.Clear();
  std::weak_ptr<mqtt> weak = weak_from_this();
  PostEvent([weak] {
    if (auto self = weak.lock()) self->lost();
  });
}

void mqtt::OnMessage(::mqtt::const_message_ptr msg) {
  Gate::Scope scope(gate_);
  if (!scope || !msg) return;
  std::vector<Router::Route> routes = router_.Match(msg->get_topic());
  if (routes.empty()) return;
  // Copied out here, once for all routes: the library releases its message on its own thread,
  // in code that ThreadSanitizer does not see, so a message shared with our tasks would show as
  // a race with their reads.
  struct Received {
    std::string topic, payload;
  };
  auto received = std::make_shared<const Received>(Received{msg->get_topic(), msg->to_string()});
  for (auto& route : routes) {
    // Each task counts from here, so the clean-up waits for it even before it has begun. The
    // gate lives as long as the backend, which the task keeps.
    if (!gate_.Admit()) return;
    base::Error err = base::DefaultPool().Spawn([self = shared_from_this(), route = std::move(route), received] {
      Gate::Scope task = Gate::Scope::Adopt(self->gate_);
      route.handler(received->topic, SplitN(received->topic, kMQTTSeparator, route.splitN),
                    received->payload);
    });
    if (err) {
      gate_.Leave();
      logger::Errorf("MQTT 消息处理任务无法启动: topic=%s", received->topic);
    }
  }
}

void mqtt::connect() {
  logger::Infof("MQTT 已连接");
  {
    std::lock_guard lock(lock_);
    for (const auto& cb : callbacks_) {
      if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }
  if (!first_connect_done_.exchange(true)) first_connect_.set_value();
}

void mqtt::lost() {
  logger::Errorf("MQTT Lost错误: %s", kLostCause);
  std::lock_guard lock(lock_);
  for (const auto& cb : callbacks_) {
    if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
  }
}

void mqtt::Callback(std::shared_ptr<mq::Callback> cb) {
  std::lock_guard lock(lock_);
  callbacks_.push_back(std::move(cb));
}

base::Error mqtt::NotConnectedError(const char* reconnecting) const {
  return base::New(state_.load() == State::kClosed ? kNotConnected : reconnecting);
}

void mqtt::PendingPublish::Tell(base::Error err) {
  PublishDone done;
  {
    std::lock_guard lock(mu_);
    done.swap(done_);
  }
  if (!done) return;
  if (alarm != 0) base::CancelAlarm(alarm);
  done(std::move(err));
}

void mqtt::PendingPublish::Report(base::Error err) {
  std::shared_ptr<mqtt> owner = owner_.lock();
  if (!owner) {
    // The backend is being destroyed: no clean-up is left to wait or to tell.
    Tell(std::move(err));
    return;
  }
  {
    Gate::Scope scope(owner->gate_);
    if (!scope) {
      std::lock_guard lock(mu_);
      if (!kept_) kept_ = std::move(err);
      return;  // still in pending_: the clean-up finds it there
    }
    Tell(std::move(err));
  }
  // This may drop the last reference to this object: nothing of it is touched afterwards.
  owner->Forget(this);
}

void mqtt::PendingPublish::TellKept(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (kept_) err = std::move(*kept_);
  }
  Tell(std::move(err));
}

void mqtt::PendingPublish::on_success(const ::mqtt::token&) {
  LibraryThreadScope scope;
  Report(base::Error());
}

void mqtt::PendingPublish::on_failure(const ::mqtt::token& tok) {
  LibraryThreadScope scope;
  base::Error err;
  if (tok.get_return_code() == MQTTASYNC_DISCONNECTED) {
    auto owner = owner_.lock();
    err = owner ? owner->NotConnectedError(kReconnecting) : base::New(kNotConnected);
  } else {
    err = LibraryError(::mqtt::exception(tok.get_return_code(), tok.get_reason_code()));
  }
  Report(std::move(err));
}

void mqtt::TimedOut(std::shared_ptr<PendingPublish> p) {
  // Counted from here, so that a clean-up begun before the task starts waits for it; once the
  // gate is closed the clean-up tells the publish itself.
  if (!gate_.Admit()) return;
  base::Error err = base::DefaultPool().Spawn([self = shared_from_this(), p] {
    Gate::Scope task = Gate::Scope::Adopt(self->gate_);
    // Still in pending_: the library holds a reference to it until it calls it back.
    p->Tell(base::New(kPublishTimedOut));
  });
  if (!err) return;
  // No task to be had: the outcome is told here rather than never; the library's late call
  // finds it told.
  p->Tell(base::New(kPublishTimedOut));
  gate_.Leave();
}

void mqtt::Forget(PendingPublish* p) {
  std::shared_ptr<PendingPublish> gone;
  std::lock_guard lock(pending_mu_);
  if (auto it = pending_.find(p); it != pending_.end()) {
    gone = std::move(it->second);
    pending_.erase(it);
  }
  // gone is dropped here, after the library's last use of it: it calls back once.
}

void mqtt::PublishAsync(const base::Context&, const std::vector<std::string>& topic,
                        std::string_view payload, PublishDone done) {
  if (std::string why = CheckPublishSegments(topic); !why.empty()) return done(base::New(why));
  if (state_.load() == State::kClosed) return done(base::New(kNotConnected));
  std::string name = JoinSegments(topic, kMQTTSeparator);
  auto pending = std::make_shared<PendingPublish>(weak_from_this(), std::move(done));
  {
    std::lock_guard lock(pending_mu_);
    pending_.emplace(pending.get(), pending);
  }
  // The time-out holds only a weak reference: a publish the library has finished with is gone.
  std::weak_ptr<PendingPublish> weak = pending;
  pending->alarm = base::SetAlarm(base::Later(base::SteadyNow(), base::Duration(kPublishTimeout)), [weak] {
    std::shared_ptr<PendingPublish> p = weak.lock();
    if (!p) return;
    if (std::shared_ptr<mqtt> owner = p->owner_.lock()) owner->TimedOut(std::move(p));
  });
  try {
    client_->publish(name, payload.data(), payload.size(), 0, false, nullptr, *pending);
  } catch (const ::mqtt::exception& e) {
    Forget(pending.get());
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) return pending->Tell(NotConnectedError(kReconnecting));
    return pending->Tell(LibraryError(e));
  }
}

base::Error mqtt::Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                          std::string_view payload) {
  return AwaitDone([&](PublishDone done) { PublishAsync(ctx, topic, payload, std::move(done)); });
}

base::Error mqtt::Consume(const base::Context&, const std::vector<std::string>& topic,
                          int64_t splitN, Handler handler) {
  std::string filter = JoinSegments(topic, kMQTTSeparator);
  if (std::string why = CheckFilter(filter); !why.empty()) return base::New(why);
  if (state_.load() == State::kClosed) return base::New(kNotConnected);
  // The route goes in first: the broker may send matching messages before our wait for its
  // acknowledgement returns.
  // A refused subscription takes back only its own route: a working subscription of the same
  // filter keeps its handler.
  Router::Added added = router_.Add(filter, std::move(handler), splitN);
  try {
    client_->subscribe(filter, 0)->wait();
  } catch (const ::mqtt::exception& e) {
    router_.Undo(added);
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) return NotConnectedError(kReconnectingSubscribe);
    if (e.get_return_code() == MQTTASYNC_OPERATION_INCOMPLETE) return base::New(kLostInFlight);
    return LibraryError(e);
  }
  return base::Error();
}

base::Error mqtt::UnSubscription(const base::Context&, const std::vector<std::string>& topic) {
  std::string filter = JoinSegments(topic, kMQTTSeparator);
  if (std::string why = CheckFilter(filter); !why.empty()) return base::New(why);
  if (state_.load() == State::kClosed) return base::New(kNotConnected);
  try {
    client_->unsubscribe(filter)->wait();
  } catch (const ::mqtt::exception& e) {
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) return NotConnectedError(kReconnectingUnsubscribe);
    if (e.get_return_code() == MQTTASYNC_OPERATION_INCOMPLETE) return base::New(kLostInFlight);
    return LibraryError(e);
  }
  router_.Remove(filter);
  return base::Error();
}

void mqtt::Disconnect() {
  try {
    // Also stops reconnection attempts when the connection is down right now.
    client_->disconnect(kDisconnectWait)->wait_for(kDisconnectBound);
  } catch (const ::mqtt::exception&) {
    // Already disconnected: nothing in flight to wait for.
  }
}

void mqtt::Cleanup() {
  std::call_once(cleanup_once_, [this] {
    state_ = State::kClosed;
    Disconnect();
    // Nothing of ours runs after this returns: the library's handlers that had begun, the
    // message tasks they started and the connection events already queued end (or are dropped)
    // first, and later ones do nothing.
    gate_.Close();
    events_.Close();
    router_.Clear();
    // What the disconnect did not finish has failed; the library may still call them back,
    // so they stay until it is gone.
    std::vector<std::shared_ptr<PendingPublish>> left;
    {
      std::lock_guard lock(pending_mu_);
      for (const auto& [raw, p] : pending_) left.push_back(p);
    }
    // One whose outcome came while the gate was closing has it kept.
    for (const auto& p : left) p->TellKept(base::New(kNotConnected));
  });
}

Connector NewMQTTClient(MQTTConfig cfg) { return NewMQTTClient(std::move(cfg), MQTTLimits{}); }

Connector NewMQTTClient(MQTTConfig cfg, MQTTLimits limits) {
  auto backend = std::make_shared<mqtt>(limits);
  if (base::Error err = backend->Open(cfg)) return Connector{nullptr, nullptr, err};
  return Connector{backend, [backend] { backend->Cleanup(); }, base::Error()};
}

}  // namespace camdrv::mq
