/*
 * Turns a Time into a calendar reading and into the platform's fixed text forms. Civil reads local
 * time through localtime_r, or works out UTC from whole days since 1970 plus the seconds left
 * within the day. Each formatter calls Civil first, then writes the fields into a 64-byte stack
 * Buf through small helpers that pad digits, trim or truncate the fraction, and write the offset.
 * The result is copied out once at the end. The Append forms add to the end of the caller's
 * string, and the Format forms wrap them with a fresh string.
 */
#include "base/time.h"

#include <time.h>

#include <cstring>
#include <limits>

#include "base/clock.h"

namespace camdrv::base {

Time Time::Now() {
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(WallNow().time_since_epoch()).count());
}

Time Time::FromUnixMilli(int64_t ms) {
  int64_t n = 0;
  // On overflow the result saturates by the sign of ms, so FromUnixMilli(INT64_MAX) gives
  // INT64_MAX and FromUnixMilli(INT64_MIN) gives INT64_MIN.
  if (__builtin_mul_overflow(ms, int64_t{1000000}, &n)) {
    n = ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return Time(n);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  int64_t n = 0;
  // Either the multiply or the addition of nsec can overflow; the end chosen then follows the sign
  // of sec alone, so FromUnix(INT64_MAX / 2) gives INT64_MAX.
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &n) ||
      __builtin_add_overflow(n, nsec, &n)) {
    n = sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return Time(n);
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Shifts the day count so that each year begins on March 1 and counts in 400-year eras of 146097
  // days; the adjusted division keeps negative day counts in the era before, and a leap day falls
  // at the end of its shifted year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Shifted months 0..9 are March through December and 10..11 are January and February; those two
  // belong to the next calendar year, hence the +1 below.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

CivilTime Civil(Time t, Zone z) {
  CivilTime c{};
  const int64_t sec = t.Unix();
  c.nanos = t.Nanosecond();
  if (z == Zone::kLocal) {
    const time_t tt = static_cast<time_t>(sec);
    tm lt{};
    if (localtime_r(&tt, &lt) != nullptr) {
      c.year = lt.tm_year + 1900;
      c.month = lt.tm_mon + 1;
      c.day = lt.tm_mday;
      c.hour = lt.tm_hour;
      c.minute = lt.tm_min;
      c.second = lt.tm_sec;
      c.offset = static_cast<int>(lt.tm_gmtoff);
      if (lt.tm_zone != nullptr) {
        // c was zero-filled, so copying at most 15 bytes always leaves zone_name terminated.
        std::strncpy(c.zone_name, lt.tm_zone, sizeof c.zone_name - 1);
      }
      return c;
    }
    // No local reading (cannot happen within Time's range): fall back to UTC.
  }
  // sec is already floored by Unix(), and a negative remainder borrows a day: sec = -1 gives days
  // 0 and rem -1, then days -1 and rem 86399, which reads 1969-12-31 23:59:59.
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.offset = 0;
  std::memcpy(c.zone_name, "UTC", 4);
  return c;
}

namespace {

// A small writer over a stack buffer; every form here fits in 64 bytes.
struct Buf {
  char data[64];
  size_t n = 0;

  // Put checks no bound: each caller keeps its whole form under 64 bytes.
  void Put(char c) { data[n++] = c; }
  // Writes v in decimal, zero-padded to width after any sign, so Digits(5, 2) writes "05" and
  // Digits(-44, 4) writes "-0044". The digits are gathered in reverse in tmp and copied back.
  void Digits(int v, int width) {
    // Years keep their sign in front; the other fields are never negative.
    if (v < 0) {
      Put('-');
      v = -v;
    }
    char tmp[12];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (int i = k; i < width; ++i) Put('0');
    while (k > 0) Put(tmp[--k]);
  }
  // Stops at the terminator or when the buffer is full.
  void Text(const char* s) {
    while (*s != '\0' && n < sizeof data) Put(*s++);
  }
  std::string_view View() const { return {data, n}; }
};

// Every field is two digits except the four-digit year, so the output has a fixed width for years
// 0 to 9999.
void DateTime(Buf& b, const CivilTime& c, char date_sep, char mid, char time_sep) {
  b.Digits(c.year, 4);
  b.Put(date_sep);
  b.Digits(c.month, 2);
  b.Put(date_sep);
  b.Digits(c.day, 2);
  b.Put(mid);
  b.Digits(c.hour, 2);
  b.Put(time_sep);
  b.Digits(c.minute, 2);
  b.Put(time_sep);
  b.Digits(c.second, 2);
}

// The fraction with trailing zeros removed, nothing when it is zero.
void TrimmedFraction(Buf& b, int32_t nanos) {
  // Example: 120000000 drops seven zeros, leaving 12 with 2 digits, written ".12". 999999 has no
  // zero to drop and is padded to ".000999999".
  if (nanos == 0) return;
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  b.Put('.');
  b.Digits(nanos, digits);
}

void Millis(Buf& b, int32_t nanos) {
  b.Put('.');
  // Truncates rather than rounds, so 999999 ns writes ".000".
  b.Digits(nanos / 1000000, 3);
}

// "Z" for offset 0, else ±hh:mm; seconds of an offset are dropped.
void IsoOffset(Buf& b, int offset) {
  if (offset == 0) {
    b.Put('Z');
    return;
  }
  // Division toward zero drops leftover seconds: 19800 becomes 330 minutes, written "+05:30", and
  // -14400 is written "-04:00".
  int minutes = offset / 60;
  if (minutes < 0) {
    b.Put('-');
    minutes = -minutes;
  } else {
    b.Put('+');
  }
  b.Digits(minutes / 60, 2);
  b.Put(':');
  b.Digits(minutes % 60, 2);
}

// Like IsoOffset, but never "Z" and without a colon: 28800 writes "+0800".
void NumericOffset(Buf& b, int offset) {
  int minutes = offset / 60;
  if (minutes < 0) {
    b.Put('-');
    minutes = -minutes;
  } else {
    b.Put('+');
  }
  b.Digits(minutes / 60, 2);
  b.Digits(minutes % 60, 2);
}

}  // namespace

void AppendRFC3339Nano(std::string& out, Time t, Zone z) {
  const CivilTime c = Civil(t, z);
  Buf b;
  DateTime(b, c, '-', 'T', ':');
  TrimmedFraction(b, c.nanos);
  IsoOffset(b, c.offset);
  out += b.View();
}

std::string FormatRFC3339Nano(Time t, Zone z) {
  std::string s;
  AppendRFC3339Nano(s, t, z);
  return s;
}

void AppendRFC3339Milli(std::string& out, Time t, Zone z) {
  const CivilTime c = Civil(t, z);
  Buf b;
  DateTime(b, c, '-', 'T', ':');
  Millis(b, c.nanos);
  IsoOffset(b, c.offset);
  out += b.View();
}

std::string FormatRFC3339Milli(Time t, Zone z) {
  std::string s;
  AppendRFC3339Milli(s, t, z);
  return s;
}

void AppendDateTime(std::string& out, Time t) {
  const CivilTime c = Civil(t, Zone::kLocal);
  Buf b;
  DateTime(b, c, '-', ' ', ':');
  out += b.View();
}

std::string FormatDateTime(Time t) {
  std::string s;
  AppendDateTime(s, t);
  return s;
}

std::string FormatLogStamp(Time t) {
  const CivilTime c = Civil(t, Zone::kLocal);
  Buf b;
  DateTime(b, c, '/', ' ', ':');
  return std::string(b.View());
}

void AppendDefault(std::string& out, Time t, Zone z) {
  const CivilTime c = Civil(t, z);
  Buf b;
  DateTime(b, c, '-', ' ', ':');
  TrimmedFraction(b, c.nanos);
  b.Put(' ');
  NumericOffset(b, c.offset);
  b.Put(' ');
  // Without an abbreviation, the numeric offset is written a second time in its place.
  if (c.zone_name[0] != '\0') {
    b.Text(c.zone_name);
  } else {
    NumericOffset(b, c.offset);
  }
  out += b.View();
}

std::string FormatDefault(Time t, Zone z) {
  std::string s;
  AppendDefault(s, t, z);
  return s;
}

std::string FormatBackupName(Time t) {
  const CivilTime c = Civil(t, Zone::kUTC);
  Buf b;
  // Dashes between the time fields keep colons out of the name, and fixed widths in UTC make the
  // names sort by time.
  DateTime(b, c, '-', 'T', '-');
  Millis(b, c.nanos);
  return std::string(b.View());
}

}  // namespace camdrv::base
