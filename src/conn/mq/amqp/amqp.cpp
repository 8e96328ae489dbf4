#include "conn/mq/amqp/amqp.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/fmt.h"
#include "base/random.h"
#include "base/task_pool.h"
#include "conn/mq/amqp/backend.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"

namespace camdrv::mq {

base::Context WithExchange(const base::Context& ctx, std::string exchange) {
  return base::WithValue<ExchangeKey>(ctx, std::move(exchange));
}

base::Context WithQueue(const base::Context& ctx, std::string queue) {
  return base::WithValue<QueueKey>(ctx, std::move(queue));
}

namespace rabbitmq {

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
  OpenExtras();
  try {
    owner_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    auto deadline = Clock::now() + kCloseGrace;
    session_->Close(deadline);
    session_.reset();
    for (auto& extra : extras_) extra->Close(deadline);
    extras_.clear();
    CountPublishers();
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
    if (!owner_.joinable()) {
      events_.Close();
      shared_->handlers.Close();
      shared_->completions.Close();
      return;
    }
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
    // What is still queued (an owner thread left behind, or a withdrawn job that no task could
    // tell) is told here, before the completions gate closes.
    FailQueued();
    // The connection events already queued are dropped and a running one is waited for, so no
    // callback runs after the clean-up; an owner thread left behind posts nothing any more.
    events_.Close();
    // Likewise the Handler calls under way (the subscriptions have ended with the connection,
    // so no new one begins), unless the clean-up runs inside one of them.
    shared_->handlers.Close();
    // And the completions under way on any thread: the owner's have ended with it, but a task
    // may still be telling a withdrawn job.
    shared_->completions.Close();
  });
}

void rabbit::FailQueued() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(jobs_mu_);
    left.swap(jobs_);
  }
  for (const auto& job : left) Finish(job, base::New(kClosed));
}

void rabbit::RunAsync(Work work, PublishDone done, bool spread) {
  // Refused at once while there is no connection: nothing waits for a reconnection. A publish
  // needs only one of the publishing connections, which live on while the first one is down.
  State state = state_.load();
  if (state == State::kClosed) return done(base::New(kClosed));
  if (state == State::kDown && (!spread || publishers_up_.load() == 0))
    return done(base::New(kDown));
  if (base::Error err = shared_->Blocked()) return done(err);
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->spread = spread;
  job->done = std::move(done);
  Arm(job, shared_->limits.operation_limit);
  std::unique_lock lock(jobs_mu_);
  if (shared_->stopping.load() || owner_done_) {
    lock.unlock();
    // On the caller's own thread, as the refusals above: not a completion of the backend's.
    if (PublishDone told = Take(job)) told(base::New(kClosed));
    return;
  }
  jobs_.push_back(std::move(job));
  if (sleeping_) {
    sleeping_ = false;
    shared_->Wake();
  }
}

base::Error rabbit::Run(Work work) {
  return AwaitDone([&](PublishDone done) { RunAsync(std::move(work), std::move(done)); });
}

void rabbit::Arm(const std::shared_ptr<Job>& job, Clock::duration after) {
  std::weak_ptr<rabbit> weak_self = weak_from_this();
  std::weak_ptr<Job> weak_job = job;
  job->alarm = base::SetAlarm(base::Later(base::SteadyNow(), base::Duration(after)),
                              [weak_self, weak_job] {
                                auto self = weak_self.lock();
                                auto j = weak_job.lock();
                                if (self && j) self->Overdue(j);
                              });
}

void rabbit::Overdue(const std::shared_ptr<Job>& job) {
  std::unique_lock lock(jobs_mu_);
  if (!job->started) {
    // Still waiting for its turn: withdrawn. (One that is in no queue has ended already.) Its
    // completion is the caller's code, which must not run on the timing thread: a task tells
    // it, inside the completions gate, which is entered here, while the job is taken from the
    // queue, so that a clean-up that finds the queue without it waits for the task.
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it == jobs_.end()) return;
    if (!shared_->completions.Admit()) return;  // the clean-up tells what is queued
    jobs_.erase(it);
    lock.unlock();
    std::shared_ptr<Shared> shared = shared_;
    base::Error spawned = base::DefaultPool().Spawn([job, shared] {
      Gate::Scope in = Gate::Scope::Adopt(shared->completions);
      if (PublishDone done = Take(job)) done(base::New(kTooLate));
    });
    if (!spawned) return;
    // No thread to be had: the job goes back to the head of the queue, withdrawn; the owner
    // thread or the clean-up tells it, whichever takes it first, and a task is tried again in
    // a second, for an owner thread that is stuck.
    shared_->completions.Leave();
    lock.lock();
    job->withdrawn = true;
    jobs_.push_front(job);
    lock.unlock();
    logger::Errorf("AMQP 超时任务无法启动: %s", spawned.Message());
    shared_->Wake();
    Arm(job, 1s);
    return;
  }
  // A withdrawn job that the owner thread has taken is being told, not stuck.
  if (job->withdrawn) return;
  lock.unlock();
  {
    std::lock_guard told(job->mu);
    if (!job->done) return;
  }
  // Stuck inside the library: shutting the socket fails the wait, and the loss is handled.
  shared_->Abort();
}

