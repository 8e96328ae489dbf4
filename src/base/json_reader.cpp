#include "base/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/numparse.h"
#include "base/utf8.h"

namespace camdrv::base::json {
namespace detail {
namespace {

// The platform's nesting limit of the scanner.
constexpr std::size_t kMaxDepth = 10000;

class SyntaxError final : public ErrorImpl {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "*json.SyntaxError"; }
  int64_t Offset() const { return offset_; }

 private:
  std::string msg_;
  int64_t offset_;
};

class UnmarshalTypeError final : public ErrorImpl {
 public:
  explicit UnmarshalTypeError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "*json.UnmarshalTypeError"; }

 private:
  std::string msg_;
};

// ---- the platform's scanner, for its verdict and its error texts ----

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The character as the platform quotes it in syntax errors: 'x', '"', '\'',
// '\n', '\x01', 'ÿ' (a byte above 0x7f stands for the rune of that number).
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += Sprintf("\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (IsPrint(c)) {
        AppendRune(s, c);
      } else {
        s += Sprintf("\\u%04x", static_cast<unsigned>(c));
      }
  }
  s += '\'';
  return s;
}

class Scanner {
 public:
  // Returns the syntax error of doc, or an empty error.
  Error Check(std::string_view doc) {
    for (unsigned char c : doc) {
      ++bytes_;
      (this->*step_)(c);
      if (!err_.empty()) return Fail();
    }
    // At the end: a number may still be open, so feed one blank as the platform does.
    if (end_top_) return Error();
    (this->*step_)(' ');
    if (!err_.empty()) return Fail();
    if (end_top_) return Error();
    err_ = "unexpected end of JSON input";
    return Fail();
  }

 private:
  enum ParseState : uint8_t { kObjectKey, kObjectValue, kArrayValue };
  using Step = void (Scanner::*)(unsigned char);

  Error Fail() { return Error(std::make_shared<const SyntaxError>(err_, static_cast<int64_t>(bytes_))); }

  void Error_(unsigned char c, std::string_view context) {
    step_ = &Scanner::StateError;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  }

  void Push(unsigned char c, ParseState ps) {
    states_.push_back(ps);
    if (states_.size() > kMaxDepth) Error_(c, "exceeded max depth");
  }

  void Pop() {
    states_.pop_back();
    if (states_.empty()) {
      step_ = &Scanner::StateEndTop;
      end_top_ = true;
    } else {
      step_ = &Scanner::StateEndValue;
    }
  }

  void StateError(unsigned char) {}

