/*
 * Turns printf-style format strings and typed arguments into text in the manner of Go's fmt.
 * AppendFormat scans the format and builds one FmtState per verb from its flags, width and
 * precision. It then hands that state to the argument's format function, which lands in the
 * fmtdetail functions; these pick a form by verb and write through FmtState::Pad. Verbs a type
 * does not take print as "%!verb(type=value)", and leftover arguments print in an EXTRA list.
 * AppendPrint prints every argument in its default form for Sprint and Sprintln.
 */
#include "base/fmt.h"

#include <cmath>
#include <cstdio>

#include "base/numfmt.h"
#include "base/time.h"
#include "base/utf8.h"

namespace camdrv::base {

namespace {

// Counts runes rather than bytes, so that padding lines up for multi-byte text: "é" is two bytes
// but takes one column.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s.substr(i));
    i += static_cast<size_t>(r.width);
    ++n;
  }
  return n;
}

// Writes nothing for zero or negative counts, so callers may pass a width minus a length without
// checking it.
void WriteSpaces(std::string& out, int n, char c = ' ') {
  if (n > 0) out.append(static_cast<size_t>(n), c);
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Go's strconv.Quote (ASCII-only false): printable runes kept, others escaped.
void AppendQuoted(std::string& out, std::string_view s, char quote = '"') {
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.substr(i));
    // A byte that does not start a valid sequence is written as \x and its two hex digits (byte
    // 0xff gives \xff), and the scan moves on by one byte.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      out += kHexLower[static_cast<unsigned char>(s[i]) >> 4];
      out += kHexLower[static_cast<unsigned char>(s[i]) & 15];
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += static_cast<size_t>(d.width);
    // Only the quote in use is escaped, plus the backslash: a '"' needs a backslash in
    // double-quoted text, and a '\'' needs one in a rune literal.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    // A continue inside this switch continues the outer loop; a break only leaves the switch and
    // falls through to the numeric escapes.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      out += kHexLower[(r >> 4) & 15];
      out += kHexLower[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHexLower[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHexLower[(r >> sh) & 15];
    }
  }
  out += quote;
}

