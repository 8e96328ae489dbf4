/*
 * Stores log fields in a base::Context under file-private key types and reads them back. The
 * service and project readers fall back to the process-wide logger's configuration. Each writer
 * wraps WithValue with its key, and each reader returns an empty string, 0 or an empty error when
 * its key is absent. NewErrorContext maps an error to a detail and, for a LogError itself, also to
 * a suggestion and a focus. getFields reads every key once and builds the attribute list in a
 * fixed order, leaving out empty texts, an empty stack error and focus not above 0, and writing
 * trace and span ids from the span context as lowercase hex.
 */
#include "logger/fields.h"

#include "base/fmt.h"
#include "base/trace.h"
#include "logger/logger.h"

namespace camdrv::logger {
namespace {

// One key type per field, private to this file, so that no other package can
// put or read these values except through the functions below.
struct serviceKey {
  using Type = std::string;
};
struct tableKey {
  using Type = std::string;
};
struct flowKey {
  using Type = std::string;
};
struct moduleKey {
  using Type = std::string;
};
struct projectKey {
  using Type = std::string;
};
struct groupKey {
  using Type = std::string;
};
struct suggestKey {
  using Type = std::string;
};
struct focusKey {
  using Type = Focus;
};
struct tableDataKey {
  using Type = std::string;
};
struct detailKey {
  using Type = std::string;
};
struct traceIDKey {
  using Type = std::string;
};
struct userIDKey {
  using Type = std::string;
};
struct tagKey {
  using Type = std::string;
};
struct stackKey {
  using Type = base::Error;
};

// An absent key and a key holding an empty string both give an empty string, so callers cannot
// tell them apart.
template <class Key>
std::string text(const base::Context& ctx) {
  const std::string* v = ctx.Value<Key>();
  return v ? *v : std::string();
}

// Writes each byte as two lowercase hex digits, high nibble first; bytes {0x0a, 0xff} give "0aff".
void appendHex(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

}  // namespace

// The suggestion is used only when there is no underlying error; it is never joined to that
// error's text.
std::string LogError::Message() const { return ERR ? ERR.Message() : Suggest; }

// Exposes ERR as the single cause, which is how base::Is reaches the wrapped error. An empty ERR
// gives no causes.
std::vector<base::Error> LogError::Causes() const {
  if (!ERR) return {};
  return {ERR};
}

// err may be empty, in which case the suggestion becomes the error's text.
base::Error NewLogError(std::string suggest, Focus focus, base::Error err) {
  return base::Error(std::make_shared<const LogError>(std::move(suggest), focus, std::move(err)));
}

base::Context NewModuleContext(const base::Context& ctx, std::string module) {
  return base::WithValue<moduleKey>(ctx, std::move(module));
}
base::Context NewGroupContext(const base::Context& ctx, std::string group) {
  return base::WithValue<groupKey>(ctx, std::move(group));
}
base::Context NewTableContext(const base::Context& ctx, std::string table) {
  return base::WithValue<tableKey>(ctx, std::move(table));
}
base::Context NewTableDataContext(const base::Context& ctx, std::string tableData) {
  return base::WithValue<tableDataKey>(ctx, std::move(tableData));
}
base::Context NewDetailContext(const base::Context& ctx, std::string detail) {
  return base::WithValue<detailKey>(ctx, std::move(detail));
}
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest) {
  return base::WithValue<suggestKey>(ctx, std::move(suggest));
}
base::Context NewFocusContext(const base::Context& ctx, Focus focus) {
  return base::WithValue<focusKey>(ctx, focus);
}
// Each value is put even when empty; getFields drops the empty ones later.
base::Context NewTDMContext(const base::Context& ctx, std::string table, std::string tableData,
                            std::string module) {
  auto c = NewTableContext(ctx, std::move(table));
  c = NewTableDataContext(c, std::move(tableData));
  return NewModuleContext(c, std::move(module));
}

base::Context NewErrorContext(const base::Context& ctx, const base::Error& err) {
  if (!err) return ctx;
  // The detail is put for every non-empty error, before the LogError check and even when the
  // error's text is empty.
  auto c = NewDetailContext(ctx, err.Message());
  // Only the error itself counts: one that merely wraps a LogError adds no
  // suggestion and no focus.
  if (const auto* le = dynamic_cast<const LogError*>(err.Impl())) {
    // An empty suggestion or a 0 focus is still put, hiding any earlier values in ctx. getFields
    // then leaves both out.
    c = NewSuggestContext(c, le->Suggest);
    c = NewFocusContext(c, le->Focus);
  }
  return c;
}

base::Context NewServiceContext(const base::Context& ctx, std::string service) {
  return base::WithValue<serviceKey>(ctx, std::move(service));
}
base::Context NewProjectContext(const base::Context& ctx, std::string project) {
  return base::WithValue<projectKey>(ctx, std::move(project));
}
base::Context NewFlowContext(const base::Context& ctx, std::string flow) {
  return base::WithValue<flowKey>(ctx, std::move(flow));
}
base::Context NewTraceIDContext(const base::Context& ctx, std::string traceID) {
  return base::WithValue<traceIDKey>(ctx, std::move(traceID));
}
base::Context NewUserIDContext(const base::Context& ctx, std::string userID) {
  return base::WithValue<userIDKey>(ctx, std::move(userID));
}
base::Context NewTagContext(const base::Context& ctx, std::string tag) {
  return base::WithValue<tagKey>(ctx, std::move(tag));
}
base::Context NewStackContext(const base::Context& ctx, base::Error err) {
  return base::WithValue<stackKey>(ctx, std::move(err));
}

// Only an absent key falls back. A service put as an empty string stays empty, and getFields then
// writes neither logType nor service.
std::string FromServiceContext(const base::Context& ctx) {
  if (const std::string* v = ctx.Value<serviceKey>()) return *v;
  // Default() is read on each call, so re-initialising the logger changes the result even for
  // contexts made earlier.
  return Default().syslog().ServiceName;
}
std::string FromProjectContext(const base::Context& ctx) {
  if (const std::string* v = ctx.Value<projectKey>()) return *v;
  return Default().syslog().ProjectId;
}
std::string FromTableContext(const base::Context& ctx) { return text<tableKey>(ctx); }
std::string FromFlowContext(const base::Context& ctx) { return text<flowKey>(ctx); }
std::string FromModuleContext(const base::Context& ctx) { return text<moduleKey>(ctx); }
std::string FromGroupContext(const base::Context& ctx) { return text<groupKey>(ctx); }
std::string FromSuggestContext(const base::Context& ctx) { return text<suggestKey>(ctx); }
std::string FromTableDataContext(const base::Context& ctx) { return text<tableDataKey>(ctx); }
std::string FromDetailContext(const base::Context& ctx) { return text<detailKey>(ctx); }
std::string FromTraceIDContext(const base::Context& ctx) { return text<traceIDKey>(ctx); }
std::string FromUserIDContext(const base::Context& ctx) { return text<userIDKey>(ctx); }
std::string FromTagContext(const base::Context& ctx) { return text<tagKey>(ctx); }
// An absent focus reads as 0, which getFields leaves out.
Focus FromFocusContext(const base::Context& ctx) {
  const Focus* v = ctx.Value<focusKey>();
  return v ? *v : 0;
}
base::Error FromStackContext(const base::Context& ctx) {
  const base::Error* v = ctx.Value<stackKey>();
  return v ? *v : base::Error();
}

// Builds a fresh list on each call; the order here is the order of the written record, whatever
// order the values were put in.
Attrs getFields(const base::Context& ctx) {
  Attrs out;
  auto addText = [&out](const char* key, std::string v) {
    if (!v.empty()) out.push_back(Attr{key, std::move(v)});
  };
  addText("trace_id", FromTraceIDContext(ctx));
  addText("user_id", FromUserIDContext(ctx));
  addText("tag", FromTagContext(ctx));
  // An empty Error converts to false, so a stack key holding no error adds nothing.
  if (base::Error stack = FromStackContext(ctx)) {
    out.push_back(Attr{"stack", base::Sprintf("%+v", stack)});
  }
  // The trace id and span id are checked separately, so a span id alone still appears without a
  // traceId.
  const base::SpanContext sc = base::SpanContextFromContext(ctx);
  if (sc.HasTraceID()) {
    std::string hex;
    appendHex(hex, sc.TraceID.data(), sc.TraceID.size());
    out.push_back(Attr{"traceId", std::move(hex)});
  }
  if (sc.HasSpanID()) {
    std::string hex;
    appendHex(hex, sc.SpanID.data(), sc.SpanID.size());
    out.push_back(Attr{"spanId", std::move(hex)});
  }
  // The service and its log-type marker come as one pair: both or neither.
  if (std::string service = FromServiceContext(ctx); !service.empty()) {
    // logType has no key of its own; it appears exactly when a non-empty service does.
    out.push_back(Attr{"logType", std::string("__syslog__")});
    out.push_back(Attr{"service", std::move(service)});
  }
  addText("module", FromModuleContext(ctx));
  addText("projectId", FromProjectContext(ctx));
  addText("table", FromTableContext(ctx));
  addText("group", FromGroupContext(ctx));
  addText("suggest", FromSuggestContext(ctx));
  // A negative focus is dropped the same as 0.
  if (Focus f = FromFocusContext(ctx); f > 0) out.push_back(Attr{"focus", int64_t{f}});
  addText("tableData", FromTableDataContext(ctx));
  addText("flow", FromFlowContext(ctx));
  addText("detail", FromDetailContext(ctx));
  return out;
}

}  // namespace camdrv::logger
