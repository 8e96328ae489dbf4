#include "logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/time.h"

namespace camdrv::logger {
namespace {

constexpr char kGzSuffix[] = ".gz";
// "2006-01-02T15-04-05.000": the UTC time of a rotation inside a backup name.
constexpr size_t kStampLen = 23;
constexpr int kMaxCollisionSuffix = 10000;

struct PathParts {
  std::string dir;   // "" or ending in '/'
  std::string stem;  // base name up to its last point
  std::string ext;   // from the last point of the base name on, or ""
};

PathParts splitPath(const std::string& filename) {
  PathParts p;
  std::string base = filename;
  if (auto slash = filename.rfind('/'); slash != std::string::npos) {
    p.dir = filename.substr(0, slash + 1);
    base = filename.substr(slash + 1);
  }
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  } else {
    p.stem = base;
  }
  return p;
}

std::string stamp(std::chrono::system_clock::time_point t) {
  return base::FormatBackupName(base::Time(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Reads the rotation time back from the stamp of a backup name.
bool parseStamp(std::string_view s, std::chrono::system_clock::time_point* out) {
  if (s.size() != kStampLen) return false;
  static constexpr struct {
    size_t pos;
    char c;
  } seps[] = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, '-'}, {16, '-'}, {19, '.'}};
  for (auto sep : seps) {
    if (s[sep.pos] != sep.c) return false;
  }
  int year, mon, day, hour, min, sec, ms;
  if (!digits(s, 0, 4, &year) || !digits(s, 5, 2, &mon) || !digits(s, 8, 2, &day) ||
      !digits(s, 11, 2, &hour) || !digits(s, 14, 2, &min) || !digits(s, 17, 2, &sec) ||
      !digits(s, 20, 3, &ms)) {
    return false;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t secs = timegm(&tm);
  // timegm normalises out-of-range fields; a name that needed it is no backup.
  struct tm back {};
  gmtime_r(&secs, &back);
  if (back.tm_year != year - 1900 || back.tm_mon != mon - 1 || back.tm_mday != day ||
      back.tm_hour != hour || back.tm_min != min || back.tm_sec != sec) {
    return false;
  }
  *out = std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::milliseconds(ms);
  return true;
}

struct Backup {
  std::string name;  // entry name in the folder
  std::string key;   // the name without ".gz": a backup and its compressed copy share it
  std::chrono::system_clock::time_point time;
  long seq = 0;
  bool gz = false;
};

// Recognises "<stem>-<stamp>[-<seq>]<ext>[.gz]".
bool parseBackup(const PathParts& parts, const std::string& name, Backup* b) {
  std::string_view rest = name;
  b->gz = false;
  if (rest.size() > 3 && rest.substr(rest.size() - 3) == kGzSuffix) {
    b->gz = true;
    rest.remove_suffix(3);
  }
  const std::string prefix = parts.stem + "-";
  if (rest.size() < prefix.size() + kStampLen + parts.ext.size()) return false;
  if (rest.substr(0, prefix.size()) != prefix) return false;
  if (rest.substr(rest.size() - parts.ext.size()) != parts.ext) return false;
  std::string_view middle =
      rest.substr(prefix.size(), rest.size() - prefix.size() - parts.ext.size());
  if (!parseStamp(middle.substr(0, kStampLen), &b->time)) return false;
  std::string_view tail = middle.substr(kStampLen);
  b->seq = 0;
  if (!tail.empty()) {
    if (tail.size() < 2 || tail.size() > 6 || tail[0] != '-') return false;
    for (char c : tail.substr(1)) {
      if (c < '0' || c > '9') return false;
      b->seq = b->seq * 10 + (c - '0');
    }
    if (b->seq == 0) return false;
  }
  b->name = name;
  b->key = std::string(rest);
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p for the folders of a log file; an existing folder is fine.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  std::string path;
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;  // the root of an absolute path
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const char* data, size_t len, int64_t* written) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *written += n;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// gzips src into dst (with src's permissions), then removes src. A partly
// written dst is removed when anything fails, and src is then left alone.
void compressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return;
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return;
  }
  ::fchmod(out, st.st_mode & 07777);
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // Not being allowed to hand the copy to the owner is no reason to keep
    // the backup uncompressed.
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return;
  }
  ::unlink(src.c_str());
}

// Renames the log file to its backup name for a rotation at t, trying the
// suffixes from firstSeq on, and returns the suffix used (-1: not moved). A
// backup is never overwritten: when the name (or its compressed copy) is taken,
// as after two rotations within one millisecond, the next free suffix is used.
int moveToBackup(const std::string& filename, std::chrono::system_clock::time_point t,
                 int firstSeq) {
  for (int seq = firstSeq; seq <= kMaxCollisionSuffix; ++seq) {
    std::string candidate = RotatingFile::BackupName(filename, t, seq);
    if (exists(candidate) || exists(candidate + kGzSuffix)) continue;
    if (::renameat2(AT_FDCWD, filename.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) ==
        0) {
      return seq;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without RENAME_NOREPLACE: the check above has to do.
    return ::rename(filename.c_str(), candidate.c_str()) == 0 ? seq : -1;
  }
  return -1;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)),
      limit_(options_.maxSizeBytes > 0 ? options_.maxSizeBytes : 100LL << 20) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(tidyMu_);
    stopping_ = true;
  }
  tidyCv_.notify_all();
  if (tidyThread_.joinable()) tidyThread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::system_clock::time_point RotatingFile::now() const {
  return base::WallNow();
}

