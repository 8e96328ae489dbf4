#pragma once
// Outgoing gRPC metadata carried by an operation's context, and the session
// metadata that tells the platform which service, project, driver and session
// a request stream belongs to.
//
// The context only carries the pairs; the call layer (driver/session_rpc.h)
// checks them and puts them on the call. gRPC aborts the whole process on a
// key with upper-case letters or a value with bytes outside printable ASCII,
// so CheckMetadata refuses those first and the call fails with an error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace camdrv::drivergrpc {

// Key-value pairs in the order they are sent; a key may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct OutgoingMetadataKey {
  using Type = Metadata;
};

// A child of ctx whose outgoing metadata is md (replacing whatever ctx had).
base::Context WithOutgoingMetadata(const base::Context& ctx, Metadata md);
// The outgoing metadata of ctx; nullptr when it has none.
const Metadata* OutgoingMetadata(const base::Context& ctx);

// The lower-case hexadecimal text of the bytes of s, two characters per byte.
std::string HexText(std::string_view s);

// A child of ctx whose outgoing metadata is exactly the five session entries
// serviceid, projectid, driverid, drivername and sessionid, each value the
// hexadecimal text of its source.
base::Context GetGrpcContext(const base::Context& ctx, std::string_view serviceId, std::string_view projectId,
                             std::string_view driverId, std::string_view driverName, std::string_view sessionId);

// Empty when every pair can go on the wire as it is; keys are compared after
// lower-casing, as they travel. Values must be printable ASCII (0x20-0x7e).
base::Error CheckMetadata(const Metadata& md);

}  // namespace camdrv::drivergrpc
