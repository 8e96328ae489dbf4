#pragma once
// Helpers shared by the backends' tests: waiting for conditions, reading the process log
// (fakes/log_file.h), and recording what handlers and callbacks received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/mq.h"
#include "fakes/log_file.h"

namespace camdrv::mq::testsupport {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

inline constexpr auto kWait = 20s;

using fakes::Count;
using fakes::LogFile;

// Waits until pred holds or the bound passes; returns pred's last value.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds bound = kWait) {
  return fakes::Eventually(pred, bound);
}

// What a handler received.
struct Received {
  std::string topic;
  Parts parts;
  std::string payload;
  bool operator==(const Received&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << r.topic << " " << testing::PrintToString(r.parts) << " " << r.payload;
}

class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const Parts& parts, std::string_view payload) {
      std::lock_guard lock(mu_);
      got_.push_back({topic, parts, std::string(payload)});
      cv_.notify_all();
    };
  }
  // Waits for n messages in all; returns what arrived by then.
  std::vector<Received> Wait(size_t n, std::chrono::milliseconds bound = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> Now() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

class Recorder : public Callback {
 public:
  base::Error Connect(MQ& mq) override {
    ++connects;
    if (on_connect) on_connect(mq);
    return base::Error();
  }
  base::Error Lost(MQ& mq) override {
    ++losts;
    if (on_lost) on_lost(mq);
    return base::Error();
  }
  std::atomic<int> connects{0};
  std::atomic<int> losts{0};
  std::function<void(MQ&)> on_connect;
  std::function<void(MQ&)> on_lost;
};

}  // namespace camdrv::mq::testsupport
