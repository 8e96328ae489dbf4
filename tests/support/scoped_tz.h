#pragma once
// ScopedTZ sets the process's time zone (TZ) for the life of the object and
// puts the old value, or its absence, back afterwards; tzset() follows each
// change so that localtime_r sees it at once. Not for tests that run threads
// reading the local time meanwhile.
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace camdrv::testsupport {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace camdrv::testsupport
