#pragma once
// Outgoing metadata for a call. gRPC aborts the whole process when a call
// starts with a key that has upper-case or other illegal characters, or a text
// value with bytes outside printable ASCII; so every pair is lower-cased and
// checked here first, and a bad one fails the call with an error instead.

#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>

#include "base/context.h"
#include "base/error.h"

namespace camdrv::protocol {

// Pairs in the order they are sent; a key may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// md with every key lower-cased, as keys travel on the wire.
Metadata LowerCaseKeys(const Metadata& md);

// Empty when every pair of md (keys already lower-cased) can go on the wire:
// keys are non-empty and made of 0-9 a-z - _ . ; values are printable ASCII
// (0x20-0x7e), except under keys ending in "-bin", whose values gRPC encodes.
// The failure is a status error with code Internal.
base::Error CheckMetadata(const Metadata& md);

// Lower-cases, checks, and only when every pair passes adds them all to cc.
base::Error AddMetadata(grpc::ClientContext* cc, const Metadata& md);

// The outgoing metadata an operation's context carries to the calls made
// under it. The context only carries the pairs; AddMetadata checks them when
// the call is made, so a value that gRPC would refuse fails that call instead
// of the process.
struct OutgoingMetadataKey {
  using Type = Metadata;
};

// A child of ctx whose outgoing metadata is md (replacing whatever ctx had).
base::Context WithOutgoingMetadata(const base::Context& ctx, Metadata md);
// The outgoing metadata of ctx; nullptr when it has none.
const Metadata* OutgoingMetadata(const base::Context& ctx);

}  // namespace camdrv::protocol