  void StateBeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return;
    if (c == ']') return StateEndValue(c);
    StateBeginValue(c);
  }

  void StateBeginValue(unsigned char c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{':
        step_ = &Scanner::StateBeginStringOrEmpty;
        return Push(c, kObjectKey);
      case '[':
        step_ = &Scanner::StateBeginValueOrEmpty;
        return Push(c, kArrayValue);
      case '"': step_ = &Scanner::StateInString; return;
      case '-': step_ = &Scanner::StateNeg; return;
      case '0': step_ = &Scanner::State0; return;
      case 't': step_ = &Scanner::StateT; return;
      case 'f': step_ = &Scanner::StateF; return;
      case 'n': step_ = &Scanner::StateN; return;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      step_ = &Scanner::State1;
      return;
    }
    Error_(c, "looking for beginning of value");
  }

  void StateBeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return;
    if (c == '}') {
      states_.back() = kObjectValue;
      return StateEndValue(c);
    }
    StateBeginString(c);
  }

  void StateBeginString(unsigned char c) {
    if (IsSpace(c)) return;
    if (c == '"') {
      step_ = &Scanner::StateInString;
      return;
    }
    Error_(c, "looking for beginning of object key string");
  }

  void StateEndValue(unsigned char c) {
    if (states_.empty()) {
      step_ = &Scanner::StateEndTop;
      end_top_ = true;
      return StateEndTop(c);
    }
    if (IsSpace(c)) {
      step_ = &Scanner::StateEndValue;
      return;
    }
    switch (states_.back()) {
      case kObjectKey:
        if (c == ':') {
          states_.back() = kObjectValue;
          step_ = &Scanner::StateBeginValue;
          return;
        }
        return Error_(c, "after object key");
      case kObjectValue:
        if (c == ',') {
          states_.back() = kObjectKey;
          step_ = &Scanner::StateBeginString;
          return;
        }
        if (c == '}') return Pop();
        return Error_(c, "after object key:value pair");
      case kArrayValue:
        if (c == ',') {
          step_ = &Scanner::StateBeginValue;
          return;
        }
        if (c == ']') return Pop();
        return Error_(c, "after array element");
    }
  }

  void StateEndTop(unsigned char c) {
    if (!IsSpace(c)) Error_(c, "after top-level value");
  }

  void StateInString(unsigned char c) {
    if (c == '"') {
      step_ = &Scanner::StateEndValue;
    } else if (c == '\\') {
      step_ = &Scanner::StateInStringEsc;
    } else if (c < 0x20) {
      Error_(c, "in string literal");
    }
  }

  void StateInStringEsc(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"': step_ = &Scanner::StateInString; return;
      case 'u': hex_ = 0; step_ = &Scanner::StateInStringEscU; return;
      default: Error_(c, "in string escape code");
    }
  }

  void StateInStringEscU(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      if (++hex_ == 4) step_ = &Scanner::StateInString;
      return;
    }
    Error_(c, "in \\u hexadecimal character escape");
  }

  void StateNeg(unsigned char c) {
    if (c == '0') {
      step_ = &Scanner::State0;
    } else if (c >= '1' && c <= '9') {
      step_ = &Scanner::State1;
    } else {
      Error_(c, "in numeric literal");
    }
  }

  void State1(unsigned char c) {
    if (c >= '0' && c <= '9') return;
    State0(c);
  }

  void State0(unsigned char c) {
    if (c == '.') {
      step_ = &Scanner::StateDot;
    } else if (c == 'e' || c == 'E') {
      step_ = &Scanner::StateE;
    } else {
      StateEndValue(c);
    }
  }

  void StateDot(unsigned char c) {
    if (c >= '0' && c <= '9') {
      step_ = &Scanner::StateDot0;
      return;
    }
    Error_(c, "after decimal point in numeric literal");
  }

  void StateDot0(unsigned char c) {
    if (c >= '0' && c <= '9') return;
    if (c == 'e' || c == 'E') {
      step_ = &Scanner::StateE;
      return;
    }
    StateEndValue(c);
  }

  void StateE(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = &Scanner::StateESign;
      return;
    }
    StateESign(c);
  }

  void StateESign(unsigned char c) {
    if (c >= '0' && c <= '9') {
      step_ = &Scanner::StateE0;
      return;
    }
    Error_(c, "in exponent of numeric literal");
  }

  void StateE0(unsigned char c) {
    if (c >= '0' && c <= '9') return;
    StateEndValue(c);
  }

  // The literals true, false and null, one expected character at a time.
  void StateLiteral(unsigned char c) {
    if (c == lit_[lit_pos_]) {
      if (lit_[++lit_pos_] == '\0') step_ = &Scanner::StateEndValue;
      return;
    }
    Error_(c, std::string("in literal ") + lit_ + " (expecting " + QuoteChar(static_cast<unsigned char>(lit_[lit_pos_])) + ")");
  }
  // Called with the character after the literal's first one.
  void BeginLiteral(const char* lit, unsigned char c) {
    lit_ = lit;
    lit_pos_ = 1;
    step_ = &Scanner::StateLiteral;
    StateLiteral(c);
  }
  void StateT(unsigned char c) { BeginLiteral("true", c); }
  void StateF(unsigned char c) { BeginLiteral("false", c); }
  void StateN(unsigned char c) { BeginLiteral("null", c); }

  Step step_ = &Scanner::StateBeginValue;
  std::vector<ParseState> states_;
  bool end_top_ = false;
  std::size_t bytes_ = 0;
  int hex_ = 0;
  const char* lit_ = "";
  int lit_pos_ = 0;
  std::string err_;
};

// ---- building the document from RapidJSON's events ----

// Appends a decoded text to the arena, each byte that is not valid UTF-8 as U+FFFD.
// Returns false when the text holds the encoding of a surrogate, which RapidJSON
// makes of an unpaired low surrogate escape (the platform reads it as one U+FFFD).
bool AppendText(std::string& arena, const char* s, std::size_t n) {
  bool ascii = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      ascii = false;
      break;
    }
  }
  const std::string_view v(s, n);
  if (ascii || ValidString(v)) {
    arena.append(s, n);
    return true;
  }
  arena += ReplaceInvalidBytes(v);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return false;
  }
  return true;
}

