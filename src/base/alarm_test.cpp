#include "base/alarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace camdrv::base {
namespace {

using namespace std::chrono_literals;

// What the alarms did, in order, for the test to wait on.
struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;

  std::function<void()> Note(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> l(mu);
      names.push_back(name);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return names.size() >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> l(mu);
    return names;
  }
};

// Hours apart and odd, so that no other waiter of the process has the same
// time left.
constexpr Duration kStep = kHour * 7 + kMinute * 13;

TEST(AlarmTest, WallAndSteadyAlarmsFireInTimeOrderAndNotBefore) {
  FakeClock clock;
  Fired fired;
  const WallTime w0 = WallNow();
  const SteadyTime s0 = SteadyNow();
  SetAlarm(s0 + (kStep * 2).Chrono(), fired.Note("steady 2"));
  SetAlarm(w0 + kStep.Chrono(), fired.Note("wall 1"));
  SetAlarm(w0 + (kStep * 3).Chrono(), fired.Note("wall 3"));
  // The thread waits for the nearest, whichever clock it is on.
  ASSERT_TRUE(clock.AwaitWaiter(kStep));
  EXPECT_TRUE(fired.Names().empty());
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(1));
  ASSERT_TRUE(clock.AwaitWaiter(kStep));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"wall 1"}));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(2));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(3));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"wall 1", "steady 2", "wall 3"}));
}

TEST(AlarmTest, AlarmsDueTogetherRunInTimeOrderAcrossTheClocks) {
  // The thread finds them all due at once, as after falling behind.
  FakeClock clock;
  Fired fired;
  const WallTime w0 = WallNow();
  const SteadyTime s0 = SteadyNow();
  SetAlarm(w0 + (kStep * 3).Chrono(), fired.Note("wall 3"));
  SetAlarm(s0 + (kStep * 2).Chrono(), fired.Note("steady 2"));
  SetAlarm(w0 + kStep.Chrono(), fired.Note("wall 1"));
  SetAlarm(s0 + (kStep * 4).Chrono(), fired.Note("steady 4"));
  clock.Advance(kStep * 5);
  ASSERT_TRUE(fired.WaitFor(4));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"wall 1", "steady 2", "wall 3", "steady 4"}));
}

TEST(AlarmTest, ACancelledAlarmNeverFires) {
  FakeClock clock;
  Fired fired;
  const SteadyTime s0 = SteadyNow();
  const AlarmId dropped = SetAlarm(s0 + kStep.Chrono(), fired.Note("dropped"));
  SetAlarm(s0 + (kStep * 2).Chrono(), fired.Note("kept"));
  CancelAlarm(dropped);
  CancelAlarm(dropped);  // twice, and ids that never were, are fine
  CancelAlarm(0);
  // An earlier alarm set now wakes the waiting thread.
  SetAlarm(WallNow() + kSecond.Chrono(), fired.Note("soon"));
  ASSERT_TRUE(clock.AwaitWaiter(kSecond));
  clock.Advance(kStep * 3);
  // Same clock, later time: had the cancelled one fired, it would come first.
  ASSERT_TRUE(fired.WaitFor(2));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"soon", "kept"}));
}

TEST(AlarmTest, AnAlarmMaySetAndCancelOthers) {
  Fired fired;
  AlarmId later = 0;
  later = SetAlarm(SteadyNow() + 1h, fired.Note("never"));
  SetAlarm(SteadyNow(), [&] {
    CancelAlarm(later);
    SetAlarm(WallNow(), fired.Note("set from an alarm"));
  });
  ASSERT_TRUE(fired.WaitFor(1));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"set from an alarm"}));
}

}  // namespace
}  // namespace camdrv::base
