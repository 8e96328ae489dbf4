#include "driver/convert/decimal.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace camdrv::convert {

namespace {

using BigInt = Decimal::BigInt;
using i128 = __int128;

constexpr int kMaxPow128 = 38;  // 10^38 < 2^127

constexpr std::array<i128, kMaxPow128 + 1> MakePow10() {
  std::array<i128, kMaxPow128 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow128; ++i) t[i] = t[i - 1] * 10;
  return t;
}
constexpr auto kPow10 = MakePow10();

constexpr int64_t kMinExponentText = -1000000;
constexpr int64_t kMaxExponentText = 1000000;

// Powers of ten up to the span of the float range are cached: aligning a float's
// exponent with another never needs more.
constexpr uint64_t kCachedBigPowers = 800;

BigInt Pow10Big(uint64_t n) {
  static const std::vector<BigInt> cache = [] {
    std::vector<BigInt> v(kCachedBigPowers);
    v[0] = 1;
    for (uint64_t i = 1; i < kCachedBigPowers; ++i) v[i] = v[i - 1] * 10;
    return v;
  }();
  if (n < kCachedBigPowers) return cache[n];
  return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n));
}

bool FitsInt64(i128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

BigInt ToBig(i128 v) {
  bool neg = v < 0;
  unsigned __int128 m = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  BigInt r = static_cast<uint64_t>(m >> 64);
  r <<= 64;
  r |= static_cast<uint64_t>(m);
  return neg ? BigInt(-r) : r;
}

i128 Abs128(i128 v) { return v < 0 ? -v : v; }

// Rounds num ÷ den to an integer, half away from zero. den != 0; |num|, |den| < 2^127.
i128 DivRoundHalfAway(i128 num, i128 den) {
  i128 q = num / den;
  i128 r = Abs128(num % den);
  i128 d = Abs128(den);
  // 2|r| >= |d| written so that it cannot overflow.
  if (r >= d - r) q += ((num < 0) != (den < 0)) ? -1 : 1;
  return q;
}

BigInt DivRoundHalfAway(const BigInt& num, const BigInt& den) {
  BigInt q, r;
  boost::multiprecision::divide_qr(num, den, q, r);
  BigInt twice = abs(r) * 2;
  if (twice >= abs(den)) q += ((num.sign() < 0) != (den.sign() < 0)) ? -1 : 1;
  return q;
}

int DigitCount(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

uint64_t AbsU64(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// An upper bound of the number of decimal digits of |c|.
uint64_t DigitsUpperBound(const BigInt& c) {
  if (c.is_zero()) return 1;
  uint64_t bits = boost::multiprecision::msb(abs(c)) + 1;
  return bits * 30103 / 100000 + 1;
}

template <class F>
std::optional<Decimal> FromShortest(F v) {
  if (!std::isfinite(v)) return std::nullopt;
  // An integral float below 2^53 is its own shortest decimal: floats there are at most
  // 1 apart, so no decimal with fewer digits lies within half a step of it. Bounds and
  // counters are mostly such numbers, and this skips the digit generation.
  constexpr F kExactIntegers = static_cast<F>(std::numeric_limits<F>::digits < 53
                                                  ? (int64_t{1} << std::numeric_limits<F>::digits)
                                                  : (int64_t{1} << 53));
  if (v > -kExactIntegers && v < kExactIntegers && v == static_cast<F>(static_cast<int64_t>(v))) {
    return Decimal::FromInt64(static_cast<int64_t>(v));
  }
  // Scientific form gives the shortest round-trip digits without the padding that the
  // fixed form would add: "1.005e+00", "-1e-07".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  int64_t coef = 0;
  int64_t frac = 0;
  bool in_frac = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      in_frac = true;
      continue;
    }
    coef = coef * 10 + (*p - '0');
    if (in_frac) ++frac;
  }
  int64_t e = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool eneg = false;
    if (*p == '+' || *p == '-') eneg = *p++ == '-';
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    if (eneg) e = -e;
  }
  return Decimal::FromParts(neg ? -coef : coef, e - frac);
}

}  // namespace

Decimal Decimal::Make(i128 c, int64_t e) {
  Decimal d;
  if (c == 0) return d;
  // 128-bit division is a library call: leave it as soon as the value fits 64 bits.
  while (!FitsInt64(c) && c % 10 == 0) {
    c /= 10;
    ++e;
  }
  if (!FitsInt64(c)) {
    d.exp_ = e;
    d.big_ = std::make_shared<const BigInt>(ToBig(c));
    return d;
  }
  int64_t s = static_cast<int64_t>(c);
  while (s % 10 == 0) {
    s /= 10;
    ++e;
  }
  d.small_ = s;
  d.exp_ = e;
  return d;
}

