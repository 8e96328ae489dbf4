#pragma once
// The proxy rules of the probe (NoProxyList, LoopbackHost and ProberOptions::FromEnvironment are
// declared in http_probe.h): which proxy, if any, carries one request. Internal to the prober;
// no state of its own, callable from any thread.
#include <string>

#include "services/http_probe.h"
#include "services/probe_address.h"

namespace camdrv::services::probe {

// The proxy of one request (each redirect is one); empty for none. Loopback
// addresses are this machine: never through a proxy.
const std::string& proxyFor(const ProberOptions& options, const NoProxyList& noProxy, const Address& a);

}  // namespace camdrv::services::probe
