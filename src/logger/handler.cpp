/*
 * Renders log records as JSON, key=value text or plain lines and writes them to a Sink, either a
 * file descriptor or a rotating file. Handler::Handle writes the time, level and message, then
 * pastes the bound attributes, already rendered by Slog::WithAttrs in the handler's form, and the
 * record's own attributes, and writes the whole record under the handler's mutex. The detail
 * helpers choose quoting and escaping for each form. A process-wide Slog is kept in a KeptValue,
 * by default a plain handler on stderr; SetSlogDefault replaces it and PlainPrint writes through
 * it.
 */
#include "logger/handler.h"

#include <unistd.h>

#include <cerrno>

#include "base/numfmt.h"
#include "base/utf8.h"
#include "logger/kept_value.h"

namespace camdrv::logger {

// A value outside the four named levels prints as INFO.
std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // Loops because write may accept fewer bytes than asked. EINTR retries the same call, and any
  // other error drops the rest of the record.
  void Write(std::string_view record) override {
    const char* p = record.data();
    size_t n = record.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // the record is lost; nobody is left to tell
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  const int fd_;
};

class RotatingFileSink : public Sink {
 public:
  explicit RotatingFileSink(RotatingFileOptions o) : file_(std::move(o)) {}
  void Write(std::string_view record) override { file_.Write(record); }

 private:
  RotatingFile file_;
};

}  // namespace

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

std::shared_ptr<Sink> NewRotatingFileSink(RotatingFileOptions options) {
  return std::make_shared<RotatingFileSink>(std::move(options));
}

namespace detail {

// A value stays bare only when it is non-empty, no ASCII byte is below 0x20 or is a blank, "=" or
// '"', and every other rune decodes, is printable and is not a space. So "a\b" stays bare, while
// "a b" and "" are quoted.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < base::kRuneSelf) {
      // A backslash alone stays bare; blanks, "=", quotes and control bytes do not.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    // A decode error (kRuneError) forces quotes, so AppendQuoted gets to escape the bad byte.
    const auto r = base::DecodeRune(s.substr(i));
    if (r.rune == base::kRuneError || base::IsSpace(r.rune) || !base::IsPrint(r.rune)) return true;
    i += static_cast<size_t>(r.width);
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= base::kRuneSelf) {
      const auto r = base::DecodeRune(s.substr(i));
      // kRuneError with width 1 marks a byte that does not start valid UTF-8; only that byte is
      // escaped, and decoding resumes at the next one.
      if (r.rune == base::kRuneError && r.width == 1) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        ++i;
        continue;
      }
      if (base::IsPrint(r.rune)) {
        out.append(s.substr(i, static_cast<size_t>(r.width)));
      } else if (r.rune < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.rune >> shift) & 15];
      } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r.rune >> shift) & 15];
      }
      i += static_cast<size_t>(r.width);
      continue;
    }
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Remaining control bytes and DEL get \x escapes; for example 0x1b gives \x1b.
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

// The logger's JSON texts are not quite the encoder's: "<", ">" and "&" stay
// raw, and only \n, \r and \t get short escapes (a backspace is \u0008 here,
// \b in the encoder). Values nested in other values go through the encoder.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes needing no escape are not copied one by one; each run from start is appended in one go
  // just before an escape or at the end.
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < base::kRuneSelf) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      start = ++i;
      continue;
    }
    const auto r = base::DecodeRune(s.substr(i));
    if ((r.rune == base::kRuneError && r.width == 1) || r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.rune == 0x2028 ? "\\u2028" : r.rune == 0x2029 ? "\\u2029" : "\\ufffd";
      i += static_cast<size_t>(r.width);
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.width);
  }
  // Appends the trailing run not yet copied.
  out.append(s.substr(start));
  out += '"';
}

// Every form other than JSON, Plain included, quotes a string only when NeedsQuoting asks for it.
void AppendString(std::string& out, Form form, std::string_view s) {
  if (form == Form::JSON) {
    AppendJSONString(out, s);
  } else if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

// JSON keys start with a comma even for the first attribute, because Handle always writes msg
// before any attribute. Other forms start with a blank.
void AppendKey(std::string& out, Form form, std::string_view key) {
  if (form == Form::JSON) {
    out += ',';
    AppendString(out, form, key);
    out += ':';
  } else {
    out += ' ';
    AppendString(out, form, key);
    out += '=';
  }
}

// JSON gets only the error's text; other forms get the verbose %+v rendering.
void AppendError(std::string& out, Form form, const base::Error& e) {
  if (form == Form::JSON) {
    AppendString(out, form, e.Message());
  } else {
    AppendString(out, form, base::Sprintf("%+v", e));
  }
}

// Strings and errors go through the form's quoting. Signed and unsigned integers are written as
// bare digits in every form, and all other kinds are left to AppendOther.
void AppendValue(std::string& out, Form form, const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::String:
      AppendString(out, form, v.AsString());
      return;
    case Kind::Error:
      AppendError(out, form, v.AsError());
      return;
    default:
      break;
  }
  if (v.IsSigned()) {
    base::AppendInt(out, v.AsInt());
  } else if (v.IsUnsigned()) {
    base::AppendUint(out, v.AsUint());
  } else {
    AppendOther(out, form, v);
  }
}

