#include "conn/mq/amqp/amqp.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/random.h"
#include "base/task_pool.h"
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
// A broker that stops answering in the middle of an operation: after this the connection counts
// as lost (a late answer would meet a channel that has moved on).
constexpr auto kReplyLimit = 30s;
// How long a caller waits for its operation in all. Beyond it an operation that has not started
// is withdrawn; one that is stuck in the library (a write to a broker that reads nothing) has the
// socket shut under it, which fails it and loses the connection.
constexpr auto kOperationLimit = kReplyLimit + 5s;
constexpr auto kMinRetry = 1s;
constexpr auto kMaxRetry = 30s;
// How long the owner thread sleeps at most while nothing happens: it also keeps the heartbeats.
constexpr auto kIdleWake = 1s;
// The channel ids that operations take in turn (subscriptions beyond it take higher ones).
constexpr size_t kChannelWindow = 64;
// How long the owner thread looks out for the next operation before it sleeps.
constexpr auto kLinger = 200us;
// Frames read in one turn before the operations and the heartbeats have theirs again.
constexpr size_t kFrameBatch = 512;
// Clean-up: how long the broker has to answer our close; then the socket is shut down, and the
// owner thread has the rest of the limit to end.
constexpr auto kCloseGrace = 1s;
constexpr auto kCleanupLimit = 2s;
// The protocol's short strings (names, keys, tags) hold at most this many bytes.
constexpr size_t kMaxName = 255;

const char* const kNoExchange = "context exchange not found";
const char* const kNoQueue = "context queue not found";
const char* const kDown = "AMQP 连接已断开, 正在重连, 操作未执行";
const char* const kClosed = "AMQP 连接已关闭";
const char* const kTooLate = "AMQP 操作超时, 操作未执行";

// Views for the library, which takes texts as (length, pointer) and never writes through them.
amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

base::Error StatusError(int status) { return base::New(amqp_error_string2(status)); }

// Statuses with which the library refuses to encode what it was given: nothing was written,
// and the connection is as good as before.
bool NothingWritten(int status) {
  return status == AMQP_STATUS_BAD_AMQP_DATA || status == AMQP_STATUS_TABLE_TOO_BIG ||
         status == AMQP_STATUS_INVALID_PARAMETER || status == AMQP_STATUS_UNKNOWN_METHOD ||
         status == AMQP_STATUS_UNKNOWN_CLASS;
}

base::Error BlockedError(const std::string& reason) {
  return base::New("broker blocked the connection: " + reason);
}

// The first of the named texts that the protocol cannot carry.
base::Error CheckNames(std::initializer_list<std::pair<const char*, const std::string*>> names) {
  for (const auto& [field, value] : names) {
    if (value->size() > kMaxName) {
      return base::New(base::Sprintf("%s longer than %d bytes (%d)", field, kMaxName,
                                     value->size()));
    }
  }
  return base::Error();
}

// The reply of the library's login as an error, in the library's or the broker's words.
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
  return base::New(base::Sprintf("unexpected server method %d", r.reply.id));
}

