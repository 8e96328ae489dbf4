#include "conn/mq/amqp/amqp.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "conn/mq/serial_tasks.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"

namespace camdrv::mq {

base::Context WithExchange(const base::Context& ctx, std::string exchange) {
  return base::WithValue<ExchangeKey>(ctx, std::move(exchange));
}

base::Context WithQueue(const base::Context& ctx, std::string queue) {
  return base::WithValue<QueueKey>(ctx, std::move(queue));
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = 30s;  // TCP connection and handshake together
constexpr int kHeartbeatSeconds = 10;
// A broker that stops answering in the middle of an operation: the library gives up on the
// reply after this, and the connection counts as lost.
constexpr auto kReplyLimit = 30s;
constexpr auto kMinRetry = 1s;
constexpr auto kMaxRetry = std::chrono::minutes(10);
// How long the owner thread sleeps at most while nothing happens: it also keeps the heartbeats.
constexpr auto kIdleWake = 1s;
// The channel ids that operations take in turn (subscriptions beyond it take higher ones).
constexpr size_t kChannelWindow = 64;
// How long the owner thread looks out for the next operation before it sleeps.
constexpr auto kLinger = 200us;

const char* const kNoExchange = "context exchange not found";
const char* const kNoQueue = "context queue not found";
const char* const kDown = "AMQP 连接已断开, 正在重连, 操作未执行";
const char* const kClosed = "AMQP 连接已关闭";

// Views for the library, which takes texts as (length, pointer) and never writes through them.
amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

base::Error StatusError(int status) { return base::New(amqp_error_string2(status)); }

// The reply of the library's last synchronous call as an error, in the library's or the
// broker's words.
base::Error ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return base::Error();
    case AMQP_RESPONSE_NONE:
      return base::New("missing AMQP reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
    return base::New(base::Sprintf("server connection error %d, message: %s", m->reply_code,
                                   Text(m->reply_text)));
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
    return base::New(
        base::Sprintf("server channel error %d, message: %s", m->reply_code, Text(m->reply_text)));
  }
  return base::New(base::Sprintf("unexpected server method %d", r.reply.id));
}

timeval TimevalOf(Clock::duration d) {
  auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// One subscription: its consumer tag, how its Handler wants the routing key split, and its
// delivery reader, which hands the deliveries to the Handler one at a time, in order.
struct Subscription : std::enable_shared_from_this<Subscription> {
  Subscription(std::string tag, int64_t splitN, Handler handler)
      : tag(std::move(tag)), splitN(splitN), handler(std::move(handler)) {}

  void Deliver(std::string routing_key, std::string body) {
    bool started =
        reader.Post([self = shared_from_this(), key = routing_key, body = std::move(body)] {
          self->handler(key, SplitN(key, kAMQPSeparator, self->splitN), body);
        });
    if (!started) logger::Errorf("AMQP 消息处理任务无法启动: routing key=%s", routing_key);
  }

  const std::string tag;
  const int64_t splitN;
  const Handler handler;
  SerialTasks reader;
};

// One open connection and what lives on it: the channels in use, the subscriptions by channel
// and the deliveries being assembled. Used by one thread at a time (the owner thread, or the
// thread of NewRabbitClient before the owner starts).
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (state_) amqp_destroy_connection(state_);
  }

  base::Error Open(const RabbitMQConfig& cfg);
  // Closes the connection with the broker's agreement; failures are logged.
  void Close();

  base::Error Publish(const std::string& exchange, const std::string& key,
                      std::string_view payload);
  base::Error Consume(const std::string& queue, const std::string& exchange, const std::string& key,
                      int64_t splitN, Handler handler);
  base::Error Cancel(const std::string& tag);

