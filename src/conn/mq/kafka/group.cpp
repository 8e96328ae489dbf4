#include "conn/mq/kafka/group.h"

#include <librdkafka/rdkafka.h>

#include <cstring>

#include "base/fmt.h"
#include "base/task_pool.h"
#include "conn/mq/kafka/backend.h"
#include "conn/mq/kafka/settings.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"

namespace camdrv::mq::kafka {

namespace {

constexpr int kPollMs = 100;

// librdkafka tells a member's generation only inside its serialised group metadata: the magic
// "CGMDv2:" and then the generation as a 32-bit number in host order (librdkafka 2.0). -1 when
// the layout is not that one.
int32_t GenerationOf(RdKafka::KafkaConsumer* consumer) {
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(consumer->c_ptr());
  if (md == nullptr) return -1;
  int32_t generation = -1;
  void* buf = nullptr;
  size_t size = 0;
  if (rd_kafka_error_t* err = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(err);
  } else {
    static constexpr char kMagic[] = "CGMDv2:";
    constexpr size_t kMagicLen = sizeof(kMagic) - 1;
    if (size >= kMagicLen + sizeof(generation) && std::memcmp(buf, kMagic, kMagicLen) == 0) {
      std::memcpy(&generation, static_cast<const char*>(buf) + kMagicLen, sizeof(generation));
    }
    rd_kafka_mem_free(nullptr, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return generation;
}

}  // namespace

// The messages of one claimed partition, handed from the group consumer task to the partition's
// own task, with the marks at which the group consumer task pauses and resumes the partition.
class kafkaHandler::Claim {
 public:
  Claim(const ClaimBounds& bounds, kafkaHandler& owner) : bounds_(bounds), owner_(owner) {}

  // Queues m. True when the queue has reached its high-water mark with the partition not yet
  // paused: the caller pauses it and says so (Paused).
  bool Push(std::unique_ptr<RdKafka::Message> m) {
    std::lock_guard lock(mu_);
    if (closing_ || finished_) return false;
    bytes_ += Size(*m);
    queue_.push_back(std::move(m));
    if (bounds_.observe) bounds_.observe(queue_.size());
    cv_.notify_one();
    return !paused_ && (queue_.size() >= bounds_.high_messages || bytes_ >= bounds_.high_bytes);
  }
  void Paused() {
    std::lock_guard lock(mu_);
    paused_ = true;
    resume_due_ = false;
  }
  // True once the partition task has brought a paused partition's queue down to the low-water
  // mark: the caller resumes the partition.
  bool TakeResume() {
    std::lock_guard lock(mu_);
    if (!paused_ || !resume_due_) return false;
    paused_ = resume_due_ = false;
    return true;
  }
  // The next message; empty once the claim is closing.
  std::unique_ptr<RdKafka::Message> Next() {
    std::unique_ptr<RdKafka::Message> m;
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return nullptr;
      m = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= Size(*m);
      if (paused_ && !resume_due_ && queue_.size() <= bounds_.low_messages &&
          bytes_ <= bounds_.low_bytes) {
        resume_due_ = wake = true;
      }
    }
    if (wake) owner_.WakeForResume();
    return m;
  }
  // Drops what has not been handed out (it is neither handled nor marked, so the group reads it
  // again) and waits for the message in hand.
  void Close() {
    std::unique_lock lock(mu_);
    closing_ = true;
    queue_.clear();
    bytes_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_; });
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    queue_.clear();
    bytes_ = 0;
    cv_.notify_all();
  }

 private:
  static size_t Size(const RdKafka::Message& m) { return m.len() + m.key_len(); }

  const ClaimBounds& bounds_;
  kafkaHandler& owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<RdKafka::Message>> queue_;
  size_t bytes_ = 0;
  bool paused_ = false;
  bool resume_due_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

kafkaHandler::kafkaHandler(std::vector<std::string> topicParams, int64_t splitN, Handler handler,
                           std::shared_ptr<kafka> k, base::Context ctx, base::CancelFunc cancel,
                           ClaimBounds bounds)
    : splitN_(splitN),
      handler_(std::move(handler)),
      k_(std::move(k)),
      topicParams_(std::move(topicParams)),
      topicString_(JoinSegments(topicParams_, kKafkaSeparator)),
      kafkaTopic_(topicParams_.front()),
      pattern_(topicString_),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      bounds_(std::move(bounds)),
      events_([this](RdKafka::ErrorCode code, const std::string& text) {
        GroupError(base::New(text.empty() ? ErrorText(code) : text));
      }) {}

kafkaHandler::~kafkaHandler() = default;

bool kafkaHandler::StartWatchdog() {
  on_done_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    ctx_done_ = true;
    cv_.notify_all();
  });
  return !base::DefaultPool().Spawn([self = shared_from_this()] { self->Watchdog(); });
}

