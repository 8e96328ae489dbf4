// Configuration files from anyone's editor: any bytes must load or fail with
// a message, never crash, hang or exhaust memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "driver/config/config.h"
#include "driver/config/config_decode.h"
#include "driver/config/config_loader.h"

using namespace camdrv::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FileRead file = ParseConfigText(text);
  if (!file.ok()) return 0;

  // A few variables that hide a section, set a key, or name none.
  static const std::map<std::string, std::string> vars = {
      {"MQ.MQTT", "x"}, {"DRIVERGRPC.PORT", "0x10"}, {"SERVICEID", ""}, {"PPROF.ENABLE", "true"}};
  ConfigSources src;
  src.flags = BindFlags(ParseFlags(ProcessFlags(), {"--serviceId=s"}));
  src.env = [](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  src.file = std::move(file.tree);
  src.defaults = LowerKeys(ConfigDefaults());

  Config config;
  std::vector<std::string> errors = DecodeRecord(MergeSources(src), &config);
  if (!errors.empty()) {
    std::string msg = DecodeErrorText(std::move(errors));
    if (msg.empty()) __builtin_trap();
  }
  std::string dump = camdrv::base::Sprintf("%+v", config);
  if (dump.empty()) __builtin_trap();
  return 0;
}
