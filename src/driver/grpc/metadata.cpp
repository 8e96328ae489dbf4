#include "driver/grpc/metadata.h"

#include "base/fmt.h"

namespace camdrv::drivergrpc {

base::Context WithOutgoingMetadata(const base::Context& ctx, Metadata md) {
  return base::WithValue<OutgoingMetadataKey>(ctx, std::move(md));
}

const Metadata* OutgoingMetadata(const base::Context& ctx) { return ctx.Value<OutgoingMetadataKey>(); }

std::string HexText(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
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

namespace {

bool validKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

base::Error CheckMetadata(const Metadata& md) {
  for (const auto& [key, value] : md) {
    if (key.empty()) return base::New("grpc: 元数据键为空");
    for (char c : key) {
      if (!validKeyChar(c)) return base::Errorf("grpc: 元数据键 %q 含有不允许的字符", key);
    }
    // Binary values ("-bin" keys) would be base64-encoded by gRPC; nothing here
    // sends any, so every value is held to the text rules.
    for (unsigned char c : value) {
      if (c < 0x20 || c > 0x7e) return base::Errorf("grpc: 元数据 %q 的值含有非ASCII或控制字符", key);
    }
  }
  return {};
}

}  // namespace camdrv::drivergrpc