timeval TimevalOf(Clock::duration d) {
  auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

int PollMillis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

// A host as it is used: the address inside brackets ("[::1]") without them.
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// host:port for errors, with the brackets that an IPv6 address needs there.
std::string HostPort(const std::string& host, int64_t port) {
  std::string bare = BareHost(host);
  if (bare.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", bare, port);
  return base::Sprintf("%s:%d", bare, port);
}

// What the owner thread shares with the callers, the delivery readers and the clean-up: it
// outlives the backend while a reader still holds it.
struct Shared {
  explicit Shared(RabbitLimits l) : limits(std::move(l)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Rouses the owner thread wherever it waits (its poll, an answer, a connection attempt).
  void Wake() const {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t count;
    (void)!::read(wake_fd, &count, sizeof count);
  }

  // The socket of the connection in use: shutting it down fails whatever the library waits for
  // on it, from any thread, without closing the descriptor under its owner.
  void SetSocket(int fd) {
    std::lock_guard lock(fd_mu);
    live_fd = fd;
  }
  void Abort() {
    std::lock_guard lock(fd_mu);
    if (live_fd >= 0) ::shutdown(live_fd, SHUT_RDWR);
  }

  void SetBlocked(std::optional<std::string> reason) {
    std::lock_guard lock(blocked_mu);
    blocked = std::move(reason);
    is_blocked = blocked.has_value();
  }
  base::Error Blocked() {
    if (!is_blocked.load()) return base::Error();
    std::lock_guard lock(blocked_mu);
    return blocked ? BlockedError(*blocked) : base::Error();
  }

  const RabbitLimits limits;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex fd_mu;
  int live_fd = -1;
  std::mutex blocked_mu;
  std::optional<std::string> blocked;
  std::atomic<bool> is_blocked{false};
};

// Connects a non-blocking TCP socket to host:port by the deadline. A wake-up during the wait
// ends it when the backend is stopping.
base::Error Dial(const std::string& host, int port, Clock::time_point deadline,
                 const Shared& shared, int* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::New(base::Sprintf("hostname lookup failed: %s", ::gai_strerror(rc)));
  }
  base::Error last = base::New("no address");
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::New(std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    while (err == EINPROGRESS || err == EINTR) {
      if (shared.stopping.load()) {
        err = ECANCELED;
        break;
      }
      Clock::time_point now = Clock::now();
      if (now >= deadline) {
        err = ETIMEDOUT;
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {shared.wake_fd, POLLIN, 0}};
      ::poll(fds, 2, PollMillis(deadline - now));
      if (fds[1].revents & POLLIN) shared.Drain();
      if (fds[0].revents) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      *out = fd;
      return base::Error();
    }
    ::close(fd);
    if (err == ECANCELED) {
      ::freeaddrinfo(found);
      return base::New(kClosed);
    }
    last = base::New(std::strerror(err));
  }
  ::freeaddrinfo(found);
  return last;
}

// One subscription: its consumer tag, how its Handler wants the routing key split, the
// deliveries waiting for the Handler, and its reader, a task of ours that hands them over one at
// a time, in order, while there are any.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(std::string tag, int64_t splitN, Handler handler, std::shared_ptr<Shared> shared)
      : tag(std::move(tag)), splitN_(splitN), handler_(std::move(handler)),
        shared_(std::move(shared)) {}

  // Owner thread: a delivery joins the queue.
  void Deliver(uint64_t delivery_tag, std::string routing_key, std::string body) {
    size_t depth;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      queue_.push_back({delivery_tag, std::move(routing_key), std::move(body)});
      depth = queue_.size();
    }
    if (shared_->limits.on_queued) shared_->limits.on_queued(depth);
    Kick();
  }

  // Starts the reader when deliveries wait and none runs (again, after a start that failed).
  void Kick() {
    {
      std::lock_guard lock(mu_);
      if (ended_ || running_ || queue_.empty()) return;
      running_ = true;
    }
    base::Error err = base::DefaultPool().Spawn([self = shared_from_this()] { self->Read(); });
    if (!err) return;
    std::lock_guard lock(mu_);
    running_ = false;
    // The deliveries stay queued; the owner thread tries again at its next turn.
    if (!start_failed_) logger::Errorf("AMQP 消息处理任务无法启动: consumer tag=%s, %s", tag, err);
    start_failed_ = true;
  }

  // Any thread: no Handler call starts after this; what waits is dropped unacknowledged.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
  }

  // Owner thread: the delivery tag up to which the Handler has taken the deliveries, and so
  // whether an acknowledgement is due.
  uint64_t TakeHanded() {
    ack_wanted_.store(false);
    return handed_.load();
  }

  const std::string tag;
  uint64_t acked = 0;  // owner thread only

 private:
  struct Delivery {
    uint64_t tag;
    std::string routing_key;
    std::string body;
  };

  void Read() {
    std::unique_lock lock(mu_);
    start_failed_ = false;
    while (!ended_ && !queue_.empty()) {
      Delivery d = std::move(queue_.front());
      queue_.pop_front();
      size_t left = queue_.size();
      lock.unlock();
      handed_.store(d.tag);
      // Down to the low-water mark: the owner thread acknowledges, and the broker goes on.
      if (left <= shared_->limits.low_water && !ack_wanted_.exchange(true)) shared_->Wake();
      handler_(d.routing_key, SplitN(d.routing_key, kAMQPSeparator, splitN_), d.body);
      d = Delivery{};  // drop the body before taking the lock again
      lock.lock();
    }
    running_ = false;
  }

  const int64_t splitN_;
  const Handler handler_;
  const std::shared_ptr<Shared> shared_;
  std::mutex mu_;  // guards queue_, running_, ended_ and start_failed_
  std::deque<Delivery> queue_;
  bool running_ = false;
  bool ended_ = false;
  bool start_failed_ = false;
  std::atomic<uint64_t> handed_{0};
  std::atomic<bool> ack_wanted_{false};
};

// One open connection and what lives on it: the channels in use, the subscriptions by channel
// and the deliveries being assembled. Used by one thread at a time (the owner thread, or the
// thread of NewRabbitClient before the owner starts).
class Session {
 public:
  explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  base::Error Open(const RabbitMQConfig& cfg);
  // Closes the connection with the broker's agreement, waiting for it until the deadline;
  // failures are logged.
  void Close(Clock::time_point deadline);

  // Each operation answers by the deadline, or the connection counts as lost.
  base::Error Publish(const std::string& exchange, const std::string& key,
                      std::string_view payload, Clock::time_point deadline);
  base::Error Consume(const std::string& queue, const std::string& exchange, const std::string& key,
                      int64_t splitN, Handler handler, Clock::time_point deadline);
  base::Error Cancel(const std::string& tag, Clock::time_point deadline);

  // Reads and handles at most kFrameBatch frames. With socket_ready the socket is read too;
  // otherwise only what the library already holds. True when more may be waiting.
  bool ReadFrames(bool socket_ready);
  // Heartbeats: ours when we have been quiet, and the loss when the broker has been.
  void Upkeep(Clock::time_point now);
  void Sent(Clock::time_point now) { last_send_ = now; }
  void Received(Clock::time_point now) { last_recv_ = now; }
  // Acknowledges what the Handlers have taken, and restarts readers that could not start.
  void Acknowledge();
  // Lets the library reuse the memory of the frames that have been read. Once a turn: with
  // frames queued in the library it walks them for every channel.
  void ReleaseBuffers() { amqp_maybe_release_buffers(state_); }

