#include "base/objectid.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "base/random.h"

namespace camdrv::base {

namespace {

struct ProcessPart {
  uint8_t unique[5];
  std::atomic<uint32_t> counter;

  ProcessPart() {
    RandomBytes(unique, sizeof unique);
    uint32_t start = 0;
    RandomBytes(&start, sizeof start);
    counter.store(start, std::memory_order_relaxed);
  }
};

ProcessPart& Process() {
  static ProcessPart p;
  return p;
}

}  // namespace

ObjectID ObjectID::NewAt(uint32_t unix_seconds) {
  ProcessPart& p = Process();
  const uint32_t c = p.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<uint8_t, kSize> b{};
  b[0] = static_cast<uint8_t>(unix_seconds >> 24);
  b[1] = static_cast<uint8_t>(unix_seconds >> 16);
  b[2] = static_cast<uint8_t>(unix_seconds >> 8);
  b[3] = static_cast<uint8_t>(unix_seconds);
  std::memcpy(&b[4], p.unique, sizeof p.unique);
  b[9] = static_cast<uint8_t>(c >> 16);
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  return ObjectID(b);
}

ObjectID ObjectID::New() { return NewAt(static_cast<uint32_t>(::time(nullptr))); }

uint32_t ObjectID::Timestamp() const {
  return uint32_t{bytes_[0]} << 24 | uint32_t{bytes_[1]} << 16 | uint32_t{bytes_[2]} << 8 |
         bytes_[3];
}

void ObjectID::HexTo(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const uint8_t b : bytes_) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 0xF];
  }
}

std::string ObjectID::Hex() const {
  std::string s(2 * kSize, '\0');
  HexTo(s.data());
  return s;
}

}  // namespace camdrv::base
