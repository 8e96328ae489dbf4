#pragma once
// What the pieces of the AMQP backend share: its limits and fixed texts, the views and errors of
// the client library, and the state that the owner thread shares with the callers, the delivery
// readers and the clean-up. Internal to the backend.
#include <amqp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "conn/mq/amqp/amqp.h"
#include "conn/mq/gate.h"

namespace camdrv::mq::rabbitmq {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kConnectLimit = 30s;  // TCP connection and handshake together
inline constexpr int kHeartbeatSeconds = 10;
// A broker that stops answering in the middle of an operation: after this the connection counts
// as lost (a late answer would meet a channel that has moved on).
inline constexpr auto kReplyLimit = 30s;
// Connection attempts (the first connection's and the publishing ones') start about 1 s after a
// loss and double up to kMaxRetry. 5 s is what the broker's own client libraries wait between
// attempts by default: a broker back from a restart is reached within about that, where a longer
// wait would fail every publish of a broker that has long been up again.
inline constexpr auto kMinRetry = 1s;
inline constexpr auto kMaxRetry = 5s;
// How long the owner thread sleeps at most while nothing happens: it also keeps the heartbeats.
inline constexpr auto kIdleWake = 1s;
// The channel ids that operations take in turn on a connection (subscriptions beyond it take
// higher ones): 64 under way in all over the four connections. The client library keeps a
// memory pool of a frame's size for every channel id it has seen, so the ids in use are what
// the publishing costs in memory: 64 on each connection cost a thousand cameras some 24 MB more
// resident, for no higher rate than 16 on each.
inline constexpr size_t kChannelWindow = 16;
// Connections that the publishes are spread over; the first one also carries the subscriptions
// and is the one whose loss and return the callbacks report. The broker handles the channel
// openings and closings of one connection one after another in that connection's reader, so a
// single connection sets the rate however many publishes it has under way; a few connections let
// the broker's schedulers share the work. Beyond four the rate hardly grows while every connection
// costs the broker its processes and a socket.
inline constexpr size_t kConnections = 4;
// The owner thread opens the publishing connections itself, while the first one is in use: a
// broker that answers the first logs them in quickly, and one that does not must not hold the
// thread for long. One that fails is tried again later.
inline constexpr auto kExtraConnectLimit = 2s;
// How long the owner thread looks out for the next operation before it sleeps.
inline constexpr auto kLinger = 200us;
// Frames read in one turn before the operations and the heartbeats have theirs again.
inline constexpr size_t kFrameBatch = 512;
// Clean-up: how long the broker has to answer our close; then the socket is shut down, and the
// owner thread has the rest of the limit to end.
inline constexpr auto kCloseGrace = 1s;
inline constexpr auto kCleanupLimit = 2s;
// The protocol's short strings (names, keys, tags) hold at most this many bytes.
inline constexpr size_t kMaxName = 255;

inline constexpr const char* kNoExchange = "context exchange not found";
inline constexpr const char* kNoQueue = "context queue not found";
inline constexpr const char* kDown = "AMQP 连接已断开, 正在重连, 操作未执行";
inline constexpr const char* kClosed = "AMQP 连接已关闭";
inline constexpr const char* kTooLate = "AMQP 操作超时, 操作未执行";
// A publish written to a connection that was lost before its channel closed.
inline constexpr const char* kPublishOutcomeUnknown = "AMQP 连接已断开, 消息是否送达未知";
// The same for a connection that the broker blocked before its answer: it may still route it.
inline constexpr const char* kOutcomeUnknown = "消息是否送达未知";

// Views for the library, which takes texts as (length, pointer) and never writes through them.
amqp_bytes_t Bytes(std::string_view s);
std::string Text(amqp_bytes_t b);

base::Error StatusError(int status);

// Statuses with which the library refuses to encode what it was given: nothing was written,
// and the connection is as good as before.
bool NothingWritten(int status);

base::Error BlockedError(const std::string& reason);
// A publish that was written before the block: "broker blocked the connection: <reason>,
// 消息是否送达未知".
base::Error BlockedUnknownError(const std::string& reason);

// The first of the named texts that the protocol cannot carry.
base::Error CheckNames(std::initializer_list<std::pair<const char*, const std::string*>> names);

// The reply of the library's login as an error, in the library's or the broker's words.
base::Error ReplyError(const amqp_rpc_reply_t& r);

timeval TimevalOf(Clock::duration d);
int PollMillis(Clock::duration d);

// A host as it is used: the address inside brackets ("[::1]") without them.
std::string BareHost(const std::string& host);

// host:port for errors, with the brackets that an IPv6 address needs there.
std::string HostPort(const std::string& host, int64_t port);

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

  // The sockets of the connections in use: shutting them down fails whatever the library waits
  // for on them, from any thread, without closing a descriptor under its owner.
  void AddSocket(int fd) {
    std::lock_guard lock(fd_mu);
    live_fds.push_back(fd);
  }
  void DropSocket(int fd) {
    std::lock_guard lock(fd_mu);
    live_fds.erase(std::remove(live_fds.begin(), live_fds.end(), fd), live_fds.end());
  }
  void Abort() {
    std::lock_guard lock(fd_mu);
    for (int fd : live_fds) ::shutdown(fd, SHUT_RDWR);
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
  std::vector<int> live_fds;
  // Owner thread only: the publishes that have a channel, on every connection.
  size_t publishing = 0;
  std::mutex blocked_mu;
  std::optional<std::string> blocked;
  std::atomic<bool> is_blocked{false};
  // Around every Handler call: the clean-up closes it, so none is under way once it returns.
  Gate handlers;
  // Around every completion of an operation (PublishDone) that the backend tells, on whichever
  // thread: the clean-up closes it likewise.
  Gate completions;
};

// Connects a non-blocking TCP socket to host:port by the deadline. A wake-up during the wait
// ends it when the backend is stopping.
base::Error Dial(const std::string& host, int port, Clock::time_point deadline,
                 const Shared& shared, int* out);

}  // namespace camdrv::mq::rabbitmq
