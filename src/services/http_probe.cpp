#include "services/http_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fmt.h"
#include "base/mask.h"
#include "base/result.h"

namespace camdrv::services {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Easy handles kept for later probes; more than this are given back.
constexpr size_t kIdleHandles = 256;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first of the variables that is set and not empty.
std::string env(const char* a, const char* b) {
  for (const char* n : {a, b}) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// A parsed address: the text curl is given, its scheme, and its masked form for error texts.
struct Address {
  std::string url;
  std::string scheme;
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
    a.scheme = lower(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::New(curl_url_strerror(rc));
  a.shown = base::MaskAddressCredentials(a.url);
  return a;
}

class CurlProber final : public Prober {
 public:
  CurlProber() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    httpProxy_ = env("HTTP_PROXY", "http_proxy");
    httpsProxy_ = env("HTTPS_PROXY", "https_proxy");
    // Loopback addresses are this machine: never through a proxy.
    noProxy_ = env("NO_PROXY", "no_proxy");
    noProxy_ += std::string(noProxy_.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
  }

  ~CurlProber() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (CURL* e : idle_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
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
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!quit_) {
        queue_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->done(ProbeResult{ProbeResult::kFailed, 0, stoppedError(*t)});
      return;
    }
    curl_multi_wakeup(multi_);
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

  const std::string& proxyFor(const std::string& scheme) const {
    return scheme == "https" ? httpsProxy_ : httpProxy_;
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
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_PROXY, proxyFor(t->addr.scheme).c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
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

  void finish(std::unique_ptr<Transfer>& t, ProbeResult r) {
    if (t->easy != nullptr) {
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(t->easy);
      } else {
        curl_easy_cleanup(t->easy);
      }
      t->easy = nullptr;
    }
    t->done(std::move(r));
  }

  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (quit_) break;
        fresh.swap(queue_);
      }
      for (auto& t : fresh) start(std::move(t));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) ended(m->easy_handle, m->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Closing: every probe still under way ends with an error.
    std::vector<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard<std::mutex> l(mu_);
      rest.swap(queue_);
    }
    for (auto& [e, t] : active_) {
      curl_multi_remove_handle(multi_, e);
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) finish(t, ProbeResult{ProbeResult::kFailed, 0, stoppedError(*t)});
  }

  std::string httpProxy_, httpsProxy_, noProxy_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool quit_ = false;
  std::vector<std::unique_ptr<Transfer>> queue_;
  // The prober's thread only.
  std::vector<CURL*> idle_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
};

}  // namespace

std::shared_ptr<Prober> NewCurlProber() { return std::make_shared<CurlProber>(); }

std::shared_ptr<Prober> DefaultProber() {
  static auto* p = new std::shared_ptr<Prober>(NewCurlProber());
  return *p;
}

}  // namespace camdrv::services
