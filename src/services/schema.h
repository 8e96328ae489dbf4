#pragma once
// The two schema documents of the camera driver: the forms of the platform's
// configuration screens for the driver, a model (device table) and a device.
// Each is a parenthesised script object literal - JSON but for the one
// validation function of the communication timeout - and goes to the platform
// unchanged. The Chinese one also describes commands; the English one does not.
#include <string>

namespace camdrv::services {

const std::string& SchemaZh();
const std::string& SchemaEn();

}  // namespace camdrv::services