// Each byte becomes two hex digits. With the space flag, bytes are separated and '#' prefixes
// every byte; without it, '#' prefixes only the first. For "ab", "% #x" gives "0x61 0x62" and
// "%#x" gives "0x6162".
void AppendHexText(const FmtState& st, std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  for (size_t i = 0; i < s.size(); ++i) {
    if (st.space && i > 0) out += ' ';
    if (st.sharp && (st.space || i == 0)) out += upper ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// Integers with Go's flags: precision is the minimum digit count, the zero flag
// pads after the sign, '#' adds the base prefix.
void FmtInteger(FmtState& st, uint64_t mag, bool neg, int base, bool upper) {
  // Digits are written backwards from the end of the buffer; 80 bytes hold the 64 binary digits of
  // the largest magnitude.
  char buf[80];
  int pos = sizeof buf;
  const char* digits = upper ? kHexUpper : kHexLower;
  int prec = st.prec;
  // Zero padding applies only with a width, no '-' and no precision, because a precision already
  // fixes the digit count.
  bool zero_pad = st.zero && !st.minus && st.width >= 0 && st.prec < 0;
  // "%.0d" of 0 gives "" and "%5.0d" gives five blanks, since the zero flag is cleared before
  // padding.
  if (prec == 0 && mag == 0) {
    // Go prints nothing for a zero with precision 0, only padding.
    std::string none;
    FmtState s = st;
    s.zero = false;
    s.Pad(none);
    return;
  }
  // The loop always writes at least one digit, so a zero magnitude prints as "0".
  while (mag > 0 || pos == static_cast<int>(sizeof buf)) {
    buf[--pos] = digits[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
    if (mag == 0) break;
  }
  int ndig = static_cast<int>(sizeof buf) - pos;
  std::string num;
  if (neg) num += '-';
  else if (st.plus) num += '+';
  else if (st.space) num += ' ';
  // Octal '#' adds a leading 0 only when the first digit is not already 0.
  if (st.sharp) {
    if (base == 16) num += upper ? "0X" : "0x";
    else if (base == 8 && buf[pos] != '0') num += '0';
    else if (base == 2) num += "0b";
  }
  int want = prec;
  // Zero padding puts the zeros between the sign or prefix and the digits. For "%06d" of -42, num
  // is "-", so want is 5 and ndig is 2; three zeros are added, giving "-00042".
  if (zero_pad) want = st.width - static_cast<int>(num.size());
  for (int i = ndig; i < want; ++i) num += '0';
  num.append(buf + pos, static_cast<size_t>(ndig));
  // The zero flag is cleared so that any remaining width, as with a precision, is filled with
  // blanks.
  FmtState s = st;
  s.zero = false;
  s.Pad(num);
}

void AppendRuneLiteral(std::string& out, uint64_t v) {
  // Values past the largest rune become the replacement rune, and the result is single-quoted: 65
  // gives 'A'.
  char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
  std::string tmp;
  AppendRune(tmp, r);
  AppendQuoted(out, tmp, '\'');
}

}  // namespace

// A negative width means none was given. Padding goes on the right under '-', otherwise on the
// left, using zeros only when zero is set: "%5s" of "ab" gives "   ab".
void FmtState::Pad(std::string_view s) const {
  if (width < 0) {
    *out += s;
    return;
  }
  int n = width - static_cast<int>(RuneCount(s));
  if (n <= 0) {
    *out += s;
  } else if (minus) {
    *out += s;
    WriteSpaces(*out, n);
  } else {
    WriteSpaces(*out, n, zero ? '0' : ' ');
    *out += s;
  }
}

namespace fmtdetail {

// Writes "%!", the verb, "(", the type and "="; the caller adds the value and the closing
// parenthesis.
void BadVerbOpen(FmtState& st, std::string_view type) {
  *st.out += "%!";
  AppendRune(*st.out, static_cast<unsigned char>(st.verb));
  *st.out += '(';
  *st.out += type;
  *st.out += '=';
}

void BadVerbClose(FmtState& st) { *st.out += ')'; }

template <class F>
void BadVerb(FmtState& st, std::string_view type, F&& value) {
  BadVerbOpen(st, type);
  // The value inside the bad-verb form is printed as plain %v, with no flags, width or precision:
  // Sprintf("%d", "x") gives "%!d(string=x)".
  FmtState v = st;
  v.verb = 'v';
  v.plus = v.minus = v.sharp = v.space = v.zero = v.plusV = false;
  v.width = v.prec = -1;
  value(v);
  BadVerbClose(st);
}

void FmtBool(FmtState& st, bool v) {
  if (st.verb == 'v' || st.verb == 't') {
    st.Pad(v ? "true" : "false");
    return;
  }
  BadVerb(st, "bool", [&](FmtState& s) { *s.out += v ? "true" : "false"; });
}

// mag and neg give magnitude and sign for the number verbs; raw is the value's bits as unsigned,
// used by %c, %q and %U.
static void FmtInt(FmtState& st, uint64_t mag, bool neg, uint64_t raw, std::string_view type) {
  switch (st.verb) {
    case 'v':
    case 'd': FmtInteger(st, mag, neg, 10, false); return;
    case 'x': FmtInteger(st, mag, neg, 16, false); return;
    case 'X': FmtInteger(st, mag, neg, 16, true); return;
    case 'o': FmtInteger(st, mag, neg, 8, false); return;
    case 'b': FmtInteger(st, mag, neg, 2, false); return;
    case 'c': {
      std::string s;
      // A negative value, or one past the largest rune, prints as the replacement rune.
      AppendRune(s, neg || raw > kMaxRune ? kRuneError : static_cast<char32_t>(raw));
      st.Pad(s);
      return;
    }
    case 'q': {
      std::string s;
      AppendRuneLiteral(s, neg ? kRuneError : raw);
      st.Pad(s);
      return;
    }
    case 'U': {
      char buf[32];
      // At least four hex digits: 65 gives "U+0041".
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(raw));
      st.Pad(buf);
      return;
    }
    default: break;
  }
  BadVerb(st, type, [&](FmtState& s) { FmtInteger(s, mag, neg, 10, false); });
}

void FmtSigned(FmtState& st, int64_t v, std::string_view type) {
  // The magnitude comes from two's complement on the unsigned value, so INT64_MIN yields
  // 9223372036854775808 without signed overflow.
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  FmtInt(st, mag, v < 0, static_cast<uint64_t>(v), type);
}

void FmtUnsigned(FmtState& st, uint64_t v, std::string_view type) { FmtInt(st, v, false, v, type); }

void FmtFloat(FmtState& st, double v, int bits, std::string_view type) {
  std::string num;
  switch (st.verb) {
    case 'v': AppendFloatG(num, v, bits, st.prec); break;
    case 'g': AppendFloatG(num, v, bits, st.prec); break;
    case 'G': AppendFloatG(num, v, bits, st.prec, true); break;
    case 'f':
    case 'F': AppendFloatF(num, v, bits, st.prec < 0 ? 6 : st.prec); break;
    case 'e': AppendFloatE(num, v, bits, st.prec < 0 ? 6 : st.prec); break;
    case 'E': AppendFloatE(num, v, bits, st.prec < 0 ? 6 : st.prec, true); break;
    default:
      // The inner call gets BadVerb's 'v' state, so the recursion ends in the AppendFloatG case.
      BadVerb(st, type, [&](FmtState& s) { FmtFloat(s, v, bits, type); });
      return;
  }
  // NaN and Inf are padded with blanks only, since the zero flag is cleared. NaN takes '+' or ' '
  // from the flags. A positive Inf becomes "+Inf", or " Inf" under the space flag, unless plus is
  // set, in which case the float writer's text stays.
  if (std::isnan(v)) {
    if (st.plus) num = "+NaN";
    else if (st.space) num = " NaN";
    FmtState s = st;
    s.zero = false;
    s.Pad(num);
    return;
  }
  if (std::isinf(v)) {
    if (v > 0 && !st.plus) num = st.space ? " Inf" : "+Inf";
    FmtState s = st;
    s.zero = false;
    s.Pad(num);
    return;
  }
  // Only non-negative numbers get a sign from the flags; negative ones already start with '-'.
  bool neg = !num.empty() && num[0] == '-';
  if (!neg) {
    if (st.plus) num.insert(num.begin(), '+');
    else if (st.space) num.insert(num.begin(), ' ');
  }
  // Zeros go after any sign: "%08.2f" of -3.5 turns "-3.50" into "-0003.50".
  if (st.zero && !st.minus && st.width > static_cast<int>(num.size())) {
    bool sign = num[0] == '-' || num[0] == '+' || num[0] == ' ';
    size_t at = sign ? 1 : 0;
    num.insert(at, static_cast<size_t>(st.width) - num.size(), '0');
    *st.out += num;
    return;
  }
  FmtState s = st;
  s.zero = false;
  s.Pad(num);
}

void FmtString(FmtState& st, std::string_view v, std::string_view type) {
  switch (st.verb) {
    case 'v':
    case 's': {
      // Precision cuts the text to that many runes, not bytes: "%.2s" of "héllo" gives "hé".
      if (st.prec >= 0) {
        size_t i = 0;
        for (int n = 0; n < st.prec && i < v.size(); ++n) i += static_cast<size_t>(DecodeRune(v.substr(i)).width);
        v = v.substr(0, i);
      }
      FmtState s = st;
      s.zero = false;
      s.Pad(v);
      return;
    }
    case 'q': {
      std::string q;
      // '#' chooses a backquoted raw form only when the text has no backquote, is valid UTF-8 and
      // holds no control characters other than tab. Otherwise the text is double-quoted with
      // escapes.
      if (st.sharp && v.find('`') == std::string_view::npos && ValidString(v) &&
          [&] {
            for (unsigned char c : v)
              if ((c < ' ' && c != '\t') || c == 0x7f) return false;
            return true;
          }()) {
        q = "`" + std::string(v) + "`";
      } else {
        AppendQuoted(q, v);
      }
      st.Pad(q);
      return;
    }
    case 'x':
    case 'X': {
      std::string h;
      AppendHexText(st, h, v, st.verb == 'X');
      st.Pad(h);
      return;
    }
    default:
      BadVerb(st, type, [&](FmtState& s) { *s.out += v; });
  }
}

void FmtBytes(FmtState& st, const uint8_t* p, size_t n, std::string_view type) {
  std::string_view text(reinterpret_cast<const char*>(p), n);
  switch (st.verb) {
    case 's':
    case 'q':
    case 'x':
    // These verbs print the bytes as text. Every other verb prints a bracketed list with each byte
    // under that verb, and the width applies to each byte rather than to the list: "%d" of {1,2}
    // gives "[1 2]".
    case 'X': FmtString(st, text, type); return;
    default: break;
  }
  *st.out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) *st.out += ' ';
    FmtUnsigned(st, p[i], "uint8");
  }
  *st.out += ']';
}