// An Attr value is either a string or an int64, so focus is written unquoted, as "focus":3 in
// JSON.
void AppendAttr(std::string& out, Form form, const Attr& a) {
  AppendKey(out, form, a.key);
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    AppendString(out, form, *s);
  } else {
    base::AppendInt(out, std::get<int64_t>(a.value));
  }
}

}  // namespace detail

Handler::Handler(Form form, std::shared_ptr<Sink> sink, std::shared_ptr<LevelVar> minLevel)
    : form_(form), sink_(std::move(sink)), minLevel_(std::move(minLevel)) {}

// bound and own arrive already rendered with their leading separators and are pasted as they are.
// Plain form writes the message raw, without quoting.
void Handler::Handle(Level l, std::string_view msg, std::string_view bound,
                     std::string_view own) const {
  // The time is taken before rendering and locking, so records from several threads can reach the
  // sink slightly out of time order.
  const base::Time t = base::Time::Now();
  // One buffer per thread: a record is rendered without allocating once the
  // buffer has grown to the size of the records of that thread.
  thread_local std::string buf;
  buf.clear();
  switch (form_) {
    case Form::JSON:
      buf += "{\"time\":\"";
      base::AppendRFC3339Nano(buf, t, base::Zone::kLocal);
      buf += "\",\"level\":\"";
      buf += LevelName(l);
      buf += "\",\"msg\":";
      detail::AppendString(buf, form_, msg);
      buf += bound;
      buf += own;
      buf += "}\n";
      break;
    case Form::Text:
      buf += "time=";
      base::AppendRFC3339Milli(buf, t, base::Zone::kLocal);
      buf += " level=";
      buf += LevelName(l);
      buf += " msg=";
      detail::AppendString(buf, form_, msg);
      buf += bound;
      buf += own;
      buf += '\n';
      break;
    case Form::Plain:
      buf += base::FormatLogStamp(t);
      buf += ' ';
      buf += LevelName(l);
      buf += ' ';
      buf += msg;
      buf += bound;
      buf += own;
      buf += '\n';
      break;
  }
  // Only the sink write is serialised; rendering runs concurrently, each thread in its own buffer.
  std::lock_guard lock(mu_);
  sink_->Write(buf);
}

// Renders attrs once, after those already bound, and returns a new Slog sharing the same handler.
// Binding the same attribute twice therefore repeats it in every record.
std::shared_ptr<const Slog> Slog::WithAttrs(const Attrs& attrs) const {
  std::string bound = bound_;
  for (const auto& a : attrs) detail::AppendAttr(bound, handler_->form(), a);
  return std::make_shared<const Slog>(handler_, std::move(bound));
}

namespace {

// Built once on first use with no level variable.
std::shared_ptr<const Slog> platformDefault() {
  static const auto s = std::make_shared<const Slog>(
      std::make_shared<const Handler>(Form::Plain, NewFdSink(STDERR_FILENO), nullptr));
  return s;
}

KeptValue<const Slog>& slogHolder() {
  // The holder is allocated and never destroyed, so calls made while other statics are being torn
  // down still find it.
  static auto* holder = new KeptValue<const Slog>(platformDefault());
  return *holder;
}

}  // namespace

std::shared_ptr<const Slog> SlogDefault() { return slogHolder().Get(); }

void SetSlogDefault(std::shared_ptr<const Slog> s) {
  // A null Slog is ignored, so the default never becomes empty.
  if (s) slogHolder().Set(std::move(s));
}

void PlainPrint(std::string_view line) {
  const auto s = SlogDefault();
  // With a Plain default the line gets a stamp and a newline if it lacks one, and goes straight to
  // stderr rather than through the default's sink. Otherwise one trailing newline is removed and
  // the line is logged at Info through the default.
  if (s->handler()->form() == Form::Plain) {
    std::string out = base::FormatLogStamp(base::Time::Now());
    out += ' ';
    out += line;
    if (out.back() != '\n') out += '\n';
    // This stderr sink has its own mutex, not the handler's, so these lines are not serialised
    // with records the handler writes.
    static FdSink stderrSink(STDERR_FILENO);
    static std::mutex mu;
    std::lock_guard lock(mu);
    stderrSink.Write(out);
    return;
  }
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  s->Write(Level::Info, line);
}

}  // namespace camdrv::logger
