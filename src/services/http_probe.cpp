#include "services/http_probe.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/fmt.h"
#include "base/mask.h"
#include "base/result.h"
#include "services/probe_address.h"
#include "services/probe_proxy.h"
#include "services/probe_schedule.h"
#include "services/probe_transfer.h"

namespace camdrv::services {

namespace {

using probe::Address;
using probe::Clock;
using probe::Transfer;

constexpr int kMaxRedirects = 10;
// curl's smallest buffers (CURL_MIN_READ_BUFFER_SIZE, and the least
// CURLOPT_UPLOAD_BUFFERSIZE takes); its defaults are 16 KB and 64 KB.
constexpr long kReceiveBuffer = 1024;
constexpr long kUploadBuffer = 16 * 1024;
// A short body, announced or chunked, is read to its end and dropped, so that
// its connection stays open for the next probe. A live playlist is a few
// hundred bytes to 2 KB (a handful of segment lines, longer with signed
// segment addresses); 8 KB takes those with room to spare and costs at most
// eight reads of the 1 KB receive buffer. Longer bodies, bodies that end with
// their connection and endless ones end the transfer unread.
constexpr curl_off_t kDrainedBody = 8 * 1024;
// And it must end soon after the head: a playlist's body comes with its head
// or a round trip or two after it (a camera across the world is 300 ms
// away at most), and the cameras are probed every second at the most often,
// so a quarter of that leaves the connection free well before the camera's
// next probe. A body still coming then is cut with its connection: keeping a
// connection is not worth a slow or stalled camera's socket.
constexpr std::chrono::milliseconds kDrainFor{250};

// One thread with its own curl multi handle, driving the probes of its share
// of the cameras.
class ProbeThread {
 public:
  ProbeThread(const ProberOptions& options, const NoProxyList& noProxy, size_t descriptors, size_t counted,
              int index)
      : options_(options),
        noProxy_(noProxy),
        turns_(counted, options.stallAfter),
        idleMost_(std::max<size_t>(counted, 1)),
        budget_(std::max<size_t>(descriptors, 1)) {
    multi_ = curl_multi_init();
    // curl keeps four connections per transfer under way and closes the rest
    // as soon as a burst is over; every camera is probed again within its
    // interval, so keep one connection per camera, as many as the
    // descriptors allow: kept connections may take whatever transfers under
    // way do not. With the total bounded too, a new connection that would
    // pass it closes the oldest idle one first.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(budget_));
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(budget_));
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

  // The addresses of the cameras probed from now on (a start's), for this
  // thread to take up in its loop.
  void Retain(std::shared_ptr<const std::vector<Address>> cameras) {
    {
      std::lock_guard<std::mutex> l(mu_);
      retain_ = std::move(cameras);
    }
    wakeUp();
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
                        static_cast<int64_t>(probe::softOpenFileLimit()));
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
    if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) {
      // Each answer of a hop (interim ones, redirects' own) has its framing.
      t->statusLine = true;
      t->chunked = false;
      t->closes = line.compare(0, 8, "HTTP/1.0") == 0;
      return len;
    }
    if (headerIs(line, "transfer-encoding:")) {
      t->chunked = containsToken(line, "chunked");
      return len;
    }
    if (headerIs(line, "connection:")) {
      if (containsToken(line, "close")) t->closes = true;
      if (containsToken(line, "keep-alive")) t->closes = false;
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
    // connection stays open for the next probe.
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length == 0 || code == 204 || code == 304) return len;
    // A short body is read to its end for the same reason, while the probe's
    // outcome goes on at once, without waiting for it (the thread takes it
    // up when curl's call returns: no curl call may run inside its callback).
    // A chunked one tells its length only as it ends: the bounds of onBody
    // and kDrainFor cut it if it is long or slow.
    if (t->keep && !t->closes && ((length > 0 && length <= kDrainedBody) || (length < 0 && t->chunked))) {
      t->draining = true;
      static_cast<ProbeThread*>(t->thread)->headed_.push_back(t);
      return len;
    }
    // Any other one ends here.
    return 0;
  }

  static bool headerIs(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
  }

  // Whether a header's line holds token, in any letter case.
  static bool containsToken(std::string_view line, std::string_view token) {
    std::string lower = base::AsciiLower(line);
    return lower.find(token) != std::string::npos;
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
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<ProbeThread*>(t->thread)->sockets_[fd] = probe::connectionKey(t->addr);
    return fd;
  }

