#include "conn/mq/kafka/producer.h"

#include <condition_variable>
#include <mutex>

#include "base/task_pool.h"
#include "logger/logger.h"

namespace camdrv::mq::kafka {

namespace {

constexpr int kPollMs = 100;
// How long the clean-up lets messages in flight finish before it fails them.
constexpr int kCloseFlushMs = 5000;

const char* const kClosed = "kafka客户端已关闭";

// librdkafka sends a null key or value (a tombstone, on a compacted topic) for a null pointer,
// whatever the length; an empty view may well have one (that of an empty byte list has).
const char* NonNull(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

// One waiting send: the delivery report fills it on the polling task.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string text;
};

}  // namespace

struct SyncProducer::PollerState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

void SyncProducer::Reports::dr_cb(RdKafka::Message& message) {
  auto* d = static_cast<Delivery*>(message.msg_opaque());
  if (d == nullptr) return;
  // Notified under the lock: the sender cannot leave (and take its Delivery with it) before the
  // lock is released.
  std::lock_guard lock(d->mu);
  d->err = message.err();
  if (d->err != RdKafka::ERR_NO_ERROR) d->text = message.errstr();
  d->done = true;
  d->cv.notify_one();
}

SyncProducer::MakeResult SyncProducer::Make(const Settings& settings) {
  std::unique_ptr<SyncProducer> p(new SyncProducer());
  p->balancer_ = settings.balancer;
  ConfResult conf = ProducerConf(settings, &p->events_);
  std::string err = conf.err;
  if (conf.conf && conf.conf->set("dr_cb", &p->reports_, err) == RdKafka::Conf::CONF_OK) {
    p->producer_.reset(RdKafka::Producer::create(conf.conf.get(), err));
  }
  if (!p->producer_) return MakeResult{nullptr, base::New(err)};

  p->poller_ = std::make_shared<PollerState>();
  SyncProducer* raw = p.get();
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

SyncProducer::~SyncProducer() {
  if (base::Error err = Close()) logger::Errorf("关闭kafka生产者错误:%v", err);
}

void SyncProducer::Poll() {
  while (!stop_polling_.load(std::memory_order_relaxed)) producer_->poll(kPollMs);
}

RdKafka::Topic* SyncProducer::TopicFor(const std::string& name, base::Error* err) {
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

base::Error SyncProducer::Send(const std::string& topic, std::string_view key,
                               std::string_view value) {
  std::shared_lock sending(sending_);
  if (closing_.load()) return base::New(kClosed);
  base::Error err;
  RdKafka::Topic* t = TopicFor(topic, &err);
  if (t == nullptr) return err;
  Delivery d;
  RdKafka::ErrorCode code = producer_->produce(
      t, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
      const_cast<char*>(NonNull(value)), value.size(), NonNull(key), key.size(), &d);
  if (code != RdKafka::ERR_NO_ERROR) return base::New(ErrorText(code));
  std::unique_lock lock(d.mu);
  d.cv.wait(lock, [&] { return d.done; });
  if (d.err != RdKafka::ERR_NO_ERROR) return base::New(d.text.empty() ? ErrorText(d.err) : d.text);
  return base::Error();
}

base::Error SyncProducer::Close() {
  if (!producer_ || closing_.exchange(true)) return base::Error();
  base::Error err;
  // Sends already under way are given a moment; what is left then is failed, so that no sender
  // waits past the clean-up.
  RdKafka::ErrorCode code = producer_->flush(kCloseFlushMs);
  if (code != RdKafka::ERR_NO_ERROR) {
    err = base::New(ErrorText(code));
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
  }
  // Every sender has had its report once it lets go of the lock.
  std::unique_lock sending(sending_);
  if (poller_) {
    stop_polling_ = true;
    std::unique_lock lock(poller_->mu);
    poller_->cv.wait(lock, [&] { return poller_->finished; });
  }
  producer_->poll(0);
  topics_.clear();
  producer_.reset();
  return err;
}

}  // namespace camdrv::mq::kafka
