/*
 * Implements mq::MQ, and Publish is the only call that does real work. Each Publish, under one
 * mutex, adds to a call count and a byte total, keeps a Published copy when keep_ is set, and
 * returns whatever error FailWith last stored. Tests read results back through All, Count and
 * Bytes, and Clear resets them between phases. Consume and UnSubscription always fail, and
 * Callback ignores what it is given.
 */
#pragma once
// An in-memory message queue for the pipeline's tests and benchmarks: it
// records every publish (topic segments, payload bytes, the context's deadline)
// and answers with a chosen error.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conn/mq/mq.h"

namespace camdrv::driver::testsupport {

struct Published {
  std::vector<std::string> topic;
  std::string payload;
  // Whatever ctx.Deadline() returned at publish time, so a test can check the deadline a caller
  // passed down.
  std::optional<base::TimePoint> deadline;
};

class RecordingMQ : public mq::MQ {
 public:
  // keep false: only count (benchmarks).
  explicit RecordingMQ(bool keep = true) : keep_(keep) {}

  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const base::Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return base::New("not supported by the recording queue");
  }
  base::Error UnSubscription(const base::Context&, const std::vector<std::string>&) override {
    return base::New("not supported by the recording queue");
  }
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& topic,
                      std::string_view payload) override {
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
    bytes_ += payload.size();
    // Counting happens before the keep_ check, so a benchmark built with keep false still sees
    // Count and Bytes grow without storing payloads.
    if (keep_) published_.push_back(Published{topic, std::string(payload), ctx.Deadline()});
    // An empty base::Error until FailWith sets one. The publish is counted and kept even when an
    // error is returned.
    return fail_;
  }

  void FailWith(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(e);
  }
  std::vector<Published> All() const {
    std::lock_guard<std::mutex> l(mu_);
    return published_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  size_t Bytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    published_.clear();
    // bytes_ is left alone, so Bytes keeps its running total across Clear while Count starts again
    // from zero.
    count_ = 0;
  }

 private:
  const bool keep_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Published> published_;
  size_t count_ = 0;
  size_t bytes_ = 0;
  base::Error fail_;
};

}  // namespace camdrv::driver::testsupport
