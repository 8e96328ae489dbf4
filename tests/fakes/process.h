#pragma once
// Helpers for the real peers that tests start: free loopback ports, temporary folders and child
// processes that a test can signal, kill and restart.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace camdrv::fakes {

// A TCP port on 127.0.0.1 that nothing listens on right now, below the kernel's ephemeral range
// (where outgoing connections take theirs). Another process may still take it before the caller
// binds it; launchers therefore check that their peer came up and pick again if not.
int FreeLoopbackPort();

// A loopback port that is bound but never listened on: connections to it are refused, and no
// other test can take it while this object lives (a port that is merely free might be).
class ClosedPort {
 public:
  ClosedPort();
  // Holds this port (0 on failure), with SO_REUSEADDR so that a server can bind it again at once
  // after this object is gone.
  explicit ClosedPort(int port);
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A loopback port that listens and never answers: the kernel completes every TCP handshake
// into the backlog and nothing is ever read or written, like a peer that hangs after accepting.
class SilentPort {
 public:
  SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool PortAccepts(int port);

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1.
int ConnectLoopback(int port);

// Writes all of data, never raising SIGPIPE; false when the connection failed first.
bool SendAll(int fd, std::string_view data);

// A new private folder under $TMPDIR (or /tmp); empty text on failure.
using testsupport::MakeTempDir;

// Removes a folder and everything below it; missing paths are fine.
void RemoveTree(const std::string& path);

// Whole content of a file; empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// Waits until the file holds text, up to timeout; true when it does.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

// Writes a file; returns an error text, empty on success.
std::string WriteFile(const std::string& path, const std::string& content);

// One child process. Its standard output and error are appended to a log file, so that a restart
// keeps the history of the earlier runs. The destructor kills a child that still runs.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv[0] (an absolute path) with the current environment plus env ("NAME=value" items,
  // which replace variables of the same name). Returns an error text, empty on success.
  std::string Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path);

  // Sends a signal to the child's process group (no effect when none runs).
  void Signal(int sig);

  // Reaps the child, waiting up to timeout; on time-out it is killed with SIGKILL and reaped.
  // Returns the raw wait status, or -1 when no child ran.
  int Wait(std::chrono::milliseconds timeout);

  // True while the child has not exited (reaps it when it has).
  bool Running();

  pid_t pid() const { return pid_; }

  // The raw wait status of the child that was reaped last (-1 before any).
  int last_status() const { return last_status_; }

 private:
  pid_t pid_ = -1;
  int last_status_ = -1;
};

// Runs a command to its end (bounded by timeout) with output appended to log_path; returns its
// exit status, or -1 when it could not be run or did not end in time.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log_path, std::chrono::milliseconds timeout);

}  // namespace camdrv::fakes
