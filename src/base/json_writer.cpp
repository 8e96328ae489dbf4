#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/encoding.h"
#include "base/numfmt.h"

namespace camdrv::base::json {
namespace {

// What a byte needs inside a JSON text: 0 copied as it is, 1 an escape,
// 2 the start (or a stray part) of a multi-byte sequence that must be checked.
struct EscapeTable {
  uint8_t cls[256];
  constexpr explicit EscapeTable(bool html) : cls() {
    for (int c = 0; c < 256; ++c) {
      if (c < 0x20 || c == '"' || c == '\\') {
        cls[c] = 1;
      } else if (c >= 0x80) {
        cls[c] = 2;
      } else if (html && (c == '<' || c == '>' || c == '&')) {
        cls[c] = 1;
      } else {
        cls[c] = 0;
      }
    }
  }
};

constexpr EscapeTable kHTMLTable(true);
constexpr EscapeTable kPlainTable(false);
constexpr char kHex[] = "0123456789abcdef";

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The width of the valid, shortest, non-surrogate UTF-8 sequence at p, or 0.
inline int ValidWidth(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::ptrdiff_t n = end - p;
  if (c >= 0xC2 && c <= 0xDF) {
    return (n >= 2 && IsCont(p[1])) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !IsCont(p[2])) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0) return (c1 >= 0xA0 && c1 <= 0xBF) ? 3 : 0;
    if (c == 0xED) return (c1 >= 0x80 && c1 <= 0x9F) ? 3 : 0;  // no surrogates
    return IsCont(c1) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !IsCont(p[2]) || !IsCont(p[3])) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0) return (c1 >= 0x90 && c1 <= 0xBF) ? 4 : 0;
    if (c == 0xF4) return (c1 >= 0x80 && c1 <= 0x8F) ? 4 : 0;
    return IsCont(c1) ? 4 : 0;
  }
  return 0;
}

// Input bytes escaped per reservation: at most 6 output bytes each, plus room
// for a sequence that starts in the last of them.
constexpr std::size_t kEscapeChunk = 512;

}  // namespace

namespace detail {

void AppendMemberKey(std::string& out, std::string_view key, bool escape_html) {
  out.push_back(',');
  {
    Writer w(&out, escape_html);
    w.String(key);
  }
  out.push_back(':');
}

}  // namespace detail

Error UnsupportedFloat(double v, int bits) {
  std::string text = "json: unsupported value: ";
  AppendFloatG(text, v, bits);
  return New(std::move(text));
}

void Writer::Grow(std::size_t n) {
  // A window of at least 512 bytes: resizing zero-fills it, so it is kept
  // modest and used up before the next one.
  const std::size_t used = cur_ != nullptr ? static_cast<std::size_t>(cur_ - out_->data()) : out_->size();
  out_->resize(used + std::max<std::size_t>(n, 512));
  cur_ = out_->data() + used;
  end_ = out_->data() + out_->size();
}

void Writer::PutInt(int64_t v) {
  char* p = Reserve(24);
  cur_ = std::to_chars(p, p + 24, v).ptr;
}

void Writer::PutUint(uint64_t v) {
  char* p = Reserve(24);
  cur_ = std::to_chars(p, p + 24, v).ptr;
}

Error Writer::PutFloat(double v, int bits) {
  if (!std::isfinite(v)) return UnsupportedFloat(v, bits);
  // Where no exponent is due and the integer part is exact, the shortest
  // fixed form of to_chars is the JSON text; elsewhere numfmt lays it out.
  if (bits == 32) {
    const float f = static_cast<float>(v);
    const float a = std::fabs(f);
    if (a == 0 || (a >= 1e-6f && a < 1e7f)) {
      char* p = Reserve(48);
      cur_ = std::to_chars(p, p + 48, f, std::chars_format::fixed).ptr;
      return Error();
    }
  } else {
    const double a = std::fabs(v);
    if (a == 0 || (a >= 1e-6 && a < 1e15)) {
      char* p = Reserve(48);
      cur_ = std::to_chars(p, p + 48, v, std::chars_format::fixed).ptr;
      return Error();
    }
  }
  Sync();
  AppendFloatJSON(*out_, v, bits);
  return Error();
}