  // Reads and handles the frames that have arrived. With socket_ready the socket is read too;
  // otherwise only what the library already holds.
  void ReadFrames(bool socket_ready);
  // Heartbeats: ours when we have been quiet, and the loss when the broker has been.
  void Upkeep(Clock::time_point now);
  void Sent(Clock::time_point now) { last_send_ = now; }
  // Lets the library reuse the memory of the answers that have been read, once nothing waits in
  // its queue.
  void ReleaseBuffers() { amqp_maybe_release_buffers(state_); }
  void Received(Clock::time_point now) { last_recv_ = now; }

  int fd() const { return amqp_get_sockfd(state_); }
  bool lost() const { return lost_; }
  const base::Error& lost_error() const { return lost_error_; }

 private:
  // A delivery whose header and body frames are still arriving.
  struct Pending {
    std::string routing_key;
    bool have_header = false;
    uint64_t body_size = 0;
    std::string body;
  };

  // 0 when every channel is taken.
  amqp_channel_t Allocate();
  void Free(amqp_channel_t ch) { used_[ch] = false; }
  base::Error OpenChannel(amqp_channel_t ch);
  // Closes a channel of ours and frees it, unless the connection went meanwhile.
  base::Error CloseChannel(amqp_channel_t ch);
  // The outcome r of a synchronous call on channel ch. A channel closed by the broker is
  // answered and freed (*gone is set); anything else that fails loses the connection, whose
  // state the library no longer vouches for.
  base::Error Settle(amqp_channel_t ch, const amqp_rpc_reply_t& r, bool* gone);
  // Settle for the calls that answer with a pointer: the library keeps their reply. (Those that
  // answer with the reply itself, such as the channel close, do not record it there.)
  base::Error Check(amqp_channel_t ch, bool* gone) {
    return Settle(ch, amqp_get_rpc_reply(state_), gone);
  }
  void Lose(base::Error why);
  void Handle(const amqp_frame_t& frame);
  void Complete(amqp_channel_t ch);

  amqp_connection_state_t state_ = nullptr;
  std::vector<bool> used_;  // by channel id; 0 is the connection's own
  size_t next_ = 0;         // the id given out last
  std::map<amqp_channel_t, std::shared_ptr<Subscription>> subs_;
  std::map<amqp_channel_t, Pending> pending_;
  Clock::duration heartbeat_{};
  Clock::time_point last_send_, last_recv_;
  bool lost_ = false;
  base::Error lost_error_;
};

base::Error Session::Open(const RabbitMQConfig& cfg) {
  auto deadline = Clock::now() + kConnectLimit;
  if (cfg.Port <= 0 || cfg.Port > 65535)
    return base::New(base::Sprintf("invalid port %d", cfg.Port));
  state_ = amqp_new_connection();
  if (!state_) return base::New("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(state_);
  if (!socket) return base::New("out of memory");
  timeval limit = TimevalOf(kConnectLimit);
  if (int st =
          amqp_socket_open_noblock(socket, cfg.Host.c_str(), static_cast<int>(cfg.Port), &limit);
      st != AMQP_STATUS_OK) {
    return StatusError(st);
  }
  timeval rest = TimevalOf(deadline - Clock::now());
  amqp_set_handshake_timeout(state_, &rest);
  // The library proposes the locale "en_US" itself. Channel limit 0 and the broker's usual frame
  // size leave both to what the broker offers.
  std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  amqp_rpc_reply_t r =
      amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (base::Error err = ReplyError(r)) return err;
  timeval reply = TimevalOf(kReplyLimit);
  amqp_set_rpc_timeout(state_, &reply);

  int channel_max = amqp_get_channel_max(state_);
  used_.assign((channel_max <= 0 ? 65535 : channel_max) + 1, false);
  used_[0] = true;
  heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(state_));
  last_send_ = last_recv_ = Clock::now();
  return base::Error();
}

void Session::Close() {
  if (lost_) return;
  amqp_rpc_reply_t r = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  if (base::Error err = ReplyError(r)) logger::Errorf("rabbitmq close error: %s", err.Message());
  lost_ = true;
  lost_error_ = base::New(kClosed);
}

