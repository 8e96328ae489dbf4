/*
 * Hex-encodes bytes and puts the five session identifiers, each hex-encoded, on a context as
 * outgoing gRPC metadata in a fixed order. HexText emits the digit of each byte's high four bits
 * and then the digit of its low four bits, so its output is twice the input length.
 */
#include "driver/grpc/metadata.h"

namespace camdrv::drivergrpc {

std::string HexText(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // Reading the bytes as unsigned keeps the shift in range for high bytes, so 0xe4 gives the
  // digits e and 4.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

base::Context GetGrpcContext(const base::Context& ctx, std::string_view serviceId, std::string_view projectId,
                             std::string_view driverId, std::string_view driverName, std::string_view sessionId) {
  return WithOutgoingMetadata(ctx, Metadata{
                                       {"serviceid", HexText(serviceId)},
                                       {"projectid", HexText(projectId)},
                                       {"driverid", HexText(driverId)},
                                       {"drivername", HexText(driverName)},
                                       {"sessionid", HexText(sessionId)},
                                   });
}

}  // namespace camdrv::drivergrpc