base::Error kafkaHandler::consume() {
  if (k_->closed()) return base::Errorf("创建消费者错误:%w", base::New("kafka客户端已关闭"));
  ConfResult conf = ConsumerConf(k_->settings(), &events_);
  std::string err = conf.err;
  if (conf.conf && conf.conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(this), err) ==
                       RdKafka::Conf::CONF_OK) {
    consumer_.reset(RdKafka::KafkaConsumer::create(conf.conf.get(), err));
  }
  if (!consumer_) return base::Errorf("创建消费者错误:%w", base::New(err));
  auto self = shared_from_this();
  base::Error failed;
  if (!k_->Register(self)) {
    failed = base::Errorf("创建消费者错误:%w", base::New("kafka客户端已关闭"));
  } else if (base::DefaultPool().Spawn([self] { self->WatchErrors(); }) ||
             base::DefaultPool().Spawn([self] { self->Run(); })) {
    k_->Unregister(this);
    failed = base::New("kafka 订阅任务无法启动");
  }
  if (failed) {
    consumer_->close();
    consumer_.reset();
    cancel_();
  }
  return failed;
}

void kafkaHandler::Unsubscribe() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cancel_();
}

bool kafkaHandler::WaitClosed(base::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return base::WaitUntil(cv_, lock, deadline, [&] { return closed_; });
}

void kafkaHandler::Run() {
  logger::Infof("订阅数据,topic:%s", kafkaTopic_);
  RdKafka::ErrorCode code = consumer_->subscribe({kafkaTopic_});
  if (code != RdKafka::ERR_NO_ERROR) {
    base::Error err = base::New(ErrorText(code));
    logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", kafkaTopic_, err);
    HandOver(err);
  } else {
    // One group session: the rebalance callback below ends it, as do the context and the
    // group's errors.
    poll_queue_ = rd_kafka_queue_get_consumer(consumer_->c_ptr());
    while (!ended_ && !ctx_.Done()) {
      if (resume_due_.exchange(false)) ResumeDue();
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(kPollMs));
      if (!m) continue;
      switch (m->err()) {
        case RdKafka::ERR_NO_ERROR: {
          auto it = claims_.find(m->partition());
          if (it != claims_.end() && it->second->Push(std::move(m))) {
            Pause(it->first, true);
          }
          break;
        }
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        default:
          GroupError(base::New(m->errstr()));
          break;
      }
    }
  }
  EndSession();
  // No partition task is left to use it, and the library wants it released before the close.
  if (poll_queue_ != nullptr) rd_kafka_queue_destroy(poll_queue_);
  poll_queue_ = nullptr;
  // Leaves the group and commits the marked offsets; a revocation on the way finds the session
  // ended already.
  consumer_->close();
  consumer_.reset();
  // Also when the session never started: nothing else would end the error watcher's wait.
  cancel_();
  k_->Unregister(this);
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void kafkaHandler::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS && !started_ && !ended_ && !ctx_.Done()) {
    Setup(consumer);
    for (const RdKafka::TopicPartition* tp : partitions) {
      auto claim = std::make_shared<Claim>(bounds_, *this);
      claims_[tp->partition()] = claim;
      base::Error notStarted = base::DefaultPool().Spawn([self = shared_from_this(), claim] {
        struct Finish {
          Claim& c;
          ~Finish() { c.Finish(); }
        } finish{*claim};
        self->ConsumeClaim(*claim);
      });
      if (notStarted) {
        logger::Errorf("订阅数据,分区任务无法启动,topic:%s,partition:%d", kafkaTopic_,
                       tp->partition());
        claim->Finish();
      }
    }
    consumer->assign(partitions);
    return;
  }
  // A revocation ends the session; an assignment after it belongs to a session that this
  // subscription does not take part in.
  if (err != RdKafka::ERR__ASSIGN_PARTITIONS && err != RdKafka::ERR__REVOKE_PARTITIONS) {
    GroupError(base::New(ErrorText(err)));
  }
  EndSession();
  // The member takes part in no later session: without this it would join the group again at
  // once, and its leaving at close would wait behind that join.
  consumer->unsubscribe();
  consumer->unassign();
}

