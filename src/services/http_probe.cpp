#include "services/http_probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/ascii.h"
#include "base/fmt.h"
#include "base/mask.h"
#include "base/result.h"

namespace camdrv::services {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// curl's smallest buffers (CURL_MIN_READ_BUFFER_SIZE, and the least
// CURLOPT_UPLOAD_BUFFERSIZE takes); its defaults are 16 KB and 64 KB.
constexpr long kReceiveBuffer = 1024;
constexpr long kUploadBuffer = 16 * 1024;

// The first of the variables that is set and not empty.
std::string env(const char* a, const char* b = nullptr) {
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

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port of 1 to 65535.
bool parsePort(std::string_view s, int* port) {
  if (!digitsOnly(s) || s.size() > 5) return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

// A host as the lists compare it: lower case, without the brackets or the
// zone of an IPv6 address.
std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string_view::npos && host.find(':') != std::string_view::npos) {
    host = host.substr(0, zone);
  }
  return base::AsciiLower(host);
}

// An address's bytes: AF_INET or AF_INET6, or 0 when text is no address.
int addressBytes(const std::string& text, unsigned char out[16]) {
  if (::inet_pton(AF_INET, text.c_str(), out) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), out) == 1) return AF_INET6;
  return 0;
}

bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[whole] & mask) == (b[whole] & mask);
}

// A parsed address: the text curl is given, its scheme, host and port, and
// its masked form for error texts.
struct Address {
  std::string url;
  std::string scheme;
  std::string host;  // as NoProxyList and LoopbackHost take it
  int port = 0;      // the scheme's default filled in
  std::string shown;
};

// The user information of an address as curl must be given it. curl splits
// the authority at its first "@", whereas browsers and the lenient parsers
// that camera users meet split it at the last one: "admin:p@ss@cam" is the
// user admin with the password p@ss there. The user information is read by
// the reader that the masking of records shares, so what is sent is what
// every record hides, and percent-encoded where curl would take a byte for a
// delimiter or refuse it.
std::string credentialsEncoded(const std::string& text) { return base::AddressCredentialsEncoded(text); }

// Parses text, resolved against base when base is not empty. The error is the
// parser's reason.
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

}  // namespace

NoProxyList::NoProxyList(std::string_view list) {
  for (size_t from = 0; from <= list.size();) {
    size_t comma = std::min(list.find(',', from), list.size());
    std::string entry = base::AsciiLower(trimmed(list.substr(from, comma - from)));
    from = comma + 1;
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
    if (host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view rest = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!rest.empty() && (rest.front() != ':' || !parsePort(rest.substr(1), &port))) continue;
    } else if (size_t colon = host.find(':');
               colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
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
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    Domain d;
    d.port = port;
    d.self = host.empty() || host.front() != '.';
    if (d.self) d.suffix.push_back('.');
    d.suffix.append(host);
    if (d.suffix.size() > 1) domains_.push_back(std::move(d));
  }
}

bool NoProxyList::Matches(std::string_view hostText, int port) const {
  if (all_) return true;
  std::string host = bareHost(hostText);
  unsigned char bytes[16];
  int family = addressBytes(host, bytes);
  for (const Range& r : ranges_) {
    if (r.family == family && samePrefix(r.bytes, bytes, r.bits) && (r.port == 0 || r.port == port)) return true;
  }
  for (const Domain& d : domains_) {
    bool below = host.size() > d.suffix.size() &&
                 host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    bool self = d.self && std::string_view(host) == std::string_view(d.suffix).substr(1);
    if ((below || self) && (d.port == 0 || d.port == port)) return true;
  }
  return false;
}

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
  o.caFile = env("SSL_CERT_FILE");
  o.caDir = env("SSL_CERT_DIR");
  return o;
}

