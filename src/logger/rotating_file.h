#pragma once
// A log file that rotates by size and keeps a bounded set of gzip-compressed
// backups. Records are written whole or not at all; nothing here ever reports
// a failure to the caller beyond the boolean of Write, because a logger that
// cannot log has nobody to tell.
//
// On disk:
// - The file is opened at the first Write, appended to when it exists (unless
//   its size plus that first record reaches the limit: then it is rotated
//   first), created with mode 0600 (missing folders are made, mode 0755).
// - When the size written so far plus the next record would exceed the limit,
//   the file is renamed to <base>-<UTC time>.<ext>, e.g.
//   driver-2024-05-01T08-30-00.123.log, and a new file takes its place with
//   the old one's permissions. Should that name (or its .gz) already exist
//   (two rotations within one millisecond), a suffix "-1", "-2", ... is added
//   after the time, so that no backup is ever overwritten.
// - After each rotation, and whenever the file is opened afresh, a tidy run
//   is requested on the writer's own background thread: backups beyond the
//   newest maxBackups are removed, then those older than maxAgeDays, then
//   each remaining uncompressed backup is gzipped into name.gz and removed.
//   Requests that arrive while a run is going are merged into one more run.
// - Rotation times and backup ages are read on the process clock (base/clock.h).
// - The file is never closed while the writer lives.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace camdrv::logger {

struct RotatingFileOptions {
  std::string filename;                // relative paths are taken from the working directory
  int64_t maxSizeBytes = 100LL << 20;  // 0 or below stands for 100 MiB
  int64_t maxAgeDays = 0;              // 0: backups are kept whatever their age
  uint64_t maxBackups = 0;             // 0: every backup is kept
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Stops the tidy thread (after the run in progress) and closes the file.
  // The process-wide writer is never destroyed; tests destroy theirs.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one record with a single write. False when the record was lost
  // (longer than the limit, the file could not be opened, rotated or written);
  // the next Write tries again from scratch.
  bool Write(std::string_view record);

  // Blocks until no tidy run is pending or running.
  void WaitTidy();

  // The backup name of `filename` for a rotation at `t` (UTC); `seq` > 0
  // appends the collision suffix.
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t, int seq = 0);

 private:
  bool openExistingOrNew(size_t firstLen);
  bool openNew();
  bool rotate();
  void requestTidy();
  void tidyLoop();
  void tidyOnce();
  std::chrono::system_clock::time_point now() const;

  const RotatingFileOptions options_;
  const int64_t limit_;

  std::mutex writeMu_;  // guards fd_, size_ and the last backup
  int fd_ = -1;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point lastBackupTime_{};  // whole milliseconds
  int lastBackupSeq_ = -1;

  std::mutex tidyMu_;
  std::condition_variable tidyCv_;
  bool tidyPending_ = false;
  bool tidyRunning_ = false;
  bool stopping_ = false;
  std::thread tidyThread_;  // started at the first request
};

}  // namespace camdrv::logger