class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  TreeBuilder(Document* d, std::string_view original, const rapidjson::MemoryStream* is)
      : d_(d), original_(original), is_(is) {}

  bool Null() { return Leaf(NodeType::Null); }
  bool Bool(bool b) { return Leaf(b ? NodeType::True : NodeType::False); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    // The number's own text, from the document as given: the copy RapidJSON
    // parsed may have had an oversized number tamed (see Tamed).
    const std::size_t end = is_->Tell();
    if (end < len || end > original_.size()) return false;
    const uint32_t off = static_cast<uint32_t>(d_->arena.size());
    d_->arena.append(original_.data() + (end - len), len);
    (void)str;
    d_->nodes.push_back(Node{NodeType::Number, Next(), 0, off, len});
    return true;
  }
  bool String(const char* str, rapidjson::SizeType len, bool) { return Text(str, len); }
  bool Key(const char* str, rapidjson::SizeType len, bool) { return Text(str, len); }
  bool StartObject() { return Open(NodeType::Object); }
  bool EndObject(rapidjson::SizeType n) { return Close(n); }
  bool StartArray() { return Open(NodeType::Array); }
  bool EndArray(rapidjson::SizeType n) { return Close(n); }
  // Typed numbers never come with kParseNumbersAsStringsFlag.
  bool Default() { return false; }

  // A text may hold an unpaired surrogate escape that RapidJSON let through.
  bool SawSurrogate() const { return surrogate_; }

 private:
  uint32_t Next() const { return static_cast<uint32_t>(d_->nodes.size() + 1); }
  bool Leaf(NodeType t) {
    d_->nodes.push_back(Node{t, Next(), 0, 0, 0});
    return true;
  }
  bool Text(const char* s, rapidjson::SizeType n) {
    const std::size_t off = d_->arena.size();
    if (!AppendText(d_->arena, s, n)) surrogate_ = true;
    d_->nodes.push_back(Node{NodeType::String, Next(), 0, static_cast<uint32_t>(off),
                             static_cast<uint32_t>(d_->arena.size() - off)});
    return true;
  }
  bool Open(NodeType t) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(static_cast<uint32_t>(d_->nodes.size()));
    d_->nodes.push_back(Node{t, 0, 0, 0, 0});
    return true;
  }
  bool Close(rapidjson::SizeType n) {
    Node& node = d_->nodes[open_.back()];
    open_.pop_back();
    node.end = static_cast<uint32_t>(d_->nodes.size());
    node.count = n;
    return true;
  }

  Document* d_;
  std::string_view original_;
  const rapidjson::MemoryStream* is_;
  std::vector<uint32_t> open_;
  bool surrogate_ = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The length of the JSON number at the start of s, or 0 when s does not begin with one.
std::size_t NumberLength(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (!digit(i + 1)) return 0;
    ++i;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return 0;
    while (digit(k)) ++k;
    i = k;
  }
  return i;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A copy of doc that RapidJSON reads the way the platform does: escapes of
// unpaired surrogates become \uFFFD (the platform reads them as U+FFFD), and
// every number becomes a harmless one of the same length, because RapidJSON
// refuses numbers beyond the double range even when it hands them over as
// text. Lengths are kept, so offsets stay those of doc; number texts are
// taken from doc itself.
std::string Tamed(std::string_view doc) {
  std::string s(doc);
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        // The whole run of number characters, so that a replacement never
        // joins or splits tokens: only a run that is one number is replaced.
        std::size_t run = i;
        while (run < s.size() && IsNumberChar(s[run])) ++run;
        const std::size_t n = run - i;
        if (NumberLength(std::string_view(s).substr(i, n)) == n) {
          if (n >= 3) {
            s[i] = '0';
            s[i + 1] = '.';
            std::memset(&s[i + 2], '0', n - 2);
          } else if (n == 2) {
            s[i] = '-';
            s[i + 1] = '0';
          }
        }
        i = run - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) continue;
    if (s[i + 1] != 'u') {
      ++i;  // the escaped character
      continue;
    }
    const int cp = Hex4(s, i + 2);
    if (cp < 0) {
      ++i;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const int lo = Hex4(s, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) std::memcpy(&s[i + 2], "FFFD", 4);
    i += 5;
  }
  return s;
}

// Parses src into out. surrogate is set when a text may hold an unpaired
// surrogate escape, which only the tamed copy reads right.
bool RunRapidJSON(std::string_view src, std::string_view original, Document* out, rapidjson::ParseResult* result,
                  bool* surrogate) {
  out->nodes.clear();
  out->arena.clear();
  rapidjson::MemoryStream is(src.data(), src.size());
  TreeBuilder h(out, original, &is);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  *result = reader.Parse<kFlags>(is, h);
  *surrogate = h.SawSurrogate();
  if (result->IsError()) return false;
  // Only white space may follow the value (a NUL byte would look like the end to RapidJSON).
  std::size_t p = is.Tell();
  while (p < src.size() && IsSpace(static_cast<unsigned char>(src[p]))) ++p;
  return p == src.size();
}

}  // namespace

Error CheckValid(std::string_view doc) {
  Scanner s;
  return s.Check(doc);
}

