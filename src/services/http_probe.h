#pragma once
// The camera probe: one HTTP GET whose answer's status is all that counts.
//
// Prober::Get starts the request and returns at once; done runs exactly once,
// on the prober's own thread, and must return quickly (hand real work to a
// task). The deadline covers connecting, sending, every redirect and the
// answers' heads. The body of an answer is never read: the transfer ends as
// soon as the status line and headers of the last answer are in, because a
// live HLS address may keep sending.
//
// The rules of a request:
//   - http and https only, for the first address and for every redirect;
//   - redirects (301, 302, 303, 307, 308 with a Location) are followed, at
//     most 10, and the status of the last answer counts;
//   - the proxy comes from HTTP_PROXY / http_proxy and HTTPS_PROXY /
//     https_proxy, with NO_PROXY / no_proxy; loopback addresses never go
//     through a proxy;
//   - https is verified against the system's trusted certificates.
// Error texts carry the address with its credentials masked.
//
// The curl prober drives every probe of the process from one thread and one
// curl multi handle, so a thousand cameras that never answer hold no thread
// while they wait, and connections to a camera are kept between probes when
// its answers carry no body.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace camdrv::services {

struct ProbeResult {
  enum Outcome {
    kAnswered,    // status holds the last answer's status
    kBadAddress,  // the address could not be made into a request
    kFailed,      // no answer: refused, unreachable, deadline, scheme, redirects
  };
  Outcome outcome = kFailed;
  int status = 0;
  base::Error err;  // for kBadAddress and kFailed
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual void Get(const std::string& url, std::chrono::milliseconds deadline,
                   std::function<void(ProbeResult)> done) = 0;
};

// The process-wide curl prober. Never destroyed.
std::shared_ptr<Prober> DefaultProber();
// A curl prober of its own (tests, benchmarks). Destroying it ends the probes
// still under way, each with an error.
std::shared_ptr<Prober> NewCurlProber();

}  // namespace camdrv::services
