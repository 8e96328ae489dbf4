/*
 * Checks the RFC 3339 formatters on one fixed instant read at several offsets. It also checks that
 * the fraction is truncated, including before the epoch, and that Local takes its offset from the
 * process's TZ.
 */
#include "base/zoned_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/scoped_tz.h"

namespace camdrv::base {
namespace {

// 2024-03-05T06:07:08.5Z
constexpr int64_t kInstant = 1709618828500000000;

TEST(ZonedTimeTest, RFC3339AtTheHeldOffset) {
  struct Case {
    int32_t offset;
    std::string whole, nano;
  };
  // -(5*3600+30*60) is -19800 s, so 06:07:08 becomes 00:37:08 and the suffix keeps the half hour
  // as -05:30.
  const std::vector<Case> cases = {
      {0, "2024-03-05T06:07:08Z", "2024-03-05T06:07:08.5Z"},
      {8 * 3600, "2024-03-05T14:07:08+08:00", "2024-03-05T14:07:08.5+08:00"},
      {-(5 * 3600 + 30 * 60), "2024-03-05T00:37:08-05:30", "2024-03-05T00:37:08.5-05:30"},
      {-7 * 3600, "2024-03-04T23:07:08-07:00", "2024-03-04T23:07:08.5-07:00"},  // the day before
      {14 * 3600, "2024-03-05T20:07:08+14:00", "2024-03-05T20:07:08.5+14:00"},
  };
  for (const auto& c : cases) {
    ZonedTime t = ZonedTime::At(Time(kInstant), c.offset);
    EXPECT_EQ(FormatRFC3339(t), c.whole) << c.offset;
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano) << c.offset;
    EXPECT_EQ(t.String(), c.nano) << c.offset;
  }
}

TEST(ZonedTimeTest, FractionIsDroppedNotRounded) {
  EXPECT_EQ(FormatRFC3339(ZonedTime::UTC(Time(1709618828999999999))), "2024-03-05T06:07:08Z");
  // One nanosecond before the epoch reads as the previous whole second, not rounded toward zero.
  EXPECT_EQ(FormatRFC3339(ZonedTime::UTC(Time(-1))), "1969-12-31T23:59:59Z");
  // 1000 ns prints as .000001000 before trimming, so the leading zeros stay and only the trailing
  // ones go.
  EXPECT_EQ(FormatRFC3339Nano(ZonedTime::UTC(Time(1000))), "1970-01-01T00:00:00.000001Z");
}

// The local zone is that of TZ; the offset in force at the instant is kept.
TEST(ZonedTimeTest, LocalTakesTheProcessZone) {
  {
    ::camdrv::testsupport::ScopedTZ tz("Asia/Shanghai");
    ZonedTime t = ZonedTime::Local(Time(kInstant));
    EXPECT_EQ(t.Offset, 8 * 3600);
    EXPECT_EQ(FormatRFC3339(t), "2024-03-05T14:07:08+08:00");
  }
  ::camdrv::testsupport::ScopedTZ tz("UTC");
  // With TZ set to UTC the local offset is zero, so the suffix is Z.
  EXPECT_EQ(FormatRFC3339(ZonedTime::Local(Time(kInstant))), "2024-03-05T06:07:08Z");
}

}  // namespace
}  // namespace camdrv::base
