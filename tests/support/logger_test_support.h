#pragma once
// Helpers shared by the logger's tests.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "logger/handler.h"
#include "support/scoped_tz.h"

namespace camdrv::logger::testsupport {

using camdrv::testsupport::ScopedTZ;

// Collects records and notices when two writes overlap (which the handler's
// lock must prevent).
class MemorySink : public Sink {
 public:
  void Write(std::string_view record) override {
    if (inside_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    }
    // Give another writer the chance to step in while this one is inside.
    std::this_thread::yield();
    inside_ = false;
  }
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The one record written; a marker text when there is not exactly one.
  std::string Only() const {
    std::lock_guard lock(mu_);
    if (records_.size() != 1) return "<" + std::to_string(records_.size()) + " records>";
    return records_[0];
  }
  bool Overlapped() const { return overlapped_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

// Sends what is written to fd into a temporary file until Stop (or the end
// of the object), and gives it back.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/logger_capture.XXXXXX";
    file_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() {
    Stop();
    ::close(file_);
    ::unlink(path_.c_str());
  }
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace camdrv::logger::testsupport
