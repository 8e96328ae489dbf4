#pragma once
// gRPC and protobuf print diagnostics of their own. Routed here, each such line
// becomes one record of the process default logger (at its library's level),
// so standard output and standard error keep holding one record per line.
// Lives in its own library, camdrv_logger_libs, so that the logger itself
// does not pull in gRPC.

namespace camdrv::logger {

// Sends every later gRPC and protobuf log line through the process default
// structured logger, as it is at the moment of each line (so calling this
// before InitLogger is fine). Idempotent.
void RouteLibraryLogs();

}  // namespace camdrv::logger
