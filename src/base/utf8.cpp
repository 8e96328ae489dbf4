/*
 * Decodes and encodes UTF-8 by hand and classifies runes through ICU's general categories and
 * White_Space property. DecodeRune is the core: ValidString, ToValidUTF8 and ReplaceInvalidBytes
 * copy ASCII bytes directly and call it only at a byte of 0x80 or more, so a width of 1 there
 * always means an invalid byte. EncodeRune and RuneLen agree on substituting U+FFFD for runes that
 * cannot be encoded.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

namespace camdrv::base {

namespace {

inline unsigned char Byte(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of a sequence begun by lead byte b, 0 when b cannot begin one.
inline int SequenceLength(unsigned char b) {
  // Example: 0xE4 gives 3. 0xC0 and 0xC1 could only encode runes below 0x80, and leads of 0xF5 or
  // more would start above U+10FFFF, so these give 0.
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;  // continuation bytes and overlong 2-byte leads
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// The allowed range of the second byte, which excludes overlong forms,
// surrogates and runes beyond U+10FFFF.
inline bool SecondOk(unsigned char lead, unsigned char b) {
  // E0 with a second byte below A0 would be an overlong form below U+0800. ED above 9F would reach
  // D800..DFFF. F0 below 90 would be below U+10000. F4 above 8F would pass U+10FFFF. Every other
  // lead only needs the 10xxxxxx form.
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

// A continuation byte has the form 10xxxxxx.
inline bool Cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const unsigned char b0 = Byte(s, 0);
  if (b0 < kRuneSelf) return {b0, 1};
  const int n = SequenceLength(b0);
  // A text that is cut short reports width 1, not n, so the caller resumes at the very next byte.
  if (n == 0 || s.size() < static_cast<size_t>(n)) return {kRuneError, 1};
  const unsigned char b1 = Byte(s, 1);
  if (!SecondOk(b0, b1)) return {kRuneError, 1};
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (n == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const unsigned char b2 = Byte(s, 2);
  // A bad later byte still gives width 1. For E4 B8 'a', the next call starts at B8, which yields
  // its own error.
  if (!Cont(b2)) return {kRuneError, 1};
  if (n == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  const unsigned char b3 = Byte(s, 3);
  if (!Cont(b3)) return {kRuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 |
                                (b3 & 0x3F)),
          4};
}

bool ValidString(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (Byte(s, i) < kRuneSelf) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // An encoded U+FFFD has width 3, so it passes. Only a real decoding error has width 1 here.
    if (d.width == 1) return false;
    i += static_cast<size_t>(d.width);
  }
  return true;
}

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // Surrogates and values above U+10FFFF count as 3, the length of the U+FFFD that EncodeRune
  // writes for them.
  if (!ValidRune(r)) return 3;
  if (r < 0x10000) return 3;
  return 4;
}

int EncodeRune(char* buf, char32_t r) {
  // Substituting first means the 4-byte branch only sees runes up to 0x10FFFF, whose lead 0xF0 |
  // (r >> 18) is at most 0xF4.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (r >> 18));
  buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // kUTFMax is the most EncodeRune writes.
  char buf[kUTFMax];
  out.append(buf, static_cast<size_t>(EncodeRune(buf, r)));
}

bool IsPrint(char32_t r) {
  // In ASCII only 0x20..0x7E count. Tab, newline and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  // Separators (Z) and other categories (C: controls, format, unassigned, private use, surrogates)
  // fall outside the mask. So U+00A0 and U+200B are not printable, and U+0020, handled above, is
  // the only printable space.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK |
                                  U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

bool IsSpace(char32_t r) {
  // 0x85 and 0xA0 are the only White_Space runes in 0x80..0xFF.
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  if (r > kMaxRune) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // Any valid rune ends a run. So FF 'a' FF gives two replacements, and C0 AF gives one.
  bool in_invalid = false;  // one replacement per run
  size_t i = 0;
  while (i < s.size()) {
    if (Byte(s, i) < kRuneSelf) {
      out += s[i++];
      in_invalid = false;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1) {
      ++i;
      if (!in_invalid) out += replacement;
      in_invalid = true;
      continue;
    }
    out.append(s, i, static_cast<size_t>(d.width));
    i += static_cast<size_t>(d.width);
    in_invalid = false;
  }
  return out;
}

std::string ReplaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (Byte(s, i) < kRuneSelf) {
      out += s[i++];
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1) {
      // One U+FFFD per byte can make the output up to three times as long as the input, beyond the
      // reserve.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, static_cast<size_t>(d.width));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

}  // namespace camdrv::base