  // curl closes a socket: of a connection it drops, or of one it opened for
  // a try that lost. It is reset rather than closed in order: every request
  // on it has its answer, or is given up, and an orderly close would leave
  // the prober's side in TIME_WAIT for a minute. When descriptors are short
  // of the cameras, connections are made and dropped every probe, and
  // thousands of those a second use up the ports to connect from and cost
  // the kernel more and more to find a free one.
  static int onCloseSocket(void* user, curl_socket_t fd) {
    static_cast<ProbeThread*>(user)->sockets_.erase(fd);
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return ::close(fd);
  }

  // Starts t's hop on an easy handle; on the prober's thread.
  void start(std::unique_ptr<Transfer> t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now()).count();
    if (left <= 0) {
      expire(t);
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
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: out of memory", t->addr.shown)}, kUnknown);
      return;
    }
    CURL* e = t->easy;
    const std::string& proxy = probe::proxyFor(options_, noProxy_, t->addr);
    t->descriptors = probe::descriptorsFor(t->addr, proxy);
    t->thread = this;
    t->status = 0;
    t->statusLine = false;
    t->headed = false;
    t->draining = false;
    t->drained = 0;
    t->chunked = false;
    t->closes = false;
    t->location.clear();
    t->errbuf[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, t->addr.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, t->fresh ? 1L : 0L);
    t->keep = keeps(t->addr);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, t->keep ? 0L : 1L);
    t->fresh = false;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ProbeThread::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ProbeThread::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ProbeThread::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ProbeThread::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // Memory per camera: heads are gathered by curl on their own and bodies
    // are short or unread, so the smallest receive buffer will do; https
    // sends the request from an upload buffer, kept at its smallest too.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // The proxy is decided here, so curl must not decide again from the
    // environment: an empty proxy means none, an empty list bypasses nothing.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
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
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: cannot start", t->addr.shown)}, kUnknown);
      return;
    }
    t->began = Clock::now();
    held_ += t->descriptors;
    if (!t->answeredLast) ++silentUnderWay_;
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
      drained(*t);
      return;
    }
    leaves(*t);
    if (!t->again && keptConnectionFailed(*t, code)) {
      // The connection failed, not the camera: the request goes once more,
      // on a new connection, within the same deadline and first in line.
      t->again = true;
      t->fresh = true;
      turns_.First(std::move(t));
      return;
    }
    if (!t->headed && t->outOfDescriptors) {
      // Not the camera's doing: the probe waits for a descriptor, within its
      // deadline, at the head of the queue.
      recycle(*t);
      turns_.RetryAt(Clock::now() + probe::kDescriptorRetry);
      turns_.First(std::move(t));
      return;
    }
    if (!t->headed) {
      std::string reason = code == CURLE_OPERATION_TIMEDOUT ? "context deadline exceeded"
                           : headerTooLarge(*t, code)      ? kHeaderTooLarge
                           : t->errbuf[0] != '\0'          ? base::MaskAddressCredentials(t->errbuf)
                                                           : curl_easy_strerror(code);
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: %s", t->addr.shown, reason)}, kSilent);
      return;
    }
    answered(std::move(t));
  }

  // Whether t's hop was sent on a connection kept from an earlier probe that
  // broke before any byte of the answer came (reset, closed, broken pipe):
  // cameras close idle connections when they please, and one may do so just
  // as the request goes.
  static bool keptConnectionFailed(const Transfer& t, CURLcode code) {
    if (t.statusLine || (code != CURLE_RECV_ERROR && code != CURLE_SEND_ERROR && code != CURLE_GOT_NOTHING)) {
      return false;
    }
    long connects = -1, headBytes = -1;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headBytes);
    return connects == 0 && headBytes == 0;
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
    base::Result<Address> next = probe::parseAddress(t->location, t->addr.url);
    if (next.err) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0,
                            base::Errorf("Get %q: failed to parse Location header %q: %s", t->addr.shown,
                                         base::MaskAddressCredentials(t->location, base::AddressText::kPlain),
                                         next.err.Message())});
      return;
    }
    if (base::Error err = probe::schemeAllowed(next.value)) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, err});
      return;
    }
    ++t->redirects;
    t->addr = std::move(next.value);
    // The next hop takes a descriptor too: it waits for one first in line.
    turns_.First(std::move(t));
  }

  // The probes whose head came with a short body: the probe goes on without
  // it, and the hop that reads it stays behind with only its handle.
  void takeUpHeaded() {
    std::vector<Transfer*> headed;
    headed.swap(headed_);
    for (Transfer* hop : headed) {
      auto probe = std::make_unique<Transfer>();
      probe->addr = hop->addr;
      probe->origin = hop->origin;
      probe->answeredLast = hop->answeredLast;
      probe->queued = hop->queued;
      probe->redirects = hop->redirects;
      probe->deadline = hop->deadline;
      probe->done = std::move(hop->done);
      probe->status = hop->status;
      probe->headed = true;
      probe->location = std::move(hop->location);
      probe->admitted = hop->admitted;
      probe->admittedYet = hop->admittedYet;
      hop->admittedYet = false;
      // The hop holds no place now: only its connection's descriptor, for
      // kDrainFor at most, and that gives way too when a probe needs it.
      leaves(*hop);
      ++drainsHeld_;
      hop->drainUntil = Clock::now() + kDrainFor;
      hop->drainPos = drains_.insert(drains_.end(), hop);
      drainOf_.emplace(hop->origin, hop);
      answered(std::move(probe));
    }
  }

  // A drain is over (its body read, or cut): its camera's next probes go on,
  // first in line, on the connection it leaves.
  void drained(Transfer& hop) {
    drains_.erase(hop.drainPos);
    --drainsHeld_;
    if (auto it = drainOf_.find(hop.origin); it != drainOf_.end() && it->second == &hop) drainOf_.erase(it);
    for (auto& next : hop.parked) turns_.First(std::move(next));
    hop.parked.clear();
    recycle(hop);
    if (!retired_.empty()) closeRetired(probe::connectionKey(hop.addr));
  }

  // Ends the oldest drain, with its connection; false when there is none.
  bool cutDrain() {
    if (drains_.empty()) return false;
    Transfer* hop = drains_.front();
    auto it = active_.find(hop->easy);
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    drained(*t);
    return true;
  }

  // The drains past kDrainFor end now.
  void cutSlowDrains() {
    Clock::time_point now = Clock::now();
    while (!drains_.empty() && drains_.front()->drainUntil <= now) cutDrain();
  }

  // Gives the probes that wait their turn while fewer than the limit count
  // and descriptors are to be had.
  void admit() {
    Clock::time_point now = Clock::now();
    yieldAt_ = Clock::time_point::max();
    while (Transfer* front = turns_.Front(now)) {
      if (front->redirects == 0 && drainOf_.count(front->origin) != 0) {
        // The camera's last body is still coming, on the connection this
        // probe would take: it waits for the drain, kDrainFor at most.
        std::unique_ptr<Transfer> t = turns_.Take(now);
        drainOf_[t->origin]->parked.push_back(std::move(t));
        continue;
      }
      size_t need = probe::descriptorsFor(front->addr, probe::proxyFor(options_, noProxy_, front->addr));
      auto shortOf = [&] {
        size_t taken = held_ + drainsHeld_;
        return taken > 0 && taken + need > budget_;
      };
      // Drains give their descriptors first, then a probe of a camera that
      // answered takes the descriptor of one that did not, so silent
      // cameras cannot starve answering ones.
      while (shortOf() && cutDrain()) {
      }
      while (shortOf() && front->answeredLast && yieldOne(now)) {
      }
      if (shortOf()) {
        turns_.Short(now);
        return;
      }
      start(turns_.Take(now));
    }
  }

  // Ends the probe under way longest, of those of cameras that did not answer
  // their last probe, once it has been under way kYieldAfter; false when none
  // has (yieldAt_ then says when one will have).
  bool yieldOne(Clock::time_point now) {
    if (silentUnderWay_ == 0) return false;
    auto oldest = active_.end();
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      const Transfer& t = *it->second;
      if (t.draining || t.answeredLast) continue;
      if (oldest == active_.end() || t.began < oldest->second->began) oldest = it;
    }
    if (oldest == active_.end()) return false;
    if (now - oldest->second->began < probe::kYieldAfter) {
      yieldAt_ = std::min(yieldAt_, oldest->second->began + probe::kYieldAfter);
      return false;
    }
    std::unique_ptr<Transfer> t = std::move(oldest->second);
    active_.erase(oldest);
    leaves(*t);
    curl_multi_remove_handle(multi_, t->easy);
    finish(t, ProbeResult{ProbeResult::kFailed, 0, outOfDescriptorsError(*t)}, kUnknown);
    return true;
  }

  // A hop under way ends, or turns to reading its body only.
  void leaves(const Transfer& t) {
    held_ -= t.descriptors;
    if (!t.answeredLast) --silentUnderWay_;
  }

  // A probe whose deadline passed before it could start: for want of a
  // descriptor, when it waited for one, and that says nothing of its camera.
  void expire(std::unique_ptr<Transfer>& t) {
    if (turns_.WantedDescriptor(*t)) {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, outOfDescriptorsError(*t)}, kUnknown);
    } else {
      finish(t, ProbeResult{ProbeResult::kFailed, 0, base::Errorf("Get %q: context deadline exceeded", t->addr.shown)},
             kSilent);
    }
  }

  // The probes that waited past their deadline end now, not when their turn
  // would come.
  void expireWaiting() {
    for (std::unique_ptr<Transfer>& t : turns_.Expired(Clock::now())) expire(t);
  }

  // The handle of a hop that has left the multi handle, for the next one.
  void recycle(Transfer& t) {
    turns_.Release(t);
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

  // Keeps the connections of the cameras probed from now on, and closes the
  // others' that no transfer uses, and the rest when their transfers end.
  // curl cannot be asked to close a connection of its cache: the socket is
  // shut down, which ends the connection for the camera at once, and curl
  // closes its descriptor as it finds the connection dead (the next time it
  // looks for one, at most once a second, or when it would reuse it).
  void retain(const std::vector<Address>& cameras) {
    std::unordered_set<std::string> origins, keys;
    for (const Address& a : cameras) {
      origins.insert(a.url);
      keys.insert(probe::connectionKey(a));
    }
    turns_.Keep(origins);
    for (auto it = keepers_.begin(); it != keepers_.end();) it = keys.count(*it) != 0 ? std::next(it) : keepers_.erase(it);
    retired_.clear();
    for (const auto& [fd, key] : sockets_) {
      if (keys.count(key) == 0) retired_.insert(key);
    }
    std::vector<std::string> retired(retired_.begin(), retired_.end());
    for (const std::string& key : retired) closeRetired(key);
  }

  // Shuts the sockets of key down, unless a transfer under way may use them.
  void closeRetired(const std::string& key) {
    if (retired_.count(key) == 0) return;
    for (const auto& [e, t] : active_) {
      if (probe::connectionKey(t->addr) == key) return;
    }
    for (const auto& [fd, k] : sockets_) {
      if (k == key) ::shutdown(fd, SHUT_RDWR);
    }
    retired_.erase(key);
  }

  // Whether the connection of a's camera is kept after its transfer. When a
  // thread has more cameras than descriptors, curl would drop the oldest idle
  // connection for each new one, and cameras probed in turn would each find
  // theirs gone: every probe a new connection, and curl's cache searched
  // whole for each. So the first cameras to come keep theirs, as many as the
  // budget holds beside the transfers under way, and the others' connections
  // close with their transfer.
  bool keeps(const Address& a) {
    std::string key = probe::connectionKey(a);
    if (keepers_.count(key) != 0) return true;
    if (keepers_.size() >= keepMost_) return false;
    keepers_.insert(std::move(key));
    return true;
  }

  // What an outcome says of the camera, for its next turns.
  enum Camera { kAnswers, kSilent, kUnknown };

  void finish(std::unique_ptr<Transfer>& t, ProbeResult r, Camera camera = kAnswers) {
    if (camera != kUnknown) turns_.Note(t->origin, camera == kAnswers);
    recycle(*t);
    if (!retired_.empty()) closeRetired(probe::connectionKey(t->addr));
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
      std::shared_ptr<const std::vector<Address>> retain;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (quit_) break;
        fresh.swap(queue_);
        retain.swap(retain_);
      }
      if (retain) this->retain(*retain);
      for (auto& t : fresh) {
        // A camera probed again keeps its connections.
        if (!retired_.empty()) retired_.erase(probe::connectionKey(t->addr));
        turns_.Add(std::move(t), Clock::now());
      }
      expireWaiting();
      admit();
      int wait = 1000;
      auto waitAtMost = [&wait](std::chrono::milliseconds left) {
        wait = std::min(wait, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000)));
      };
      Clock::time_point now = Clock::now();
      if (timerSet_) waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(timerAt_ - now));
      if (!drains_.empty()) waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(drains_.front()->drainUntil - now));
      waitAtMost(turns_.Wait(now, std::chrono::milliseconds(wait)));
      if (yieldAt_ != Clock::time_point::max()) waitAtMost(std::chrono::ceil<std::chrono::milliseconds>(yieldAt_ - now));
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
      cutSlowDrains();
    }
    // Closing: every probe still under way ends with an error.
    std::vector<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard<std::mutex> l(mu_);
      rest.swap(queue_);
    }
    for (auto& t : turns_.All()) rest.push_back(std::move(t));
    for (auto& [e, t] : active_) {
      curl_multi_remove_handle(multi_, e);
      if (t->draining) {
        for (auto& next : t->parked) rest.push_back(std::move(next));
        t->parked.clear();
        recycle(*t);
        continue;
      }
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) finish(t, ProbeResult{ProbeResult::kFailed, 0, stoppedError(*t)}, kUnknown);
  }

  const ProberOptions& options_;
  const NoProxyList& noProxy_;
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
  std::shared_ptr<const std::vector<Address>> retain_;  // the cameras of a start, not yet taken up
  // The prober's thread only.
  std::vector<CURL*> idle_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::vector<Transfer*> headed_;  // heads with a short body, from the last curl call
  probe::Turns turns_;
  const size_t idleMost_;  // handles kept for the next probes
  // This thread's share of the descriptors, and what the transfers in
  // active_ may hold of it.
  const size_t budget_;
  size_t held_ = 0;
  size_t silentUnderWay_ = 0;  // of the hops in held_, those of cameras that did not answer last
  // The cameras (connection keys) whose connections are kept, at most
  // keepMost_: the budget less this thread's share of the transfers that
  // count at once (a quarter of the budget at most).
  std::unordered_set<std::string> keepers_;
  const size_t keepMost_ = budget_ - std::min(idleMost_, budget_ / 4);
  // The hops that read a short body after their probe's outcome, oldest
  // first, and by camera; each holds one descriptor.
  std::list<Transfer*> drains_;
  std::unordered_map<std::string, Transfer*> drainOf_;
  size_t drainsHeld_ = 0;
  // The sockets curl opened and has not closed, by the connection key of
  // the camera they were opened for, and the keys of the cameras no longer
  // probed whose sockets are still to be shut.
  std::unordered_map<curl_socket_t, std::string> sockets_;
  std::unordered_set<std::string> retired_;
  // When a probe of a camera that did not answer will give way to one that
  // did, for want of a descriptor.
  Clock::time_point yieldAt_ = Clock::time_point::max();
};

