/*
 * Checks Time's text forms and its second, millisecond and fraction arithmetic against fixed
 * expected strings. Zone cases run under ScopedTZ twice: once with a zone database name and once
 * with an equivalent POSIX TZ rule. A machine without the database therefore still tests every
 * local form through the rule. Only the historical-rule test needs the database, and it is skipped
 * without it. Calendar edges cover leap centuries and both ends of Time's range.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "support/scoped_tz.h"

namespace camdrv::base {
namespace {

using ::camdrv::testsupport::ScopedTZ;

// 2024-05-01T08:30:00Z
constexpr int64_t kMay1 = 1714552200;
// Nanoseconds per second, used to build times from whole Unix seconds.
constexpr int64_t kSec = 1000000000;

// The presence of one zone file stands in for the whole database.
bool HaveZoneinfo() {
  struct stat st {};
  return stat("/usr/share/zoneinfo/Asia/Shanghai", &st) == 0;
}

// A zone by its database name, or by an equivalent POSIX rule when the
// database is not installed.
const char* TZ(const char* name, const char* posix) { return HaveZoneinfo() ? name : posix; }

// One instant under one zone, with the four local forms it must produce.
struct ZoneCase {
  const char* name;
  const char* posix;
  int64_t ns;
  const char* rfc3339;
  const char* milli;
  const char* datetime;
  const char* def;
};

// The pre-1970 cases check that Civil borrows a day and that the fraction counts forward within
// its second.
TEST(TimeText, LocalFormsFollowTheZone) {
  const ZoneCase cases[] = {
      {"UTC", "UTC0", kMay1 * kSec + 123456789, "2024-05-01T08:30:00.123456789Z",
       "2024-05-01T08:30:00.123Z", "2024-05-01 08:30:00",
       "2024-05-01 08:30:00.123456789 +0000 UTC"},
      {"UTC", "UTC0", kMay1 * kSec, "2024-05-01T08:30:00Z", "2024-05-01T08:30:00.000Z",
       "2024-05-01 08:30:00", "2024-05-01 08:30:00 +0000 UTC"},
      {"Asia/Shanghai", "CST-8", kMay1 * kSec + 120000000, "2024-05-01T16:30:00.12+08:00",
       "2024-05-01T16:30:00.120+08:00", "2024-05-01 16:30:00", "2024-05-01 16:30:00.12 +0800 CST"},
      {"Asia/Shanghai", "CST-8", kMay1 * kSec + 999999, "2024-05-01T16:30:00.000999999+08:00",
       "2024-05-01T16:30:00.000+08:00", "2024-05-01 16:30:00",
       "2024-05-01 16:30:00.000999999 +0800 CST"},
      // The day changes with the offset.
      {"Asia/Shanghai", "CST-8", (kMay1 + 8 * 3600) * kSec + 1,
       "2024-05-02T00:30:00.000000001+08:00", "2024-05-02T00:30:00.000+08:00",
       "2024-05-02 00:30:00", "2024-05-02 00:30:00.000000001 +0800 CST"},
      {"America/New_York", "EST5EDT,M3.2.0,M11.1.0", kMay1 * kSec + 500000000,
       "2024-05-01T04:30:00.5-04:00", "2024-05-01T04:30:00.500-04:00", "2024-05-01 04:30:00",
       "2024-05-01 04:30:00.5 -0400 EDT"},
      {"Asia/Kolkata", "IST-5:30", kMay1 * kSec, "2024-05-01T14:00:00+05:30",
       "2024-05-01T14:00:00.000+05:30", "2024-05-01 14:00:00", "2024-05-01 14:00:00 +0530 IST"},
      // Before 1970 the fraction still counts forward within its second.
      {"UTC", "UTC0", -500000000, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z",
       "1969-12-31 23:59:59", "1969-12-31 23:59:59.5 +0000 UTC"},
      {"Asia/Shanghai", "CST-8", -1, "1970-01-01T07:59:59.999999999+08:00",
       "1970-01-01T07:59:59.999+08:00", "1970-01-01 07:59:59",
       "1970-01-01 07:59:59.999999999 +0800 CST"},
  };
  for (const auto& c : cases) {
    // Both the database zone and its POSIX rule must read the same.
    for (const char* zone : {TZ(c.name, c.posix), c.posix}) {
      ScopedTZ tz(zone);
      const Time t(c.ns);
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.ns));
      EXPECT_EQ(FormatRFC3339Nano(t), c.rfc3339);
      EXPECT_EQ(FormatRFC3339Milli(t), c.milli);
      EXPECT_EQ(FormatDateTime(t), c.datetime);
      EXPECT_EQ(FormatDefault(t), c.def);
      // Append must add after what out already holds, not replace it.
      std::string out = "[";
      AppendRFC3339Nano(out, t);
      EXPECT_EQ(out, std::string("[") + c.rfc3339);
    }
  }
}

TEST(TimeText, HistoricalRulesComeFromTheZoneDatabase) {
  // The fallback rule CST-8 has no summer time, so this case needs the database file.
  if (!HaveZoneinfo()) GTEST_SKIP() << "no zone database";
  ScopedTZ tz("Asia/Shanghai");
  // Summer time of 1988: +09:00, named CDT.
  const Time t(581126400 * kSec);
  EXPECT_EQ(FormatRFC3339Nano(t), "1988-06-01T09:00:00+09:00");
  EXPECT_EQ(FormatDefault(t), "1988-06-01 09:00:00 +0900 CDT");
}

TEST(TimeText, UTCFormsIgnoreTheLocalZone) {
  ScopedTZ tz(TZ("Asia/Shanghai", "CST-8"));
  const Time t(kMay1 * kSec + 123456789);
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), "2024-05-01T08:30:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Milli(t, Zone::kUTC), "2024-05-01T08:30:00.123Z");
  EXPECT_EQ(FormatDefault(t, Zone::kUTC), "2024-05-01 08:30:00.123456789 +0000 UTC");
  EXPECT_EQ(FormatBackupName(t), "2024-05-01T08-30-00.123");
  EXPECT_EQ(FormatLogStamp(t), "2024/05/01 16:30:00");
}

TEST(TimeText, CalendarEdges) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400 * kSec, "2000-02-29T00:00:00Z"},   // leap day of a 400-year leap year
      {4107542399 * kSec, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
      {4107542400 * kSec, "2100-03-01T00:00:00Z"},
      {-2208988800 * kSec, "1900-01-01T00:00:00Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  // INT64_MIN floors to the whole second before it, so its fraction is -854775808 + 1000000000 =
  // 145224192 ns; INT64_MAX marks the top end in 2262.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(Time(c.ns), Zone::kUTC), c.want) << c.ns;
  }
}

// For -1000001 ns, flooring gives -2 ms and -1 s with 998999999 ns in the second; plain truncation
// would give -1 ms and 0 s.
TEST(Time, MillisecondsRoundDownAndSaturate) {
  const struct {
    int64_t ns;
    int64_t ms;
    int64_t sec;
    int32_t nanos;
  } cases[] = {
      {0, 0, 0, 0},
      {1999999, 1, 0, 1999999},
      {kMay1 * kSec + 123456789, kMay1 * 1000 + 123, kMay1, 123456789},
      {-1, -1, -1, 999999999},
      {-1000000, -1, -1, 999000000},
      {-1000001, -2, -1, 998999999},
  };
  for (const auto& c : cases) {
    const Time t(c.ns);
    EXPECT_EQ(t.UnixMilli(), c.ms) << c.ns;
    EXPECT_EQ(t.Unix(), c.sec) << c.ns;
    EXPECT_EQ(t.Nanosecond(), c.nanos) << c.ns;
  }
  EXPECT_EQ(Time::FromUnixMilli(kMay1 * 1000 + 123).ns, kMay1 * kSec + 123000000);
  EXPECT_EQ(Time::FromUnixMilli(-5).ns, -5000000);
  EXPECT_EQ(Time::FromUnixMilli(INT64_MAX).ns, INT64_MAX);
  EXPECT_EQ(Time::FromUnixMilli(INT64_MIN).ns, INT64_MIN);
  EXPECT_EQ(Time::FromUnix(kMay1, 5).ns, kMay1 * kSec + 5);
  // INT64_MAX / 2 seconds overflows the multiply and saturates at the top end.
  EXPECT_EQ(Time::FromUnix(INT64_MAX / 2).ns, INT64_MAX);
}

TEST(Time, NowReadsTheSystemClock) {
  // time() drops the fraction just as Unix() floors it, so a reading taken between the two calls
  // falls within [before, after] while the process clock follows the system clock.
  const int64_t before = static_cast<int64_t>(::time(nullptr));
  const Time now = Time::Now();
  const int64_t after = static_cast<int64_t>(::time(nullptr));
  EXPECT_GE(now.Unix(), before);
  EXPECT_LE(now.Unix(), after);
}

}  // namespace
}  // namespace camdrv::base
