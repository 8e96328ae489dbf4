/*
 * Prepares outgoing call metadata so gRPC never sees a pair it would refuse. LowerCaseKeys returns
 * a lower-cased copy, CheckMetadata walks the pairs in order and returns the first problem as an
 * Internal status error, and AddMetadata runs both before touching the ClientContext.
 */
#include "protocol/metadata.h"

#include "base/fmt.h"
#include "protocol/status_error.h"

namespace camdrv::protocol {

Metadata LowerCaseKeys(const Metadata& md) {
  Metadata out = md;
  for (auto& [key, value] : out) {
    for (char& c : key) {
      // Only ASCII A-Z change; bytes of non-ASCII keys stay as they are and CheckMetadata refuses
      // them later.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

base::Error CheckMetadata(const Metadata& md) {
  for (const auto& [key, value] : md) {
    if (key.empty()) return StatusError(grpc::StatusCode::INTERNAL, "there is an empty key in the header");
    for (char c : key) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
      if (!ok) {
        return StatusError(grpc::StatusCode::INTERNAL,
                           base::Sprintf("header key %q contains illegal characters not in [0-9a-z-_.]", key));
      }
    }
    // The size guard matters: for a key shorter than 4, size() - 4 wraps around and compare would
    // throw. Only the value check is skipped; a "-bin" key is still checked above.
    if (key.size() >= 4 && key.compare(key.size() - 4, 4, "-bin") == 0) continue;
    for (unsigned char c : value) {
      // Bytes are read unsigned, so UTF-8 bytes (0x80 and up) fail as > 0x7e instead of becoming
      // negative chars.
      if (c < 0x20 || c > 0x7e) {
        return StatusError(grpc::StatusCode::INTERNAL,
                           base::Sprintf("header key %q contains value with non-printable ASCII characters", key));
      }
    }
  }
  return {};
}

base::Error AddMetadata(grpc::ClientContext* cc, const Metadata& md) {
  Metadata lower = LowerCaseKeys(md);
  // Every pair is checked before any is added, so a refused pair leaves cc unchanged.
  if (base::Error err = CheckMetadata(lower)) return err;
  for (const auto& [key, value] : lower) cc->AddMetadata(key, value);
  return {};
}

base::Context WithOutgoingMetadata(const base::Context& ctx, Metadata md) {
  return base::WithValue<OutgoingMetadataKey>(ctx, std::move(md));
}

const Metadata* OutgoingMetadata(const base::Context& ctx) { return ctx.Value<OutgoingMetadataKey>(); }

}  // namespace camdrv::protocol
