/*
 * Serves a profiling HTTP API on an httplib server. The constructor registers every route, Bind
 * works out the host and port and binds, Serve blocks accepting requests until Stop, and the
 * destructor calls Stop. CPU profiles are written by gperftools to a temporary file, read back and
 * deleted. Heap samples come from tcmalloc, found at run time, and symbol requests are answered
 * through the dynamic linker. Pages the process cannot fill get an error status, the two trace
 * pages turn away callers not on loopback, and a process-wide mutex lets only one CPU profile run
 * at a time.
 */
#include "driver/pprof/pprof.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fmt.h"
#include "base/numparse.h"

namespace camdrv::driver {
namespace {

// The system's error text in the platform's form: "address already in use".
std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Only the first character changes, and only when it is an ASCII capital; empty text comes back
  // unchanged.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Matches the IPv4 loopback range by its "127." prefix, the IPv6 loopback "::1", and IPv4 loopback
// callers seen through an IPv4-mapped IPv6 socket as "::ffff:127.x.x.x".
bool IsLoopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string rather
// than an error.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Its links are relative, so they resolve under /debug/pprof/ only when the page is reached with
// the trailing slash.
const char kIndex[] =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Set debug=1 as a query parameter to export in legacy text format</p>\n"
    "<p>Profiles:</p><table>\n"
    "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of this process, NUL-separated.</td></tr>\n"
    "<tr><td><a href=\"heap\">heap</a></td><td>A sample of live heap allocations (tcmalloc with "
    "TCMALLOC_SAMPLE_PARAMETER set).</td></tr>\n"
    "<tr><td><a href=\"profile\">profile</a></td><td>CPU profile (gperftools). Add seconds=N (default 30).</td></tr>\n"
    "<tr><td><a href=\"symbol\">symbol</a></td><td>Maps program counters to function names.</td></tr>\n"
    "<tr><td><a href=\"trace\">trace</a></td><td>Execution traces are not available in this process.</td></tr>\n"
    "</table></body></html>\n";

// Only one CPU profile can run at a time.
std::mutex g_profile_mu;

// Blocks the serving thread for the whole profile: it parses seconds, takes the profile lock, has
// gperftools write into a fresh temporary file, sleeps, stops the profiler and returns the file's
// bytes.
void HandleProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 30;
  if (req.has_param("seconds")) {
    std::string v = req.get_param_value("seconds");
    int s = 0;
    // A value that is not a whole number, or is zero or negative, gets 400 with the raw value
    // echoed back, e.g. seconds=x.
    if (base::ParseWhole(v, &s) != base::ParseStatus::kOk || s <= 0) {
      res.status = 400;
      res.set_content("bad seconds: " + v + "\n", "text/plain; charset=utf-8");
      return;
    }
    seconds = s;
  }
  // Values over the cap are clipped, not refused: seconds=900 profiles for 300 seconds.
  if (seconds > PprofServer::kMaxProfileSeconds) seconds = PprofServer::kMaxProfileSeconds;
  // try_to_lock makes a second concurrent request fail at once with 500 instead of waiting behind
  // the running profile.
  std::unique_lock<std::mutex> lock(g_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
    return;
  }
  // mkstemp rewrites the XXXXXX in place, so the array must be writable, and path then names the
  // created file.
  char path[] = "/tmp/camdrv-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    res.status = 500;
    res.set_content(std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n",
                    "text/plain; charset=utf-8");
    return;
  }
  // Only the unique name is needed; ProfilerStart opens the path itself.
  close(fd);
  if (!ProfilerStart(path)) {
    // Removes the empty file so a failed start leaves nothing in /tmp.
    unlink(path);
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
    return;
  }
  // The lock stays held through the sleep, so it covers the whole sampling window.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string data = ReadFile(path);
  unlink(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(data), "application/octet-stream");
}

