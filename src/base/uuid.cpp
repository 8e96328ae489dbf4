#include "base/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstring>
#include <exception>

#include "base/random.h"

namespace camdrv::base {

std::string UUIDFromRandom(const uint8_t (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t b[16];
  std::memcpy(b, bytes, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string s(36, '-');
  size_t w = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++w;  // keep the dash
    s[w++] = kHex[b[i] >> 4];
    s[w++] = kHex[b[i] & 0xF];
  }
  return s;
}

std::string NewUUID() {
  uint8_t bytes[16];
  try {
    // One generator per thread: it is not safe to share, and it keeps its
    // entropy source open between calls.
    thread_local boost::uuids::random_generator gen;
    const boost::uuids::uuid u = gen();
    static_assert(sizeof u.data == sizeof bytes);
    std::memcpy(bytes, u.data, sizeof bytes);
  } catch (...) {
    // boost reports entropy failure (entropy_error) by throwing; the
    // identifier must still be made, from the other sources.
    RandomBytes(bytes, sizeof bytes);
  }
  return UUIDFromRandom(bytes);
}

}  // namespace camdrv::base
