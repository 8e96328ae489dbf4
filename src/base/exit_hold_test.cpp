#include "base/exit_hold.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>


namespace camdrv::base {
namespace {

// A hold handed to a task with its work is released when the task's function
// is gone, whether it ran or not; a stop that waits sees the work to its end.
TEST(ExitHoldTest, AwaitReturnsOnceTheHeldWorkHasEndedAndTellsWhatIsLeftAfterItsTime) {
  ASSERT_EQ(ExitHolds(), 0u);
  std::atomic<bool> written{false};
  {
    ExitHold h = HoldExit();
    ExitHold copy = h;
    EXPECT_EQ(ExitHolds(), 1u);
    std::thread t([h = std::move(h), &written] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      written = true;
    });
    copy.reset();
    // The thread's copy keeps it held until the work is done.
    EXPECT_EQ(AwaitExitHolds(kSecond * 30), 0u);
    EXPECT_TRUE(written);
    t.join();
  }

  ExitHold left = HoldExit();
  EXPECT_EQ(AwaitExitHolds(kMillisecond * 20), 1u);
  // A function that never runs (a task its pool refused) lets go of its hold.
  std::function<void()> never = [left] {};
  left.reset();
  EXPECT_EQ(ExitHolds(), 1u);
  never = nullptr;
  EXPECT_EQ(AwaitExitHolds(Duration::Max()), 0u) << "a wait past the clock's reach returns at once";
}

}  // namespace
}  // namespace camdrv::base
