/*
 * Formats a ZonedTime as RFC 3339 text. The instant is shifted by the held offset and read as UTC,
 * which gives the wall clock at that offset. AppendWhole writes the date and whole seconds,
 * AppendOffset writes the zone suffix, and the Nano form puts a trimmed fraction between them.
 */
#include "base/zoned_time.h"

#include <cstdio>
#include <limits>

namespace camdrv::base {
namespace {

// The instant moved by the offset, so that its UTC reading is the wall clock at
// the offset. Saturates at the ends of Time's range.
Time Shifted(Time t, int32_t offset) {
  // Widened before multiplying, because an int32 offset times 10^9 overflows 32 bits for any
  // offset beyond two seconds.
  const int64_t d = static_cast<int64_t>(offset) * 1000000000;
  int64_t ns = 0;
  if (__builtin_add_overflow(t.ns, d, &ns)) {
    ns = d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Time(ns);
}

void AppendWhole(std::string& out, const CivilTime& c) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
  out.append(buf, static_cast<size_t>(n));
}

void AppendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // Negating in int64 keeps the most negative int32 from overflowing. For -19800 s, m is 330,
  // printed as -05:30.
  int64_t m = offset < 0 ? -static_cast<int64_t>(offset) / 60 : offset / 60;  // seconds are not shown
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(m / 60), static_cast<int>(m % 60));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

ZonedTime ZonedTime::Now() { return Local(Time::Now()); }

ZonedTime ZonedTime::Local(base::Time t) { return ZonedTime{t, base::Civil(t, Zone::kLocal).offset}; }

CivilTime ZonedTime::Civil() const {
  // The UTC reading of the shifted instant is the wall clock at Offset; the real offset is then
  // put back and the zone name from the UTC reading cleared.
  CivilTime c = base::Civil(Shifted(Time, Offset), Zone::kUTC);
  c.offset = Offset;
  c.zone_name[0] = '\0';
  return c;
}

void AppendRFC3339(std::string& out, const ZonedTime& t) {
  AppendWhole(out, t.Civil());
  AppendOffset(out, t.Offset);
}

std::string FormatRFC3339(const ZonedTime& t) {
  std::string s;
  AppendRFC3339(s, t);
  return s;
}

std::string FormatRFC3339Nano(const ZonedTime& t) {
  const CivilTime c = t.Civil();
  std::string s;
  AppendWhole(s, c);
  if (c.nanos != 0) {
    char buf[16];
    // For 500000000 ns this gives .500000000, trimmed below to .5. The nonzero check above keeps
    // the loop from emptying the string.
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(c.nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  AppendOffset(s, t.Offset);
  return s;
}

std::string ZonedTime::String() const { return FormatRFC3339Nano(*this); }

}  // namespace camdrv::base