Decimal Decimal::Make(BigInt c, int64_t e) {
  Decimal d;
  if (c.is_zero()) return d;
  // Strip trailing zeros in large steps first, then one by one.
  static const BigInt kE18 = Pow10Big(18);
  BigInt q, r;
  for (;;) {
    boost::multiprecision::divide_qr(c, kE18, q, r);
    if (!r.is_zero()) break;
    c.swap(q);
    e += 18;
  }
  for (;;) {
    boost::multiprecision::divide_qr(c, BigInt(10), q, r);
    if (!r.is_zero()) break;
    c.swap(q);
    ++e;
  }
  d.exp_ = e;
  if (c >= std::numeric_limits<int64_t>::min() && c <= std::numeric_limits<int64_t>::max()) {
    d.small_ = c.convert_to<int64_t>();
  } else {
    d.big_ = std::make_shared<const BigInt>(std::move(c));
  }
  return d;
}

Decimal Decimal::FromInt64(int64_t v) { return Make(static_cast<i128>(v), 0); }

Decimal Decimal::FromUint64(uint64_t v) { return Make(static_cast<i128>(v), 0); }

std::optional<Decimal> Decimal::FromDouble(double v) { return FromShortest(v); }

std::optional<Decimal> Decimal::FromFloat(float v) { return FromShortest(v); }

Decimal Decimal::FromParts(int64_t coefficient, int64_t exponent) {
  return Make(static_cast<i128>(coefficient), exponent);
}