void FmtError(FmtState& st, const Error& e) {
  if (!e) {
    FmtNil(st);
    return;
  }
  switch (st.verb) {
    // Under "%+v", plusV selects the detailed form, which includes the stacks.
    case 'v': FmtString(st, st.plusV ? e.Detailed() : e.Message(), e.TypeName()); return;
    case 's':
    case 'q':
    case 'x':
    case 'X': FmtString(st, e.Message(), e.TypeName()); return;
    default: BadVerb(st, e.TypeName(), [&](FmtState& s) { *s.out += e.Message(); });
  }
}

void FmtDuration(FmtState& st, Duration d) {
  if (st.verb == 'v' || st.verb == 's' || st.verb == 'q') {
    FmtString(st, FormatDuration(d), "time.Duration");
    return;
  }
  // Other verbs print the nanosecond count as an integer: "%d" of one second gives 1000000000.
  FmtSigned(st, d.ns, "time.Duration");
}

void FmtTimeNs(FmtState& st, int64_t unix_ns) { FmtString(st, FormatDefault(Time(unix_ns)), "time.Time"); }

// Nil takes only %v; any other verb gives an unpadded form such as "%!d(<nil>)".
void FmtNil(FmtState& st) {
  if (st.verb == 'v') {
    st.Pad("<nil>");
    return;
  }
  *st.out += "%!";
  AppendRune(*st.out, static_cast<unsigned char>(st.verb));
  *st.out += "(<nil>)";
}

