#pragma once
// The record handler of the structured logger and the handle (Slog) that
// callers write through. A handler renders each record as one line - a JSON
// object or key=value text - and hands it to its sink with one write while
// its lock is held, so records of concurrent writers never interleave.
//
// Attributes bound to a handle are rendered into the handler's form once,
// when the handle is made; a record then costs one rendering of time, level
// and message, plus the bound text, plus one write.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json_writer.h"
#include "base/numfmt.h"
#include "base/time.h"
#include "base/value.h"
#include "logger/rotating_file.h"

namespace camdrv::logger {

// The four levels of the handler, ordered.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level l);

// The minimum level, shared by every logger derived from one InitLogger.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : v_(static_cast<int>(l)) {}
  Level Load() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Store(Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

// The record forms. Plain is the form of the process default before the
// logger is set up: "2006/01/02 15:04:05 INFO msg key=value".
enum class Form { JSON, Text, Plain };

// Where rendered records go. Write gets one whole record, line end included,
// and must not fail loudly: a record that cannot be written is lost.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Writes each record straight to fd (not owned), with no buffering.
std::shared_ptr<Sink> NewFdSink(int fd);
// A rotating log file, opened at the first record.
std::shared_ptr<Sink> NewRotatingFileSink(RotatingFileOptions options);

// One bound attribute as the context fields produce it: a text or an integer.
struct Attr {
  std::string key;
  std::variant<std::string, int64_t> value;
  friend bool operator==(const Attr&, const Attr&) = default;
};
using Attrs = std::vector<Attr>;

namespace detail {

// A text in the JSON form's string rules (no "<>&" escapes) or, in the text
// forms, bare or quoted as the key=value rules say.
void AppendString(std::string& out, Form form, std::string_view s);
// The text-form rules on their own, for tests and the plain form.
bool NeedsQuoting(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// ',"key":' in JSON, ' key=' in the text forms.
void AppendKey(std::string& out, Form form, std::string_view key);
void AppendError(std::string& out, Form form, const base::Error& e);
void AppendValue(std::string& out, Form form, const base::Value& v);
void AppendAttr(std::string& out, Form form, const Attr& a);

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Any other value: the standard JSON encoding (without "<>&" escapes) or its
// "%+v" text, quoted by the text rules.
template <class T>
void AppendOther(std::string& out, Form form, const T& v) {
  if (form == Form::JSON) {
    const size_t mark = out.size();
    base::json::Writer w(&out, /*escape_html=*/false);
    if (base::Error err = w.Write(v)) {
      out.resize(mark);  // drop what the failed write left behind
      AppendString(out, form, "!ERROR:" + err.Message());
    }
    return;
  }
  if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    AppendString(out, form, v.String());
  } else {
    AppendString(out, form, base::Sprintf("%+v", v));
  }
}

template <class T>
void AppendAny(std::string& out, Form form, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (kIsText<D>) {
    AppendString(out, form, std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    base::AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    base::AppendUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<D, base::Error>) {
    AppendError(out, form, v);
  } else if constexpr (std::is_same_v<D, base::Value>) {
    AppendValue(out, form, v);
  } else {
    AppendOther(out, form, v);
  }
}

inline void AppendPairs(std::string&, Form) {}

template <class K, class V, class... Rest>
void AppendPairs(std::string& out, Form form, const K& key, const V& value, const Rest&... rest) {
  static_assert(kIsText<K>, "attribute keys are texts");
  AppendKey(out, form, std::string_view(key));
  AppendAny(out, form, value);
  AppendPairs(out, form, rest...);
}

}  // namespace detail

class Handler {
 public:
  // minLevel: the shared level variable; when null the handler lets info and
  // above through (the process default before the logger is set up).
  // Records are stamped with the wall time of the process clock (base/clock.h).
  Handler(Form form, std::shared_ptr<Sink> sink, std::shared_ptr<LevelVar> minLevel);

  Form form() const { return form_; }
  bool Enabled(Level l) const {
    const Level min = minLevel_ ? minLevel_->Load() : Level::Info;
    return static_cast<int>(l) >= static_cast<int>(min);
  }
  // Renders and writes one record; bound and own are attribute texts already
  // rendered in this handler's form. The caller has checked Enabled.
  void Handle(Level l, std::string_view msg, std::string_view bound, std::string_view own) const;

 private:
  const Form form_;
  const std::shared_ptr<Sink> sink_;
  const std::shared_ptr<LevelVar> minLevel_;
  mutable std::mutex mu_;
};

// The handle of the structured logger: a handler and the attributes bound to
// this handle, already rendered. Never changed after it is made.
class Slog {
 public:
  explicit Slog(std::shared_ptr<const Handler> handler, std::string bound = {})
      : handler_(std::move(handler)), bound_(std::move(bound)) {}

  const std::shared_ptr<const Handler>& handler() const { return handler_; }
  const std::string& bound() const { return bound_; }
  bool Enabled(Level l) const { return handler_->Enabled(l); }

  // A record with the bound attributes only (the Logger methods write these).
  void Write(Level l, std::string_view msg) const {
    if (Enabled(l)) handler_->Handle(l, msg, bound_, {});
  }

  // A record with attributes of its own after the bound ones: key, value, ...
  template <class... KV>
  void Log(Level l, std::string_view msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come as key, value pairs");
    if (!Enabled(l)) return;
    std::string own;
    detail::AppendPairs(own, handler_->form(), kv...);
    handler_->Handle(l, msg, bound_, own);
  }
  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) const { Log(Level::Debug, msg, kv...); }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) const { Log(Level::Info, msg, kv...); }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) const { Log(Level::Warn, msg, kv...); }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) const { Log(Level::Error, msg, kv...); }

  // A new handle whose records also carry these attributes, after the bound ones.
  template <class... KV>
  std::shared_ptr<const Slog> With(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come as key, value pairs");
    std::string bound = bound_;
    detail::AppendPairs(bound, handler_->form(), kv...);
    return std::make_shared<const Slog>(handler_, std::move(bound));
  }
  std::shared_ptr<const Slog> WithAttrs(const Attrs& attrs) const;

 private:
  std::shared_ptr<const Handler> handler_;
  std::string bound_;
};

// The process default structured logger. Until the logger is set up it is a
// plain-form handler on standard error at level info.
std::shared_ptr<const Slog> SlogDefault();
// Makes s the process default; from then on the plain line logger writes
// through it as well (see PlainPrint).
void SetSlogDefault(std::shared_ptr<const Slog> s);

// The platform's plain line logger. While the process default is the plain
// one, writes "2006/01/02 15:04:05 " + line + "\n" to standard error (a line
// end already there is not doubled); once another default is set, each line
// becomes an info record of it whose message is the line without its
// trailing line end.
void PlainPrint(std::string_view line);
template <class... A>
void PlainPrintln(const A&... args) {
  PlainPrint(base::Sprintln(args...));
}
template <class... A>
void PlainPrintf(std::string_view format, const A&... args) {
  PlainPrint(base::Sprintf(format, args...));
}

}  // namespace camdrv::logger