  int fd() const { return amqp_get_sockfd(state_); }
  bool lost() const { return lost_; }
  const base::Error& lost_error() const { return lost_error_; }

 private:
  // A delivery whose header and body frames are still arriving.
  struct Pending {
    uint64_t delivery_tag = 0;
    std::string routing_key;
    bool have_header = false;
    uint64_t body_size = 0;
    std::string body;
  };

  // 0 when every channel is taken.
  amqp_channel_t Allocate();
  void Free(amqp_channel_t ch) { used_[ch] = false; }
  // Sends a method; a failure to write loses the connection, a refusal to encode does not.
  base::Error Send(amqp_channel_t ch, amqp_method_number_t id, void* method);
  // Sends a method and waits for one of the replies on the channel, handling every other frame
  // as it comes. *reply (when given) is valid until the buffers are released. When the wait
  // fails the channel is no longer the caller's (*gone): the broker closed it (answered and
  // freed), the block or the stop abandoned it, or the connection went. Await without
  // interruptible (the connection's close) ends neither for the block nor for the stop.
  base::Error Call(amqp_channel_t ch, amqp_method_number_t id, void* method,
                   std::initializer_list<amqp_method_number_t> replies, Clock::time_point deadline,
                   bool* gone, amqp_method_t* reply = nullptr);
  base::Error Await(amqp_channel_t ch, std::initializer_list<amqp_method_number_t> replies,
                    Clock::time_point deadline, bool interruptible, bool* gone,
                    amqp_method_t* reply);
  // A channel whose answer we no longer wait for: closed (unless close_sent), and freed when the
  // broker confirms; what comes on it before is dropped.
  void Abandon(amqp_channel_t ch, bool close_sent);
  base::Error OpenChannel(amqp_channel_t ch, Clock::time_point deadline);
  base::Error CloseChannel(amqp_channel_t ch, Clock::time_point deadline);
  void Lose(base::Error why);
  void Handle(const amqp_frame_t& frame);
  void Complete(amqp_channel_t ch);
  void EndSubscription(amqp_channel_t ch);
  // Reads one frame when one is there (waiting up to wait for the socket); false when none came.
  bool NextFrame(amqp_frame_t* frame, Clock::duration wait, bool interruptible);

  const std::shared_ptr<Shared> shared_;
  amqp_connection_state_t state_ = nullptr;
  std::vector<bool> used_;  // by channel id; 0 is the connection's own
  size_t next_ = 0;         // the id given out last
  std::map<amqp_channel_t, std::shared_ptr<Subscription>> subs_;
  std::map<amqp_channel_t, Pending> pending_;
  std::set<amqp_channel_t> closing_;  // abandoned, waiting for the broker's close-ok
  size_t high_water_ = 1;
  Clock::duration heartbeat_{};
  Clock::time_point last_send_, last_recv_;
  bool blocked_ = false;
  std::string blocked_reason_;
  bool lost_ = false;
  base::Error lost_error_;
};

Session::~Session() {
  for (auto& [ch, sub] : subs_) sub->End();
  if (blocked_) shared_->SetBlocked(std::nullopt);
  if (state_) {
    shared_->SetSocket(-1);
    amqp_destroy_connection(state_);
  }
}