PublishDone rabbit::Take(const std::shared_ptr<Job>& job) {
  PublishDone done;
  {
    std::lock_guard lock(job->mu);
    done.swap(job->done);
  }
  if (done) {
    if (base::AlarmId alarm = job->alarm.load()) base::CancelAlarm(alarm);
  }
  return done;
}

void rabbit::Finish(const std::shared_ptr<Job>& job, base::Error result) {
  // The gate is entered before the completion is taken: one shut out stays with the job, which
  // the clean-up has told already (only an owner thread that it had to leave behind comes late).
  Gate::Scope in(shared_->completions);
  if (!in) return;
  if (PublishDone done = Take(job)) done(std::move(result));
}

bool rabbit::RunJobs() {
  size_t count;
  {
    std::lock_guard lock(jobs_mu_);
    count = jobs_.size();
  }
  // Only those there now: the frames and the heartbeats have their turn before later ones.
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty() || shared_->stopping.load()) break;
      job = jobs_.front();
      jobs_.pop_front();
      job->started = true;
    }
    if (job->withdrawn) {
      Finish(job, base::New(kTooLate));
      continue;
    }
    Session* session = job->spread ? ForPublish() : session_.get();
    if (!session) {
      Finish(job, base::New(kDown));
      continue;
    }
    Clock::time_point start = Clock::now();
    job->work(*session, start + kReplyLimit,
              [this, job](base::Error err) { Finish(job, std::move(err)); });
    session->Sent(Clock::now());
    session->ReleaseBuffers();
    if (session->lost()) Settle();
  }
  return count > 0;
}

Session* rabbit::ForPublish() {
  Session* best = session_ && !session_->lost() ? session_.get() : nullptr;
  for (const auto& extra : extras_) {
    if (!extra->lost() && (!best || extra->Publishing() < best->Publishing())) best = extra.get();
  }
  return best;
}

size_t rabbit::Publishing() const {
  size_t n = session_ ? session_->Publishing() : 0;
  for (const auto& extra : extras_) n += extra->Publishing();
  return n;
}

bool rabbit::Tend(Session& session, bool socket_ready) {
  bool more = session.ReadFrames(socket_ready);
  session.Upkeep(Clock::now());
  session.Acknowledge();
  session.ReleaseBuffers();
  return more && !session.lost();
}

bool rabbit::TendAll(bool socket_ready) {
  bool more = false;
  if (session_) more = Tend(*session_, socket_ready);
  for (const auto& extra : extras_) more = Tend(*extra, socket_ready) || more;
  Settle();
  return more;
}

void rabbit::Settle() {
  for (auto it = extras_.begin(); it != extras_.end();) {
    if (!(*it)->lost()) {
      ++it;
      continue;
    }
    // Its publishes fail as they would with the first connection: those written with the
    // unknown outcome, the others with why. The callbacks are not told: the subscriptions and
    // the first connection are as they were.
    logger::Errorf("AMQP 发布连接已断开: %s", (*it)->lost_error().Message());
    it = extras_.erase(it);
    CountPublishers();
    next_extra_attempt_ = Clock::now() + extra_retry_;
    extra_retry_ = std::min<Clock::duration>(extra_retry_ * 2, kMaxRetry);
  }
  if (session_ && session_->lost()) HandleLoss();
}

void rabbit::OpenExtras() {
  while (session_ && extras_.size() + 1 < kConnections && !shared_->stopping.load()) {
    auto extra = std::make_unique<Session>(shared_);
    if (base::Error err = extra->Open(cfg_, kExtraConnectLimit)) {
      if (!shared_->stopping.load())
        logger::Errorf("AMQP 发布连接失败: %s: %s", HostPort(cfg_.Host, cfg_.Port), err.Message());
      next_extra_attempt_ = Clock::now() + extra_retry_;
      extra_retry_ = std::min<Clock::duration>(extra_retry_ * 2, kMaxRetry);
      return;
    }
    extras_.push_back(std::move(extra));
    CountPublishers();
  }
  extra_retry_ = kMinRetry;
}

