#pragma once
// The AMQP backend record: the callers' side, the owner thread and the reconnection. Internal to
// the backend.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/alarm.h"
#include "conn/mq/amqp/amqp.h"
#include "conn/mq/amqp/session.h"
#include "conn/mq/amqp/shared.h"
#include "conn/mq/mq.h"
#include "conn/mq/serial_tasks.h"

namespace camdrv::mq::rabbitmq {

// The backend; one owner thread does all the work of its connection (see amqp.h).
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
  void PublishAsync(const base::Context& ctx, const std::vector<std::string>& topic,
                    std::string_view payload, PublishDone done) override;
  base::Error UnSubscription(const base::Context& ctx,
                             const std::vector<std::string>& topic) override;

 private:
  enum class State { kUp, kDown, kClosed };

  // What the owner thread runs for a job: it starts the work and hands its outcome to done, then
  // or later (a publish ends with the broker's answer), on the owner thread.
  using Work = std::function<void(Session&, Clock::time_point deadline, PublishDone done)>;

  // Work handed to the owner thread. The queue, the time-out alarm and the work under way share
  // it; its outcome is told once.
  struct Job {
    Work work;
    bool spread = false;     // a publish: it may go on any connection
    bool started = false;  // under jobs_mu_
    // Under jobs_mu_: overdue while waiting, and no task could tell it so; whoever takes it from
    // the queue tells it "AMQP 操作超时, 操作未执行".
    bool withdrawn = false;
    std::atomic<base::AlarmId> alarm{0};
    std::mutex mu;
    PublishDone done;  // under mu; empty once told
  };

  // Hands work to the owner thread; done runs once with its outcome. A job that has not started
  // within the operation limit (RabbitLimits) is withdrawn ("AMQP 操作超时, 操作未执行"); one
  // that has not ended by then is stuck inside the library, and the socket is shut under it.
  void RunAsync(Work work, PublishDone done, bool spread = false);
  // The same, waiting for the outcome.
  base::Error Run(Work work);
  // Sets the job's time-out alarm.
  void Arm(const std::shared_ptr<Job>& job, Clock::duration after);
  // Tells the job's outcome, unless it has been told, inside the completions gate: once the
  // clean-up has closed it nothing more is told (the clean-up has told every job itself).
  void Finish(const std::shared_ptr<Job>& job, base::Error result);
  // The job's completion, taken out of it (empty once told), its alarm cancelled.
  static PublishDone Take(const std::shared_ptr<Job>& job);
  // The time-out alarm of a job, on the timing thread: a withdrawn job is told on a task.
  void Overdue(const std::shared_ptr<Job>& job);
  // Tells every job still queued that the backend is closed.
  void FailQueued();

  // The owner thread.
  void Loop();
  // Runs the jobs handed over so far; true when there were any.
  bool RunJobs();
  // One turn of a connection's own work: a batch of frames (from the socket too when
  // socket_ready), heartbeats, acknowledgements. True when more frames may be waiting.
  bool Tend(Session& session, bool socket_ready);
  // The same for every connection; true when more frames may be waiting on any.
  bool TendAll(bool socket_ready);
  // The connection that a publish goes on: of those up, the one with the fewest under way, the
  // first on a tie; none when none is up.
  Session* ForPublish();
  // Publishes under way or waiting, on every connection.
  size_t Publishing() const;
  // Lost publishing connections go (their publishes fail); a lost first one is the loss.
  void Settle();
  // Opens the publishing connections that are missing, until one fails.
  void OpenExtras();
  // Publishing connections come and go: publishers_up_ follows.
  void CountPublishers() { publishers_up_ = extras_.size(); }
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
  // The first connection's state: the subscriptions, the callbacks and every operation but the
  // publishes, which go on while any publishing connection is up (publishers_up_).
  std::atomic<State> state_{State::kDown};
  std::atomic<size_t> publishers_up_{0};

  std::mutex jobs_mu_;  // guards jobs_, sleeping_, owner_done_ and every Job's started
  std::deque<std::shared_ptr<Job>> jobs_;
  bool sleeping_ = false;  // the owner waits in poll and needs the wake-up descriptor
  bool owner_done_ = false;
  std::condition_variable owner_done_cv_;
  std::thread owner_;

  // Owner thread only (and Open, before the owner starts).
  std::unique_ptr<Session> session_;
  // The other connections, for publishes only. They are opened after the first and live on
  // their own: the loss of one fails only its publishes, and it is opened again later.
  std::vector<std::unique_ptr<Session>> extras_;
  Clock::duration extra_retry_ = kMinRetry;
  Clock::time_point next_extra_attempt_;
  Clock::duration retry_ = kMinRetry;
  Clock::time_point next_attempt_;
  std::minstd_rand jitter_;

  std::mutex lock_;  // guards callbacks_; held while callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  SerialTasks events_;
  std::once_flag cleanup_once_;
};

}  // namespace camdrv::mq::rabbitmq
