#pragma once
// The camera probe: one HTTP GET whose answer's status is all that counts.
//
// Prober::Get starts the request and returns at once; done runs exactly once,
// on the prober's own thread, and must return quickly (hand real work to a
// task). The deadline covers connecting, sending, every redirect and the
// answers' heads. The outcome is known as soon as the status line and headers
// of the last answer are in, and never waits for a body, because a live HLS
// address may keep sending: a short body (a playlist, up to 8 KB, announced
// or chunked) that ends within 250 ms of its head is read to its end and
// dropped after the outcome has gone on, only so that the connection stays
// open for the next probe (which waits for it rather than open a second
// one); while it drains it holds no place that another probe needs. Any
// other body (longer, slower, endless, or one whose connection ends with it)
// is cut with its connection.
//
// The rules of a request:
//   - http and https only, for the first address and for every redirect;
//   - redirects (301, 302, 303, 307, 308 with a Location) are followed, at
//     most 10, and the status of the last answer counts;
//   - the proxy comes from HTTP_PROXY / http_proxy and HTTPS_PROXY /
//     https_proxy, with NO_PROXY / no_proxy (see NoProxyList); loopback
//     addresses never go through a proxy. Both are decided for each request
//     and each redirect. Only the camera's answers count: the answer of a
//     proxy to the tunnel of an https request is not one, and a tunnel that
//     is refused fails the request with the proxy's reason;
//   - https is verified against the system's trusted certificates, or those
//     that SSL_CERT_FILE / SSL_CERT_DIR name.
//   - a request sent on a connection kept from an earlier probe that fails
//     before any byte of the answer (reset, closed, broken pipe) is sent
//     once more, on a new connection, within the same deadline: the
//     connection failed, not the camera. Only then, and only once;
//   - the user information of an address runs to the last "@" of its
//     authority, as lenient parsers read it: "http://admin:p@ss@cam/x" asks
//     the camera with the user admin and the password p@ss.
// Error texts carry the address with its credentials masked.
//
// The curl prober drives the probes of the process from a few threads, each
// with its own curl multi handle and a share of the cameras (a camera always
// goes to the same thread), so a thousand cameras that never answer hold no
// thread while they wait, TLS work of different cameras runs side by side,
// and connections to a camera are kept between probes. How many probes run
// at once is bounded (see ProberOptions::concurrent), and so are the
// descriptors the prober takes (ProberOptions::descriptors): a probe that
// cannot have one waits for it within its deadline, and then fails with
// "too many open files" and the open-file limit, never as the camera's fault.
// When descriptors are short, probes of cameras that answered their last
// probe go first, and one of a camera that did not gives its descriptor to
// one of a camera that did after 400 ms under way (ending with "too many
// open files" too), so that silent cameras cannot starve answering ones.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The addresses that will be probed from now on (a start's cameras): what
  // the prober keeps for others (their idle connections, what it remembers
  // of their answers) goes. Probes under way are not touched.
  virtual void Retain(const std::vector<std::string>& urls) {}
};

// The hosts that NO_PROXY exempts from the proxy: a comma-separated list
// whose entries, without regard to letter case or blanks around them, are
//   - "*": every host;
//   - an address, "10.0.0.9" or "fd00::9" ("[fd00::9]" too): that address;
//   - a range, "10.0.0.0/8" or "fd00::/8": the addresses in it;
//   - a name, "example.com": that host and every host below it;
//   - ".example.com" or "*.example.com": the hosts below it only;
// and a name or an address may carry a port ("example.com:8080",
// "[fd00::9]:8080"), which then must be the request's port too. An IPv4
// address written as IPv6 ("::ffff:10.0.0.9") is an IPv6 address here.
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list);
  // host: a name, or an address (IPv6 with or without brackets); port: the
  // request's port, the scheme's default filled in.
  bool Matches(std::string_view host, int port) const;

 private:
  struct Range {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    int bits = 0;  // of the prefix; all of them for a single address
    int port = 0;  // 0: any
  };
  struct Domain {
    std::string suffix;  // ".example.com"
    bool self = false;   // "example.com" itself matches too
    int port = 0;
  };
  bool all_ = false;
  std::vector<Range> ranges_;
  std::vector<Domain> domains_;
};

// Whether host is this machine by its loopback: "localhost" and the names
// below it, 127.0.0.0/8 and ::1.
bool LoopbackHost(std::string_view host);

// Where the probes go and what https trusts.
struct ProberOptions {
  std::string httpProxy;   // for http addresses; empty: none
  std::string httpsProxy;  // for https addresses; empty: none
  std::string noProxy;     // a NoProxyList
  std::string caFile;      // trusted certificates; empty: the system's
  std::string caDir;       // a folder of them (c_rehash form); empty: the system's

  // Threads that drive the probes; 0: from the cores (a quarter of them, 2 to 4).
  size_t threads = 0;
  // Descriptors the prober may hold, shared among its threads; 0: the soft
  // open-file limit less what the rest of the process keeps (a quarter of
  // it, 64 to 1024). A transfer under way takes one (two for a host name or
  // through a proxy, which may be tried on two sockets at once); connections
  // kept between probes may take whatever transfers do not: when a thread's
  // cameras outnumber its descriptors, the first to come keep theirs, as
  // many as its share less a quarter for transfers, and the others'
  // connections close with each probe.
  size_t descriptors = 0;

  // Probes under way at once that count against the limit, in all: each
  // thread takes an equal share of it (at least one) for its cameras. More
  // wait for their turn, in the order they came. A probe stops counting once it has
  // been under way for stallAfter, so a camera that answers slowly or not at
  // all holds a place that long at most: a burst of cameras whose ticks fall
  // together shares a few transfers (each one costs curl about 12 KB), and
  // the probes of silent cameras still all start within
  // (burst / concurrent) x stallAfter. The deadline of a probe counts from
  // Get, its wait included.
  size_t concurrent = 64;
  std::chrono::milliseconds stallAfter{5};

  // HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy, NO_PROXY / no_proxy
  // (the upper-case name first), SSL_CERT_FILE and SSL_CERT_DIR.
  static ProberOptions FromEnvironment();
};

// The process-wide curl prober, set up from the environment. Never destroyed.
std::shared_ptr<Prober> DefaultProber();
// A curl prober of its own (tests, benchmarks). Destroying it ends the probes
// still under way, each with an error.
std::shared_ptr<Prober> NewCurlProber(ProberOptions options = ProberOptions::FromEnvironment());

}  // namespace camdrv::services