// Escapes [p, end) into w, which has room for six bytes per input byte plus
// sixteen, and returns the new end. A sequence that begins before end may
// finish past it (up to `limit`).
inline char* EscapeInto(char* w, const unsigned char*& p, const unsigned char* end, const unsigned char* limit,
                        const uint8_t* cls) {
  while (p < end) {
    // Plain text, eight bytes at a time.
    while (end - p >= 8 &&
           (cls[p[0]] | cls[p[1]] | cls[p[2]] | cls[p[3]] | cls[p[4]] | cls[p[5]] | cls[p[6]] | cls[p[7]]) == 0) {
      std::memcpy(w, p, 8);
      w += 8;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    const uint8_t k = cls[c];
    if (k == 0) {
      *w++ = static_cast<char>(c);
      ++p;
      continue;
    }
    if (k == 2) {
      const int n = ValidWidth(p, limit);
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript.
        std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += 3;
      } else if (n > 0) {
        std::memcpy(w, p, static_cast<std::size_t>(n));
        w += n;
        p += n;
      } else {
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        ++p;
      }
      continue;
    }
    *w++ = '\\';
    switch (c) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '\b': *w++ = 'b'; break;
      case '\f': *w++ = 'f'; break;
      case '\n': *w++ = 'n'; break;
      case '\r': *w++ = 'r'; break;
      case '\t': *w++ = 't'; break;
      default:
        w[0] = 'u';
        w[1] = '0';
        w[2] = '0';
        w[3] = kHex[c >> 4];
        w[4] = kHex[c & 15];
        w += 5;
        break;
    }
    ++p;
  }
  return w;
}

void Writer::PutString(std::string_view s, char suffix) {
  const uint8_t* cls = html_ ? kHTMLTable.cls : kPlainTable.cls;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  if (s.size() <= kEscapeChunk) {
    char* w = Reserve(s.size() * 6 + 16);
    *w++ = '"';
    w = EscapeInto(w, p, end, end, cls);
    *w++ = '"';
    if (suffix != 0) *w++ = suffix;
    cur_ = w;
    return;
  }
  // Long texts a chunk at a time, so that the window stays near their size.
  PutChar('"');
  while (p < end) {
    const auto* chunk_end = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kEscapeChunk);
    char* w = Reserve(static_cast<std::size_t>(chunk_end - p) * 6 + 16);
    cur_ = EscapeInto(w, p, chunk_end, end, cls);
  }
  PutChar('"');
  if (suffix != 0) PutChar(suffix);
}

void Writer::PutBytes(const uint8_t* p, std::size_t n) {
  Sync();
  out_->push_back('"');
  AppendBase64(*out_, std::string_view(reinterpret_cast<const char*>(p), n));
  out_->push_back('"');
}

void Writer::PutTime(base::Time t) {
  // RFC 3339 text needs no escaping.
  Sync();
  out_->push_back('"');
  AppendRFC3339Nano(*out_, t, Zone::kLocal);
  out_->push_back('"');
}

void Writer::PutZonedTime(const ZonedTime& t) {
  Sync();
  out_->push_back('"');
  out_->append(FormatRFC3339Nano(t));
  out_->push_back('"');
}

Error Writer::PutValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: PutRaw("null", 4); return Error();
    case Kind::Bool: PutBool(v.AsBool()); return Error();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: PutInt(v.AsInt()); return Error();
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: PutUint(v.AsUint()); return Error();
    case Kind::Float32: return PutFloat(v.AsFloat32(), 32);
    case Kind::Float64: return PutFloat(v.AsFloat64(), 64);
    case Kind::String: PutString(v.AsString()); return Error();
    case Kind::Bytes: PutBytes(v.AsBytes().data(), v.AsBytes().size()); return Error();
    case Kind::List: {
      PutChar('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) PutChar(',');
        first = false;
        if (Error err = PutValue(e)) return err;
      }
      PutChar(']');
      return Error();
    }
    case Kind::Map: {
      PutChar('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) PutChar(',');
        first = false;
        PutString(k, ':');
        if (Error err = PutValue(e)) return err;
      }
      PutChar('}');
      return Error();
    }
    case Kind::Record:
      // The record writes through the public interface, which leaves *out in step.
      Sync();
      return v.AsRecord().WriteJSON(this);
    case Kind::Pointer: {
      const Value* t = v.Target();
      if (t == nullptr) {
        PutRaw("null", 4);
        return Error();
      }
      return PutValue(*t);
    }
    case Kind::Named: return PutValue(v.Underlying());
    case Kind::Error:
      // An error value has no exported members: the platform writes it as an
      // empty object. A Value holding no error at all is null.
      if (v.AsError()) {
        PutRaw("{}", 2);
      } else {
        PutRaw("null", 4);
      }
      return Error();
    case Kind::Duration: PutInt(v.AsInt()); return Error();
    case Kind::Time: PutTime(base::Time(v.AsInt())); return Error();
  }
  PutRaw("null", 4);
  return Error();
}

}  // namespace camdrv::base::json
