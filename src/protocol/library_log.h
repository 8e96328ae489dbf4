#pragma once

// gRPC and protobuf print their own diagnostics straight to standard error,
// which would break the one-record-per-line rule of our log output. Every such
// line is routed here instead: to a sink that the logger installs, or, until
// one is installed, to a quiet default that drops everything below error and
// writes each error as exactly one line on standard error.

#include <functional>
#include <string_view>

namespace camdrv::protocol {

enum class LibraryLogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// Receives one library line, already flattened to a single line and prefixed
// with its origin ("grpc: " or "protobuf: "). Called on whatever thread the
// library logs from, possibly several at once: it must be thread-safe and must
// not call back into gRPC.
using LibraryLogSink = std::function<void(LibraryLogLevel level, std::string_view line)>;

// Installs the routing hooks into both libraries. Idempotent; cheap after the
// first call. Everything in this package that creates a channel or a server
// calls it, so callers need it only to catch lines logged before that.
void RouteLibraryLogs();

// Replaces the sink (and installs the hooks if needed). An empty function puts
// the quiet default back.
void SetLibraryLogSink(LibraryLogSink sink);

}  // namespace camdrv::protocol
