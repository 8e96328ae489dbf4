/*
 * Builds each backend's broker address text by formatting its configured fields into a URL.
 */
#include "conn/mq/config.h"

#include "base/fmt.h"

namespace camdrv::mq {

std::string MQTTConfig::DNS() const { return base::Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

}  // namespace camdrv::mq
