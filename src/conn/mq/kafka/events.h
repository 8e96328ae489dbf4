#pragma once
// librdkafka reports through one event callback per handle: its log lines (from its own threads,
// at any time) and the errors that the handle's users should hear of (from the threads that poll
// the handle). Log lines go into the logger, so that the standard streams keep one record per
// line; errors go to whoever the handle belongs to.
#include <librdkafka/rdkafkacpp.h>

#include <functional>
#include <string>

namespace camdrv::mq::kafka {

class Events final : public RdKafka::EventCb {
 public:
  // on_error, when set, hears of every error event. It must outlive the handle, as must this.
  explicit Events(std::function<void(RdKafka::ErrorCode, const std::string&)> on_error = nullptr)
      : on_error_(std::move(on_error)) {}
  void event_cb(RdKafka::Event& event) override;

 private:
  std::function<void(RdKafka::ErrorCode, const std::string&)> on_error_;
};

// The library's error text for a code.
std::string ErrorText(RdKafka::ErrorCode code);

}  // namespace camdrv::mq::kafka
