#pragma once
// Many cameras for load tests and benchmarks: worker processes, forked by Start, that serve n
// cameras ("GET /cam/<i> ...") with one epoll loop each on two loopback ports, and count, in
// memory shared with the caller, the requests of every camera and the connections taken. On the
// answering port every request gets a 200 with the configured body (a playlist; the connection
// stays open), held back for the configured delay first; on the silent port nothing ever
// answers. Made with a TestCertificate the answering port speaks https. Several workers accept on
// the same ports, so a TLS load has more than one core to itself; the cameras' CPU and memory are
// their processes' own, never counted with the caller's.
//
// Start forks: call it before the caller runs threads that hold locks across a fork (benchmarks
// call it first thing; tests before they start anything that uses OpenSSL).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace camdrv::fakes {

class TestCertificate;

struct FleetOptions {
  int cameras = 1000;
  std::chrono::milliseconds delay{0};  // before each answer
  std::string body;                    // of each answer; empty: none
  bool chunked = false;                // the body in one chunk, not announced by its length
  // The body (announced) comes in kTricklePieces pieces spread over this
  // after the head; 0: with the head.
  std::chrono::milliseconds trickle{0};
  const TestCertificate* tls = nullptr;  // https on the answering port when set
  int workers = 1;
  // Each answering camera on a port of its own (as real cameras are, so that
  // no two share a kept connection); Url(answeringPort(), i) names it.
  bool portEach = false;
};

class CameraFleet {
 public:
  CameraFleet() = default;
  CameraFleet(const CameraFleet&) = delete;
  CameraFleet& operator=(const CameraFleet&) = delete;
  ~CameraFleet();

  // Empty when the workers run; otherwise why they do not.
  std::string Start(const FleetOptions& options);
  // Ends the workers.
  void Stop();

  int answeringPort() const { return answeringPort_; }
  int silentPort() const { return silentPort_; }
  // Requests of camera i so far (settable, so a case can count from zero).
  std::atomic<int>& tries(int i) { return shared_[i]; }
  int totalTries() const;
  // The fewest requests any camera got so far.
  int fewestTries() const;
  int accepted() const { return shared_[n_].load(); }

  // "http://127.0.0.1:<port>/cam/<i>" ("https://..." on an https answering port).
  std::string Url(int port, int i) const;
  // The start configuration of the cameras at port, one table "T" with the given interval
  // whose devices "C<i>" ask for Url(port, i).
  std::string StartConfig(int port, const std::string& interval) const;
  // The same with the cameras from firstSilent on at the silent port.
  std::string StartConfigSplit(int firstSilent, const std::string& interval) const;

 private:
  int n_ = 0;
  bool https_ = false;
  std::atomic<int>* shared_ = nullptr;  // n tries, then the connections accepted
  size_t sharedBytes_ = 0;
  int answeringPort_ = 0, silentPort_ = 0;
  std::vector<int> cameraPorts_;  // a port each, when asked for
  std::vector<pid_t> workers_;
};

}  // namespace camdrv::fakes
