#pragma once
// Number texts shared by fmt, the JSON writer and the value conversions: integers,
// and floats in their shortest round-trip digits laid out the way the platform
// prints them ('g', 'f', 'e' and the JSON rule).
#include <cstdint>
#include <string>
#include <string_view>

namespace camdrv::base {

// Decimal digits of a finite float: value = 0.d1d2...dn × 10^dp.
struct FloatDigits {
  char digits[32];
  int nd = 0;   // number of digits (no trailing zeros; 0 for zero)
  int dp = 0;   // position of the decimal point
  bool neg = false;
};

// The shortest digits that read back as the same float (bits 32 or 64).
FloatDigits ShortestDigits(double v, int bits);
// v rounded to n significant digits (n >= 1), trailing zeros removed.
FloatDigits RoundedDigits(double v, int n);

// 'f' layout with `decimals` digits after the point (-1: exactly the digits there are).
void AppendFixed(std::string& out, const FloatDigits& d, int decimals);
// 'e' layout with `decimals` mantissa decimals (-1: all digits), exponent with at least two digits.
void AppendExp(std::string& out, const FloatDigits& d, int decimals, char e = 'e');

// strconv-style texts. bits is 32 or 64. Non-finite values give "NaN", "+Inf", "-Inf".
void AppendFloatG(std::string& out, double v, int bits, int prec = -1, bool upper = false);
void AppendFloatF(std::string& out, double v, int bits, int prec = -1);
void AppendFloatE(std::string& out, double v, int bits, int prec = -1, bool upper = false);
// The JSON number text: shortest digits, exponent form only below 1e-6 or from 1e21 on,
// the exponent without leading zeros (1e-7, 1e+21). The caller refuses non-finite values.
void AppendFloatJSON(std::string& out, double v, int bits);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

std::string FormatFloatG(double v, int bits);  // "%v" of a float
std::string FormatFloatF(double v, int bits);  // shortest digits, never an exponent

}  // namespace camdrv::base
