/*
 * Runs a loopback httplib server on its own thread and answers every request from a per-path Route
 * table that the setters fill under mu_. One pre-routing handler counts each request, keeps its
 * headers, and wakes cv_ so that WaitForCount can return; then it copies the path's route and
 * answers with it. A delay waits on the same condition variable, so the destructor sets stopping_
 * and notifies before it calls stop() and joins the thread. Construction reports failures in
 * error_ instead of throwing, and a server that failed to bind never starts its thread.
 */
#include "http_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <httplib.h>

#include "fakes/tls.h"

namespace camdrv::fakes {

HttpServer::HttpServer() : HttpServer(std::make_unique<httplib::Server>(), "http") {}

HttpServer::HttpServer(const TestCertificate& tls)
    : HttpServer(std::make_unique<httplib::SSLServer>(tls.cert(), tls.key()), "https") {}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  // When is_valid fails, for instance for an SSL server whose certificate cannot be loaded,
  // nothing else is set up and port_ stays -1.
  if (!server_->is_valid()) {
    error_ = "server cannot be set up";
    return;
  }
  // httplib's default SO_REUSEPORT would let a second server share a port that is in use.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every method and path goes through one handler: no routing patterns needed.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A default Route answers 404 with an empty body, no Location and no delay, which is how paths
    // that were never set come out.
    Route route;
    {
      std::unique_lock lock(mu_);
      ++counts_[req.path];
      // The path's saved headers are replaced whole, so a header missing from the latest request
      // makes LastHeader return "".
      auto& headers = lastHeaders_[req.path];
      headers.clear();
      for (const auto& [name, value] : req.headers) headers.emplace(name, value);
      // Waiters are notified before any delay, so WaitForCount sees the request while its answer
      // is still held back.
      cv_.notify_all();
      // The route is copied, so a SetStatus that runs while this answer waits or is built does not
      // change it.
      if (auto it = routes_.find(req.path); it != routes_.end()) route = it->second;
      if (route.delay.count() > 0) {
        // wait_for releases mu_ while it waits, so other requests and setters go on meanwhile;
        // wakeups from other requests fail the predicate, and only stopping_ ends the wait early.
        cv_.wait_for(lock, route.delay, [this] { return stopping_; });
      }
    }
    res.status = route.status;
    if (!route.location.empty()) res.set_header("Location", route.location);
    res.set_content(route.body, "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Binding before the thread starts means port_ is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    error_ = "cannot bind 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls up to 500 times at 10 ms each, which is about 5 seconds.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server_->is_running()) error_ = "server did not start";
}

// stopping_ is set under the lock and then notified, so held handlers end at once; otherwise join
// would wait out each delay, for example 3 s.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::Url(const std::string& path) const { return UrlAt("127.0.0.1", path); }

std::string HttpServer::UrlAt(const std::string& host, const std::string& path) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
}

void HttpServer::SetStatus(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  // operator[] keeps the path's existing delay and location, so SetStatus changes only the status
  // and the body.
  routes_[path].status = status;
  routes_[path].body = std::move(body);
}

void HttpServer::SetRedirect(const std::string& path, int status, std::string location) {
  std::lock_guard lock(mu_);
  routes_[path].status = status;
  routes_[path].location = std::move(location);
}

void HttpServer::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  routes_[path].delay = delay;
}

int HttpServer::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::string HttpServer::LastHeader(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = lastHeaders_.find(path);
  if (it == lastHeaders_.end()) return "";
  for (const auto& [n, v] : it->second) {
    // Header names are compared without case; in the multimap's order, the first match wins.
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

int HttpServer::WaitForCount(const std::string& path, int n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_ on every wakeup. After a timeout the actual count is
  // returned, which may be below n.
  cv_.wait_for(lock, timeout, [&] {
    auto it = counts_.find(path);
    return it != counts_.end() && it->second >= n;
  });
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace camdrv::fakes
