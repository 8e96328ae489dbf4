#pragma once
// gRPC and protobuf print diagnostics of their own. Routed here, each such line
// becomes one record of the process default logger (at its library's level),
// so standard output and standard error keep holding one record per line.
// The application object connects the two here, so that the logger itself
// knows nothing of gRPC.

namespace camdrv::driver {

// Sends every later gRPC and protobuf log line through the process default
// structured logger, as it is at the moment of each line (so calling this
// before InitLogger is fine). Idempotent.
void RouteLibraryLogs();

}  // namespace camdrv::driver
