/*
 * Builds the connector of the backend that the configured type names. The type, upper-cased code
 * point by code point, must equal MQTT, KAFKA or RABBIT exactly; any other text yields only an
 * error.
 */
#include <unicode/uchar.h>

#include "base/utf8.h"
#include "conn/mq/amqp/amqp.h"
#include "conn/mq/kafka/kafka.h"
#include "conn/mq/mq.h"
#include "conn/mq/mqtt/mqtt.h"

namespace camdrv::mq {

std::string BackendName(std::string_view type) {
  std::string out;
  out.reserve(type.size());
  while (!type.empty()) {
    base::DecodedRune d = base::DecodeRune(type);
    base::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.rune))));
    type.remove_prefix(d.width);
  }
  return out;
}

Connector NewMQ(Config c) {
  std::string name = BackendName(c.Type);
  if (name == "MQTT") return NewMQTTClient(std::move(c.MQTT));
  if (name == "KAFKA") return NewKafkaClient(std::move(c.Kafka));
  if (name == "RABBIT") return NewRabbitClient(std::move(c.Rabbit));
  return Connector{nullptr, nullptr, base::New("未知mq类型")};
}

}  // namespace camdrv::mq
