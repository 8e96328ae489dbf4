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

// What the alarms did, in order, for the test to wait on. Shared with the
// alarms, so that one a failed test leaves behind touches nothing gone.
class Fired {
 public:
  std::function<void()> Note(std::string name) {
    return [s = s_, name] {
      std::lock_guard<std::mutex> l(s->mu);
      s->names.push_back(name);
      s->cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::seconds bound = 30s) {
    std::unique_lock<std::mutex> l(s_->mu);
    return s_->cv.wait_for(l, bound, [&] { return s_->names.size() >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->names;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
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
  // While a wall alarm is queued the thread looks again every second, and
  // never later than the nearest alarm.
  ASSERT_TRUE(clock.AwaitWaiter(kSecond));
  EXPECT_TRUE(fired.Names().empty());
  clock.Advance(kStep - kNanosecond);
  ASSERT_TRUE(clock.AwaitWaiter(kNanosecond));
  EXPECT_TRUE(fired.Names().empty());
  clock.Advance(kNanosecond);
  ASSERT_TRUE(fired.WaitFor(1));
  ASSERT_TRUE(clock.AwaitWaiter(kSecond));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"wall 1"}));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(2));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(3));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"wall 1", "steady 2", "wall 3"}));
}

TEST(AlarmTest, WithOnlySteadyAlarmsTheThreadWaitsForTheNearest) {
  FakeClock clock;
  Fired fired;
  const SteadyTime s0 = SteadyNow();
  SetAlarm(s0 + (kStep * 2).Chrono(), fired.Note("steady 2"));
  SetAlarm(s0 + kStep.Chrono(), fired.Note("steady 1"));
  ASSERT_TRUE(clock.AwaitWaiter(kStep));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(1));
  ASSERT_TRUE(clock.AwaitWaiter(kStep));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(2));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"steady 1", "steady 2"}));
}

// The machine's clock is set back while the thread waits for a wall alarm:
// the steady alarms keep their time, and the wall alarm fires once the wall
// clock reaches its time again.
TEST(AlarmTest, AStepBackOfTheWallClockDelaysNoSteadyAlarmAndTheWallAlarmFiresWhenReached) {
  FakeClock clock;
  Fired fired;
  const WallTime w0 = WallNow();
  const SteadyTime s0 = SteadyNow();
  SetAlarm(w0 + kStep.Chrono(), fired.Note("wall"));
  SetAlarm(s0 + (kStep * 2).Chrono(), fired.Note("steady"));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Step(kStep * -3);
  clock.Advance(kStep * 2);
  ASSERT_TRUE(fired.WaitFor(1));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"steady"}));
  // The wall clock is now a step before the wall alarm.
  clock.Advance(kStep * 2 - kNanosecond);
  ASSERT_TRUE(clock.AwaitWaiter(kNanosecond));
  EXPECT_EQ(fired.Names().size(), 1u);
  clock.Advance(kNanosecond);
  ASSERT_TRUE(fired.WaitFor(2));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"steady", "wall"}));
}

// The machine's clock jumps past a wall alarm while the thread waits for a
// nearer steady one: the wall alarm fires within the second.
TEST(AlarmTest, AWallAlarmThatAForwardStepMakesDueFiresWithinASecond) {
  FakeClock clock;
  Fired fired;
  SetAlarm(SteadyNow() + kStep.Chrono(), fired.Note("steady"));
  SetAlarm(WallNow() + (kStep * 2).Chrono(), fired.Note("wall"));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Step(kStep * 2);
  clock.Advance(kSecond);
  ASSERT_TRUE(fired.WaitFor(1));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"wall"}));
  clock.Advance(kStep);
  ASSERT_TRUE(fired.WaitFor(2));
}

// Cancelling the alarm the thread waits for wakes it: it then waits for the
// next one.
TEST(AlarmTest, CancellingTheHeadWakesTheThread) {
  FakeClock clock;
  Fired fired;
  const SteadyTime s0 = SteadyNow();
  const AlarmId head = SetAlarm(s0 + kStep.Chrono(), fired.Note("head"));
  SetAlarm(s0 + (kStep * 2).Chrono(), fired.Note("next"));
  ASSERT_TRUE(clock.AwaitWaiter(kStep));
  CancelAlarm(head);
  EXPECT_TRUE(clock.AwaitWaiter(kStep * 2, kSecond * 10));
  clock.Advance(kStep * 2);
  ASSERT_TRUE(fired.WaitFor(1));
  EXPECT_EQ(fired.Names(), (std::vector<std::string>{"next"}));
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
