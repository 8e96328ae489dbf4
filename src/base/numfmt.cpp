#include "base/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace camdrv::base {
namespace {

// Parses to_chars scientific output "-d.ddde±xx" into digits.
FloatDigits FromScientific(const char* b, const char* e) {
  FloatDigits d;
  const char* p = b;
  if (p < e && *p == '-') {
    d.neg = true;
    ++p;
  }
  int exp10 = 0;
  const char* ep = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(e - p)));
  const char* mend = ep ? ep : e;
  for (; p < mend; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.nd++] = *p;
  }
  if (ep) std::from_chars(ep + 1 + (ep[1] == '+' ? 1 : 0), e, exp10);
  // Drop trailing zeros; a zero value has no digits.
  while (d.nd > 0 && d.digits[d.nd - 1] == '0') --d.nd;
  d.dp = d.nd == 0 ? 0 : exp10 + 1;
  return d;
}

void AppendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else {
    out += v > 0 ? "+Inf" : "-Inf";
  }
}

}  // namespace

FloatDigits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  FloatDigits d = FromScientific(buf, r.ptr);
  if (std::signbit(v)) d.neg = true;
  return d;
}

FloatDigits RoundedDigits(double v, int n) {
  if (n < 1) n = 1;
  if (n > 17) n = 17;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, n - 1);
  FloatDigits d = FromScientific(buf, r.ptr);
  if (std::signbit(v)) d.neg = true;
  return d;
}

void AppendFixed(std::string& out, const FloatDigits& d, int decimals) {
  if (d.neg) out += '-';
  // Integer part.
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out += i < d.nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  int have = d.nd - d.dp;  // digits after the point
  if (decimals < 0) decimals = have > 0 ? have : 0;
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) {
      int idx = d.dp + i;
      out += (idx >= 0 && idx < d.nd) ? d.digits[idx] : '0';
    }
  }
}

void AppendExp(std::string& out, const FloatDigits& d, int decimals, char e) {
  if (d.neg) out += '-';
  out += d.nd > 0 ? d.digits[0] : '0';
  if (decimals < 0) decimals = d.nd > 1 ? d.nd - 1 : 0;
  if (decimals > 0) {
    out += '.';
    for (int i = 1; i <= decimals; ++i) out += i < d.nd ? d.digits[i] : '0';
  }
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  AppendInt(out, exp);
}

void AppendFloatG(std::string& out, double v, int bits, int prec, bool upper) {
  if (!std::isfinite(v)) return AppendSpecial(out, v);
  bool shortest = prec < 0;
  FloatDigits d;
  if (shortest) {
    d = ShortestDigits(v, bits);
  } else {
    if (prec == 0) prec = 1;
    d = RoundedDigits(v, prec);
  }
  int eprec = shortest ? 6 : prec;
  if (!shortest && eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    AppendExp(out, d, -1, upper ? 'E' : 'e');
    return;
  }
  AppendFixed(out, d, -1);
}

void AppendFloatF(std::string& out, double v, int bits, int prec) {
  if (!std::isfinite(v)) return AppendSpecial(out, v);
  if (prec < 0) {
    AppendFixed(out, ShortestDigits(v, bits), -1);
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
  if (r.ec == std::errc()) {
    out.append(buf, r.ptr);
  } else {
    std::string big(1100, '\0');
    auto r2 = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, prec);
    out.append(big.data(), r2.ptr);
  }
}

void AppendFloatE(std::string& out, double v, int bits, int prec, bool upper) {
  if (!std::isfinite(v)) return AppendSpecial(out, v);
  if (prec < 0) {
    AppendExp(out, ShortestDigits(v, bits), -1, upper ? 'E' : 'e');
    return;
  }
  AppendExp(out, RoundedDigits(v, prec + 1), prec, upper ? 'E' : 'e');
}

void AppendFloatJSON(std::string& out, double v, int bits) {
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (bits == 32) {
      float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  FloatDigits d = ShortestDigits(v, bits);
  if (!exp) {
    AppendFixed(out, d, -1);
    return;
  }
  // The JSON form drops the exponent's leading zero: 1e-7, not 1e-07.
  size_t start = out.size();
  AppendExp(out, d, -1, 'e');
  size_t n = out.size() - start;
  if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
    out.erase(out.size() - 2, 1);
  }
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string FormatFloatG(double v, int bits) {
  std::string s;
  AppendFloatG(s, v, bits);
  return s;
}

std::string FormatFloatF(double v, int bits) {
  std::string s;
  AppendFloatF(s, v, bits);
  return s;
}

}  // namespace camdrv::base
