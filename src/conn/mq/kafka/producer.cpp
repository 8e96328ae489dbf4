#include "conn/mq/kafka/producer.h"

#include <condition_variable>
#include <mutex>

#include "base/task_pool.h"
#include "conn/mq/mq.h"
#include "logger/logger.h"

namespace camdrv::mq::kafka {

namespace {

constexpr int kPollMs = 100;
// How long the clean-up lets messages in flight finish before it fails them. The whole stop
// keeps to about a second: a healthy cluster acknowledges a message within a round trip (there
// is no batching delay), so one still unanswered after this is behind a broker that is down,
// frozen or overloaded, and would wait for its 10 s request time-out anyway. The rest of the
// second is left to the purged messages' reports and to the other steps of the stop.
constexpr int kCloseFlushMs = 300;
// How long the purged messages' reports may take to be served: they are queued at once by the
// purge, so this only bounds a poll that something unexpected would hold up.
constexpr int kPurgedReportsMs = 500;

const char* const kClosed = "kafka客户端已关闭";

// librdkafka sends a null key or value (a tombstone, on a compacted topic) for a null pointer,
// whatever the length; an empty view may well have one (that of an empty byte list has).
const char* NonNull(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

// One send under way, the message's opaque: its delivery report takes it back on the polling
// task.
struct Delivery {
  std::function<void(base::Error)> done;
};

}  // namespace

struct Producer::PollerState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

void Producer::Reports::dr_cb(RdKafka::Message& message) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(message.msg_opaque()));
  if (d == nullptr) return;
  base::Error err;
  if (message.err() != RdKafka::ERR_NO_ERROR) {
    std::string text = message.errstr();
    err = base::New(text.empty() ? ErrorText(message.err()) : text);
  }
  d->done(std::move(err));
}

Producer::MakeResult Producer::Make(const Settings& settings) {
  std::unique_ptr<Producer> p(new Producer());
  p->balancer_ = settings.balancer;
  ConfResult conf = ProducerConf(settings, &p->events_);
  std::string err = conf.err;
  if (conf.conf && conf.conf->set("dr_cb", &p->reports_, err) == RdKafka::Conf::CONF_OK) {
    p->producer_.reset(RdKafka::Producer::create(conf.conf.get(), err));
  }
  if (!p->producer_) return MakeResult{nullptr, base::New(err)};

  p->poller_ = std::make_shared<PollerState>();
  Producer* raw = p.get();
  if (base::DefaultPool().Spawn([raw, state = p->poller_] {
        raw->Poll();
        std::lock_guard lock(state->mu);
        state->finished = true;
        state->cv.notify_all();
      })) {
    p->poller_.reset();
    return MakeResult{nullptr, base::New("kafka 生产者任务无法启动")};
  }
  return MakeResult{std::move(p), base::Error()};
}

Producer::~Producer() {
  if (base::Error err = Close()) logger::Errorf("关闭kafka生产者错误:%v", err);
}

void Producer::Poll() {
  while (!stop_polling_.load(std::memory_order_relaxed)) producer_->poll(kPollMs);
}

RdKafka::Topic* Producer::TopicFor(const std::string& name, base::Error* err) {
  {
    std::shared_lock lock(topics_mu_);
    auto it = topics_.find(name);
    if (it != topics_.end()) return it->second.topic.get();
  }
  std::unique_lock lock(topics_mu_);
  auto it = topics_.find(name);
  if (it != topics_.end()) return it->second.topic.get();
  TopicEntry entry;
  entry.partitioner = std::make_unique<Partitioner>(balancer_);
  ConfResult conf = ProducerTopicConf(entry.partitioner.get());
  std::string text = conf.err;
  if (conf.conf) {
    entry.topic.reset(RdKafka::Topic::create(producer_.get(), name, conf.conf.get(), text));
  }
  if (!entry.topic) {
    *err = base::New(text);
    return nullptr;
  }
  RdKafka::Topic* t = entry.topic.get();
  topics_.emplace(name, std::move(entry));
  return t;
}

void Producer::SendAsync(const std::string& topic, std::string_view key, std::string_view value,
                         std::function<void(base::Error)> done) {
  base::Error err;
  {
    std::shared_lock sending(sending_);
    if (closing_.load()) {
      err = base::New(kClosed);
    } else if (RdKafka::Topic* t = TopicFor(topic, &err)) {
      auto d = std::make_unique<Delivery>(Delivery{std::move(done)});
      RdKafka::ErrorCode code = producer_->produce(
          t, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
          const_cast<char*>(NonNull(value)), value.size(), NonNull(key), key.size(), d.get());
      if (code == RdKafka::ERR_NO_ERROR) {
        // The delivery report owns it now.
        (void)d.release();
        return;
      }
      err = base::New(ErrorText(code));
      done = std::move(d->done);
    }
  }
  // Refused at once: told outside the lock, so that done may send again.
  done(std::move(err));
}

base::Error Producer::Send(const std::string& topic, std::string_view key,
                           std::string_view value) {
  return AwaitDone([&](std::function<void(base::Error)> done) {
    SendAsync(topic, key, value, std::move(done));
  });
}

base::Error Producer::Close() {
  if (!producer_ || closing_.exchange(true)) return base::Error();
  base::Error err;
  // Sends already under way are given a moment; what is left then is failed, so that every send
  // has its outcome by the end of the clean-up.
  RdKafka::ErrorCode code = producer_->flush(kCloseFlushMs);
  if (code != RdKafka::ERR_NO_ERROR) err = base::New(ErrorText(code));
  // No send starts any more once the senders have let go of the lock; one that came in during
  // the flush may still be out.
  std::unique_lock sending(sending_);
  if (producer_->outq_len() > 0) {
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    // The purged messages' reports (their failures) are served by the polls of this flush.
    (void)producer_->flush(kPurgedReportsMs);
  }
  if (poller_) {
    stop_polling_ = true;
    // Ends the polling task's current wait at once instead of after its poll time.
    producer_->yield();
    std::unique_lock lock(poller_->mu);
    poller_->cv.wait(lock, [&] { return poller_->finished; });
  }
  producer_->poll(0);
  topics_.clear();
  producer_.reset();
  return err;
}

}  // namespace camdrv::mq::kafka
