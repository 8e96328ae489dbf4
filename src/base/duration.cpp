#include "base/duration.h"

#include "base/numparse.h"

namespace camdrv::base {

namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the digits of v below prec places, leaving out trailing zeros (and
// the point when all are zero), ending just before w. Returns the new start
// and v without those places.
char* FracInto(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* IntInto(char* w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string_view FormatDuration(Duration d, char (&buf)[kDurationTextMax]) {
  char* const end = buf + kDurationTextMax;
  char* w = end;
  // Negating in unsigned arithmetic keeps the int64 minimum exact.
  uint64_t u = static_cast<uint64_t>(d.ns);
  const bool neg = d.ns < 0;
  if (neg) u = 0 - u;

  if (u < static_cast<uint64_t>(kSecond.ns)) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return {w, static_cast<size_t>(end - w)};
    }
    if (u < static_cast<uint64_t>(kMicrosecond.ns)) {
      prec = 0;
      *--w = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond.ns)) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FracInto(w, u, prec);
    w = IntInto(w, u);
  } else {
    *--w = 's';
    w = FracInto(w, u, 9);
    w = IntInto(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = IntInto(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = IntInto(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return {w, static_cast<size_t>(end - w)};
}

std::string FormatDuration(Duration d) {
  char buf[kDurationTextMax];
  return std::string(FormatDuration(d, buf));
}

void AppendDuration(std::string& out, Duration d) {
  char buf[kDurationTextMax];
  out += FormatDuration(d, buf);
}

namespace {

// Quotes a text for an error message: printable ASCII as is (with '"' and '\'
// escaped), every other byte of a non-ASCII or control character as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') q += '\\';
      q += ch;
    }
  }
  q += '"';
  return q;
}

DurationParse Invalid(std::string_view orig) {
  return {Duration(), "time: invalid duration " + Quote(orig)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t UnitNs(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" /* U+00B5 */ || u == "\xce\xbcs" /* U+03BC */) return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

}  // namespace

DurationParse ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  const bool neg = TakeSign(&s);
  if (s == "0") return {};
  if (s.empty()) return Invalid(orig);

  while (!s.empty()) {
    uint64_t v = 0;  // the integer part
    uint64_t f = 0;  // the fraction's digits, value f / scale
    double scale = 1;

    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    // The integer part; more than 2^63 cannot be a duration.
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return Invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits past the precision of uint64 are read and dropped.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);  // no digits, as in ".s"

    // The unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return {Duration(), "time: missing unit in duration " + Quote(orig)};
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNs(u);
    if (unit == 0) {
      return {Duration(), "time: unknown unit " + Quote(u) + " in duration " + Quote(orig)};
    }
    if (v > kTwo63 / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond: the
      // product is at most 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Invalid(orig);
    }
    // Checked before adding: two terms of 2^63 would wrap to 0.
    if (v > kTwo63 - d) return Invalid(orig);
    d += v;
  }
  if (neg) return {Duration(static_cast<int64_t>(0 - d)), {}};
  if (d > kTwo63 - 1) return Invalid(orig);
  return {Duration(static_cast<int64_t>(d)), {}};
}

}  // namespace camdrv::base
