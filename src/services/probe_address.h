#pragma once
// Camera addresses as the probe reads them: the text curl is given, the scheme, host and port the
// proxy rules and the descriptor budget look at, and the masked form every error text shows.
// Internal to the prober; no state, callable from any thread.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace camdrv::services::probe {

// A parsed address: the text curl is given, its scheme, host and port, and
// its masked form for error texts.
struct Address {
  std::string url;
  std::string scheme;
  std::string host;  // as NoProxyList and LoopbackHost take it
  int port = 0;      // the scheme's default filled in
  std::string shown;
};

// Parses text, resolved against base when base is not empty. The error is the
// parser's reason.
base::Result<Address> parseAddress(const std::string& raw, const std::string& base);

// What the connections to a's camera are kept by: "scheme://host:port".
std::string connectionKey(const Address& a);

// http and https only; the error names the scheme.
base::Error schemeAllowed(const Address& a);

// Whether s is one or more decimal digits.
bool digitsOnly(std::string_view s);
// A port of 1 to 65535.
bool parsePort(std::string_view s, int* port);
// A host as the lists compare it: lower case, without the brackets or the
// zone of an IPv6 address.
std::string bareHost(std::string_view host);
// An address's bytes: AF_INET or AF_INET6, or 0 when text is no address.
int addressBytes(const std::string& text, unsigned char out[16]);

}  // namespace camdrv::services::probe
