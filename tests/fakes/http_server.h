#pragma once
// A local HTTP server for tests that probe addresses (the camera driver's HLS check): it listens
// on 127.0.0.1 and a free port, answers each path with a status the test sets (404 for paths it
// never set), can hold answers back for a while, and counts the requests of every path. Made
// with a TestCertificate it speaks https.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace camdrv::fakes {

class TestCertificate;

class HttpServer {
 public:
  HttpServer();
  // An https server with tls's server certificate.
  explicit HttpServer(const TestCertificate& tls);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Empty when the server listens; otherwise why it does not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("https://..." for an https server)
  std::string Url(const std::string& path) const;
  // The same with another name of this machine for the host ("[::ffff:127.0.0.1]", "localhost").
  std::string UrlAt(const std::string& host, const std::string& path) const;

  // How the server answers GET (and every other method) on path from now on.
  void SetStatus(const std::string& path, int status, std::string body = "");
  // Answers path with status and a Location header (a redirect).
  void SetRedirect(const std::string& path, int status, std::string location);
  // Holds every answer on path back this long before sending it (ends early when the server
  // stops).
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);

  // Requests received on path so far (the query is not part of the path).
  int Count(const std::string& path) const;
  // The value of header name in the last request on path ("" when it had none).
  std::string LastHeader(const std::string& path, const std::string& name) const;
  // Waits until Count(path) reaches n or timeout passes; returns the count then.
  int WaitForCount(const std::string& path, int n, std::chrono::milliseconds timeout) const;

 private:
  struct Route {
    int status = 404;
    std::string body;
    std::string location;
    std::chrono::milliseconds delay{0};
  };

  HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  std::string error_;
  int port_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::multimap<std::string, std::string>> lastHeaders_;
};

}  // namespace camdrv::fakes
