#pragma once
// Outgoing gRPC metadata carried by an operation's context, and the session
// metadata that tells the platform which service, project, driver and session
// a request stream belongs to.
//
// The context only carries the pairs; the protocol layer lower-cases and
// checks them when the call is made (protocol/metadata.h), so a value that
// gRPC would refuse fails that call instead of the process.
#include <string>
#include <string_view>

#include "base/context.h"
#include "protocol/metadata.h"

namespace camdrv::drivergrpc {

using Metadata = protocol::Metadata;

// The outgoing metadata on the context lives with the protocol layer, which the
// token and project values (apicontext) set as well.
using protocol::OutgoingMetadata;
using protocol::WithOutgoingMetadata;

// The lower-case hexadecimal text of the bytes of s, two characters per byte.
std::string HexText(std::string_view s);

// A child of ctx whose outgoing metadata is exactly the five session entries
// serviceid, projectid, driverid, drivername and sessionid, each value the
// hexadecimal text of its source.
base::Context GetGrpcContext(const base::Context& ctx, std::string_view serviceId, std::string_view projectId,
                             std::string_view driverId, std::string_view driverName, std::string_view sessionId);

}  // namespace camdrv::drivergrpc
