#pragma once
// Message size limits. The configuration gives the limit in MiB as a 64-bit
// number while gRPC takes an int of bytes, so the product is clamped instead of
// overflowing: 2048 MiB and above become INT_MAX, and a negative limit becomes
// 0 (only empty messages pass), never gRPC's -1 for "unlimited".

#include <cstdint>

namespace camdrv::protocol {

inline constexpr int64_t kMiB = 1048576;

constexpr int MessageLimitBytes(int64_t mib) {
  constexpr int64_t kMax = 2147483647;
  if (mib <= 0) return 0;
  if (mib > kMax / kMiB) return static_cast<int>(kMax);
  return static_cast<int>(mib * kMiB);
}

}  // namespace camdrv::protocol
