#pragma once
// Random (version 4) UUIDs in their canonical text form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case (y is 8, 9, a or b).
#include <cstdint>
#include <string>

namespace camdrv::base {

// Never throws: when the system's entropy source fails, a fallback source
// gives the random bits.
std::string NewUUID();

// The version-4 text of 16 random bytes: the version and variant bits are set
// over them.
std::string UUIDFromRandom(const uint8_t (&bytes)[16]);

}  // namespace camdrv::base
