/*
 * Sorts the library's events: a log line goes to the logger at a level chosen from its severity,
 * an error event goes to the owner's callback, and every other event type is ignored.
 */
#include "conn/mq/kafka/events.h"

#include "logger/logger.h"

namespace camdrv::mq::kafka {

void Events::event_cb(RdKafka::Event& event) {
  switch (event.type()) {
    case RdKafka::Event::EVENT_LOG: {
      const std::string fac = event.fac();
      const std::string text = event.str();
      switch (event.severity()) {
        case RdKafka::Event::EVENT_SEVERITY_EMERG:
        case RdKafka::Event::EVENT_SEVERITY_ALERT:
        case RdKafka::Event::EVENT_SEVERITY_CRITICAL:
        case RdKafka::Event::EVENT_SEVERITY_ERROR:
          logger::Errorf("rdkafka %s: %s", fac, text);
          break;
        case RdKafka::Event::EVENT_SEVERITY_WARNING:
          logger::Warnf("rdkafka %s: %s", fac, text);
          break;
        case RdKafka::Event::EVENT_SEVERITY_NOTICE:
        case RdKafka::Event::EVENT_SEVERITY_INFO:
          logger::Infof("rdkafka %s: %s", fac, text);
          break;
        // Debug and any severity not listed above are logged at debug level.
        default:
          logger::Debugf("rdkafka %s: %s", fac, text);
          break;
      }
      return;
    }
    case RdKafka::Event::EVENT_ERROR:
      // With no callback set, an error event is dropped without being logged.
      if (on_error_) on_error_(event.err(), event.str());
      return;
    default:
      return;
  }
}

std::string ErrorText(RdKafka::ErrorCode code) { return RdKafka::err2str(code); }

}  // namespace camdrv::mq::kafka