void Session::Lose(base::Error why) {
  if (lost_) return;
  lost_ = true;
  lost_error_ = std::move(why);
}

amqp_channel_t Session::Allocate() {
  // Round the ids over a small window instead of taking the lowest free one: an answer that
  // still comes for a channel after we closed it (the broker's close-ok that crosses its own
  // close) must not meet a new channel of the same id. The window stays small because the
  // library keeps a memory pool for every channel id it has seen.
  size_t window = std::min(used_.size() - 1, kChannelWindow);
  for (size_t i = 0; i < window; ++i) {
    next_ = next_ % window + 1;
    if (!used_[next_]) {
      used_[next_] = true;
      return static_cast<amqp_channel_t>(next_);
    }
  }
  auto it = std::find(used_.begin() + 1, used_.end(), false);
  if (it == used_.end()) return 0;
  *it = true;
  return static_cast<amqp_channel_t>(it - used_.begin());
}

base::Error Session::Settle(amqp_channel_t ch, const amqp_rpc_reply_t& r, bool* gone) {
  base::Error err = ReplyError(r);
  if (!err) return err;
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker ends only this channel; its id is free again once we have answered.
    amqp_channel_close_ok_t ok{};
    if (int st = amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        st != AMQP_STATUS_OK) {
      Lose(StatusError(st));
    } else {
      Free(ch);
    }
    if (gone) *gone = true;
    return err;
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  if (gone) *gone = true;
  Lose(err);
  return err;
}

base::Error Session::OpenChannel(amqp_channel_t ch) {
  amqp_channel_open(state_, ch);
  bool gone = false;
  base::Error err = Check(ch, &gone);
  if (err && !lost_ && !gone) Free(ch);
  return err;
}

base::Error Session::CloseChannel(amqp_channel_t ch) {
  amqp_rpc_reply_t r = amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  bool gone = false;
  base::Error err = Settle(ch, r, &gone);
  if (!err) Free(ch);
  return err;
}

base::Error Session::Publish(const std::string& exchange, const std::string& key,
                             std::string_view payload) {
  amqp_channel_t ch = Allocate();
  if (ch == 0) return base::New("no free AMQP channel");
  if (base::Error err = OpenChannel(ch)) return err;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  int st =
      amqp_basic_publish(state_, ch, Bytes(exchange), Bytes(key), 0, 0, &props, Bytes(payload));
  if (st != AMQP_STATUS_OK) {
    // Part of the message may have been written: the connection cannot be trusted any more.
    base::Error err = StatusError(st);
    Lose(err);
    return err;
  }
  // There is no publisher confirmation, but the broker handles a channel's frames in order: a
  // publish that it refuses (a missing exchange) has closed the channel before our close arrives,
  // and the close answers with why. That is reported rather than a success.
  base::Error err = CloseChannel(ch);
  // Written, but the connection went before the channel closed: whether the broker took the
  // message is unknown, and the loss shows at the next operation.
  if (lost_) return base::Error();
  return err;
}

