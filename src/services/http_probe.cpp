#include "services/http_probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/epoll.h>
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

#include "base/ascii.h"
#include "base/fmt.h"
#include "base/mask.h"
#include "base/result.h"

namespace camdrv::services {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Connections kept open between probes, at most.
constexpr long kKeptConnections = 4096;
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

// Parses text, resolved against base when base is not empty. The error is the
// parser's reason.
base::Result<Address> parseAddress(const std::string& text, const std::string& base) {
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
  a.shown = base::MaskAddressCredentials(a.url);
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

class CurlProber final : public Prober {
 public:
  explicit CurlProber(ProberOptions options) : options_(std::move(options)), noProxy_(options_.noProxy) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    // curl keeps four connections per transfer under way and closes the rest
    // as soon as a burst is over; every camera is probed again within its
    // interval, so keep one connection per camera instead.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    // The socket interface: each wake-up costs the sockets that are ready, not
    // every transfer under way.
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlProber::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlProber::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "camdrv-probe");
      loop();
    });
  }

  ~CurlProber() override {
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

  void Get(const std::string& url, std::chrono::milliseconds deadline,
           std::function<void(ProbeResult)> done) override {
    base::Result<Address> a = parseAddress(url, "");
    if (a.err) {
      done(ProbeResult{ProbeResult::kBadAddress, 0,
                       base::Errorf("parse %q: %s", base::MaskAddressCredentials(url), a.err.Message())});
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->deadline = Clock::now() + deadline;
    t->done = std::move(done);
    if (base::Error e = schemeAllowed(a.value)) {
      t->done(ProbeResult{ProbeResult::kFailed, 0, e});
      return;
    }
    t->addr = std::move(a.value);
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

 private:
  struct Transfer {
    Address addr;  // this hop's address
    int redirects = 0;
    Clock::time_point deadline;
    std::function<void(ProbeResult)> done;
    // Of the answer being read.
    int status = 0;
    bool headed = false;  // its status line and headers are in
    std::string location;
    CURL* easy = nullptr;
    // When the probe got its turn; it counts against the limit until it
    // ends or stalls.
    Clock::time_point admitted;
    bool admittedYet = false;
    char errbuf[CURL_ERROR_SIZE];
  };

  static base::Error schemeAllowed(const Address& a) {
    if (a.scheme == "http" || a.scheme == "https") return {};
    return base::Errorf("Get %q: unsupported protocol scheme %q", a.shown, a.scheme);
  }
  static base::Error stoppedError(const Transfer& t) { return base::Errorf("Get %q: prober stopped", t.addr.shown); }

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
    // connection stays open for the next probe; any other one ends here.
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length == 0 || code == 204 || code == 304) return len;
    return 0;
  }

  // The body is never read.
  static size_t onBody(char*, size_t, size_t, void*) { return 0; }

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
      finish(t, ProbeResult{ProbeResult::kFailed, 0,
                                       base::Errorf("Get %q: context deadline exceeded", t->addr.shown)});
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
    t->status = 0;
    t->headed = false;
    t->location.clear();
    t->errbuf[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, t->addr.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlProber::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlProber::onBody);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // Memory per camera: only heads are read, which curl gathers on their
    // own, so the smallest receive buffer will do; https sends the request
    // from an upload buffer, kept at its smallest too.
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
    if (!t->headed) {
      std::string reason = code == CURLE_OPERATION_TIMEDOUT ? "context deadline exceeded"
                           : t->errbuf[0] != '\0'          ? base::MaskAddressCredentials(t->errbuf)
                                                           : curl_easy_strerror(code);
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: %s", t->addr.shown, reason)});
      return;
    }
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
                                                    base::MaskAddressCredentials(t->location), next.err.Message())});
      return;
    }
    if (base::Error err = schemeAllowed(next.value)) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, err});
      return;
    }
    ++t->redirects;
    t->addr = std::move(next.value);
    start(std::move(t));
  }

  // Gives the probes that wait their turn while fewer than the limit count.
  void admit() {
    Clock::time_point now = Clock::now();
    while (!counting_.empty() && std::chrono::floor<std::chrono::milliseconds>(now - counting_.front()) >= stall_) {
      counting_.pop_front();
    }
    while (!waiting_.empty() && counting_.size() < limit_) {
      std::unique_ptr<Transfer> t = std::move(waiting_.front());
      waiting_.pop_front();
      t->admitted = now;
      t->admittedYet = true;
      counting_.push_back(now);
      start(std::move(t));
    }
  }

  // The place of an ending probe, when it still counts. Probes given their
  // turn at one moment are alike here, so any one of their entries goes.
  void release(const Transfer& t) {
    if (!t.admittedYet) return;
    auto it = std::lower_bound(counting_.begin(), counting_.end(), t.admitted);
    if (it != counting_.end() && *it == t.admitted) counting_.erase(it);
  }

  void finish(std::unique_ptr<Transfer>& t, ProbeResult r) {
    release(*t);
    if (t->easy != nullptr) {
      // Handles beyond what may be under way at once in the usual run are
      // given back.
      if (idle_.size() < limit_) {
        idle_.push_back(t->easy);
      } else {
        curl_easy_cleanup(t->easy);
      }
      t->easy = nullptr;
    }
    t->done(std::move(r));
  }

  void wakeUp() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // curl tells which sockets to watch for what.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlProber*>(user);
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
    auto* self = static_cast<CurlProber*>(user);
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
      for (auto& t : fresh) waiting_.push_back(std::move(t));
      admit();
      int wait = 1000;
      auto waitAtMost = [&wait](std::chrono::milliseconds left) {
        wait = std::min(wait, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000)));
      };
      Clock::time_point now = Clock::now();
      if (timerSet_) waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(timerAt_ - now));
      // Those waiting get their turn when the oldest place stalls, if no
      // probe ends before. (The stall time less what has passed: no sum that
      // a long stall time could overflow.)
      if (!waiting_.empty() && !counting_.empty()) {
        waitAtMost(stall_ - std::chrono::floor<std::chrono::milliseconds>(now - counting_.front()));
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
      }
      if (timerSet_ && Clock::now() >= timerAt_) {
        timerSet_ = false;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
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
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) finish(t, ProbeResult{ProbeResult::kFailed, 0, stoppedError(*t)});
  }

  const ProberOptions options_;
  const NoProxyList noProxy_;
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
  // Probes that wait for their turn, oldest first.
  std::deque<std::unique_ptr<Transfer>> waiting_;
  // When each probe that counts against the limit got its turn, oldest first.
  std::deque<Clock::time_point> counting_;
  const size_t limit_ = std::max<size_t>(options_.concurrent, 1);
  const std::chrono::milliseconds stall_ = std::max(options_.stallAfter, std::chrono::milliseconds(0));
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
