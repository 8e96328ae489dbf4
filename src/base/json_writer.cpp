#include "base/json_writer.h"

#include <charconv>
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

void AppendEscaped(std::string& out, std::string_view s, bool html) {
  const uint8_t* cls = html ? kHTMLTable.cls : kPlainTable.cls;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  while (p < end) {
    const unsigned char c = *p;
    const uint8_t k = cls[c];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      const int w = ValidWidth(p, end);
      if (w == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
        run = p;
        continue;
      }
      if (w > 0) {
        p += w;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out.append("\\ufffd", 6);
      ++p;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\b': esc[1] = 'b'; break;
      case '\f': esc[1] = 'f'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 15];
        n = 6;
        break;
    }
    out.append(esc, n);
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

}  // namespace

namespace detail {

void AppendMemberKey(std::string& out, std::string_view key, bool escape_html) {
  out.push_back(',');
  out.push_back('"');
  AppendEscaped(out, key, escape_html);
  out.push_back('"');
  out.push_back(':');
}

}  // namespace detail

Error UnsupportedFloat(double v, int bits) {
  std::string text = "json: unsupported value: ";
  AppendFloatG(text, v, bits);
  return New(std::move(text));
}

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<std::size_t>(r.ptr - buf));
}

Error Writer::Float(double v, int bits) {
  if (!std::isfinite(v)) return UnsupportedFloat(v, bits);
  AppendFloatJSON(*out_, v, bits);
  return Error();
}

void Writer::String(std::string_view s) {
  out_->push_back('"');
  AppendEscaped(*out_, s, html_);
  out_->push_back('"');
}

void Writer::Bytes(const uint8_t* p, std::size_t n) {
  out_->push_back('"');
  AppendBase64(*out_, std::string_view(reinterpret_cast<const char*>(p), n));
  out_->push_back('"');
}

void Writer::TimeText(base::Time t) {
  // RFC 3339 text needs no escaping.
  out_->push_back('"');
  AppendRFC3339Nano(*out_, t, Zone::kLocal);
  out_->push_back('"');
}

void Writer::ZonedTimeText(const ZonedTime& t) {
  out_->push_back('"');
  out_->append(FormatRFC3339Nano(t));
  out_->push_back('"');
}

Error Writer::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: Null(); return Error();
    case Kind::Bool: Bool(v.AsBool()); return Error();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: Int(v.AsInt()); return Error();
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: Uint(v.AsUint()); return Error();
    case Kind::Float32: return Float(v.AsFloat32(), 32);
    case Kind::Float64: return Float(v.AsFloat64(), 64);
    case Kind::String: String(v.AsString()); return Error();
    case Kind::Bytes: Bytes(v.AsBytes().data(), v.AsBytes().size()); return Error();
    case Kind::List: {
      out_->push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out_->push_back(',');
        first = false;
        if (Error err = WriteValue(e)) return err;
      }
      out_->push_back(']');
      return Error();
    }
    case Kind::Map: {
      out_->push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out_->push_back(',');
        first = false;
        String(k);
        out_->push_back(':');
        if (Error err = WriteValue(e)) return err;
      }
      out_->push_back('}');
      return Error();
    }
    case Kind::Record: return v.AsRecord().WriteJSON(this);
    case Kind::Pointer: {
      const Value* t = v.Target();
      if (t == nullptr) {
        Null();
        return Error();
      }
      return WriteValue(*t);
    }
    case Kind::Named: return WriteValue(v.Underlying());
    case Kind::Error:
      // An error value has no exported members: the platform writes it as an
      // empty object. A Value holding no error at all is null.
      if (v.AsError()) {
        out_->append("{}", 2);
      } else {
        Null();
      }
      return Error();
    case Kind::Duration: Int(v.AsInt()); return Error();
    case Kind::Time: TimeText(base::Time(v.AsInt())); return Error();
  }
  Null();
  return Error();
}

}  // namespace camdrv::base::json