void HandleHeap(const httplib::Request&, httplib::Response& res) {
  // tcmalloc's MallocExtension exists only when the process runs on tcmalloc;
  // sanitizer builds do not.
  using InstanceFn = MallocExtension* (*)();
  // Looking the symbol up through the dynamic linker means a process without tcmalloc gets a null
  // pointer here and answers 501.
  auto instance = reinterpret_cast<InstanceFn>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  if (!instance) {
    res.status = 501;
    res.set_content("heap profiles need tcmalloc: this build runs without it\n", "text/plain; charset=utf-8");
    return;
  }
  std::string sample;
  instance()->GetHeapSample(&sample);
  // An empty sample and a missing TCMALLOC_SAMPLE_PARAMETER both count as sampling off and give
  // 501 rather than an empty profile.
  if (sample.empty() || !std::getenv("TCMALLOC_SAMPLE_PARAMETER")) {
    res.status = 501;
    res.set_content("heap sampling is off: start the process with TCMALLOC_SAMPLE_PARAMETER set\n",
                    "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
  res.set_content(std::move(sample), "application/octet-stream");
}

void HandleSymbol(const httplib::Request& req, httplib::Response& res) {
  // The pprof symbol protocol: GET tells that symbols are available; POST sends
  // "0xADDR+0xADDR..." and gets "0xADDR name" lines back.
  if (req.method != "POST") {
    // Any request that is not a POST only announces that symbol lookup is supported.
    res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
    return;
  }
  std::string out;
  std::string body = req.body;
  size_t i = 0;
  // Splits the body on '+': "0x4005d0+0x4007a0" yields two words, and a trailing '+' yields an
  // empty word, which fails to parse.
  while (i < body.size()) {
    size_t j = body.find('+', i);
    if (j == std::string::npos) j = body.size();
    std::string word = body.substr(i, j - i);
    i = j + 1;
    unsigned long long addr = 0;
    const char* b = word.c_str();
    // The 0x prefix is optional; from_chars does not accept it, so it is stripped first.
    if (word.rfind("0x", 0) == 0) b += 2;
    auto r = std::from_chars(b, word.c_str() + word.size(), addr, 16);
    if (r.ec != std::errc()) continue;
    Dl_info info{};
    // Words that are not hex, and addresses dladdr cannot map to a named symbol, are left out, so
    // an unresolvable body gives 200 with an empty reply.
    if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
      out += base::Sprintf("%#x %s\n", addr, std::string(info.dli_sname));
    }
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

// Only loopback callers get a page, others get 401; "/debug/events" says event logs, any other
// title says request traces.
void HandleLocalOnly(const httplib::Request& req, httplib::Response& res, const char* title) {
  if (!IsLoopback(req.remote_addr)) {
    res.status = 401;
    res.set_content("not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(base::Sprintf("<html><head><title>%s</title></head><body><h1>%s</h1>"
                                "<p>This process records no %s.</p></body></html>\n",
                                std::string(title), std::string(title),
                                std::string(std::strcmp(title, "/debug/events") == 0 ? "event logs" : "request traces")),
                  "text/html; charset=utf-8");
}

}  // namespace

// A host with a colon is taken as IPv6 and bracketed: ("::1", "6060") gives "[::1]:6060", while
// ("", "") gives ":".
std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

PprofServer::PprofServer() : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  // SO_REUSEPORT (the library's default) would let a second server bind a port in
  // use and hide "address already in use".
  s.set_socket_options([](int sock) {
    // Only SO_REUSEADDR is set; a failing setsockopt is ignored.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  s.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmd = ReadFile("/proc/self/cmdline");
    // /proc/self/cmdline ends every argument with NUL; dropping the last one turns "prog\0-v\0"
    // into "prog\0-v".
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    res.set_content(cmd, "text/plain; charset=utf-8");
  });
  s.Get("/debug/pprof/profile", HandleProfile);
  s.Get("/debug/pprof/heap", HandleHeap);
  s.Get("/debug/pprof/symbol", HandleSymbol);
  // Both methods reach one handler, which branches on req.method.
  s.Post("/debug/pprof/symbol", HandleSymbol);
  s.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("execution traces are not available in this process\n", "text/plain; charset=utf-8");
  });
  // Any other name under /debug/pprof/ gets 404 with its own body, which the error handler below
  // leaves alone.
  s.Get(R"(/debug/pprof/(.+))", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
  });
  s.Get("/debug/requests", [](const httplib::Request& req, httplib::Response& res) {
    HandleLocalOnly(req, res, "/debug/requests");
  });
  s.Get("/debug/events", [](const httplib::Request& req, httplib::Response& res) {
    HandleLocalOnly(req, res, "/debug/events");
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Fills a body only for a 404 that has none, e.g. /elsewhere; statuses and bodies set by
    // handlers stay as they are.
    if (res.status == 404 && res.body.empty()) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
}

PprofServer::~PprofServer() { Stop(); }

base::Error PprofServer::Bind(const std::string& host, const std::string& port) {
  // The display address is formed first so every error message names what was asked for.
  address_ = PprofAddress(host, port);
  int p = 0;
  // An empty port and "0" both leave p at 0, which asks the system to choose; a non-number or
  // anything outside 0..65535 is refused before binding.
  if (!port.empty()) {
    if (base::ParseWhole(port, &p) != base::ParseStatus::kOk || p < 0 || p > 65535) {
      return base::Errorf("listen tcp: address %s: invalid port", address_);
    }
  }
  // An empty host means every interface; "::" takes IPv4 callers too.
  std::string h = host.empty() ? "::" : host;
  // errno is cleared so a stale value is not reported; if the library leaves it at 0,
  // EADDRNOTAVAIL is used for any-port and EADDRINUSE for a fixed port.
  errno = 0;
  if (p == 0) {
    int got = server_->bind_to_any_port(h);
    if (got < 0) return base::Errorf("listen tcp %s: bind: %s", address_, ErrnoText(errno ? errno : EADDRNOTAVAIL));
    // port_ is set only on success, so Port() keeps its earlier value after a failed Bind.
    port_ = got;
  } else {
    if (!server_->bind_to_port(h, p)) {
      return base::Errorf("listen tcp %s: bind: %s", address_, ErrnoText(errno ? errno : EADDRINUSE));
    }
    port_ = p;
  }
  return {};
}

base::Error PprofServer::Serve() {
  // listen_after_bind also returns false when Stop ends it; stopping_ turns that case into no
  // error.
  if (!server_->listen_after_bind() && !stopping_) return base::Errorf("serve %s: the listener failed", address_);
  return {};
}

void PprofServer::Stop() {
  // The flag is set before stop() so that Serve, once woken, already sees it.
  stopping_ = true;
  if (server_) server_->stop();
}

}  // namespace camdrv::driver
