#pragma once
// The trace context of an operation: the trace and span ids that a tracing
// facility keeps in the operation's context. Nothing in the driver starts
// traces; the logger reads them so that records of a traced operation carry
// its ids.
#include <array>
#include <cstdint>

#include "base/context.h"

namespace camdrv::base {

struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};

  bool HasTraceID() const {
    for (auto b : TraceID) {
      if (b != 0) return true;
    }
    return false;
  }
  bool HasSpanID() const {
    for (auto b : SpanID) {
      if (b != 0) return true;
    }
    return false;
  }
};

namespace tracedetail {
struct SpanContextKey {
  using Type = SpanContext;
};
}  // namespace tracedetail

inline Context ContextWithSpanContext(const Context& ctx, SpanContext sc) {
  return WithValue<tracedetail::SpanContextKey>(ctx, sc);
}

// All zero when the context holds no trace context.
inline SpanContext SpanContextFromContext(const Context& ctx) {
  const SpanContext* sc = ctx.Value<tracedetail::SpanContextKey>();
  return sc ? *sc : SpanContext{};
}

}  // namespace camdrv::base