void rabbit::Loop() {
  // After a full batch from the socket, the next turn reads on without waiting in poll.
  bool more = false;
  while (!shared_->stopping.load()) {
    bool worked = RunJobs();
    // Frames that arrived during the operations (deliveries of other channels) are handled
    // before the next operation may take a channel id that they refer to.
    more = TendAll(more);
    if (worked || more) continue;

    // A caller that has just had its answer usually hands over the next operation at once: wait
    // for it a moment before sleeping, since being woken costs two scheduler trips per operation.
    // Not while publishes are under way: their answers come on the socket, which the sleep
    // watches.
    if (session_ && Publishing() == 0 && AwaitJob(kLinger)) continue;

    Clock::time_point now = Clock::now();
    Clock::duration wait = kIdleWake;
    if (!session_)
      wait = std::clamp<Clock::duration>(next_attempt_ - now, Clock::duration::zero(), kIdleWake);
    {
      std::lock_guard lock(jobs_mu_);
      if (!jobs_.empty() || shared_->stopping.load()) continue;
      sleeping_ = true;
    }
    // One poll watches every connection: the wake-up, the first connection, the others.
    pollfd fds[kConnections + 1];
    nfds_t count = 0;
    fds[count++] = {shared_->wake_fd, POLLIN, 0};
    fds[count++] = {session_ ? session_->fd() : -1, POLLIN, 0};
    for (const auto& extra : extras_) fds[count++] = {extra->fd(), POLLIN, 0};
    ::poll(fds, count, PollMillis(wait));
    {
      std::lock_guard lock(jobs_mu_);
      sleeping_ = false;
    }
    if (fds[0].revents & POLLIN) shared_->Drain();
    now = Clock::now();
    more = false;
    for (nfds_t i = 1; i < count; ++i) {
      Session* s = i == 1 ? session_.get() : extras_[i - 2].get();
      if (!s) continue;
      bool ready = fds[i].revents != 0;
      if (ready) s->Received(now);
      more = Tend(*s, ready) || more;
    }
    Settle();
    if (!session_) {
      if (now >= next_attempt_) TryReconnect();
    } else if (extras_.size() + 1 < kConnections && now >= next_extra_attempt_) {
      OpenExtras();
    }
  }

  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(jobs_mu_);
    left.swap(jobs_);
  }
  for (const auto& job : left) Finish(job, base::New(kClosed));
  // One grace for every connection: the closes of the others wait no longer than the first's.
  auto deadline = Clock::now() + kCloseGrace;
  if (session_) {
    session_->Close(deadline);
    session_.reset();
  }
  for (auto& extra : extras_) extra->Close(deadline);
  extras_.clear();
  CountPublishers();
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
  if (shared_->limits.on_reconnect) shared_->limits.on_reconnect();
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
  // The publishing connections that went with the loss come back now, on the loop's next turn.
  next_extra_attempt_ = Clock::now();
  extra_retry_ = kMinRetry;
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

void rabbit::PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic,
                          std::string_view payload, PublishDone done) {
  // Checked before any channel is opened: without an exchange nothing goes to the broker.
  std::string exchange;
  if (const std::string* e = ctx.Value<ExchangeKey>()) {
    exchange = *e;
  } else if (!cfg_.Exchange.empty()) {
    exchange = cfg_.Exchange;
  } else {
    return done(base::New(kNoExchange));
  }
  std::string key = AMQPRoutingKey(topic);
  if (base::Error err = CheckNames({{"exchange", &exchange}, {"routing key", &key}}))
    return done(err);
  RunAsync(
      [exchange = std::move(exchange), key = std::move(key), body = std::string(payload)](
          Session& s, Clock::time_point deadline, PublishDone finish) mutable {
        s.Publish(std::move(exchange), std::move(key), std::move(body), deadline, std::move(finish));
      },
      std::move(done), /*spread=*/true);
}

base::Error rabbit::Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                            std::string_view payload) {
  return AwaitDone([&](PublishDone done) { PublishAsync(ctx, topic, payload, std::move(done)); });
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
  return Run([&](Session& s, Clock::time_point deadline, PublishDone done) {
    done(s.Consume(*queue, *exchange, key, splitN, std::move(handler), deadline));
  });
}

base::Error rabbit::UnSubscription(const base::Context&, const std::vector<std::string>& topic) {
  std::string tag = AMQPRoutingKey(topic);
  if (base::Error err = CheckNames({{"consumer tag", &tag}})) return err;
  return Run([&](Session& s, Clock::time_point deadline, PublishDone done) {
    done(s.Cancel(tag, deadline));
  });
}

}  // namespace rabbitmq

using rabbitmq::rabbit;

Connector NewRabbitClient(RabbitMQConfig cfg) { return NewRabbitClient(std::move(cfg), {}); }

Connector NewRabbitClient(RabbitMQConfig cfg, RabbitLimits limits) {
  auto backend = std::make_shared<rabbit>(std::move(cfg), std::move(limits));
  if (base::Error err = backend->Open()) {
    return Connector{nullptr, nullptr, base::New(base::Sprintf("创建AMQP客户端错误: %+v", err))};
  }
  return Connector{backend, [backend] { backend->Cleanup(); }, base::Error()};
}

}  // namespace camdrv::mq