base::Error Session::Open(const RabbitMQConfig& cfg) {
  auto deadline = Clock::now() + kConnectLimit;
  if (cfg.Port <= 0 || cfg.Port > 65535)
    return base::New(base::Sprintf("invalid port %d", cfg.Port));
  high_water_ = std::clamp<size_t>(shared_->limits.high_water, 1, 65535);
  state_ = amqp_new_connection();
  if (!state_) return base::New("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(state_);
  if (!socket) return base::New("out of memory");
  // Our own connect: one that the clean-up can end at once, where the library's waits its time.
  int fd = -1;
  if (base::Error err = Dial(BareHost(cfg.Host), static_cast<int>(cfg.Port), deadline, *shared_, &fd))
    return err;
  amqp_tcp_socket_set_sockfd(socket, fd);
  shared_->SetSocket(fd);
  timeval rest = TimevalOf(deadline - Clock::now());
  amqp_set_handshake_timeout(state_, &rest);
  // The library proposes the locale "en_US" itself and merges these capabilities with its own.
  // Without connection.blocked the broker would stop reading on an alarm without a word.
  amqp_table_entry_t capability[1];
  capability[0].key = amqp_cstring_bytes("connection.blocked");
  capability[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability[0].value.value.boolean = 1;
  amqp_table_entry_t property[1];
  property[0].key = amqp_cstring_bytes("capabilities");
  property[0].value.kind = AMQP_FIELD_KIND_TABLE;
  property[0].value.value.table = amqp_table_t{1, capability};
  amqp_table_t properties{1, property};
  // Channel limit 0 and the broker's usual frame size leave both to what the broker offers.
  std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  amqp_rpc_reply_t r = amqp_login_with_properties(
      state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds, &properties,
      AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (base::Error err = ReplyError(r)) {
    if (shared_->stopping.load()) return base::New(kClosed);
    return err;
  }
  int channel_max = amqp_get_channel_max(state_);
  used_.assign((channel_max <= 0 ? 65535 : channel_max) + 1, false);
  used_[0] = true;
  heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(state_));
  last_send_ = last_recv_ = Clock::now();
  return base::Error();
}

void Session::Close(Clock::time_point deadline) {
  // No Handler call starts after the clean-up, even for what comes with the close.
  for (auto& [ch, sub] : subs_) sub->End();
  subs_.clear();
  pending_.clear();
  if (lost_) return;
  amqp_connection_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_cstring_bytes("");
  bool gone = false;
  base::Error err = Send(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
  if (!err) err = Await(0, {AMQP_CONNECTION_CLOSE_OK_METHOD}, deadline, false, &gone, nullptr);
  if (err) logger::Errorf("rabbitmq close error: %s", err.Message());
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

base::Error Session::Send(amqp_channel_t ch, amqp_method_number_t id, void* method) {
  int st = amqp_send_method(state_, ch, id, method);
  if (st == AMQP_STATUS_OK) return base::Error();
  base::Error err = StatusError(st);
  if (!NothingWritten(st)) Lose(err);
  return err;
}

base::Error Session::Call(amqp_channel_t ch, amqp_method_number_t id, void* method,
                          std::initializer_list<amqp_method_number_t> replies,
                          Clock::time_point deadline, bool* gone, amqp_method_t* reply) {
  if (blocked_) {
    // The broker reads nothing more: the method would only wait.
    *gone = false;
    return BlockedError(blocked_reason_);
  }
  if (base::Error err = Send(ch, id, method)) {
    *gone = lost_;
    return err;
  }
  return Await(ch, replies, deadline, true, gone, reply);
}

bool Session::NextFrame(amqp_frame_t* frame, Clock::duration wait, bool interruptible) {
  if (!amqp_frames_enqueued(state_) && !amqp_data_in_buffer(state_)) {
    pollfd fds[2] = {{fd(), POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
    ::poll(fds, 2, PollMillis(wait));
    if (fds[1].revents & POLLIN) {
      // Work handed over or a stop; only the stop concerns a wait.
      shared_->Drain();
      if (interruptible && shared_->stopping.load()) return false;
    }
    if (fds[0].revents == 0) return false;
    Received(Clock::now());
  }
  timeval zero{0, 0};
  int st = amqp_simple_wait_frame_noblock(state_, frame, &zero);
  if (st == AMQP_STATUS_TIMEOUT) return false;
  if (st != AMQP_STATUS_OK) {
    Lose(StatusError(st));
    return false;
  }
  Received(Clock::now());
  return true;
}

base::Error Session::Await(amqp_channel_t ch, std::initializer_list<amqp_method_number_t> replies,
                           Clock::time_point deadline, bool interruptible, bool* gone,
                           amqp_method_t* reply) {
  *gone = true;
  for (;;) {
    if (lost_) return lost_error_;
    if (interruptible && (shared_->stopping.load() || blocked_)) {
      // Stopping: the loop closes the connection next. Blocked: the answer comes only once the
      // broker reads again, which may be long. Either way the channel is given up.
      bool close_sent = std::find(replies.begin(), replies.end(),
                                  AMQP_CHANNEL_CLOSE_OK_METHOD) != replies.end();
      Abandon(ch, close_sent);
      if (blocked_) return BlockedError(blocked_reason_);
      return base::New(kClosed);
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      Lose(base::New("the broker did not answer in time"));
      return lost_error_;
    }
    amqp_frame_t frame;
    if (!NextFrame(&frame, deadline - now, interruptible)) {
      Upkeep(Clock::now());
      continue;
    }
    if (frame.channel == ch && frame.frame_type == AMQP_FRAME_METHOD) {
      amqp_method_number_t id = frame.payload.method.id;
      if (std::find(replies.begin(), replies.end(), id) != replies.end()) {
        if (reply) *reply = frame.payload.method;
        *gone = false;
        return base::Error();
      }
      if (id == AMQP_CHANNEL_CLOSE_METHOD && ch != 0) {
        // The broker ends only this channel; its id is free again once we have answered.
        const auto* c = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        base::Error err = base::New(base::Sprintf("server channel error %d, message: %s",
                                                  c->reply_code, Text(c->reply_text)));
        EndSubscription(ch);
        amqp_channel_close_ok_t ok{};
        if (!Send(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) Free(ch);
        return err;
      }
    }
    Handle(frame);
  }
}

void Session::Abandon(amqp_channel_t ch, bool close_sent) {
  if (ch == 0) return;
  closing_.insert(ch);
  EndSubscription(ch);
  if (!close_sent) {
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("");
    (void)Send(ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
  }
}

base::Error Session::OpenChannel(amqp_channel_t ch, Clock::time_point deadline) {
  amqp_channel_open_t open{};
  bool gone = false;
  base::Error err = Call(ch, AMQP_CHANNEL_OPEN_METHOD, &open, {AMQP_CHANNEL_OPEN_OK_METHOD},
                         deadline, &gone);
  // Refused before anything was sent (blocked, or not encoded): the id is ours to free.
  if (err && !gone && !lost_) Free(ch);
  return err;
}

base::Error Session::CloseChannel(amqp_channel_t ch, Clock::time_point deadline) {
  amqp_channel_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_cstring_bytes("");
  if (blocked_) {
    Abandon(ch, false);
    return BlockedError(blocked_reason_);
  }
  if (base::Error err = Send(ch, AMQP_CHANNEL_CLOSE_METHOD, &close)) {
    if (!lost_) Abandon(ch, false);
    return err;
  }
  bool gone = false;
  base::Error err = Await(ch, {AMQP_CHANNEL_CLOSE_OK_METHOD}, deadline, true, &gone, nullptr);
  if (!err) Free(ch);
  // A wait that the block ended has abandoned the channel, after our close.
  return err;
}

base::Error Session::Publish(const std::string& exchange, const std::string& key,
                             std::string_view payload, Clock::time_point deadline) {
  if (blocked_) return BlockedError(blocked_reason_);
  amqp_channel_t ch = Allocate();
  if (ch == 0) return base::New("no free AMQP channel");
  if (base::Error err = OpenChannel(ch, deadline)) return err;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  int st =
      amqp_basic_publish(state_, ch, Bytes(exchange), Bytes(key), 0, 0, &props, Bytes(payload));
  if (st != AMQP_STATUS_OK) {
    base::Error err = StatusError(st);
    if (NothingWritten(st)) {
      (void)CloseChannel(ch, deadline);
    } else {
      // Part of the message may have been written: the connection cannot be trusted any more.
      Lose(err);
    }
    return err;
  }
  // There is no publisher confirmation, but the broker handles a channel's frames in order: a
  // publish that it refuses (a missing exchange) has closed the channel before our close arrives,
  // and the close answers with why. That is reported rather than a success.
  base::Error err = CloseChannel(ch, deadline);
  // Written, but the connection went before the channel closed: whether the broker took the
  // message is unknown, and the loss shows at the next operation.
  if (lost_) return base::Error();
  return err;
}

base::Error Session::Consume(const std::string& queue, const std::string& exchange,
                             const std::string& key, int64_t splitN, Handler handler,
                             Clock::time_point deadline) {
  if (blocked_) return BlockedError(blocked_reason_);
  amqp_channel_t ch = Allocate();
  if (ch == 0) return base::New("no free AMQP channel");
  if (base::Error err = OpenChannel(ch, deadline)) return err;
  bool gone = false;
  // Every failure after the channel opened closes it before the error is returned.
  auto fail = [&](base::Error err) {
    // The first failure is the one to report. A close that fails has settled the channel
    // itself: abandoned it, or lost the connection.
    if (!gone && !lost_) (void)CloseChannel(ch, deadline);
    return err;
  };
  amqp_queue_declare_t declare{};
  declare.queue = Bytes(queue);
  declare.durable = 1;
  declare.auto_delete = 1;
  declare.arguments = amqp_empty_table;
  amqp_method_t reply;
  if (base::Error err = Call(ch, AMQP_QUEUE_DECLARE_METHOD, &declare,
                             {AMQP_QUEUE_DECLARE_OK_METHOD}, deadline, &gone, &reply))
    return fail(err);
  // The broker's name: it makes one up for an empty one.
  std::string name = Text(static_cast<const amqp_queue_declare_ok_t*>(reply.decoded)->queue);
  amqp_exchange_declare_t exchange_declare{};
  exchange_declare.exchange = Bytes(exchange);
  exchange_declare.type = amqp_cstring_bytes("topic");
  exchange_declare.durable = 1;
  exchange_declare.arguments = amqp_empty_table;
  if (base::Error err = Call(ch, AMQP_EXCHANGE_DECLARE_METHOD, &exchange_declare,
                             {AMQP_EXCHANGE_DECLARE_OK_METHOD}, deadline, &gone))
    return fail(err);
  amqp_queue_bind_t bind{};
  bind.queue = Bytes(name);
  bind.exchange = Bytes(exchange);
  bind.routing_key = Bytes(key);
  bind.arguments = amqp_empty_table;
  if (base::Error err =
          Call(ch, AMQP_QUEUE_BIND_METHOD, &bind, {AMQP_QUEUE_BIND_OK_METHOD}, deadline, &gone))
    return fail(err);
  // The prefetch holds the broker back at the high-water mark: deliveries are acknowledged as
  // their Handler takes them, so that memory stays bounded behind a slow one.
  amqp_basic_qos_t qos{};
  qos.prefetch_count = static_cast<uint16_t>(high_water_);
  if (base::Error err =
          Call(ch, AMQP_BASIC_QOS_METHOD, &qos, {AMQP_BASIC_QOS_OK_METHOD}, deadline, &gone))
    return fail(err);
  amqp_basic_consume_t consume{};
  consume.queue = Bytes(name);
  consume.consumer_tag = Bytes(key);
  consume.arguments = amqp_empty_table;
  if (base::Error err = Call(ch, AMQP_BASIC_CONSUME_METHOD, &consume,
                             {AMQP_BASIC_CONSUME_OK_METHOD}, deadline, &gone))
    return fail(err);
  // Deliveries come after the answer, so none has been missed.
  subs_[ch] = std::make_shared<Subscription>(key, splitN, std::move(handler), shared_);
  return base::Error();
}

base::Error Session::Cancel(const std::string& tag, Clock::time_point deadline) {
  if (blocked_) return BlockedError(blocked_reason_);
  std::vector<amqp_channel_t> channels;
  for (const auto& [ch, sub] : subs_) {
    if (sub->tag == tag) channels.push_back(ch);
  }
  base::Error first;
  for (amqp_channel_t ch : channels) {
    // What the Handler has taken is acknowledged; what has not reached it is not, and the
    // broker gives it back to the queue when the channel closes.
    std::shared_ptr<Subscription> sub = subs_[ch];
    sub->End();
    uint64_t handed = sub->TakeHanded();
    if (handed > sub->acked) {
      if (int st = amqp_basic_ack(state_, ch, handed, /*multiple=*/1); st != AMQP_STATUS_OK)
        Lose(StatusError(st));
    }
    subs_.erase(ch);
    pending_.erase(ch);
    if (lost_) return lost_error_;
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = Bytes(tag);
    bool gone = false;
    base::Error err =
        Call(ch, AMQP_BASIC_CANCEL_METHOD, &cancel, {AMQP_BASIC_CANCEL_OK_METHOD}, deadline, &gone);
    if (!err) err = CloseChannel(ch, deadline);
    if (err && !first) first = err;
    if (lost_) break;
  }
  return first;
}

bool Session::ReadFrames(bool socket_ready) {
  for (size_t n = 0; n < kFrameBatch && !lost_; ++n) {
    if (!socket_ready && !amqp_frames_enqueued(state_) && !amqp_data_in_buffer(state_))
      return false;
    amqp_frame_t frame;
    timeval zero{0, 0};
    int st = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) return false;
    if (st != AMQP_STATUS_OK) {
      Lose(StatusError(st));
      return false;
    }
    last_recv_ = Clock::now();
    Handle(frame);
  }
  return !lost_;
}

void Session::Acknowledge() {
  for (auto& [ch, sub] : subs_) {
    if (lost_) return;
    uint64_t handed = sub->TakeHanded();
    if (handed > sub->acked) {
      int st = amqp_basic_ack(state_, ch, handed, /*multiple=*/1);
      if (st != AMQP_STATUS_OK) {
        Lose(StatusError(st));
        return;
      }
      sub->acked = handed;
      last_send_ = Clock::now();
    }
    sub->Kick();
  }
}

void Session::EndSubscription(amqp_channel_t ch) {
  if (auto it = subs_.find(ch); it != subs_.end()) {
    it->second->End();
    subs_.erase(it);
  }
  pending_.erase(ch);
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
  amqp_method_number_t id = frame.payload.method.id;
  if (closing_.count(ch)) {
    // An abandoned channel: only its end matters.
    if (id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      closing_.erase(ch);
      Free(ch);
    } else if (id == AMQP_CHANNEL_CLOSE_METHOD) {
      closing_.erase(ch);
      amqp_channel_close_ok_t ok{};
      if (!Send(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) Free(ch);
    }
    return;
  }
  switch (id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      if (!subs_.count(ch)) return;
      const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      Pending p;
      p.delivery_tag = d->delivery_tag;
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
      EndSubscription(ch);
      if (!c->nowait) {
        amqp_basic_cancel_ok_t ok{c->consumer_tag};
        if (Send(ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok)) return;
      }
      // The subscription has ended and been logged; the channel is closed without waiting.
      Abandon(ch, false);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* c = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
      if (auto it = subs_.find(ch); it != subs_.end()) {
        logger::Errorf("AMQP 订阅通道被服务器关闭: consumer tag=%s, %d %s", it->second->tag,
                       c->reply_code, Text(c->reply_text));
      }
      EndSubscription(ch);
      amqp_channel_close_ok_t ok{};
      if (!Send(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) Free(ch);
      return;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      const auto* b = static_cast<const amqp_connection_blocked_t*>(frame.payload.method.decoded);
      blocked_ = true;
      blocked_reason_ = Text(b->reason);
      shared_->SetBlocked(blocked_reason_);
      logger::Errorf("AMQP 连接被服务器阻塞: %s", blocked_reason_);
      return;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      if (blocked_) logger::Infof("AMQP 连接的阻塞已解除");
      blocked_ = false;
      blocked_reason_.clear();
      shared_->SetBlocked(std::nullopt);
      return;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* c = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      base::Error why = base::New(base::Sprintf("server connection error %d, message: %s",
                                                c->reply_code, Text(c->reply_text)));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lose(why);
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
    sub->second->Deliver(done.delivery_tag, std::move(done.routing_key), std::move(done.body));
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
  rabbit(RabbitMQConfig cfg, RabbitLimits limits)
      : cfg_(std::move(cfg)), shared_(std::make_shared<Shared>(std::move(limits))) {}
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

  // Work handed to the owner thread; it lives on the waiting caller's stack, which the caller
  // leaves only once the job is done or was taken back before it started.
  struct Job {
    std::function<base::Error(Session&, Clock::time_point)> work;
    base::Error result;
    bool started = false;
    bool done = false;
    std::condition_variable cv;
  };

  // Hands work to the owner thread and waits for its outcome, kOperationLimit at most.
  base::Error Run(std::function<base::Error(Session&, Clock::time_point)> work);
  void Finish(Job* job, base::Error result);

  // The owner thread.
  void Loop();
  // Runs the jobs handed over so far; true when there were any.
  bool RunJobs();
  // One turn of the connection's own work: a batch of frames (from the socket too when
  // socket_ready), heartbeats, acknowledgements. True when more frames may be waiting.
  bool Tend(bool socket_ready);
  // True when work (or the stop) came within the bound.
  bool AwaitJob(Clock::duration bound);
  void HandleLoss();
  void TryReconnect();
  Clock::duration NextRetry();

  // Connection events, on our tasks, one at a time.
  void PostEvent(void (rabbit::*event)());
  void connect();
  void lost();

  const RabbitMQConfig cfg_;
  const std::shared_ptr<Shared> shared_;
  std::atomic<State> state_{State::kDown};

  std::mutex jobs_mu_;  // guards jobs_, sleeping_, owner_done_ and every Job's fields but work
  std::deque<Job*> jobs_;
  bool sleeping_ = false;  // the owner waits in poll and needs the wake-up descriptor
  bool owner_done_ = false;
  std::condition_variable owner_done_cv_;
  std::thread owner_;

  // Owner thread only (and Open, before the owner starts).
  std::unique_ptr<Session> session_;
  Clock::duration retry_ = kMinRetry;
  Clock::time_point next_attempt_;
  std::minstd_rand jitter_;

  std::mutex lock_;  // guards callbacks_; held while callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  SerialTasks events_;
  std::once_flag cleanup_once_;
};

rabbit::~rabbit() {
  Cleanup();
  // A clean-up that had to leave the owner thread behind (stuck in a name look-up) waits here,
  // when the last reference goes.
  if (owner_.joinable()) owner_.join();
}

base::Error rabbit::Open() {
  shared_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared_->wake_fd < 0) return base::New("eventfd failed");
  uint32_t seed = 0;
  base::RandomBytes(&seed, sizeof seed);
  jitter_.seed(seed);
  auto session = std::make_unique<Session>(shared_);
  if (base::Error err = session->Open(cfg_))
    return base::New(base::Sprintf("%s: %s", HostPort(cfg_.Host, cfg_.Port), err.Message()));
  session_ = std::move(session);
  state_ = State::kUp;
  logger::Infof("AMQP 已连接");
  try {
    owner_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    session_->Close(Clock::now() + kCloseGrace);
    session_.reset();
    state_ = State::kClosed;
    return base::New(e.what());
  }
  return base::Error();
}

void rabbit::Cleanup() {
  std::call_once(cleanup_once_, [this] {
    state_ = State::kClosed;
    shared_->stopping = true;
    shared_->Wake();
    if (!owner_.joinable()) return;
    auto start = Clock::now();
    std::unique_lock lock(jobs_mu_);
    // The owner closes the connection, waiting kCloseGrace for the broker's answer; a wait in
    // the library beyond it (a handshake, a write) ends when the socket is shut.
    if (!owner_done_cv_.wait_until(lock, start + kCloseGrace + 200ms,
                                   [&] { return owner_done_; })) {
      lock.unlock();
      shared_->Abort();
      lock.lock();
      owner_done_cv_.wait_until(lock, start + kCleanupLimit, [&] { return owner_done_; });
    }
    bool done = owner_done_;
    lock.unlock();
    if (done) owner_.join();
  });
}

base::Error rabbit::Run(std::function<base::Error(Session&, Clock::time_point)> work) {
  // Refused at once while there is no connection: nothing waits for a reconnection.
  State state = state_.load();
  if (state == State::kClosed) return base::New(kClosed);
  if (state == State::kDown) return base::New(kDown);
  if (base::Error err = shared_->Blocked()) return err;
  Job job;
  job.work = std::move(work);
  std::unique_lock lock(jobs_mu_);
  if (shared_->stopping.load() || owner_done_) return base::New(kClosed);
  jobs_.push_back(&job);
  if (sleeping_) {
    sleeping_ = false;
    shared_->Wake();
  }
  if (job.cv.wait_for(lock, kOperationLimit, [&] { return job.done; })) return job.result;
  if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); !job.started && it != jobs_.end()) {
    jobs_.erase(it);
    return base::New(kTooLate);
  }
  // Stuck inside the library: shutting the socket fails the wait, and the loss is handled.
  lock.unlock();
  shared_->Abort();
  lock.lock();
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

bool rabbit::RunJobs() {
  size_t count;
  {
    std::lock_guard lock(jobs_mu_);
    count = jobs_.size();
  }
  // Only those there now: the frames and the heartbeats have their turn before later ones.
  for (size_t i = 0; i < count; ++i) {
    Job* job;
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty() || shared_->stopping.load()) break;
      job = jobs_.front();
      jobs_.pop_front();
      job->started = true;
    }
    if (!session_) {
      Finish(job, base::New(kDown));
      continue;
    }
    Clock::time_point start = Clock::now();
    base::Error err = job->work(*session_, start + kReplyLimit);
    session_->Sent(Clock::now());
    session_->ReleaseBuffers();
    Finish(job, std::move(err));
    if (session_->lost()) HandleLoss();
  }
  return count > 0;
}

bool rabbit::Tend(bool socket_ready) {
  if (!session_) return false;
  bool more = session_->ReadFrames(socket_ready);
  session_->Upkeep(Clock::now());
  session_->Acknowledge();
  session_->ReleaseBuffers();
  if (session_->lost()) HandleLoss();
  return more && session_;
}

void rabbit::Loop() {
  // After a full batch from the socket, the next turn reads on without waiting in poll.
  bool more = false;
  while (!shared_->stopping.load()) {
    bool worked = RunJobs();
    // Frames that arrived during the operations (deliveries of other channels) are handled
    // before the next operation may take a channel id that they refer to.
    more = Tend(more);
    if (worked || more) continue;

    // A caller that has just had its answer usually hands over the next operation at once: wait
    // for it a moment before sleeping, since being woken costs two scheduler trips per operation.
    if (session_ && AwaitJob(kLinger)) continue;

    Clock::time_point now = Clock::now();
    Clock::duration wait = kIdleWake;
    if (!session_)
      wait = std::clamp<Clock::duration>(next_attempt_ - now, Clock::duration::zero(), kIdleWake);
    {
      std::lock_guard lock(jobs_mu_);
      if (!jobs_.empty() || shared_->stopping.load()) continue;
      sleeping_ = true;
    }
    pollfd fds[2] = {{shared_->wake_fd, POLLIN, 0}, {session_ ? session_->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, PollMillis(wait));
    {
      std::lock_guard lock(jobs_mu_);
      sleeping_ = false;
    }
    if (fds[0].revents & POLLIN) shared_->Drain();
    now = Clock::now();
    if (session_) {
      bool ready = fds[1].revents != 0;
      if (ready) session_->Received(now);
      more = Tend(ready);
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
    session_->Close(Clock::now() + kCloseGrace);
    session_.reset();
  }
  std::lock_guard lock(jobs_mu_);
  owner_done_ = true;
  owner_done_cv_.notify_all();
}

bool rabbit::AwaitJob(Clock::duration bound) {
  auto end = Clock::now() + bound;
  do {
    std::this_thread::yield();
    std::lock_guard lock(jobs_mu_);
    if (!jobs_.empty() || shared_->stopping.load()) return true;
  } while (Clock::now() < end);
  return false;
}

Clock::duration rabbit::NextRetry() {
  // Up to half of the wait is left out at random; the wait itself doubles up to kMaxRetry.
  Clock::duration wait = retry_;
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(retry_ / 2).count();
  if (half > 0) wait -= std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, half)(jitter_));
  retry_ = std::min<Clock::duration>(retry_ * 2, kMaxRetry);
  return wait;
}

void rabbit::HandleLoss() {
  base::Error why = session_->lost_error();
  // The subscriptions end with the connection; the broker deletes their queues.
  session_.reset();
  if (state_.load() == State::kClosed) return;
  state_ = State::kDown;
  logger::Errorf("AMQP 连接已断开: %s", why.Message());
  retry_ = kMinRetry;
  next_attempt_ = Clock::now() + NextRetry();
  PostEvent(&rabbit::lost);
}

void rabbit::TryReconnect() {
  logger::Infof("AMQP 正在重连: %s", HostPort(cfg_.Host, cfg_.Port));
  auto session = std::make_unique<Session>(shared_);
  if (base::Error err = session->Open(cfg_)) {
    next_attempt_ = Clock::now() + NextRetry();
    if (!shared_->stopping.load())
      logger::Errorf("AMQP 重连失败: %s: %s", HostPort(cfg_.Host, cfg_.Port), err.Message());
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
  if (base::Error err = CheckNames({{"exchange", &exchange}, {"routing key", &key}})) return err;
  return Run([&](Session& s, Clock::time_point deadline) {
    return s.Publish(exchange, key, payload, deadline);
  });
}

base::Error rabbit::Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                            int64_t splitN, Handler handler) {
  const std::string* queue = ctx.Value<QueueKey>();
  if (!queue) return base::New(kNoQueue);
  const std::string* exchange = ctx.Value<ExchangeKey>();
  if (!exchange) return base::New(kNoExchange);
  std::string key = AMQPRoutingKey(topic);
  // The binding key is the consumer tag too.
  if (base::Error err =
          CheckNames({{"queue", queue}, {"exchange", exchange}, {"binding key", &key}}))
    return err;
  return Run([&](Session& s, Clock::time_point deadline) {
    return s.Consume(*queue, *exchange, key, splitN, std::move(handler), deadline);
  });
}

base::Error rabbit::UnSubscription(const base::Context&, const std::vector<std::string>& topic) {
  std::string tag = AMQPRoutingKey(topic);
  if (base::Error err = CheckNames({{"consumer tag", &tag}})) return err;
  return Run([&](Session& s, Clock::time_point deadline) { return s.Cancel(tag, deadline); });
}

Connector NewRabbitClient(RabbitMQConfig cfg) { return NewRabbitClient(std::move(cfg), {}); }

Connector NewRabbitClient(RabbitMQConfig cfg, RabbitLimits limits) {
  auto backend = std::make_shared<rabbit>(std::move(cfg), std::move(limits));
  if (base::Error err = backend->Open()) {
    return Connector{nullptr, nullptr, base::New(base::Sprintf("创建AMQP客户端错误: %+v", err))};
  }
  return Connector{backend, [backend] { backend->Cleanup(); }, base::Error()};
}

}  // namespace camdrv::mq
