#pragma once
// A point in time together with the zone offset it was read in. Time alone is
// an instant; records that must print a time the way its maker gave it (an
// alarm time a driver stamped in its own zone) keep the offset beside it.
#include <cstdint>
#include <string>

#include "base/time.h"

namespace camdrv::base {

struct ZonedTime {
  base::Time Time;
  int32_t Offset = 0;  // seconds east of UTC

  // Now, in the local zone of the process.
  static ZonedTime Now();
  // t read in the local zone of the process (the offset in force at t).
  static ZonedTime Local(base::Time t);
  static ZonedTime UTC(base::Time t) { return ZonedTime{t, 0}; }
  // t read at a fixed offset east of UTC.
  static ZonedTime At(base::Time t, int32_t offset_seconds) { return ZonedTime{t, offset_seconds}; }

  // The calendar reading at the held offset.
  CivilTime Civil() const;

  // "%v": the RFC 3339 text with its fraction.
  std::string String() const;

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// "2006-01-02T15:04:05Z07:00" at the held offset: whole seconds (the fraction is
// dropped, not rounded), "Z" for a zero offset, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339(const ZonedTime& t);
void AppendRFC3339(std::string& out, const ZonedTime& t);
// The same with up to nine fraction digits, trailing zeros removed.
std::string FormatRFC3339Nano(const ZonedTime& t);

}  // namespace camdrv::base