namespace {

// Descriptors the rest of the process keeps for itself out of the open-file
// limit: the platform's channel, the broker's connections, log files, the
// profiling server and the libraries' own pipes and polls take a few dozen;
// a quarter of the limit, within these bounds, leaves them room to spare.
constexpr size_t kReservedLeast = 64;
constexpr size_t kReservedMost = 1024;
// A transfer under way may hold more descriptors than its one connection for
// a moment: a name that resolves to IPv4 and IPv6 is tried on two sockets at
// once, and the resolver's thread signals through a pair of its own. So a
// prober thread lets as many transfers run as a share of its descriptors.
constexpr size_t kDescriptorsPerTransfer = 2;
// A socket that could not be had: the probe tries again this much later,
// when others may have closed theirs.
constexpr std::chrono::milliseconds kDescriptorRetry{10};
// An answer whose body announces a length up to this is read to its end and
// dropped, so that its connection stays open for the next probe. A live
// playlist is a few hundred bytes to 2 KB (a handful of segment lines, longer
// with signed segment addresses); 8 KB takes those with room to spare and
// costs at most eight reads of the 1 KB receive buffer. Longer bodies, bodies
// of unknown length and endless ones end the transfer unread.
constexpr curl_off_t kDrainedBody = 8 * 1024;

base::Error schemeAllowed(const Address& a) {
  if (a.scheme == "http" || a.scheme == "https") return {};
  return base::Errorf("Get %q: unsupported protocol scheme %q", a.shown, a.scheme);
}

rlim_t softOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 1024 * 1024;
  return l.rlim_cur;
}

size_t descriptorBudget(size_t configured) {
  if (configured > 0) return configured;
  size_t limit = static_cast<size_t>(std::min<rlim_t>(softOpenFileLimit(), 1u << 30));
  size_t reserved = std::clamp(limit / 4, kReservedLeast, kReservedMost);
  return limit > reserved + 8 ? limit - reserved : 8;
}

size_t proberThreads(size_t configured) {
  if (configured > 0) return std::min<size_t>(configured, 16);
  // TLS handshakes and records are the CPU of a probe; one thread per four
  // cores lets them run side by side and leaves most cores to the pipeline,
  // the broker's client and the platform's session. Every thread costs its
  // own heap arena, handle pool and wake-ups, so past four each would serve
  // too few cameras to be worth it.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 4, 2, 4);
}

// One thread with its own curl multi handle, driving the probes of its share
// of the cameras.
class ProbeThread {
 public:
  struct Transfer;

