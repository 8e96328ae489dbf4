#pragma once
// Points in time as Unix nanoseconds, and the text forms the platform uses
// for them. Local time follows the process's time zone (TZ) through
// localtime_r; a change of TZ at run time takes effect after tzset().
#include <compare>
#include <cstdint>
#include <string>

#include "base/duration.h"

namespace camdrv::base {

// Nanoseconds since 1970-01-01T00:00:00Z; covers the years 1677 to 2262.
struct Time {
  int64_t ns = 0;

  constexpr Time() = default;
  constexpr explicit Time(int64_t unix_nanos) : ns(unix_nanos) {}

  // The wall time of the process clock (base/clock.h).
  static Time Now();
  static constexpr Time FromUnixNano(int64_t n) { return Time(n); }
  // Values beyond the range of Time saturate at its ends.
  static Time FromUnixMilli(int64_t ms);
  static Time FromUnix(int64_t sec, int64_t nsec = 0);

  constexpr int64_t UnixNano() const { return ns; }
  // Rounded down, so that times before 1970 keep a fraction in [0, 1).
  constexpr int64_t UnixMilli() const { return FloorDiv(ns, 1000000); }
  constexpr int64_t Unix() const { return FloorDiv(ns, 1000000000); }
  // The nanoseconds within the second, in [0, 999999999].
  constexpr int32_t Nanosecond() const {
    const int64_t r = ns % 1000000000;
    return static_cast<int32_t>(r < 0 ? r + 1000000000 : r);
  }

  constexpr Time Add(Duration d) const { return Time(ns + d.ns); }
  constexpr Duration Sub(Time u) const { return Duration(ns - u.ns); }
  friend constexpr auto operator<=>(Time, Time) = default;

 private:
  static constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
  }
};

enum class Zone { kLocal, kUTC };

// The calendar reading of a time in a zone.
struct CivilTime {
  int year, month, day;  // month 1..12, day 1..31
  int hour, minute, second;
  int32_t nanos;      // 0..999999999
  int offset;         // seconds east of UTC
  char zone_name[16]; // abbreviation such as "CST" or "UTC"; may be empty
};
CivilTime Civil(Time t, Zone z);

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fraction digits with
// trailing zeros removed, no point when the fraction is 0; "Z" for a zero
// offset, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339Nano(Time t, Zone z = Zone::kLocal);
void AppendRFC3339Nano(std::string& out, Time t, Zone z = Zone::kLocal);
// "2006-01-02T15:04:05.000Z07:00": exactly three digits, truncated.
std::string FormatRFC3339Milli(Time t, Zone z = Zone::kLocal);
void AppendRFC3339Milli(std::string& out, Time t, Zone z = Zone::kLocal);
// "2006-01-02 15:04:05" in local time.
std::string FormatDateTime(Time t);
void AppendDateTime(std::string& out, Time t);
// "2006/01/02 15:04:05" in local time: the stamp in front of plain log lines.
std::string FormatLogStamp(Time t);
// "2006-01-02 15:04:05.999999999 -0700 MST": the default text of a time.
// Without a zone abbreviation the offset stands in its place ("+0545").
std::string FormatDefault(Time t, Zone z = Zone::kLocal);
void AppendDefault(std::string& out, Time t, Zone z = Zone::kLocal);
// "2006-01-02T15-04-05.000" in UTC: safe in file names, sorts by time.
std::string FormatBackupName(Time t);

}  // namespace camdrv::base