void FmtPointerAddress(FmtState& st, const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  st.Pad(buf);
}

void FmtValue(FmtState& st, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: FmtNil(st); return;
    case Kind::Bool: FmtBool(st, v.AsBool()); return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: FmtSigned(st, v.AsInt(), KindName(v.kind())); return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: FmtUnsigned(st, v.AsUint(), KindName(v.kind())); return;
    case Kind::Float32: FmtFloat(st, v.AsFloat32(), 32, "float32"); return;
    case Kind::Float64: FmtFloat(st, v.AsFloat64(), 64, "float64"); return;
    case Kind::String: FmtString(st, v.AsString(), "string"); return;
    case Kind::Bytes: FmtBytes(st, v.AsBytes().data(), v.AsBytes().size(), "[]uint8"); return;
    case Kind::List: {
      *st.out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) *st.out += ' ';
        first = false;
        FmtState in = st;
        // Nested elements raise the depth, so a pointer inside a list prints as an address rather
        // than as '&' and its target.
        in.depth = st.depth + 1;
        FmtValue(in, e);
      }
      *st.out += ']';
      return;
    }
    case Kind::Map: {
      *st.out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) *st.out += ' ';
        first = false;
        FmtState in = st;
        in.depth = st.depth + 1;
        FmtString(in, k, "string");
        *st.out += ':';
        FmtValue(in, e);
      }
      *st.out += ']';
      return;
    }
    // A record formats itself with this state, so plusV reaches its field names.
    case Kind::Record: v.AsRecord().Format(&st); return;
    case Kind::Pointer: {
      const Value* t = v.Target();
      // Only at depth 0 does a pointer to a list, map or record print as '&' followed by its
      // contents. Deeper pointers, and pointers to other kinds, print as an address.
      if (!t) {
        FmtNil(st);
      } else if (st.depth == 0 && (t->kind() == Kind::List || t->kind() == Kind::Map || t->kind() == Kind::Record)) {
        *st.out += '&';
        FmtValue(st, *t);
      } else {
        FmtPointerAddress(st, t);
      }
      return;
    }
    case Kind::Named: FmtValue(st, v.Underlying()); return;
    case Kind::Error: FmtError(st, v.AsError()); return;
    case Kind::Duration: FmtDuration(st, v.AsDuration()); return;
    case Kind::Time: FmtTimeNs(st, v.AsInt()); return;
  }
}

}  // namespace fmtdetail

