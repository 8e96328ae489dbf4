// SerialTasks' close: what is queued behind the running task is dropped, never run, and what it
// held is released before Close returns.
#include "conn/mq/serial_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace camdrv::mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// What the tasks of one test share: the order they ran in, and a first task held until released.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  bool first_in = false, released = false;

  void Ran(int i) {
    std::lock_guard lock(mu);
    ran.push_back(i);
    cv.notify_all();
  }
  std::vector<int> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
  // The first task's: it ran, and waits until released.
  void Hold() {
    std::unique_lock lock(mu);
    ran.push_back(0);
    first_in = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  bool AwaitFirst() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return first_in; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// A task that only says it ran, and holds token while it is queued.
std::function<void()> Marker(Shared& run, int i, std::shared_ptr<int> token) {
  return [&run, i, token] { run.Ran(i); };
}

bool AllExpired(const std::vector<std::weak_ptr<int>>& held) {
  for (const auto& w : held) {
    if (!w.expired()) return false;
  }
  return true;
}

TEST(SerialTasksTest, CloseBesideARunningTaskDropsTheQueuedOnesAndWaitsForIt) {
  SerialTasks tasks;
  Shared run;
  ASSERT_TRUE(tasks.Post([&] { run.Hold(); }));
  ASSERT_TRUE(run.AwaitFirst());
  std::vector<std::weak_ptr<int>> held;
  for (int i = 1; i <= 3; ++i) {
    auto token = std::make_shared<int>(i);
    held.push_back(token);
    ASSERT_TRUE(tasks.Post(Marker(run, i, std::move(token))));
  }
  std::thread closer([&] { tasks.Close(); });
  // Close has closed the queue once a task posted is dropped at once: its capture goes within
  // Post. The ones queued before that are dropped by Close too.
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !closed && std::chrono::steady_clock::now() < until;) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> probe = token;
    held.push_back(probe);
    ASSERT_TRUE(tasks.Post(Marker(run, 100, std::move(token))));
    closed = probe.expired();
    if (!closed) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(closed);
  run.Release();
  closer.join();
  // A queued task would have run on the drain before Close returned: none did.
  EXPECT_EQ(run.Ran(), std::vector<int>{0});
  EXPECT_TRUE(AllExpired(held));
}

TEST(SerialTasksTest, CloseFromTheRunningTaskDropsTheQueuedOnesAtOnce) {
  SerialTasks tasks;
  Shared run;
  std::vector<std::weak_ptr<int>> held;
  bool released_at_return = false;
  ASSERT_TRUE(tasks.Post([&] {
    run.Hold();
    tasks.Close();  // cannot wait for this task, its caller
    released_at_return = AllExpired(held);
    // Later posts are dropped too, and still count as handed over.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> late = token;
    bool posted = tasks.Post(Marker(run, 200, std::move(token)));
    run.Ran(posted && late.expired() ? 1000 : -1000);
  }));
  ASSERT_TRUE(run.AwaitFirst());
  for (int i = 1; i <= 3; ++i) {
    auto token = std::make_shared<int>(i);
    held.push_back(token);
    ASSERT_TRUE(tasks.Post(Marker(run, i, std::move(token))));
  }
  run.Release();
  {
    std::unique_lock lock(run.mu);
    ASSERT_TRUE(run.cv.wait_for(lock, kWait, [&] { return run.ran.size() >= 2; }));
  }
  // What the queued tasks held was released before Close returned to the running task.
  EXPECT_TRUE(released_at_return);
  EXPECT_EQ(run.Ran(), (std::vector<int>{0, 1000}));
}

}  // namespace
}  // namespace camdrv::mq