std::string RotatingFile::BackupName(const std::string& filename,
                                     std::chrono::system_clock::time_point t, int seq) {
  PathParts p = splitPath(filename);
  std::string name = p.dir + p.stem + "-" + stamp(t);
  if (seq > 0) name += "-" + std::to_string(seq);
  return name + p.ext;
}

bool RotatingFile::Write(std::string_view record) {
  std::lock_guard lock(writeMu_);
  const auto len = static_cast<int64_t>(record.size());
  if (len > limit_) return false;
  if (fd_ < 0) {
    if (!openExistingOrNew(record.size())) return false;
  } else if (size_ + len > limit_) {
    if (!rotate()) return false;
  }
  return writeAll(fd_, record.data(), record.size(), &size_);
}

bool RotatingFile::openExistingOrNew(size_t firstLen) {
  requestTidy();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return false;
  }
  if (st.st_size + static_cast<int64_t>(firstLen) >= limit_) return rotate();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // A file that cannot be appended to is moved aside, not lost.
    return openNew();
  }
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

bool RotatingFile::openNew() {
  if (!makeDirs(splitPath(options_.filename).dir)) return false;
  mode_t mode = 0600;
  struct stat st;
  bool replacing = ::stat(options_.filename.c_str(), &st) == 0;
  if (replacing) {
    mode = st.st_mode & 07777;
    // Within the millisecond of the previous rotation, continue after its
    // suffix: a lower one that the count limit has freed would make this,
    // the newest backup, sort as the oldest.
    const auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(now());
    const int seq =
        moveToBackup(options_.filename, t, t == lastBackupTime_ ? lastBackupSeq_ + 1 : 0);
    if (seq < 0) return false;
    lastBackupTime_ = t;
    lastBackupSeq_ = seq;
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                  mode);
  if (fd < 0) return false;
  // The umask must not take bits away from the mode that the file is meant to have.
  ::fchmod(fd, mode);
  if (replacing && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner needs privileges that a driver usually lacks; the
    // permissions are what matters.
  }
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!openNew()) return false;
  requestTidy();
  return true;
}

void RotatingFile::requestTidy() {
  std::lock_guard lock(tidyMu_);
  tidyPending_ = true;
  if (!tidyThread_.joinable()) {
    try {
      tidyThread_ = std::thread([this] { tidyLoop(); });
    } catch (const std::system_error&) {
      // No thread now: the request stays pending and the next one tries again.
      return;
    }
  }
  tidyCv_.notify_all();
}

void RotatingFile::WaitTidy() {
  std::unique_lock lock(tidyMu_);
  if (!tidyThread_.joinable()) return;
  tidyCv_.wait(lock, [this] { return (!tidyPending_ && !tidyRunning_) || stopping_; });
}

void RotatingFile::tidyLoop() {
  std::unique_lock lock(tidyMu_);
  for (;;) {
    tidyCv_.wait(lock, [this] { return tidyPending_ || stopping_; });
    if (stopping_) return;
    tidyPending_ = false;
    tidyRunning_ = true;
    lock.unlock();
    tidyOnce();
    lock.lock();
    tidyRunning_ = false;
    tidyCv_.notify_all();
  }
}

void RotatingFile::tidyOnce() {
  const PathParts parts = splitPath(options_.filename);
  const std::string dir = parts.dir.empty() ? "." : parts.dir;
  std::vector<Backup> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR) continue;
      Backup b;
      if (!parseBackup(parts, e->d_name, &b)) continue;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::stat((parts.dir + b.name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      }
      backups.push_back(std::move(b));
    }
    ::closedir(d);
  } else {
    return;
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.name < b.name;
  });

  std::vector<Backup> remove;
  if (options_.maxBackups > 0) {
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      preserved.insert(b.key);
      if (preserved.size() > options_.maxBackups) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  if (options_.maxAgeDays > 0) {
    // Beyond a few centuries every backup is young; the clamp keeps the
    // nanosecond clock from overflowing.
    const int64_t days = std::min<int64_t>(options_.maxAgeDays, 100000);
    const auto cutoff = now() - std::chrono::hours(24) * days;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      if (b.time < cutoff) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  for (const auto& b : remove) ::unlink((parts.dir + b.name).c_str());
  for (const auto& b : backups) {
    if (b.gz) continue;
    compressFile(parts.dir + b.name, parts.dir + b.name + kGzSuffix);
  }
}

}  // namespace camdrv::logger
