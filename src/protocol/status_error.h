#pragma once
// Errors of gRPC calls as error values. Their texts follow the form the
// platform's own gRPC tooling prints, "rpc error: code = Unavailable desc = ...",
// so records read the same whichever side logged them; the code stays
// reachable through StatusCodeOf.

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace camdrv::protocol {

// The name of a status code: "OK", "Canceled", "Unknown", ... "Unauthenticated",
// or "Code(n)" for a number without a name.
std::string StatusCodeName(grpc::StatusCode code);

// An error for a non-OK status (empty for OK).
base::Error StatusToError(const grpc::Status& status);
base::Error StatusError(grpc::StatusCode code, std::string desc);

// The status code carried by err or by an error it wraps; nullopt for errors
// that did not come from a call.
std::optional<grpc::StatusCode> StatusCodeOf(const base::Error& err);

// The end of a stream in good order (the server ended it with OK): "EOF".
// Every Recv after the end returns an error, this one included.
const base::Error& EndOfStream();

// Calls on a channel that has been closed fail with this text (code Canceled).
inline constexpr const char* kClosingDesc = "grpc: the client connection is closing";

}  // namespace camdrv::protocol
