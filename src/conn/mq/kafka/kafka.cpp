#include "conn/mq/kafka/kafka.h"

#include <chrono>

#include "base/clock.h"
#include "base/fmt.h"
#include "conn/mq/kafka/backend.h"
#include "conn/mq/kafka/group.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"

namespace camdrv::mq {

namespace kafka {

namespace {

using namespace std::chrono_literals;

// How long creating the client may look for the cluster's metadata.
constexpr auto kMetadataTimeout = 10s;
constexpr int kMetadataStepMs = 500;
// How long the clean-up waits for the subscriptions' members to leave their group: all of them
// together, since they leave at the same time.
constexpr base::Duration kMemberCloseWait = base::kSecond * 10;
constexpr base::Duration kCleanDelay = base::kSecond;

const char* const kClosed = "kafka客户端已关闭";

// Reads the whole cluster's metadata through a short-lived handle with the producer's settings.
// librdkafka keeps trying an unreachable broker until a request times out; its "all brokers
// down" error says sooner that no bootstrap broker answers.
base::Error ReadMetadata(const Settings& settings) {
  std::mutex mu;
  std::string down;
  Events events([&](RdKafka::ErrorCode code, const std::string& text) {
    if (code != RdKafka::ERR__ALL_BROKERS_DOWN) return;
    std::lock_guard lock(mu);
    if (down.empty()) down = text.empty() ? ErrorText(code) : text;
  });
  ConfResult conf = ProducerConf(settings, &events);
  if (!conf.conf) return base::New(conf.err);
  std::string err;
  std::unique_ptr<RdKafka::Producer> handle(RdKafka::Producer::create(conf.conf.get(), err));
  if (!handle) return base::New(err);

  auto end = std::chrono::steady_clock::now() + kMetadataTimeout;
  RdKafka::ErrorCode code = RdKafka::ERR__TIMED_OUT;
  while (std::chrono::steady_clock::now() < end) {
    RdKafka::Metadata* md = nullptr;
    code = handle->metadata(true, nullptr, &md, kMetadataStepMs);
    delete md;
    if (code == RdKafka::ERR_NO_ERROR) return base::Error();
    handle->poll(0);  // serves the error events
    std::lock_guard lock(mu);
    if (!down.empty()) return base::New(down);
  }
  return base::New(ErrorText(code));
}

}  // namespace

kafka::~kafka() = default;

base::Error kafka::getClient() {
  std::lock_guard lock(lock_);
  SettingsResult s = GetConfig(config_);
  if (s.err) return s.err;
  // Every value is offered to the library now, so that one it refuses fails the start and not
  // the first publish or subscription.
  for (auto make : {ProducerConf, ConsumerConf}) {
    ConfResult c = make(s.settings, nullptr);
    if (!c.conf) return base::Errorf("创建kafka客户端错误:%w", base::New(c.err));
  }
  if (base::Error err = ReadMetadata(s.settings)) {
    return base::Errorf("创建kafka客户端错误:%w", err);
  }
  client_ = std::move(s.settings);
  return base::Error();
}

kafka::ProducerResult kafka::getProducer() {
  if (Producer* p = producer_.load(std::memory_order_acquire)) return {p, base::Error()};
  if (!client_) return {nullptr, base::New("客户端为空")};
  std::lock_guard lock(lock_);
  if (Producer* p = producer_.load()) return {p, base::Error()};
  if (closed_.load()) return {nullptr, base::Errorf("创建生产者错误:%w", base::New(kClosed))};
  Producer::MakeResult made = Producer::Make(*client_);
  // Nothing is kept on failure: the next publish tries again.
  if (made.err) return {nullptr, base::Errorf("创建生产者错误:%w", made.err)};
  producer_owner_ = std::move(made.producer);
  producer_.store(producer_owner_.get(), std::memory_order_release);
  return {producer_owner_.get(), base::Error()};
}

void kafka::Callback(std::shared_ptr<mq::Callback> cb) {
  std::lock_guard lock(lock_);
  callbacks_.push_back(std::move(cb));
}

void kafka::PublishAsync(const base::Context&, const std::vector<std::string>& topic,
                         std::string_view payload, PublishDone done) {
  KafkaAddress address = KafkaAddressOf(topic);
  if (address.err) return done(address.err);
  // The configured Partition is not passed on: a message that asks for a partition bypasses the
  // partitioner, which decides alone where a message goes.
  ProducerResult p = getProducer();
  if (p.err) return done(p.err);
  p.producer->SendAsync(address.topic, address.key, payload,
                        [done = std::move(done)](base::Error err) {
                          done(err ? base::Errorf("发送消息错误:%w", err) : base::Error());
                        });
}

base::Error kafka::Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                           std::string_view payload) {
  return AwaitDone([&](PublishDone done) { PublishAsync(ctx, topic, payload, std::move(done)); });
}

base::Error kafka::Consume(const base::Context& ctx, const std::vector<std::string>& topic,
                           int64_t splitN, Handler handler) {
  if (topic.empty()) return base::New("topic为空");
  auto [sub_ctx, cancel] = base::WithCancel(ctx);
  ClaimBounds bounds;
  {
    std::lock_guard lock(subs_mu_);
    bounds = claim_bounds_;
  }
  auto h = std::make_shared<kafkaHandler>(topic, splitN, std::move(handler), shared_from_this(),
                                          sub_ctx, cancel, std::move(bounds));
  if (!h->StartWatchdog()) {
    cancel();
    return base::New("kafka 订阅任务无法启动");
  }
  return h->consume();
}

base::Error kafka::UnSubscription(const base::Context&, const std::vector<std::string>& topic) {
  if (topic.empty()) return base::New("topic为空");
  std::vector<std::shared_ptr<kafkaHandler>> matching;
  {
    std::lock_guard lock(subs_mu_);
    for (const auto& h : subs_) {
      if (h->topicParams() == topic) matching.push_back(h);
    }
  }
  for (const auto& h : matching) h->Unsubscribe();
  return base::Error();
}

void kafka::SetClaimBounds(ClaimBounds bounds) {
  std::lock_guard lock(subs_mu_);
  claim_bounds_ = std::move(bounds);
}

size_t kafka::OpenMembers() {
  std::lock_guard lock(subs_mu_);
  return subs_.size();
}

bool kafka::Register(const std::shared_ptr<kafkaHandler>& h) {
  std::lock_guard lock(subs_mu_);
  if (closed_.load()) return false;
  subs_.push_back(h);
  return true;
}

void kafka::Unregister(const kafkaHandler* h) {
  std::lock_guard lock(subs_mu_);
  std::erase_if(subs_, [h](const auto& s) { return s.get() == h; });
}

namespace {
// The backend whose callbacks the calling thread is running, if any: a clean-up called from one
// of them cannot wait for the callback it is called from.
thread_local const kafka* running_callbacks = nullptr;
}  // namespace

void kafka::lost() {
  logger::Infof("lost callback");
  for (const auto& cb : Callbacks()) {
    if (base::Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
  }
}

void kafka::connect() {
  logger::Infof("connect callback");
  for (const auto& cb : Callbacks()) {
    if (base::Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
  }
}

std::vector<std::shared_ptr<mq::Callback>> kafka::Callbacks() {
  std::lock_guard lock(lock_);
  return callbacks_;
}

void kafka::clean() {
  std::unique_lock lock(clean_mu_);
  if (closing_) return;
  ++cleaning_;
  // The pause ends at once when the clean-up begins: the callbacks are dropped then, since the
  // backend they would tell about is going.
  base::WaitUntil(clean_cv_, lock, base::Later(base::SteadyNow(), kCleanDelay),
                  [&] { return closing_; });
  // One subscription's end at a time tells the callbacks; a later one waits for its turn on the
  // condition, not on a lock, so that a clean-up begun meanwhile ends its wait too.
  clean_cv_.wait(lock, [&] { return closing_ || !calling_; });
  if (!closing_) {
    calling_ = true;
    lock.unlock();
    const kafka* outer = running_callbacks;
    running_callbacks = this;
    lost();
    // A clean-up called by a Lost callback drops the Connect that would follow.
    bool go_on;
    {
      std::lock_guard l(clean_mu_);
      go_on = !closing_;
    }
    if (go_on) connect();
    running_callbacks = outer;
    lock.lock();
    calling_ = false;
  }
  --cleaning_;
  clean_cv_.notify_all();
}

void kafka::Close() {
  const bool from_callback = running_callbacks == this;
  {
    std::unique_lock lock(clean_mu_);
    if (closing_) {
      // Another call has begun the clean-up: this one returns once that has ended, unless it is
      // made from a callback, which that clean-up is waiting for.
      if (!from_callback) clean_cv_.wait(lock, [&] { return closed_done_; });
      return;
    }
    closing_ = true;
    clean_cv_.notify_all();
  }
  {
    logger::Infof("关闭kafka客户端");
    std::vector<std::shared_ptr<kafkaHandler>> subs;
    {
      std::lock_guard lock(subs_mu_);
      closed_ = true;
      subs = subs_;
    }
    // Members leave their groups before the process goes, so that the others take over their
    // partitions at once rather than after the session time-out.
    for (const auto& h : subs) h->Cancel();
    base::Error err;
    const base::SteadyTime deadline =
        base::SteadyNow() + std::chrono::nanoseconds(kMemberCloseWait.ns);
    for (const auto& h : subs) {
      if (!h->WaitClosed(deadline) && !err) err = base::New("kafka 消费者未在限时内关闭");
    }
    std::lock_guard lock(lock_);
    if (producer_owner_) {
      if (base::Error perr = producer_owner_->Close(); perr && !err) err = perr;
    }
    if (err) logger::Errorf("关闭kafka客户端错误:%v", err);
  }
  // No subscription's end tells the callbacks after this returns: pending ones have dropped
  // theirs and running ones have finished, except the callback this call is made from.
  std::unique_lock lock(clean_mu_);
  const int mine = from_callback ? 1 : 0;
  // On the process clock, as a wait for never: a test sees it begin.
  base::WaitUntil(clean_cv_, lock, base::SteadyTime::max(), [&] { return cleaning_ == mine; });
  closed_done_ = true;
  clean_cv_.notify_all();
}

}  // namespace kafka

Connector NewKafkaClient(KafkaConfig cfg) {
  auto backend = std::make_shared<kafka::kafka>(std::move(cfg));
  if (base::Error err = backend->getClient()) return Connector{nullptr, nullptr, err};
  return Connector{backend, [backend] { backend->Close(); }, base::Error()};
}

}  // namespace camdrv::mq
