// camera-driver-config: the message-queue settings that camera-driver reads with the same
// arguments, environment and working directory, one per line: mq.type, mq.mqtt.host and
// mq.mqtt.port. scripts/run asks it whether the broker is one to start on this machine, so that
// the script never reads the configuration by rules of its own. When camera-driver would fail
// reading its configuration, it prints nothing and exits with status 2 (camera-driver itself
// then says why).
#include <cstdio>
#include <string>

#include "base/fmt.h"
#include "driver/config/config.h"

int main(int argc, char** argv) {
  camdrv::driver::ConfigLoad load = camdrv::driver::LoadProcessConfig(argc, argv);
  if (!load.flags.ok() || load.err) return 2;
  const camdrv::mq::Config& mq = load.config.MQ;
  std::string out = camdrv::base::Sprintf("%s\n%s\n%d\n", mq.Type, mq.MQTT.Host, mq.MQTT.Port);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
