/*
 * Decides whether one probe request goes through a proxy. FromEnvironment reads the proxy,
 * no-proxy and CA settings from the environment. NoProxyList turns the comma-separated no-proxy
 * text, once, into address ranges and domain suffixes. proxyFor asks LoopbackHost first, then
 * NoProxyList::Matches, and only then picks the https or http proxy by scheme. Both the list
 * entries and the looked-up host go through bareHost and addressBytes, so they are compared in the
 * same form.
 */
#include "services/probe_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace camdrv::services {

using probe::addressBytes;
using probe::bareHost;
using probe::digitsOnly;
using probe::parsePort;

namespace {

// The first of the variables that is set and not empty.
std::string env(const char* a, const char* b = nullptr) {
  // The upper-case name is tried before the lower-case one. An empty value counts as unset, so
  // HTTP_PROXY="" falls through to http_proxy.
  for (const char* n : {a, b}) {
    if (n == nullptr) continue;
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whole bytes are compared with memcmp, then only the high bits left over in the next byte. For
// example, bits=20 compares two bytes, then byte 2 under mask 0xF0. bits=0 matches any address.
bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

NoProxyList::NoProxyList(std::string_view list) {
  // The loop runs while from <= size so that the last entry is reached: for "a,b", b's comma is
  // npos, and min turns it into size.
  for (size_t from = 0; from <= list.size();) {
    size_t comma = std::min(list.find(',', from), list.size());
    std::string entry = base::AsciiLower(trimmed(list.substr(from, comma - from)));
    from = comma + 1;
    // A "*" anywhere ends parsing and exempts every host; the entries already read no longer
    // matter.
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (entry.empty()) continue;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      Range r;
      std::string_view bits = std::string_view(entry).substr(slash + 1);
      r.family = addressBytes(entry.substr(0, slash), r.bytes);
      int max = r.family == AF_INET ? 32 : 128;
      if (r.family != 0 && digitsOnly(bits) && bits.size() <= 3 && std::stoi(std::string(bits)) <= max) {
        r.bits = std::stoi(std::string(bits));
        ranges_.push_back(r);
      }
      continue;
    }
    // host, host:port, [v6] or [v6]:port; a bare IPv6 address has no port.
    std::string_view host = entry;
    int port = 0;
    // After the closing bracket, only nothing or ":port" is accepted; anything else drops the
    // entry.
    if (host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view rest = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!rest.empty() && (rest.front() != ':' || !parsePort(rest.substr(1), &port))) continue;
    } else if (size_t colon = host.find(':');
               colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
      // Only a single colon is read as host:port. With two or more colons the entry is a bare IPv6
      // address and has no port.
      if (!parsePort(host.substr(colon + 1), &port)) continue;
      host = host.substr(0, colon);
    }
    Range r;
    r.family = addressBytes(std::string(host), r.bytes);
    if (r.family != 0) {
      r.bits = r.family == AF_INET ? 32 : 128;
      r.port = port;
      ranges_.push_back(r);
      continue;
    }
    // "*.example.com" is treated as ".example.com".
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    Domain d;
    d.port = port;
    // A name without a leading dot matches itself and its subdomains: "example.com" gives suffix
    // ".example.com" with self set. A leading dot matches subdomains only.
    d.self = host.empty() || host.front() != '.';
    if (d.self) d.suffix.push_back('.');
    d.suffix.append(host);
    // A suffix of just "." would match every dotted name, so it is dropped. This covers entries
    // such as "." or ":80".
    if (d.suffix.size() > 1) domains_.push_back(std::move(d));
  }
}

// A host name has family 0, and no stored range does, so names are checked only against domains.
// The family test also short-circuits before the unset bytes are read.
bool NoProxyList::Matches(std::string_view hostText, int port) const {
  if (all_) return true;
  std::string host = bareHost(hostText);
  unsigned char bytes[16];
  int family = addressBytes(host, bytes);
  for (const Range& r : ranges_) {
    if (r.family == family && samePrefix(r.bytes, bytes, r.bits) && (r.port == 0 || r.port == port)) return true;
  }
  for (const Domain& d : domains_) {
    // below needs the host to be longer than the suffix: "cam.example.com" ends with
    // ".example.com". self compares the host with the suffix minus its dot.
    bool below = host.size() > d.suffix.size() &&
                 host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    bool self = d.self && std::string_view(host) == std::string_view(d.suffix).substr(1);
    if ((below || self) && (d.port == 0 || d.port == port)) return true;
  }
  return false;
}

// Counts as loopback: "localhost", any name ending in ".localhost", any 127.x.x.x address, and
// ::1.
bool LoopbackHost(std::string_view hostText) {
  std::string host = bareHost(hostText);
  constexpr std::string_view kName = "localhost";
  if (host == kName) return true;
  if (host.size() > kName.size() + 1 && host.compare(host.size() - kName.size(), kName.size(), kName) == 0 &&
      host[host.size() - kName.size() - 1] == '.') {
    return true;
  }
  unsigned char bytes[16];
  int family = addressBytes(host, bytes);
  if (family == AF_INET) return bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == AF_INET6 && std::memcmp(bytes, kOne, 16) == 0;
}

ProberOptions ProberOptions::FromEnvironment() {
  ProberOptions o;
  o.httpProxy = env("HTTP_PROXY", "http_proxy");
  o.httpsProxy = env("HTTPS_PROXY", "https_proxy");
  o.noProxy = env("NO_PROXY", "no_proxy");
  // The CA variables have no lower-case alternative.
  o.caFile = env("SSL_CERT_FILE");
  o.caDir = env("SSL_CERT_DIR");
  return o;
}

namespace probe {

// Loopback is checked first, so a loopback host bypasses the proxy whatever the lists say. An
// empty proxy setting also means none. The reference points to a static or into options, so
// options must outlive its use.
const std::string& proxyFor(const ProberOptions& options, const NoProxyList& noProxy, const Address& a) {
  static const std::string kNone;
  if (LoopbackHost(a.host) || noProxy.Matches(a.host, a.port)) return kNone;
  return a.scheme == "https" ? options.httpsProxy : options.httpProxy;
}

}  // namespace probe

}  // namespace camdrv::services