void kafkaHandler::Setup(RdKafka::KafkaConsumer* consumer) {
  started_ = true;
  member_id_ = consumer->memberid();
  generation_id_ = GenerationOf(consumer);
  logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams_,
                member_id_, generation_id_);
}

void kafkaHandler::Cleanup() {
  logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams_,
                member_id_, generation_id_);
  cancel_();
}

void kafkaHandler::EndSession() {
  if (ended_) return;
  ended_ = true;
  for (auto& [partition, claim] : claims_) claim->Close();
  claims_.clear();
  if (started_) {
    Cleanup();
  } else {
    cancel_();
  }
}

void kafkaHandler::ConsumeClaim(Claim& claim) {
  while (std::unique_ptr<RdKafka::Message> m = claim.Next()) handlerMessage(*m);
}

void kafkaHandler::Pause(int32_t partition, bool pause) {
  std::vector<RdKafka::TopicPartition*> tp = {
      RdKafka::TopicPartition::create(kafkaTopic_, partition)};
  RdKafka::ErrorCode code = pause ? consumer_->pause(tp) : consumer_->resume(tp);
  if (code == RdKafka::ERR_NO_ERROR) code = tp[0]->err();
  RdKafka::TopicPartition::destroy(tp);
  if (code != RdKafka::ERR_NO_ERROR) {
    // Not paused: the next message tries again. Not resumed: the partition is no longer ours.
    logger::Errorf("订阅数据,分区%s失败,topic:%s,partition:%d,错误:%s", pause ? "暂停" : "恢复",
                   kafkaTopic_, partition, ErrorText(code));
    return;
  }
  if (pause) claims_.at(partition)->Paused();
}

void kafkaHandler::ResumeDue() {
  for (auto& [partition, claim] : claims_) {
    if (claim->TakeResume()) Pause(partition, false);
  }
}

void kafkaHandler::WakeForResume() {
  resume_due_.store(true);
  if (poll_queue_ != nullptr) rd_kafka_queue_yield(poll_queue_);
}

void kafkaHandler::handlerMessage(const RdKafka::Message& message) {
  const std::string* key = message.key();
  std::string text = message.topic_name() + "/" + (key ? *key : std::string());
  if (pattern_.Match(text)) {
    handler_(text, SplitN(text, kKafkaSeparator, splitN_),
             std::string_view(static_cast<const char*>(message.payload()), message.len()));
  }
  // Marked after the Handler has returned, and skipped messages too: the library commits what
  // is marked.
  rd_kafka_message_t* raw = const_cast<RdKafka::Message&>(message).c_ptr();
  rd_kafka_offset_store(raw->rkt, raw->partition, raw->offset);
}

void kafkaHandler::GroupError(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (ctx_done_ || group_err_) return;
  group_err_ = err;
  cv_.notify_all();
}

void kafkaHandler::HandOver(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (watchdog_done_ || errChan_) return;
  errChan_ = err;
  cv_.notify_all();
}

void kafkaHandler::WatchErrors() {
  std::optional<base::Error> err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return group_err_ || ctx_done_; });
    err = group_err_;
  }
  if (!err) {
    logger::Infof("订阅数据,上下文消费错误停止,topic:%s", kafkaTopic_);
    return;
  }
  logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", kafkaTopic_, *err);
  cancel_();
  HandOver(*err);
}

void kafkaHandler::Watchdog() {
  std::optional<base::Error> err;
  bool requested = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return errChan_ || ctx_done_; });
    err = errChan_;
    requested = requested_;
    watchdog_done_ = true;
  }
  if (err) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", topicParams_, *err);
  } else if (!requested) {
    logger::Infof("订阅数据,发起停止,topic:%+v", topicParams_);
  }
  if (requested) {
    logger::Infof("订阅数据,取消订阅,topic:%+v", topicParams_);
    return;
  }
  k_->clean();
}

}  // namespace camdrv::mq::kafka