Error Parse(std::string_view doc, Document* out) {
  out->nodes.reserve(doc.size() / 8 + 4);
  out->arena.reserve(doc.size());
  rapidjson::ParseResult r;
  bool surrogate = false;
  const bool ok = RunRapidJSON(doc, doc, out, &r, &surrogate);
  if (ok && !surrogate) return Error();
  if (ok || (r.IsError() && (r.Code() == rapidjson::kParseErrorNumberTooBig ||
                             r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid))) {
    const std::string tamed = Tamed(doc);
    if (RunRapidJSON(tamed, doc, out, &r, &surrogate)) return Error();
  }
  out->nodes.clear();
  out->arena.clear();
  if (Error e = CheckValid(doc)) return e;
  // The scanner found the document well-formed where RapidJSON did not: report
  // what RapidJSON saw rather than fill anything.
  return Error(std::make_shared<const SyntaxError>(
      Sprintf("json: %s (at offset %d)", r.IsError() ? rapidjson::GetParseError_En(r.Code()) : "trailing data",
              static_cast<int64_t>(r.Offset())),
      static_cast<int64_t>(r.Offset())));
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(key.substr(i));
    AppendRune(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(d.rune), U_FOLD_CASE_DEFAULT)));
    i += static_cast<std::size_t>(d.width);
  }
  return out;
}

bool ParseInt64(std::string_view s, int64_t* out) { return ParseWhole(s, out) == ParseStatus::kOk; }

bool ParseUint64(std::string_view s, uint64_t* out) { return ParseWhole(s, out) == ParseStatus::kOk; }

namespace {

// For a number text that from_chars finds out of range: true when it is too
// large (rather than too close to zero). The magnitude is that of its leading
// significant digit.
bool Overflows(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  int64_t lead = 0;  // power of ten of the first significant digit, plus one
  bool found = false;
  int64_t int_digits = 0;
  int64_t frac_zeros = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (!found && s[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (!found) {
        if (s[i] != '0') {
          found = true;
        } else {
          ++frac_zeros;
        }
      }
    }
  }
  lead = int_digits > 0 ? int_digits : -frac_zeros;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return found && lead + exp > 0;
}

}  // namespace

bool ParseFloat(std::string_view s, int bits, double* out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b == e || *b == '+') return false;
  std::from_chars_result r;
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(b, e, f);
    if (r.ec == std::errc() && r.ptr == e) {
      *out = f;
      return true;
    }
  } else {
    double d = 0;
    r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e) {
      *out = d;
      return true;
    }
  }
  if (r.ec == std::errc::result_out_of_range && r.ptr == e) {
    // Too small reads as zero, too large fails, as the platform's parser does.
    if (Overflows(s)) return false;
    *out = *b == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

bool DecodeBase64(std::string_view s, Bytes* out, std::string* err) {
  Base64Decoded d = Base64Decode(s);
  if (!d.ok()) {
    *err = std::move(d.err);
    return false;
  }
  out->assign(d.bytes.begin(), d.bytes.end());
  return true;
}

std::string_view JSONTypeWord(NodeType t) {
  switch (t) {
    case NodeType::Null: return "null";
    case NodeType::False:
    case NodeType::True: return "bool";
    case NodeType::Number: return "number";
    case NodeType::String: return "string";
    case NodeType::Array: return "array";
    case NodeType::Object: return "object";
  }
  return "?";
}

Error Binder::MakeTypeError(std::string_view what, const std::string& go_type) const {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (!struct_.empty() || !path_.empty()) {
    msg += " into Go struct field ";
    msg += struct_;
    msg += '.';
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) msg += '.';
      msg += path_[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += go_type;
  return Error(std::make_shared<const UnmarshalTypeError>(std::move(msg)));
}

Value ToValue(Binder& b, uint32_t i) {
  // Built from the last node to the first, so that every container finds its
  // elements done: no recursion, whatever the nesting depth.
  const uint32_t end = b.node(i).end;
  std::vector<Value> built(end - i);
  for (uint32_t j = end; j-- > i;) {
    const Node& n = b.node(j);
    Value& out = built[j - i];
    switch (n.type) {
      case NodeType::Null: break;
      case NodeType::False: out = Value(false); break;
      case NodeType::True: out = Value(true); break;
      case NodeType::Number: {
        double d = 0;
        if (ParseFloat(b.text(j), 64, &d)) {
          out = Value(d);
        } else {
          b.TypeErrorNamed("number " + std::string(b.text(j)), "float64");
        }
        break;
      }
      case NodeType::String: out = Value(std::string(b.text(j))); break;
      case NodeType::Array: {
        List l;
        l.reserve(n.count);
        for (uint32_t e = j + 1; e < n.end; e = b.node(e).end) l.push_back(std::move(built[e - i]));
        out = Value(std::move(l));
        break;
      }
      case NodeType::Object: {
        Map m;
        for (uint32_t k = j + 1; k < n.end;) {
          const uint32_t v = k + 1;
          m.insert_or_assign(std::string(b.text(k)), std::move(built[v - i]));
          k = b.node(v).end;
        }
        out = Value(std::move(m));
        break;
      }
    }
  }
  return std::move(built[0]);
}

}  // namespace detail
}  // namespace camdrv::base::json
