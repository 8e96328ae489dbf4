/*
 * Installs hooks into gRPC's and protobuf's logging and sends every line through Deliver, which
 * flattens it onto one line behind its origin prefix. Deliver then hands the line to the current
 * sink or, when none is set, to DefaultSink. The sink lives in a never-destroyed slot as a shared
 * pointer guarded by SinkMutex. Deliver copies that pointer under the lock and calls it outside
 * the lock, so SetLibraryLogSink may swap sinks while an old one is still running.
 * SetLibraryLogSink installs the hooks first, so a sink set before any channel exists still
 * receives lines.
 */
#include "protocol/library_log.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

namespace camdrv::protocol {
namespace {

// Never destroyed: library threads may still log while static destructors run.
std::mutex& SinkMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<const LibraryLogSink>& SinkSlot() {
  static auto* slot = new std::shared_ptr<const LibraryLogSink>;
  return *slot;
}

void DefaultSink(LibraryLogLevel level, std::string_view line) {
  if (level < LibraryLogLevel::kError) return;
  std::string out(line);
  out.push_back('\n');
  // One write per line so that lines of concurrent threads never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero-length write drops the rest of the line rather than retrying.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Deliver(LibraryLogLevel level, std::string_view origin, std::string_view message) {
  std::string line;
  line.reserve(origin.size() + message.size());
  line.append(origin);
  // Each CR and LF becomes a space and trailing spaces are then trimmed: "first\nsecond\r\n"
  // behind "grpc: " gives "grpc: first second".
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  while (!line.empty() && line.back() == ' ') line.pop_back();

  std::shared_ptr<const LibraryLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = SinkSlot();
  }
  if (sink && *sink) {
    (*sink)(level, line);
  } else {
    DefaultSink(level, line);
  }
}

void GrpcLog(gpr_log_func_args* args) {
  // Severities the switch does not list stay at error.
  LibraryLogLevel level = LibraryLogLevel::kError;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = LibraryLogLevel::kDebug; break;
    case GPR_LOG_SEVERITY_INFO: level = LibraryLogLevel::kInfo; break;
    case GPR_LOG_SEVERITY_ERROR: level = LibraryLogLevel::kError; break;
  }
  Deliver(level, "grpc: ", args->message != nullptr ? args->message : "");
}

void ProtobufLog(google::protobuf::LogLevel pl, const char* /*file*/, int /*line*/,
                 const std::string& message) {
  LibraryLogLevel level = LibraryLogLevel::kError;
  switch (pl) {
    case google::protobuf::LOGLEVEL_INFO: level = LibraryLogLevel::kInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: level = LibraryLogLevel::kWarning; break;
    default: level = LibraryLogLevel::kError; break;
  }
  Deliver(level, "protobuf: ", message);
}

}  // namespace

void RouteLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&GrpcLog);
    // Until grpc_init runs, gRPC drops every line; settle its threshold now
    // (GRPC_VERBOSITY, error by default) so early lines are routed too.
    gpr_log_verbosity_init();
    google::protobuf::SetLogHandler(&ProtobufLog);
  });
}

void SetLibraryLogSink(LibraryLogSink sink) {
  RouteLibraryLogs();
  std::shared_ptr<const LibraryLogSink> next;
  // An empty function leaves the pointer null, so Deliver falls back to DefaultSink.
  if (sink) next = std::make_shared<const LibraryLogSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(SinkMutex());
  SinkSlot() = std::move(next);
}

}  // namespace camdrv::protocol
