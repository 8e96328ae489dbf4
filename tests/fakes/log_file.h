#pragma once
// Waiting for conditions, and the process logger writing into a file of a test's own, so that a
// test can read the records that the code under test writes. Header-only: a test that uses
// LogFile links the logger itself.
#include <chrono>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "process.h"

namespace camdrv::fakes {

// Waits until pred holds or the bound passes; returns pred's last value.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// How often what stands in text (overlapping ones counted).
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Text records at debug level into <temporary folder>/driver.log while this lives; then the
// logger's defaults again.
class LogFile {
 public:
  LogFile() : dir_(MakeTempDir("camdrv-log-")) {
    logger::Config c;
    c.Level = 5;
    c.Format = "text";
    c.Output = "file";
    c.OutputFile = dir_ + "/driver.log";
    logger::InitLogger(c);
  }
  ~LogFile() {
    logger::InitLogger(logger::Config{});
    RemoveTree(dir_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string Text() const { return ReadFile(dir_ + "/driver.log"); }
  bool WaitFor(const std::string& what, size_t times = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    return Eventually([&] { return Count(Text(), what) >= times; }, bound);
  }

 private:
  std::string dir_;
};

}  // namespace camdrv::fakes