base::Error Session::Consume(const std::string& queue, const std::string& exchange,
                             const std::string& key, int64_t splitN, Handler handler) {
  amqp_channel_t ch = Allocate();
  if (ch == 0) return base::New("no free AMQP channel");
  if (base::Error err = OpenChannel(ch)) return err;
  bool gone = false;
  // Every failure after the channel opened closes it before the error is returned.
  auto fail = [&](base::Error err) {
    // The first failure is the one to report. A close that fails has settled the channel
    // itself: freed it, or marked the connection lost.
    if (!gone && !lost_) (void)CloseChannel(ch);
    return err;
  };
  const amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(state_, ch, Bytes(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                         /*auto_delete=*/1, amqp_empty_table);
  if (!declared) return fail(Check(ch, &gone));
  // The broker's name: it makes one up for an empty one.
  std::string name = Text(declared->queue);
  amqp_exchange_declare(state_, ch, Bytes(exchange), amqp_cstring_bytes("topic"), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  if (base::Error err = Check(ch, &gone)) return fail(err);
  amqp_queue_bind(state_, ch, Bytes(name), Bytes(exchange), Bytes(key), amqp_empty_table);
  if (base::Error err = Check(ch, &gone)) return fail(err);
  amqp_basic_qos(state_, ch, /*prefetch_size=*/0, /*prefetch_count=*/1, /*global=*/0);
  if (base::Error err = Check(ch, &gone)) return fail(err);
  amqp_basic_consume(state_, ch, Bytes(name), Bytes(key), /*no_local=*/0, /*no_ack=*/1,
                     /*exclusive=*/0, amqp_empty_table);
  if (base::Error err = Check(ch, &gone)) return fail(err);
  // Deliveries that came with the answer wait in the library until the frames are read, which
  // is after this.
  subs_[ch] = std::make_shared<Subscription>(key, splitN, std::move(handler));
  return base::Error();
}

base::Error Session::Cancel(const std::string& tag) {
  std::vector<amqp_channel_t> channels;
  for (const auto& [ch, sub] : subs_) {
    if (sub->tag == tag) channels.push_back(ch);
  }
  base::Error first;
  for (amqp_channel_t ch : channels) {
    // Deliveries already on their way are still handed over; none follows the answer.
    subs_.erase(ch);
    pending_.erase(ch);
    amqp_basic_cancel(state_, ch, Bytes(tag));
    bool gone = false;
    base::Error err = Check(ch, &gone);
    if (!err) err = CloseChannel(ch);
    if (err && !first) first = err;
    if (lost_) break;
  }
  return first;
}

void Session::ReadFrames(bool socket_ready) {
  while (!lost_) {
    if (!socket_ready && !amqp_frames_enqueued(state_) && !amqp_data_in_buffer(state_)) return;
    amqp_frame_t frame;
    timeval now{0, 0};
    int st = amqp_simple_wait_frame_noblock(state_, &frame, &now);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      Lose(StatusError(st));
      return;
    }
    last_recv_ = Clock::now();
    Handle(frame);
    // Everything of the frame has been copied out.
    amqp_maybe_release_buffers(state_);
  }
}

void Session::Handle(const amqp_frame_t& frame) {
  amqp_channel_t ch = frame.channel;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      break;
    case AMQP_FRAME_HEADER: {
      auto it = pending_.find(ch);
      if (it == pending_.end()) return;
      it->second.have_header = true;
      it->second.body_size = frame.payload.properties.body_size;
      if (it->second.body_size == 0) Complete(ch);
      return;
    }
    case AMQP_FRAME_BODY: {
      auto it = pending_.find(ch);
      if (it == pending_.end() || !it->second.have_header) return;
      const amqp_bytes_t& part = frame.payload.body_fragment;
      it->second.body.append(static_cast<const char*>(part.bytes), part.len);
      if (it->second.body.size() >= it->second.body_size) Complete(ch);
      return;
    }
    default:
      return;
  }
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      Pending p;
      p.routing_key = Text(d->routing_key);
      pending_[ch] = std::move(p);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended a consumer (its queue was deleted): the subscription ends with it.
      const auto* c = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
      auto it = subs_.find(ch);
      if (it == subs_.end()) return;
      logger::Errorf("AMQP 订阅被服务器取消: consumer tag=%s", it->second->tag);
      subs_.erase(it);
      pending_.erase(ch);
      if (!c->nowait) {
        amqp_basic_cancel_ok_t ok{c->consumer_tag};
        if (int st = amqp_send_method(state_, ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
            st != AMQP_STATUS_OK) {
          Lose(StatusError(st));
          return;
        }
      }
      // The subscription has ended and been logged. A close that fails has settled the channel
      // itself: freed it, or marked the connection lost, which the loop handles after the frames.
      (void)CloseChannel(ch);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* c = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
      if (auto it = subs_.find(ch); it != subs_.end()) {
        logger::Errorf("AMQP 订阅通道被服务器关闭: consumer tag=%s, %d %s", it->second->tag,
                       c->reply_code, Text(c->reply_text));
        subs_.erase(it);
      }
      pending_.erase(ch);
      amqp_channel_close_ok_t ok{};
      if (int st = amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          st != AMQP_STATUS_OK) {
        Lose(StatusError(st));
        return;
      }
      Free(ch);
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* c = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lose(base::New(base::Sprintf("server connection error %d, message: %s", c->reply_code,
                                   Text(c->reply_text))));
      return;
    }
    default:
      return;  // answers that nobody waits for any more
  }
}