void AppendFormat(std::string& out, std::string_view f, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    // Literal text up to the next '%' is copied in a single append.
    size_t start = i;
    while (i < n && f[i] != '%') ++i;
    if (i > start) out.append(f.data() + start, i - start);
    if (i >= n) break;
    ++i;  // '%'
    FmtState st;
    st.out = &out;
    // Flags.
    for (; i < n; ++i) {
      // '-' clears zero, and a later '0' is ignored after '-', because left-justified output is
      // never zero padded.
      char c = f[i];
      if (c == '+') st.plus = true;
      else if (c == '-') st.minus = true, st.zero = false;
      else if (c == '#') st.sharp = true;
      else if (c == ' ') st.space = true;
      else if (c == '0') st.zero = !st.minus;
      else break;
    }
    // Width.
    if (i < n && f[i] == '*') {
      ++i;
      int64_t w = 0;
      // '*' takes the width from the next argument, which must be an integer; a negative one means
      // left-justify, so "%*d" with -5 acts as "%-5d". Anything else prints "%!(BADWIDTH)", and
      // the argument is consumed either way.
      if (argi < args.size() && args[argi].as_int && args[argi].as_int(args[argi].p, &w)) {
        st.width = static_cast<int>(w);
        if (st.width < 0) {
          st.minus = true;
          st.zero = false;
          st.width = -st.width;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argi;
    } else {
      int w = 0;
      bool have = false;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        w = w * 10 + (f[i] - '0');
        // Digits clamp at one million so that a long width cannot overflow int.
        if (w > 1000000) w = 1000000;
        have = true;
        ++i;
      }
      if (have) st.width = w;
    }
    // Precision.
    if (i < n && f[i] == '.') {
      ++i;
      if (i < n && f[i] == '*') {
        ++i;
        int64_t p = 0;
        if (argi < args.size() && args[argi].as_int && args[argi].as_int(args[argi].p, &p)) {
          // A negative '*' precision means no precision.
          st.prec = p < 0 ? -1 : static_cast<int>(p);
        } else {
          out += "%!(BADPREC)";
        }
        ++argi;
      } else {
        // A '.' with no digits after it means precision 0, so "%.s" prints nothing.
        int p = 0;
        while (i < n && f[i] >= '0' && f[i] <= '9') {
          p = p * 10 + (f[i] - '0');
          if (p > 1000000) p = 1000000;
          ++i;
        }
        st.prec = p;
      }
    }
    // A format that ends after '%' and its flags prints "%!(NOVERB)" and stops there.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto vr = DecodeRune(f.substr(i));
    i += static_cast<size_t>(vr.width);
    if (vr.rune == '%') {
      out += '%';
      continue;
    }
    // Non-ASCII verbs become '?' and so print in the bad-verb form; the MISSING form keeps the
    // full rune.
    st.verb = vr.rune < 0x80 ? static_cast<char>(vr.rune) : '?';
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, vr.rune);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // "%+v" moves the plus onto plusV, so numbers get no '+' sign from it while records and errors
    // print their detailed form.
    if (st.verb == 'v' && st.plus) {
      st.plus = false;
      st.plusV = true;
    }
    // %T prints the argument's type name as text, using that verb's flags and width.
    if (st.verb == 'T') {
      st.verb = 's';
      fmtdetail::FmtString(st, a.type(a.p), "string");
      continue;
    }
    // Only Errorf passes a list. So %w under Sprintf, or %w on an argument that is not an Error,
    // prints with the verb still 'w'. An empty error is printed but not collected.
    if (st.verb == 'w') {
      if (wrapped && a.error) {
        const Error& e = *a.error(a.p);
        if (e) wrapped->push_back(e);
        st.verb = 'v';
        a.format(st, a.p);
      } else {
        a.format(st, a.p);  // prints the bad-verb form "%!w(...)"
      }
      continue;
    }
    a.format(st, a.p);
  }
  // Leftover arguments are listed as "%!(EXTRA type=value, ...)", each in its default form.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type(args[k].p);
      out += '=';
      FmtState st;
      st.out = &out;
      args[k].format(st, args[k].p);
    }
    out += ')';
  }
}

void AppendPrint(std::string& out, std::span<const FmtArg> args, bool line) {
  for (size_t k = 0; k < args.size(); ++k) {
    // Sprintln puts a blank between all arguments. Sprint puts one only between neighbours where
    // neither is text: Sprint("a", 1, 2, "b") gives "a1 2b".
    if (k > 0 && (line || (!args[k].is_text && !args[k - 1].is_text))) out += ' ';
    FmtState st;
    st.out = &out;
    args[k].format(st, args[k].p);
  }
}

}  // namespace camdrv::base