  ProbeThread(const ProberOptions& options, const NoProxyList& noProxy, size_t descriptors, size_t counted,
              int index)
      : options_(options), noProxy_(noProxy), limit_(std::max<size_t>(counted, 1)), idleMost_(limit_) {
    transfersMost_ = std::max<size_t>(descriptors / kDescriptorsPerTransfer, 1);
    multi_ = curl_multi_init();
    // curl keeps four connections per transfer under way and closes the rest
    // as soon as a burst is over; every camera is probed again within its
    // interval, so keep one connection per camera, as many as the
    // descriptors allow. With the total bounded too, a new connection that
    // would pass it closes the oldest idle one first.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(transfersMost_));
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(transfersMost_));
    // The socket interface: each wake-up costs the sockets that are ready, not
    // every transfer under way.
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ProbeThread::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ProbeThread::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this, index] {
      std::string name = "camdrv-probe" + std::to_string(index);
      pthread_setname_np(pthread_self(), name.c_str());
      loop();
    });
  }

  ~ProbeThread() {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    wakeUp();
    thread_.join();
    for (CURL* e : idle_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
    ::close(wake_);
    ::close(ep_);
  }

  // Takes t over: its outcome comes through its done, on this thread (or at
  // once when the prober is closing).
  void Add(std::unique_ptr<Transfer> t) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!quit_) {
        // One wake-up for a burst: the thread takes the whole queue at once.
        wake = queue_.empty();
        queue_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->done(ProbeResult{ProbeResult::kFailed, 0, stoppedError(*t)});
      return;
    }
    if (wake) wakeUp();
  }

  struct Transfer {
    Address addr;  // this hop's address
    int redirects = 0;
    Clock::time_point deadline;
    std::function<void(ProbeResult)> done;
    ProbeThread* thread = nullptr;
    // Of the answer being read.
    int status = 0;
    bool statusLine = false;  // its status line is in
    bool headed = false;      // its status line and headers are in
    // The probe's outcome is known and handed on; this hop only reads the
    // rest of a short body so that its connection is kept.
    bool draining = false;
    curl_off_t drained = 0;
    std::string location;
    CURL* easy = nullptr;
    // No socket could be had for it (EMFILE / ENFILE), or it waited for a
    // descriptor of this thread's budget.
    bool outOfDescriptors = false;
    // When the probe got its turn; it counts against the limit until it
    // ends or stalls.
    Clock::time_point admitted;
    bool admittedYet = false;
    char errbuf[CURL_ERROR_SIZE];
  };

  static base::Error stoppedError(const Transfer& t) { return base::Errorf("Get %q: prober stopped", t.addr.shown); }

 private:
  // curl gathers an answer's head within fixed bounds (100 KB a line, 300 KB
  // in all, not settable) and past them ends the transfer as if memory had
  // run out, or with its own count of bytes: the camera answered, with a head
  // the probe cannot take, and the record says so.
  static constexpr const char* kHeaderTooLarge =
      "answer header too large for the probe (at most 100 KB a header, 300 KB in all)";
  static bool headerTooLarge(const Transfer& t, CURLcode code) {
    if (!t.statusLine) return false;
    return code == CURLE_OUT_OF_MEMORY || std::strncmp(t.errbuf, "Too large response headers", 26) == 0;
  }

  static base::Error outOfDescriptorsError(const Transfer& t) {
    return base::Errorf("Get %q: too many open files (open-file limit %d)", t.addr.shown,
                        static_cast<int64_t>(softOpenFileLimit()));
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      std::string_view v = line.substr(9);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      t->location = std::string(v);
      return len;
    }
    if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) t->statusLine = true;
    if (line != "\r\n" && line != "\n") return len;
    // The blank line that ends an answer's head.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim answer: the real one follows
      t->location.clear();
      return len;
    }
    t->status = static_cast<int>(code);
    t->headed = true;
    // An answer that announces no body completes by itself, and its
    // connection stays open for the next probe.
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length == 0 || code == 204 || code == 304) return len;
    // A short body is read to its end for the same reason, while the probe's
    // outcome goes on at once, without waiting for it (the thread takes it
    // up when curl's call returns: no curl call may run inside its callback).
    if (length > 0 && length <= kDrainedBody) {
      t->draining = true;
      t->thread->headed_.push_back(t);
      return len;
    }
    // Any other one ends here.
    return 0;
  }

  // The body is never read, but for the short one that keeps a connection.
  static size_t onBody(char*, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!t->draining || t->drained + static_cast<curl_off_t>(len) > kDrainedBody) return 0;
    t->drained += static_cast<curl_off_t>(len);
    return len;
  }

  // Opens a socket for curl; one that cannot be had for want of descriptors
  // is noted on the probe, which then waits for one instead of failing as if
  // the camera had refused it.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) t->outOfDescriptors = true;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // The proxy of one request; empty for none. Loopback addresses are this
  // machine: never through a proxy.
  const std::string& proxyFor(const Address& a) const {
    static const std::string kNone;
    if (LoopbackHost(a.host) || noProxy_.Matches(a.host, a.port)) return kNone;
    return a.scheme == "https" ? options_.httpsProxy : options_.httpProxy;
  }

  // Starts t's hop on an easy handle; on the prober's thread.
  void start(std::unique_ptr<Transfer> t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now()).count();
    if (left <= 0) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, t->outOfDescriptors
                                                         ? outOfDescriptorsError(*t)
                                                         : base::Errorf("Get %q: context deadline exceeded", t->addr.shown)});
      return;
    }
    if (t->easy == nullptr) {
      if (!idle_.empty()) {
        t->easy = idle_.back();
        idle_.pop_back();
      } else {
        t->easy = curl_easy_init();
      }
    }
    if (t->easy == nullptr) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: out of memory", t->addr.shown)});
      return;
    }
    CURL* e = t->easy;
    t->thread = this;
    t->status = 0;
    t->statusLine = false;
    t->headed = false;
    t->draining = false;
    t->drained = 0;
    t->location.clear();
    t->errbuf[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, t->addr.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ProbeThread::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ProbeThread::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ProbeThread::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // Memory per camera: heads are gathered by curl on their own and bodies
    // are short or unread, so the smallest receive buffer will do; https
    // sends the request from an upload buffer, kept at its smallest too.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // The proxy is decided here, so curl must not decide again from the
    // environment: an empty proxy means none, an empty list bypasses nothing.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyFor(t->addr).c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // A tunnel's answer is the proxy's, not the camera's: keep it from the
    // header callback. A refused tunnel fails the transfer by itself.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options_.caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options_.caFile.c_str());
    }
    // A folder of certificates keeps curl from sharing one loaded bundle
    // among the connections of the multi handle (its CA cache): without it
    // each TLS connection loads the whole bundle, close to 1 MB and
    // milliseconds of CPU each. The distribution's default folder holds the
    // same certificates as its bundle, so it is left out unless asked for.
    const char* caDir = options_.caDir.empty() ? nullptr : options_.caDir.c_str();
    curl_easy_setopt(e, CURLOPT_CAPATH, caDir);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: cannot start", t->addr.shown)});
      return;
    }
    active_[e] = std::move(t);
  }

  // One hop ended with code.
  void ended(CURL* e, CURLcode code) {
    auto it = active_.find(e);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, e);
    if (t->draining) {  // its outcome went on at the head
      recycle(*t);
      return;
    }
    if (!t->headed && t->outOfDescriptors) {
      // Not the camera's doing: the probe waits for a descriptor, within its
      // deadline, at the head of the queue.
      recycle(*t);
      descriptorWait_ = Clock::now() + kDescriptorRetry;
      waitFirst(std::move(t));
      return;
    }
    if (!t->headed) {
      std::string reason = code == CURLE_OPERATION_TIMEDOUT ? "context deadline exceeded"
                           : headerTooLarge(*t, code)      ? kHeaderTooLarge
                           : t->errbuf[0] != '\0'          ? base::MaskAddressCredentials(t->errbuf)
                                                           : curl_easy_strerror(code);
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: %s", t->addr.shown, reason)});
      return;
    }
    answered(std::move(t));
  }

  // The head of t's answer is in: the probe's outcome, or its next hop.
  void answered(std::unique_ptr<Transfer> t) {
    int s = t->status;
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !t->location.empty();
    if (!redirect) {
      finish(t, ProbeResult{ProbeResult::kAnswered, s, {}});
      return;
    }
    if (t->redirects >= kMaxRedirects) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0,
                            base::Errorf("Get %q: stopped after %d redirects", t->addr.shown, kMaxRedirects)});
      return;
    }
    base::Result<Address> next = parseAddress(t->location, t->addr.url);
    if (next.err) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0,
                            base::Errorf("Get %q: failed to parse Location header %q: %s", t->addr.shown,
                                         base::MaskAddressCredentials(t->location, base::AddressText::kPlain),
                                         next.err.Message())});
      return;
    }
    if (base::Error err = schemeAllowed(next.value)) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, err});
      return;
    }
    ++t->redirects;
    t->addr = std::move(next.value);
    // The next hop takes a descriptor too: it waits for one first in line.
    waitFirst(std::move(t));
  }

  // The probes whose head came with a short body: the probe goes on without
  // it, and the hop that reads it stays behind with only its handle.
  void takeUpHeaded() {
    std::vector<Transfer*> headed;
    headed.swap(headed_);
    for (Transfer* hop : headed) {
      auto probe = std::make_unique<Transfer>();
      probe->addr = hop->addr;
      probe->redirects = hop->redirects;
      probe->deadline = hop->deadline;
      probe->done = std::move(hop->done);
      probe->status = hop->status;
      probe->headed = true;
      probe->location = std::move(hop->location);
      probe->admitted = hop->admitted;
      probe->admittedYet = hop->admittedYet;
      hop->admittedYet = false;
      answered(std::move(probe));
    }
  }

  // Gives the probes that wait their turn while fewer than the limit count
  // and descriptors are to be had.
  void admit() {
    Clock::time_point now = Clock::now();
    while (!counting_.empty() && std::chrono::floor<std::chrono::milliseconds>(now - counting_.front()) >= stall_) {
      counting_.pop_front();
    }
    if (now < descriptorWait_) return;
    while (!waiting_.empty()) {
      // A next hop or a retry has its place already.
      if (!waiting_.front()->admittedYet && counting_.size() >= limit_) return;
      if (active_.size() >= transfersMost_) {
        // Every descriptor of this thread is taken: the first in line waits
        // for one, and says so if its deadline passes first.
        waiting_.front()->outOfDescriptors = true;
        return;
      }
      std::unique_ptr<Transfer> t = std::move(waiting_.front());
      waiting_.pop_front();
      if (!t->admittedYet) {
        t->admitted = now;
        t->admittedYet = true;
        counting_.push_back(now);
      }
      start(std::move(t));
    }
  }

  void waitFirst(std::unique_ptr<Transfer> t) {
    nextExpiry_ = std::min(nextExpiry_, t->deadline);
    waiting_.push_front(std::move(t));
  }

  // The probes that waited past their deadline end now, not when their turn
  // would come.
  void expireWaiting() {
    Clock::time_point now = Clock::now();
    if (waiting_.empty() || now < nextExpiry_) return;
    nextExpiry_ = Clock::time_point::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->deadline > now) {
        nextExpiry_ = std::min(nextExpiry_, (*it)->deadline);
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(*it);
      it = waiting_.erase(it);
      finish(t, ProbeResult{ProbeResult::kFailed, 0, t->outOfDescriptors
                                                         ? outOfDescriptorsError(*t)
                                                         : base::Errorf("Get %q: context deadline exceeded", t->addr.shown)});
    }
  }

  // The place of an ending probe, when it still counts. Probes given their
  // turn at one moment are alike here, so any one of their entries goes.
  void release(Transfer& t) {
    if (!t.admittedYet) return;
    t.admittedYet = false;
    auto it = std::lower_bound(counting_.begin(), counting_.end(), t.admitted);
    if (it != counting_.end() && *it == t.admitted) counting_.erase(it);
  }

  // The handle of a hop that has left the multi handle, for the next one.
  void recycle(Transfer& t) {
    release(t);
    if (t.easy == nullptr) return;
    // Handles beyond this thread's share of what may be under way at once in
    // the usual run are given back.
    if (idle_.size() < idleMost_) {
      idle_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  void finish(std::unique_ptr<Transfer>& t, ProbeResult r) {
    recycle(*t);
    t->done(std::move(r));
  }

  void wakeUp() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // curl tells which sockets to watch for what.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<ProbeThread*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->ep_, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (::epoll_ctl(self->ep_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(self->ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  // curl's one timer: when it wants to be called for its time-outs.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<ProbeThread*>(user);
    self->timerSet_ = ms >= 0;
    if (ms >= 0) self->timerAt_ = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  void loop() {
    epoll_event events[256];
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (quit_) break;
        fresh.swap(queue_);
      }
      for (auto& t : fresh) {
        nextExpiry_ = std::min(nextExpiry_, t->deadline);
        waiting_.push_back(std::move(t));
      }
      expireWaiting();
      admit();
      int wait = 1000;
      auto waitAtMost = [&wait](std::chrono::milliseconds left) {
        wait = std::min(wait, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000)));
      };
      Clock::time_point now = Clock::now();
      if (timerSet_) waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(timerAt_ - now));
      if (!waiting_.empty()) {
        // Those waiting get their turn when the oldest place stalls, if no
        // probe ends before. (The stall time less what has passed: no sum
        // that a long stall time could overflow.)
        if (!counting_.empty()) {
          waitAtMost(stall_ - std::chrono::floor<std::chrono::milliseconds>(now - counting_.front()));
        }
        if (now < descriptorWait_) waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(descriptorWait_ - now));
        if (nextExpiry_ != Clock::time_point::max()) {
          waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(nextExpiry_ - now));
        }
      }
      int n = ::epoll_wait(ep_, events, 256, wait);
      int running = 0;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) {
          uint64_t v;
          (void)!::read(wake_, &v, sizeof v);
          continue;
        }
        int flags = ((events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                    ((events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                    ((events[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
        takeUpHeaded();
      }
      if (timerSet_ && Clock::now() >= timerAt_) {
        timerSet_ = false;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        takeUpHeaded();
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) ended(m->easy_handle, m->data.result);
      }
    }
    // Closing: every probe still under way ends with an error.
    std::vector<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard<std::mutex> l(mu_);
      rest.swap(queue_);
    }
    for (auto& t : waiting_) rest.push_back(std::move(t));
    waiting_.clear();
    for (auto& [e, t] : active_) {
      curl_multi_remove_handle(multi_, e);
      if (t->draining) {
        recycle(*t);
        continue;
      }
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) finish(t, ProbeResult{ProbeResult::kFailed, 0, stoppedError(*t)});
  }

  const ProberOptions& options_;
  const NoProxyList& noProxy_;
  // Transfers under way at once (reading a short body included), from this
  // thread's share of the descriptors.
  size_t transfersMost_ = 1;
  CURLM* multi_ = nullptr;
  int ep_ = -1;
  int wake_ = -1;
  // curl's timer; the prober's thread only.
  bool timerSet_ = false;
  Clock::time_point timerAt_;
  std::thread thread_;
  std::mutex mu_;
  bool quit_ = false;
  std::vector<std::unique_ptr<Transfer>> queue_;
  // The prober's thread only.
  std::vector<CURL*> idle_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::vector<Transfer*> headed_;  // heads with a short body, from the last curl call
  // Probes that wait for their turn, oldest first.
  std::deque<std::unique_ptr<Transfer>> waiting_;
  Clock::time_point nextExpiry_ = Clock::time_point::max();  // of those waiting, at the soonest
  Clock::time_point descriptorWait_;  // no probe starts before, since no socket could be had
  // When each probe that counts against the limit got its turn, oldest first.
  std::deque<Clock::time_point> counting_;
  const size_t limit_;     // this thread's share of the probes that count at once
  const size_t idleMost_;  // handles kept for the next probes
  const std::chrono::milliseconds stall_ = std::max(options_.stallAfter, std::chrono::milliseconds(0));
};

class CurlProber final : public Prober {
 public:
  explicit CurlProber(ProberOptions options) : options_(std::move(options)), noProxy_(options_.noProxy) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    size_t n = proberThreads(options_.threads);
    size_t descriptors = descriptorBudget(options_.descriptors);
    // The probes that count at once, and the handles kept for them between
    // probes, are shared out as the cameras are: a burst of the process's
    // cameras falls on all threads together, and every transfer under way
    // holds a handle and its connection's buffers, so a limit per thread
    // would let each thread added hold as many again.
    size_t counted = std::max<size_t>(options_.concurrent, 1) / n;
    for (size_t i = 0; i < n; ++i) {
      threads_.push_back(std::make_unique<ProbeThread>(options_, noProxy_, std::max<size_t>(descriptors / n, 1),
                                                       counted, static_cast<int>(i)));
    }
  }

  void Get(const std::string& url, std::chrono::milliseconds deadline,
           std::function<void(ProbeResult)> done) override {
    base::Result<Address> a = parseAddress(url, "");
    if (a.err) {
      done(ProbeResult{ProbeResult::kBadAddress, 0,
                       base::Errorf("parse %q: %s", base::MaskAddressCredentials(url, base::AddressText::kPlain),
                                    a.err.Message())});
      return;
    }
    if (base::Error e = schemeAllowed(a.value)) {
      done(ProbeResult{ProbeResult::kFailed, 0, e});
      return;
    }
    auto t = std::make_unique<ProbeThread::Transfer>();
    t->deadline = Clock::now() + deadline;
    t->done = std::move(done);
    // A camera always goes to the same thread, where its kept connection is.
    size_t which = std::hash<std::string>{}(a.value.url) % threads_.size();
    t->addr = std::move(a.value);
    threads_[which]->Add(std::move(t));
  }

 private:
  const ProberOptions options_;
  const NoProxyList noProxy_;
  std::vector<std::unique_ptr<ProbeThread>> threads_;  // last: they use the two above
};

}  // namespace

std::shared_ptr<Prober> NewCurlProber(ProberOptions options) {
  return std::make_shared<CurlProber>(std::move(options));
}

std::shared_ptr<Prober> DefaultProber() {
  static auto* p = new std::shared_ptr<Prober>(NewCurlProber());
  return *p;
}

}  // namespace camdrv::services