void Session::Complete(amqp_channel_t ch) {
  auto it = pending_.find(ch);
  if (it == pending_.end()) return;
  Pending done = std::move(it->second);
  pending_.erase(it);
  if (auto sub = subs_.find(ch); sub != subs_.end()) {
    sub->second->Deliver(std::move(done.routing_key), std::move(done.body));
  }
}

void Session::Upkeep(Clock::time_point now) {
  if (lost_ || heartbeat_ <= Clock::duration::zero()) return;
  if (now - last_recv_ > 2 * heartbeat_) {
    Lose(base::New("no heartbeat from the broker"));
    return;
  }
  if (now - last_send_ >= heartbeat_ / 2) {
    amqp_frame_t beat{};
    beat.frame_type = AMQP_FRAME_HEARTBEAT;
    beat.channel = 0;
    if (int st = amqp_send_frame(state_, &beat); st != AMQP_STATUS_OK) {
      Lose(StatusError(st));
      return;
    }
    last_send_ = now;
  }
}

}  // namespace

class rabbit final : public MQ, public std::enable_shared_from_this<rabbit> {
 public:
  explicit rabbit(RabbitMQConfig cfg) : cfg_(std::move(cfg)) {}
  ~rabbit() override;

  // The first connection; on success the owner thread runs.
  base::Error Open();
  void Cleanup();

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                      int64_t splitN, Handler handler) override;
  using MQ::Publish;
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                      std::string_view payload) override;
  base::Error UnSubscription(const base::Context& ctx,
                             const std::vector<std::string>& topic) override;

 private:
  enum class State { kUp, kDown, kClosed };

  // Work handed to the owner thread; it lives on the waiting caller's stack.
  struct Job {
    std::function<base::Error(Session&)> work;
    base::Error result;
    bool done = false;
    std::condition_variable cv;
  };

  // Hands work to the owner thread and waits for its outcome.
  base::Error Run(std::function<base::Error(Session&)> work);
  void Finish(Job* job, base::Error result);
  void Wake();

  // The owner thread.
  void Loop();
  // True when work (or the stop) came within the bound.
  bool AwaitJob(Clock::duration bound);
  void HandleLoss();
  void TryReconnect();

  // Connection events, on our tasks, one at a time.
  void PostEvent(void (rabbit::*event)());
  void connect();
  void lost();

  const RabbitMQConfig cfg_;
  std::atomic<State> state_{State::kDown};

  std::mutex jobs_mu_;  // guards jobs_, stopping_, sleeping_ and every Job's result and done
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  bool sleeping_ = false;  // the owner waits in poll and needs the wake-up descriptor
  int wake_fd_ = -1;
  std::thread owner_;

  // Owner thread only (and Open, before the owner starts).
  std::unique_ptr<Session> session_;
  Clock::duration retry_ = kMinRetry;
  Clock::time_point next_attempt_;

  std::mutex lock_;  // guards callbacks_; held while callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  SerialTasks events_;
  std::once_flag cleanup_once_;
};