class CurlProber final : public Prober {
 public:
  explicit CurlProber(ProberOptions options) : options_(std::move(options)), noProxy_(options_.noProxy) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    size_t n = probe::proberThreads(options_.threads, std::thread::hardware_concurrency());
    size_t descriptors = probe::descriptorBudget(options_.descriptors, probe::softOpenFileLimit());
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
    base::Result<Address> a = probe::parseAddress(url, "");
    if (a.err) {
      done(ProbeResult{ProbeResult::kBadAddress, 0,
                       base::Errorf("parse %q: %s", base::MaskAddressCredentials(url, base::AddressText::kPlain),
                                    a.err.Message())});
      return;
    }
    if (base::Error e = probe::schemeAllowed(a.value)) {
      done(ProbeResult{ProbeResult::kFailed, 0, e});
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->deadline = Clock::now() + deadline;
    t->origin = a.value.url;
    t->done = std::move(done);
    // A camera always goes to the same thread, where its kept connection is.
    size_t which = std::hash<std::string>{}(a.value.url) % threads_.size();
    t->addr = std::move(a.value);
    threads_[which]->Add(std::move(t));
  }

  void Retain(const std::vector<std::string>& urls) override {
    auto cameras = std::make_shared<std::vector<Address>>();
    for (const std::string& url : urls) {
      base::Result<Address> a = probe::parseAddress(url, "");
      if (!a.err) cameras->push_back(std::move(a.value));
    }
    for (auto& thread : threads_) thread->Retain(cameras);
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