#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace camdrv::convert {

// An exact decimal number: coefficient × 10^exponent.
//
// Readings and configured bounds enter as the shortest decimal that reads back as the
// same float, so the arithmetic of the tag rules sees 0.1 as exactly one tenth and
// 1.005 as exactly 1.005. Every operation is exact except Div, which rounds to
// kDivisionPlaces places, and Round, which rounds on request; both round half away
// from zero.
//
// The coefficient lives in an int64_t while it fits; only results that overflow it
// move to a shared, immutable cpp_int. The values a data point normally carries
// (readings with up to 17 significant digits, scaled and rounded) therefore never
// allocate. A Decimal is immutable and cheap to copy; copies may be used from any
// number of threads.
class Decimal {
 public:
  using BigInt = boost::multiprecision::cpp_int;

  // Places kept after the decimal point by Div.
  static constexpr int32_t kDivisionPlaces = 16;

  // Zero.
  Decimal() = default;

  static Decimal FromInt64(int64_t v);
  static Decimal FromUint64(uint64_t v);
  // The shortest decimal that reads back as v; none for NaN and infinities.
  static std::optional<Decimal> FromDouble(double v);
  // The shortest decimal that reads back as v as a 32-bit float (0.1f gives 0.1).
  static std::optional<Decimal> FromFloat(float v);
  // coefficient × 10^exponent.
  static Decimal FromParts(int64_t coefficient, int64_t exponent);
  static Decimal FromParts(const BigInt& coefficient, int64_t exponent);
  // Plain or exponent notation: optional sign, digits with an optional point, optional
  // "e" exponent ("-12.5", "1e-7", ".5"). None for anything else, and for exponents
  // beyond ±1,000,000, which no float reaches and which would make the text form and
  // the aligning of exponents unreasonably large.
  static std::optional<Decimal> Parse(std::string_view text);

  // -1, 0 or 1.
  int Sign() const;
  bool IsZero() const { return !big_ && small_ == 0; }
  // -1, 0 or 1 as *this is below, equal to or above o.
  int Compare(const Decimal& o) const;

  Decimal Neg() const;
  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // *this ÷ o rounded to kDivisionPlaces places, half away from zero; none when o is 0.
  std::optional<Decimal> Div(const Decimal& o) const;
  // Rounded to a multiple of 10^-places, half away from zero; negative places round to
  // tens, hundreds, ... A value that already has no more places is returned as it is,
  // and a value far below the rounding unit becomes 0 without building the unit, so
  // any int32_t finishes at once.
  Decimal Round(int32_t places) const;

  // The nearest 64-bit float (ties to even); ±infinity beyond the float range.
  double ToDouble() const;
  // Plain notation without exponent and without trailing zeros after the point:
  // "0.9999999999999999", "-12.5", "1240", "0".
  std::string String() const;

  // The value in its normal form: the coefficient has no trailing decimal zeros (and
  // is 0 with exponent 0 for zero), so equal values have equal parts.
  BigInt Coefficient() const;
  int64_t Exponent() const { return exp_; }
  // True while the coefficient is held without allocation.
  bool IsSmall() const { return !big_; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Compare(b) <=> 0;
  }
  friend Decimal operator+(const Decimal& a, const Decimal& b) { return a.Add(b); }
  friend Decimal operator-(const Decimal& a, const Decimal& b) { return a.Sub(b); }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return a.Mul(b); }
  Decimal operator-() const { return Neg(); }

 private:
  static Decimal Make(__int128 coefficient, int64_t exponent);
  static Decimal Make(BigInt coefficient, int64_t exponent);

  // Invariant: big_ is set only when the coefficient does not fit in int64_t; the
  // coefficient has no trailing decimal zeros; zero is 0 × 10^0.
  int64_t small_ = 0;
  int64_t exp_ = 0;
  std::shared_ptr<const BigInt> big_;
};

}  // namespace camdrv::convert