rabbit::~rabbit() {
  Cleanup();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Error rabbit::Open() {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return base::New("eventfd failed");
  auto session = std::make_unique<Session>();
  if (base::Error err = session->Open(cfg_)) return err;
  session_ = std::move(session);
  state_ = State::kUp;
  logger::Infof("AMQP 已连接");
  try {
    owner_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    session_->Close();
    session_.reset();
    state_ = State::kClosed;
    return base::New(e.what());
  }
  return base::Error();
}

void rabbit::Cleanup() {
  std::call_once(cleanup_once_, [this] {
    state_ = State::kClosed;
    {
      std::lock_guard lock(jobs_mu_);
      stopping_ = true;
    }
    Wake();
    if (owner_.joinable()) owner_.join();
  });
}

void rabbit::Wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

base::Error rabbit::Run(std::function<base::Error(Session&)> work) {
  // Refused at once while there is no connection: nothing waits for a reconnection.
  State state = state_.load();
  if (state == State::kClosed) return base::New(kClosed);
  if (state == State::kDown) return base::New(kDown);
  Job job;
  job.work = std::move(work);
  std::unique_lock lock(jobs_mu_);
  if (stopping_) return base::New(kClosed);
  jobs_.push_back(&job);
  if (sleeping_) {
    sleeping_ = false;
    Wake();
  }
  job.cv.wait(lock, [&] { return job.done; });
  return job.result;
}

void rabbit::Finish(Job* job, base::Error result) {
  // Under the lock: the waiter can only see done, and destroy the job, after we let go.
  std::lock_guard lock(jobs_mu_);
  job->result = std::move(result);
  job->done = true;
  job->cv.notify_one();
}

void rabbit::Loop() {
  for (;;) {
    std::deque<Job*> batch;
    {
      std::lock_guard lock(jobs_mu_);
      if (stopping_) break;
      batch.swap(jobs_);
    }
    for (Job* job : batch) {
      if (!session_) {
        Finish(job, base::New(kDown));
        continue;
      }
      base::Error err = job->work(*session_);
      Clock::time_point now = Clock::now();
      session_->Sent(now);
      if (!session_->lost()) {
        session_->Received(now);  // every operation waited for an answer
        session_->ReleaseBuffers();
      }
      Finish(job, std::move(err));
      if (session_->lost()) HandleLoss();
    }
    if (session_) {
      // Frames that arrived during the operations (deliveries of other channels) are handled
      // before the next operation may take a channel id that they refer to.
      session_->ReadFrames(false);
      if (session_->lost()) HandleLoss();
    }
    if (!batch.empty()) continue;

    // A caller that has just had its answer usually hands over the next operation at once: wait
    // for it a moment before sleeping, since being woken costs two scheduler trips per operation.
    if (session_ && AwaitJob(kLinger)) continue;

    Clock::time_point now = Clock::now();
    Clock::duration wait = kIdleWake;
    if (!session_)
      wait = std::clamp<Clock::duration>(next_attempt_ - now, Clock::duration::zero(), kIdleWake);
    {
      std::lock_guard lock(jobs_mu_);
      if (!jobs_.empty() || stopping_) continue;
      sleeping_ = true;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {session_ ? session_->fd() : -1, POLLIN, 0}};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    ::poll(fds, 2, ms);
    {
      std::lock_guard lock(jobs_mu_);
      sleeping_ = false;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    now = Clock::now();
    if (session_) {
      bool ready = fds[1].revents != 0;
      if (ready) session_->Received(now);
      session_->ReadFrames(ready);
      session_->Upkeep(now);
      if (session_->lost()) HandleLoss();
    } else if (now >= next_attempt_) {
      TryReconnect();
    }
  }

  std::deque<Job*> left;
  {
    std::lock_guard lock(jobs_mu_);
    left.swap(jobs_);
  }
  for (Job* job : left) Finish(job, base::New(kClosed));
  if (session_) {
    session_->Close();
    session_.reset();
  }
}

bool rabbit::AwaitJob(Clock::duration bound) {
  auto end = Clock::now() + bound;
  do {
    std::this_thread::yield();
    std::lock_guard lock(jobs_mu_);
    if (!jobs_.empty() || stopping_) return true;
  } while (Clock::now() < end);
  return false;
}

void rabbit::HandleLoss() {
  base::Error why = session_->lost_error();
  // The subscriptions end with the connection; the broker deletes their queues.
  session_.reset();
  if (state_.load() == State::kClosed) return;
  state_ = State::kDown;
  logger::Errorf("AMQP 连接已断开: %s", why.Message());
  retry_ = kMinRetry;
  next_attempt_ = Clock::now() + retry_;
  PostEvent(&rabbit::lost);
}

void rabbit::TryReconnect() {
  auto session = std::make_unique<Session>();
  if (base::Error err = session->Open(cfg_)) {
    retry_ = std::min<Clock::duration>(retry_ * 2, kMaxRetry);
    next_attempt_ = Clock::now() + retry_;
    logger::Errorf("AMQP 重连失败: %s", err.Message());
    return;
  }
  session_ = std::move(session);
  if (state_.load() == State::kClosed) return;  // the loop closes it at once
  state_ = State::kUp;
  logger::Infof("AMQP 已连接");
  PostEvent(&rabbit::connect);
}

void rabbit::PostEvent(void (rabbit::*event)()) {
  std::weak_ptr<rabbit> weak = weak_from_this();
  bool started = events_.Post([weak, event] {
    if (auto self = weak.lock()) ((*self).*event)();
  });
  if (!started) logger::Errorf("AMQP 连接事件任务无法启动");
}

void rabbit::connect() {
  std::lock_guard lock(lock_);
  for (const auto& cb : callbacks_) {
    if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
  }
}

void rabbit::lost() {
  std::lock_guard lock(lock_);
  for (const auto& cb : callbacks_) {
    if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
  }
}

void rabbit::Callback(std::shared_ptr<mq::Callback> cb) {
  std::lock_guard lock(lock_);
  callbacks_.push_back(std::move(cb));
}

base::Error rabbit::Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                            std::string_view payload) {
  // Checked before any channel is opened: without an exchange nothing goes to the broker.
  std::string exchange;
  if (const std::string* e = ctx.Value<ExchangeKey>()) {
    exchange = *e;
  } else if (!cfg_.Exchange.empty()) {
    exchange = cfg_.Exchange;
  } else {
    return base::New(kNoExchange);
  }
  std::string key = AMQPRoutingKey(topic);
  return Run([&](Session& s) { return s.Publish(exchange, key, payload); });
}

base::Error rabbit::Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                            int64_t splitN, Handler handler) {
  const std::string* queue = ctx.Value<QueueKey>();
  if (!queue) return base::New(kNoQueue);
  const std::string* exchange = ctx.Value<ExchangeKey>();
  if (!exchange) return base::New(kNoExchange);
  std::string key = AMQPRoutingKey(topic);
  return Run(
      [&](Session& s) { return s.Consume(*queue, *exchange, key, splitN, std::move(handler)); });
}

base::Error rabbit::UnSubscription(const base::Context&, const std::vector<std::string>& topic) {
  std::string tag = AMQPRoutingKey(topic);
  return Run([&](Session& s) { return s.Cancel(tag); });
}

Connector NewRabbitClient(RabbitMQConfig cfg) {
  auto backend = std::make_shared<rabbit>(std::move(cfg));
  if (base::Error err = backend->Open()) {
    return Connector{nullptr, nullptr, base::New(base::Sprintf("创建AMQP客户端错误: %+v", err))};
  }
  return Connector{backend, [backend] { backend->Cleanup(); }, base::Error()};
}

}  // namespace camdrv::mq
