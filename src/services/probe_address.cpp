#include "services/probe_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/address.h"
#include "base/ascii.h"
#include "base/fmt.h"
#include "base/mask.h"

namespace camdrv::services::probe {

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parsePort(std::string_view s, int* port) {
  if (!digitsOnly(s) || s.size() > 5) return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string_view::npos && host.find(':') != std::string_view::npos) {
    host = host.substr(0, zone);
  }
  return base::AsciiLower(host);
}

int addressBytes(const std::string& text, unsigned char out[16]) {
  if (::inet_pton(AF_INET, text.c_str(), out) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), out) == 1) return AF_INET6;
  return 0;
}

namespace {

// The user information of an address as curl must be given it. curl splits
// the authority at its first "@", whereas browsers and the lenient parsers
// that camera users meet split it at the last one: "admin:p@ss@cam" is the
// user admin with the password p@ss there. The user information is read by
// the reader that the masking of records shares, so what is sent is what
// every record hides, and percent-encoded where curl would take a byte for a
// delimiter or refuse it.
std::string credentialsEncoded(const std::string& text) { return base::AddressCredentialsEncoded(text); }

}  // namespace

base::Result<Address> parseAddress(const std::string& raw, const std::string& base) {
  const std::string text = credentialsEncoded(raw);
  CURLU* u = curl_url();
  if (u == nullptr) return base::New("out of memory");
  CURLUcode rc = CURLUE_OK;
  if (!base.empty()) rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  Address a;
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &part, 0);
  if (rc == CURLUE_OK) {
    a.url = part;
    curl_free(part);
    part = nullptr;
    rc = curl_url_get(u, CURLUPART_SCHEME, &part, 0);
  }
  if (rc == CURLUE_OK) {
    a.scheme = base::AsciiLower(part);
    curl_free(part);
    part = nullptr;
    // Addresses of other schemes may have no host: they fail on their
    // scheme, later, not here.
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      a.host = bareHost(part);
      curl_free(part);
      part = nullptr;
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      (void)parsePort(part, &a.port);
      curl_free(part);
      part = nullptr;
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::New(curl_url_strerror(rc));
  a.shown = base::MaskAddressCredentials(a.url, base::AddressText::kPlain);
  return a;
}

std::string connectionKey(const Address& a) { return a.scheme + "://" + a.host + ":" + std::to_string(a.port); }

base::Error schemeAllowed(const Address& a) {
  if (a.scheme == "http" || a.scheme == "https") return {};
  return base::Errorf("Get %q: unsupported protocol scheme %q", a.shown, a.scheme);
}

}  // namespace camdrv::services::probe
