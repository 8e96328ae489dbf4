#pragma once
// 12-byte object identifiers: 4 bytes of Unix seconds (big-endian), 5 bytes
// drawn once per process, 3 bytes of a counter (big-endian) that starts at a
// random value and grows by one per identifier. Identifiers made in one
// process are distinct until the counter wraps within one second (2^24 ids).
#include <array>
#include <cstdint>
#include <string>

namespace camdrv::base {

class ObjectID {
 public:
  static constexpr size_t kSize = 12;

  ObjectID() = default;  // all zero
  explicit ObjectID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // A new identifier with the current time. Thread-safe.
  static ObjectID New();
  // A new identifier with the given time in seconds; the counter advances.
  static ObjectID NewAt(uint32_t unix_seconds);

  const std::array<uint8_t, kSize>& Bytes() const { return bytes_; }
  uint32_t Timestamp() const;
  // 24 lower-case hexadecimal characters.
  std::string Hex() const;
  // Writes the 24 characters to out, without a terminator.
  void HexTo(char* out) const;

  friend bool operator==(const ObjectID&, const ObjectID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace camdrv::base
