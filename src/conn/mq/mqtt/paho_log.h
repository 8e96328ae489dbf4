#pragma once
// The MQTT client library writes trace lines of its own; they are routed into the logger (errors
// only), so that the standard streams keep one record per line.

namespace camdrv::mq {

// Idempotent; safe to call before the logger is initialised.
void RoutePahoLogs();

}  // namespace camdrv::mq
