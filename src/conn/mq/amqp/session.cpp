#include "conn/mq/amqp/session.h"

#include <amqp_tcp_socket.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "base/fmt.h"
#include "logger/logger.h"

namespace camdrv::mq::rabbitmq {

Session::~Session() {
  // What is still under way ends with the connection: a message that went out may or may not
  // have reached the broker, and is reported failed (never sent), as is every one waiting.
  FailPublishes(lost_ ? lost_error_ : base::New(kClosed), base::New(kPublishOutcomeUnknown));
  for (auto& [ch, sub] : subs_) sub->End();
  if (blocked_) shared_->SetBlocked(std::nullopt);
  if (fd_ >= 0) shared_->DropSocket(fd_);
  if (state_) amqp_destroy_connection(state_);
}

base::Error Session::Open(const RabbitMQConfig& cfg, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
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
  fd_ = fd;
  shared_->AddSocket(fd);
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

amqp_channel_t Session::Allocate(bool window_only) {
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
  if (window_only) return 0;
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

void Session::Publish(std::string exchange, std::string key, std::string payload,
                      Clock::time_point deadline, PublishDone done) {
  if (lost_) return done(lost_error_);
  if (blocked_) return done(BlockedError(blocked_reason_));
  Outgoing o;
  o.exchange = std::move(exchange);
  o.key = std::move(key);
  o.payload = std::move(payload);
  o.deadline = deadline;
  o.done = std::move(done);
  waiting_.push_back(std::move(o));
  StartPublishes();
}

void Session::StartPublishes() {
  // Only the window's ids: the library keeps a memory pool for every channel id it has seen, so
  // publishes beyond the window wait for one of its channels instead of taking new ids.
  while (!waiting_.empty() && !lost_ && !blocked_) {
    amqp_channel_t ch = Allocate(/*window_only=*/true);
    if (ch == 0) return;
    Outgoing o = std::move(waiting_.front());
    waiting_.pop_front();
    amqp_channel_open_t open{};
    if (base::Error err = Send(ch, AMQP_CHANNEL_OPEN_METHOD, &open)) {
      // A connection that failed to write is lost, and the rest fail with it.
      if (!lost_) Free(ch);
      o.done(err);
      continue;
    }
    publishing_.emplace(ch, std::move(o));
    ++shared_->publishing;
    if (shared_->limits.on_publishing) shared_->limits.on_publishing(shared_->publishing);
  }
}

void Session::HandlePublish(amqp_channel_t ch, const amqp_method_t& method) {
  Outgoing& o = publishing_.at(ch);
  switch (method.id) {
    case AMQP_CHANNEL_OPEN_OK_METHOD: {
      if (o.written || o.refused) return;
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      props.delivery_mode = 1;
      int st = amqp_basic_publish(state_, ch, Bytes(o.exchange), Bytes(o.key), 0, 0, &props,
                                  Bytes(o.payload));
      if (st != AMQP_STATUS_OK) {
        // Part of the message may have been written: the connection cannot be trusted any more.
        if (!NothingWritten(st)) return Lose(StatusError(st));
        o.refused = StatusError(st);
      } else {
        o.written = true;
      }
      std::string().swap(o.payload);
      // There is no publisher confirmation, but the broker handles a channel's frames in order:
      // a publish that it refuses (a missing exchange) has closed the channel before our close
      // arrives, and the close answers with why. That is reported rather than a success.
      amqp_channel_close_t close{};
      close.reply_code = AMQP_REPLY_SUCCESS;
      close.reply_text = amqp_cstring_bytes("");
      (void)Send(ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
      last_send_ = Clock::now();
      return;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      // Only the answer to our close: one that comes before the channel has opened answers the
      // close of an earlier channel of this id (a broker that closed it crosses our own close).
      if (!o.written && !o.refused) return;
      return EndPublish(ch, o.refused);
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* c = static_cast<const amqp_channel_close_t*>(method.decoded);
      base::Error err = base::New(base::Sprintf("server channel error %d, message: %s",
                                                c->reply_code, Text(c->reply_text)));
      amqp_channel_close_ok_t ok{};
      if (Send(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) {
        // Lost: the loss fails it with the others.
        return;
      }
      return EndPublish(ch, std::move(err));
    }
    default:
      return;
  }
}

void Session::EndPublish(amqp_channel_t ch, base::Error err) {
  auto it = publishing_.find(ch);
  if (it == publishing_.end()) return;
  PublishDone done = std::move(it->second.done);
  publishing_.erase(it);
  --shared_->publishing;
  Free(ch);
  done(std::move(err));
  StartPublishes();
}

void Session::FailPublishes(const base::Error& why, const base::Error& unknown) {
  std::map<amqp_channel_t, Outgoing> under_way;
  under_way.swap(publishing_);
  shared_->publishing -= under_way.size();
  std::deque<Outgoing> waiting;
  waiting.swap(waiting_);
  for (auto& [ch, o] : under_way) o.done(o.written ? unknown : why);
  for (Outgoing& o : waiting) o.done(why);
}

void Session::CheckPublishes(Clock::time_point now) {
  for (const auto& [ch, o] : publishing_) {
    if (now >= o.deadline) return Lose(base::New("the broker did not answer in time"));
  }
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
  if (publishing_.count(ch)) return HandlePublish(ch, frame.payload.method);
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
    StartPublishes();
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
      // The answers come only once the broker reads again, which may be long: the publishes
      // under way fail, and their channels are given up. Those written may still be routed by
      // the broker (it blocks a connection once it has read a message from it), so they say
      // that their outcome is unknown; the others fail with the block.
      for (const auto& [pch, o] : publishing_) {
        if (o.written || o.refused) {
          closing_.insert(pch);
        } else {
          Abandon(pch, false);
        }
      }
      FailPublishes(BlockedError(blocked_reason_), BlockedUnknownError(blocked_reason_));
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
  if (lost_) return;
  CheckPublishes(now);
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

}  // namespace camdrv::mq::rabbitmq
