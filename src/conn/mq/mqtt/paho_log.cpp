#include "conn/mq/mqtt/paho_log.h"

#include <MQTTAsync.h>

#include <mutex>

#include "logger/logger.h"

namespace camdrv::mq {

namespace {

void Trace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  // The library also writes a banner at lower levels when tracing starts: not errors.
  if (message == nullptr || level < MQTTASYNC_TRACE_ERROR) return;
  if (level >= MQTTASYNC_TRACE_SEVERE) {
    logger::Errorf("paho: %s", message);
  } else {
    logger::Warnf("paho: %s", message);
  }
}

}  // namespace

void RoutePahoLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceCallback(Trace);
    // Lower levels trace every packet, which would cost more than the traffic itself.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
  });
}

}  // namespace camdrv::mq
