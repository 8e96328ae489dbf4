#pragma once
// Durations: a signed count of nanoseconds, printed and parsed in the
// platform's text form ("1m0s", "1.5s", "100µs").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace camdrv::base {

struct Duration {
  int64_t ns = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit on purpose
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double Seconds() const { return static_cast<double>(ns) / 1e9; }
  constexpr int64_t Milliseconds() const { return ns / 1000000; }
  friend constexpr auto operator<=>(Duration, Duration) = default;
  // The arithmetic saturates: lengths come from the configuration and from
  // peers, and a result beyond the range is the longest (or most negative)
  // length there is, never a wrapped one.
  friend constexpr Duration operator*(Duration d, int64_t k) {
    int64_t r = 0;
    if (__builtin_mul_overflow(d.ns, k, &r)) return (d.ns < 0) != (k < 0) ? Min() : Max();
    return Duration(r);
  }
  friend constexpr Duration operator*(int64_t k, Duration d) { return d * k; }
  friend constexpr Duration operator-(Duration a, Duration b) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a.ns, b.ns, &r)) return a.ns < 0 ? Min() : Max();
    return Duration(r);
  }
  friend constexpr Duration operator+(Duration a, Duration b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a.ns, b.ns, &r)) return a.ns < 0 ? Min() : Max();
    return Duration(r);
  }

  static constexpr Duration Max() { return Duration(INT64_MAX); }
  static constexpr Duration Min() { return Duration(INT64_MIN); }
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * 1000000000LL};
inline constexpr Duration kHour{3600 * 1000000000LL};

// The longest text form is that of the int64 minimum, "-2562047h47m16.854775808s"
// (25 bytes); a buffer of this size always holds it.
inline constexpr size_t kDurationTextMax = 32;

// The text form: "0s", "1.5s", "1m0s", "2h3m4.5s", "100µs", "1ns". Units below
// a second are used only for durations under one second; a zero fraction is
// left out; the sign leads.
std::string FormatDuration(Duration d);
// Writes the text form at the end of buf and returns a view of it: no allocation.
std::string_view FormatDuration(Duration d, char (&buf)[kDurationTextMax]);
void AppendDuration(std::string& out, Duration d);

// The outcome of ParseDuration: err is empty on success, else the reason, as
// in `time: invalid duration "x"`.
struct DurationParse {
  Duration d;
  std::string err;
  bool ok() const { return err.empty(); }
};

// Reads a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an optional leading
// sign: "300ms", "-1.5h", "2h45m". "0" alone needs no unit. Values beyond the
// int64 range of nanoseconds fail.
DurationParse ParseDuration(std::string_view s);

}  // namespace camdrv::base
