#pragma once
// Values that a caller may put into the context of the two instruct-service
// calls: a token, sent as the "authorization" metadata, and a project, sent as
// a second "x-request-project" value. Nothing in the process sets them; a
// hosted driver that acts for a user does.
#include <string>

#include "base/context.h"
#include "protocol/metadata.h"

namespace camdrv::apicontext {

struct tokenKey {  // NOLINT: the platform's names
  using Type = std::string;
};
struct projectKey {  // NOLINT
  using Type = std::string;
};

base::Context WithToken(const base::Context& ctx, std::string token);
base::Context WithProject(const base::Context& ctx, std::string project);

// A child of ctx whose outgoing metadata is md, then, when ctx holds a
// non-empty token, an "authorization" entry with it, or else, when it holds a
// non-empty project, a second "x-request-project" value with that project.
base::Context GetGrpcContext(const base::Context& ctx, protocol::Metadata md);

}  // namespace camdrv::apicontext