Decimal Decimal::FromParts(const BigInt& coefficient, int64_t exponent) {
  return Make(BigInt(coefficient), exponent);
}

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  int64_t frac = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++frac;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (i - start >= 8) return std::nullopt;
      e = e * 10 + (s[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  e -= frac;
  if (e < kMinExponentText || e > kMaxExponentText) return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal();
  digits.erase(0, first);
  if (digits.size() <= 18) {
    int64_t c = 0;
    for (char ch : digits) c = c * 10 + (ch - '0');
    return FromParts(neg ? -c : c, e);
  }
  BigInt c(digits);
  if (neg) c = -c;
  return Make(std::move(c), e);
}

int Decimal::Sign() const {
  if (big_) return big_->sign();
  return (small_ > 0) - (small_ < 0);
}

Decimal::BigInt Decimal::Coefficient() const { return big_ ? *big_ : BigInt(small_); }

Decimal Decimal::Neg() const {
  if (big_) return Make(BigInt(-*big_), exp_);
  return Make(-static_cast<i128>(small_), exp_);
}

Decimal Decimal::Add(const Decimal& o) const {
  if (IsZero()) return o;
  if (o.IsZero()) return *this;
  const Decimal& hi = exp_ >= o.exp_ ? *this : o;  // the larger exponent
  const Decimal& lo = exp_ >= o.exp_ ? o : *this;
  uint64_t diff = static_cast<uint64_t>(hi.exp_) - static_cast<uint64_t>(lo.exp_);
  if (!hi.big_ && !lo.big_ && diff <= 19) {
    // |coefficient| < 2^63 and 10^19 < 2^64: the product stays below 2^127.
    i128 sum = static_cast<i128>(hi.small_) * kPow10[diff] + lo.small_;
    return Make(sum, lo.exp_);
  }
  return Make(hi.Coefficient() * Pow10Big(diff) + lo.Coefficient(), lo.exp_);
}

Decimal Decimal::Sub(const Decimal& o) const { return Add(o.Neg()); }

Decimal Decimal::Mul(const Decimal& o) const {
  if (IsZero() || o.IsZero()) return Decimal();
  if (!big_ && !o.big_) return Make(static_cast<i128>(small_) * o.small_, exp_ + o.exp_);
  return Make(Coefficient() * o.Coefficient(), exp_ + o.exp_);
}

int Decimal::Compare(const Decimal& o) const {
  int sa = Sign();
  int sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (!big_ && !o.big_) {
    if (exp_ == o.exp_) return (small_ > o.small_) - (small_ < o.small_);
    const Decimal& hi = exp_ > o.exp_ ? *this : o;
    const Decimal& lo = exp_ > o.exp_ ? o : *this;
    uint64_t diff = static_cast<uint64_t>(hi.exp_) - static_cast<uint64_t>(lo.exp_);
    if (diff <= 19) {
      i128 a = static_cast<i128>(hi.small_) * kPow10[diff];
      i128 b = lo.small_;
      int c = (a > b) - (a < b);
      return &hi == this ? c : -c;
    }
    // Same sign, and the leading digits are far apart: the magnitude of the one whose
    // leading digit stands higher wins.
    int64_t adj_a = DigitCount(AbsU64(small_)) + exp_;
    int64_t adj_b = DigitCount(AbsU64(o.small_)) + o.exp_;
    if (adj_a != adj_b) return (adj_a > adj_b ? 1 : -1) * sa;
  }
  return Sub(o).Sign();
}

std::optional<Decimal> Decimal::Div(const Decimal& o) const {
  if (o.IsZero()) return std::nullopt;
  if (IsZero()) return Decimal();
  // q = round(ca × 10^shift ÷ cb) × 10^-places, where shift = ea − eb + places.
  int64_t shift = exp_ - o.exp_ + kDivisionPlaces;
  if (!big_ && !o.big_ && shift >= -19 && shift <= 19) {
    i128 num = small_;
    i128 den = o.small_;
    if (shift >= 0) {
      num *= kPow10[shift];
    } else {
      den *= kPow10[-shift];
    }
    return Make(DivRoundHalfAway(num, den), -kDivisionPlaces);
  }
  BigInt num = Coefficient();
  BigInt den = o.Coefficient();
  if (shift >= 0) {
    num *= Pow10Big(static_cast<uint64_t>(shift));
  } else {
    den *= Pow10Big(static_cast<uint64_t>(-shift));
  }
  return Make(DivRoundHalfAway(num, den), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  const int64_t unit = -static_cast<int64_t>(places);  // the result is a multiple of 10^unit
  if (IsZero() || exp_ >= unit) return *this;
  const uint64_t drop = static_cast<uint64_t>(unit) - static_cast<uint64_t>(exp_);
  if (!big_) {
    // |coefficient| < 10^19: dropping more than 19 digits leaves less than a tenth of
    // the unit, which rounds to 0.
    if (drop > 19) return Decimal();
    return Make(DivRoundHalfAway(static_cast<i128>(small_), kPow10[drop]), unit);
  }
  // Far below half the unit: 0 at once, without building 10^drop.
  if (drop > DigitsUpperBound(*big_) + 1) return Decimal();
  return Make(DivRoundHalfAway(*big_, Pow10Big(drop)), unit);
}

double Decimal::ToDouble() const {
  if (IsZero()) return 0.0;
  if (!big_) {
    // Both the coefficient and the power of ten are exact floats, so one multiplication
    // or division rounds once, correctly.
    constexpr int64_t kExact = int64_t{1} << 53;
    constexpr double kPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (small_ >= -kExact && small_ <= kExact && exp_ >= -22 && exp_ <= 22) {
      double c = static_cast<double>(small_);
      return exp_ >= 0 ? c * kPow10d[exp_] : c / kPow10d[-exp_];
    }
  }
  std::string digits = big_ ? BigInt(abs(*big_)).str() : std::to_string(AbsU64(small_));
  const bool neg = Sign() < 0;
  const int64_t adjusted = static_cast<int64_t>(digits.size()) + exp_;
  // The largest float is below 10^309 and half the smallest one above 10^-325.
  if (adjusted > 310) return neg ? -HUGE_VAL : HUGE_VAL;
  if (adjusted < -330) return neg ? -0.0 : 0.0;
  std::string text;
  text.reserve(digits.size() + 24);
  if (neg) text.push_back('-');
  text += digits;
  text.push_back('e');
  text += std::to_string(exp_);
  // from_chars rounds correctly to nearest, ties to even, whatever the number of
  // digits. It refuses results that overflow or underflow to zero without giving the
  // value; strtod gives those (the text has no decimal point, so no locale matters).
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc()) return out;
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits = big_ ? BigInt(abs(*big_)).str() : std::to_string(AbsU64(small_));
  std::string out;
  if (Sign() < 0) out.push_back('-');
  if (exp_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  const uint64_t frac = static_cast<uint64_t>(-exp_);
  if (frac >= digits.size()) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - frac);
    out.push_back('.');
    out.append(digits, digits.size() - frac, std::string::npos);
  }
  return out;
}

}  // namespace camdrv::convert
