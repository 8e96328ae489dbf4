/*
 * Encodes bytes as lower-case hex or padded standard base64, and decodes base64 back while
 * reporting the byte offset of the first fault. Both Append functions size the output once and
 * write through a pointer, extending the string after any text it already holds. Decoding looks
 * each input byte up in a 256-entry table built at compile time from the encoder's alphabet.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace camdrv::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xFF;

// Every byte outside the alphabet maps to kBad, which no symbol can collide with, since symbol
// values run 0 to 63.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kBad;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<uint8_t>(kBase64[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

inline uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
inline bool LineEnd(uint8_t c) { return c == '\n' || c == '\r'; }

std::string Corrupt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace

void AppendHex(std::string& out, std::string_view bytes) {
  const size_t base = out.size();
  out.resize(base + 2 * bytes.size());
  char* w = out.data() + base;
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    *w++ = kHexDigits[b >> 4];
    *w++ = kHexDigits[b & 0xF];
  }
}

std::string HexEncode(std::string_view bytes) {
  std::string s;
  AppendHex(s, bytes);
  return s;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t base = out.size();
  out.resize(base + Base64EncodedLen(bytes.size()));
  char* w = out.data() + base;
  size_t i = 0;
  // Each full run of three bytes forms a 24-bit value split into four 6-bit symbols.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v =
        uint32_t{At(bytes, i)} << 16 | uint32_t{At(bytes, i + 1)} << 8 | At(bytes, i + 2);
    *w++ = kBase64[v >> 18 & 0x3F];
    *w++ = kBase64[v >> 12 & 0x3F];
    *w++ = kBase64[v >> 6 & 0x3F];
    *w++ = kBase64[v & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // A one- or two-byte tail is filled out with zero bits. Worked "f" (0x66): the symbols are 25
  // and 32, giving "Zg" and then two '=' signs.
  uint32_t v = uint32_t{At(bytes, i)} << 16;
  if (rest == 2) v |= uint32_t{At(bytes, i + 1)} << 8;
  *w++ = kBase64[v >> 18 & 0x3F];
  *w++ = kBase64[v >> 12 & 0x3F];
  *w++ = rest == 2 ? kBase64[v >> 6 & 0x3F] : '=';
  *w++ = '=';
}

std::string Base64Encode(std::string_view bytes) {
  std::string s;
  AppendBase64(s, bytes);
  return s;
}

Base64Decoded Base64Decode(std::string_view src) {
  Base64Decoded r;
  r.bytes.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One group of four symbols (fewer only at a padded end) per pass.
  while (si < src.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;  // symbols in this group
    bool trailing = false;
    for (int j = 0; j < 4; ++j) {
      // Running out at j == 0 ends cleanly. Running out mid-group reports si - j, the group's
      // first symbol when no line end fell inside it; "AAAAA" fails at 4.
      if (si == src.size()) {
        if (j == 0) return r;                          // only line ends were left
        r.err = Corrupt(si - static_cast<size_t>(j));  // a group cut short
        return r;
      }
      const uint8_t in = At(src, si++);
      const uint8_t v = kDecodeMap[in];
      if (v != kBad) {
        q[j] = v;
        continue;
      }
      // A line end is not a symbol, and stepping j back keeps the group at four real symbols.
      if (LineEnd(in)) {
        --j;
        continue;
      }
      if (in != '=') {
        r.err = Corrupt(si - 1);
        return r;
      }
      // Padding: allowed after two or three symbols, and only at the end.
      if (j < 2) {
        r.err = Corrupt(si - 1);
        return r;
      }
      // Worked "AA=A": after the first '=' the next byte must be a second '='. It is 'A', so the
      // fault is reported at the first '=', offset 2.
      if (j == 2) {
        while (si < src.size() && LineEnd(At(src, si))) ++si;
        if (si == src.size()) {
          r.err = Corrupt(src.size());  // "==" expected
          return r;
        }
        if (At(src, si) != '=') {
          r.err = Corrupt(si - 1);
          return r;
        }
        ++si;
      }
      while (si < src.size() && LineEnd(At(src, si))) ++si;
      // Anything left after the padding is an error, but the group's bytes are still appended
      // before the fault is reported.
      if (si < src.size()) trailing = true;
      len = j;
      break;
    }
    // For a padded group len is 2 or 3, and the unused symbol slots stay 0; their low bits are
    // never checked.
    const uint32_t val = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    r.bytes += static_cast<char>(val >> 16);
    if (len >= 3) r.bytes += static_cast<char>(val >> 8 & 0xFF);
    if (len == 4) r.bytes += static_cast<char>(val & 0xFF);
    if (trailing) {
      r.err = Corrupt(si);
      return r;
    }
  }
  return r;
}

}  // namespace camdrv::base
