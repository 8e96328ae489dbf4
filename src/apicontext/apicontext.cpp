/*
 * Stores a token or a project in a context under its own key, and for an outgoing gRPC call turns
 * them into metadata after the given entries: the token as "authorization", otherwise the project
 * as a further "x-request-project".
 */
#include "apicontext/apicontext.h"

namespace camdrv::apicontext {

base::Context WithToken(const base::Context& ctx, std::string token) {
  return base::WithValue<tokenKey>(ctx, std::move(token));
}

base::Context WithProject(const base::Context& ctx, std::string project) {
  return base::WithValue<projectKey>(ctx, std::move(project));
}

base::Context GetGrpcContext(const base::Context& ctx, protocol::Metadata md) {
  const std::string* token = ctx.Value<tokenKey>();
  const std::string* project = ctx.Value<projectKey>();
  // An empty token falls through to the project, so the token wins only when non-empty.
  if (token != nullptr && !token->empty()) {
    // Metadata keys travel lower-cased.
    md.emplace_back("authorization", *token);
  } else if (project != nullptr && !project->empty()) {
    md.emplace_back("x-request-project", *project);
  }
  return protocol::WithOutgoingMetadata(ctx, std::move(md));
}

}  // namespace camdrv::apicontext
