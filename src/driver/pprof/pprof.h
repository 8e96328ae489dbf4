#pragma once
// The profiling HTTP server: CPU profiles (gperftools), heap profiles (when the
// process runs on tcmalloc with sampling on), the command line, symbols, and the
// trace pages for local callers. What this process cannot produce is answered
// with a clear status, never made up.
#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace camdrv::driver {

// "host:port", or "[host]:port" when the host holds ":". Neither set gives ":"
// (every interface, a port chosen by the system).
std::string PprofAddress(const std::string& host, const std::string& port);

class PprofServer {
 public:
  PprofServer();
  ~PprofServer();

  // Binds the address (as PprofAddress forms it). On success Port() is the bound port.
  base::Error Bind(const std::string& host, const std::string& port);
  int Port() const { return port_; }
  // Serves until Stop or a failure; returns the failure (none after Stop).
  base::Error Serve();
  void Stop();

  // The longest CPU profile a request may ask for.
  static constexpr int kMaxProfileSeconds = 300;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace camdrv::driver
