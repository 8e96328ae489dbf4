#pragma once
// One open connection of the AMQP backend and what lives on it. Internal to the backend.
#include <amqp.h>
#include <amqp_framing.h>

#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conn/mq/amqp/shared.h"
#include "conn/mq/amqp/subscription.h"
#include "conn/mq/mq.h"

namespace camdrv::mq::rabbitmq {

// One open connection and what lives on it: the channels in use, the subscriptions by channel
// and the deliveries being assembled. Used by one thread at a time (the owner thread, or the
// thread of NewRabbitClient before the owner starts).
class Session {
 public:
  explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Connects and logs in within limit.
  base::Error Open(const RabbitMQConfig& cfg, Clock::duration limit = kConnectLimit);
  // Closes the connection with the broker's agreement, waiting for it until the deadline;
  // failures are logged.
  void Close(Clock::time_point deadline);

  // Starts a publish and returns; done runs on this thread with its outcome. The publish has a
  // channel of its own: the channel is opened, and once the broker has opened it the message
  // and the channel's close follow; the broker's close-ok is the success. Many publishes are
  // under way at once, each on its own channel of the window; those beyond it wait for a
  // channel in order. Each answers by the deadline, or the connection counts as lost.
  void Publish(std::string exchange, std::string key, std::string payload,
               Clock::time_point deadline, PublishDone done);
  // Publishes that have a channel, and those waiting for one.
  size_t Publishing() const { return publishing_.size() + waiting_.size(); }
  // Each of the other operations answers by the deadline, or the connection counts as lost.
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
  // A publish under way (on its channel) or waiting for one.
  struct Outgoing {
    std::string exchange;
    std::string key;
    std::string payload;
    Clock::time_point deadline;
    PublishDone done;
    bool written = false;  // the message has gone out: without the close-ok its fate is unknown
    base::Error refused;   // the library would not encode it: the outcome, once the channel closed
  };

  // A delivery whose header and body frames are still arriving.
  struct Pending {
    uint64_t delivery_tag = 0;
    std::string routing_key;
    bool have_header = false;
    uint64_t body_size = 0;
    std::string body;
  };

  // 0 when every channel is taken (every channel of the window, with window_only).
  amqp_channel_t Allocate(bool window_only = false);
  // Gives the waiting publishes the channels of the window that are free.
  void StartPublishes();
  // A frame on the channel of a publish under way.
  void HandlePublish(amqp_channel_t ch, const amqp_method_t& method);
  // Ends the publish of the channel with its outcome.
  void EndPublish(amqp_channel_t ch, base::Error err);
  // Fails every publish, those under way with unknown (or why, when theirs had not gone out) and
  // those waiting with why.
  void FailPublishes(const base::Error& why, const base::Error& unknown);
  // Publishes that have not been answered by their deadline lose the connection.
  void CheckPublishes(Clock::time_point now);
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
  int fd_ = -1;
  std::vector<bool> used_;  // by channel id; 0 is the connection's own
  size_t next_ = 0;         // the id given out last
  std::map<amqp_channel_t, std::shared_ptr<Subscription>> subs_;
  std::map<amqp_channel_t, Pending> pending_;
  std::set<amqp_channel_t> closing_;  // abandoned, waiting for the broker's close-ok
  std::map<amqp_channel_t, Outgoing> publishing_;
  std::deque<Outgoing> waiting_;
  size_t high_water_ = 1;
  Clock::duration heartbeat_{};
  Clock::time_point last_send_, last_recv_;
  bool blocked_ = false;
  std::string blocked_reason_;
  bool lost_ = false;
  base::Error lost_error_;
};

}  // namespace camdrv::mq::rabbitmq
