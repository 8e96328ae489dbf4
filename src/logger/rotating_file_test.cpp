/*
 * Tests RotatingFile, a log file that is moved to a gzip-compressed backup named after the
 * rotation time when a record would take it past a size limit, and whose backups are tidied by
 * count and age. BackupName is tested alone on a table of names. The fixture builds each
 * RotatingFile through open, moves its fake clock with setNow, and calls WaitTidy before
 * inspecting the folder. Helpers read plain and gzip files and permission bits, so each test can
 * compare the folder's sorted entry names and contents with expected ones.
 */
#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/temp_dir.h"

namespace camdrv::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds the time with timegm, so the result does not depend on the local time zone; the
// milliseconds are added afterwards because time_t holds whole seconds.
Clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

// The fake clock's starting time, and so the time in every backup name of a test that never calls
// setNow; its 123 ms appear as ".123" in those names.
const Clock::time_point kT0 = utc(2024, 5, 1, 8, 30, 0, 123);

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set explicitly after creation because the mode a new file gets depends on the umask;
// the temporary stream is closed at the end of its statement, before chmod.
void writeFile(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// Gives back a readable marker instead of failing on a file it cannot open, so that the comparison
// fails with the path in its message.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open " + p.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Only the permission bits, without the file-type bits, so results compare directly with values
  // such as 0600.
  return st.st_mode & 07777;
}

// The timestamp goes before the last extension only ("app.2024.log"), a dot in a folder name is
// not an extension ("logs.d/driver"), a nonzero seq adds "-seq" after the milliseconds, and seq 0
// adds nothing.
TEST(BackupNameTest, Forms) {
  struct Case {
    std::string filename;
    Clock::time_point time;
    int seq;
    std::string want;
  } cases[] = {
      {"driver.log", kT0, 0, "driver-2024-05-01T08-30-00.123.log"},
      {"/var/log/cam/driver.log", kT0, 0, "/var/log/cam/driver-2024-05-01T08-30-00.123.log"},
      {"logs/app.2024.log", kT0, 0, "logs/app.2024-2024-05-01T08-30-00.123.log"},
      {"driver", kT0, 0, "driver-2024-05-01T08-30-00.123"},
      {"logs.d/driver", kT0, 0, "logs.d/driver-2024-05-01T08-30-00.123"},
      // Milliseconds are cut, never rounded up into the next second.
      {"driver.log", utc(2024, 12, 31, 23, 59, 59, 0) + std::chrono::microseconds(999999), 0,
       "driver-2024-12-31T23-59-59.999.log"},
      {"driver.log", kT0, 2, "driver-2024-05-01T08-30-00.123-2.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RotatingFile::BackupName(c.filename, c.time, c.seq), c.want) << c.filename;
  }
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh folder; the assertion stops the test if none could be made.
  void SetUp() override {
    dir_ = ::camdrv::testsupport::MakeTempDir("rotating_file_test.");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The file is destroyed before its folder is removed.
    file_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces any earlier file_ and records path_ for the helpers; backups 0, as
  // RotationsWithinOneMillisecondKeepEveryBackup shows, keeps every backup.
  RotatingFile& open(const fs::path& path, int64_t limit, uint64_t backups = 0,
                     int64_t ageDays = 0) {
    path_ = path;
    RotatingFileOptions o;
    o.filename = path.string();
    o.maxSizeBytes = limit;
    o.maxBackups = backups;
    o.maxAgeDays = ageDays;
    file_ = std::make_unique<RotatingFile>(o);
    return *file_;
  }
  void setNow(Clock::time_point t) {
    // The fake clock holds whole milliseconds, so finer parts of t are dropped.
    clock_.Set(base::Time::FromUnixMilli(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count()));
  }
  std::string backup(Clock::time_point t, int seq = 0) const {
    return RotatingFile::BackupName(path_.string(), t, seq);
  }
  // Entry names of the log folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string base(const std::string& p) { return fs::path(p).filename().string(); }

  fs::path dir_;
  fs::path path_;
  // Starts at kT0, so the backup helper with kT0 names the backups of tests that leave the clock
  // alone.
  base::FakeClock clock_{base::Time::FromUnixMilli(std::chrono::duration_cast<milliseconds>(kT0.time_since_epoch()).count())};
  std::unique_ptr<RotatingFile> file_;
};

TEST_F(RotatingFileTest, FirstWriteMakesFoldersAndAPrivateFile) {
  auto& f = open(dir_ / "a" / "b" / "driver.log", 1 << 20);
  // Nothing is created on disk until the first record.
  EXPECT_FALSE(fs::exists(dir_ / "a")) << "opened before the first record";
  ASSERT_TRUE(f.Write("hello\n"));
  EXPECT_EQ(readFile(path_), "hello\n");
  // A file RotatingFile creates itself is readable by its owner only.
  EXPECT_EQ(modeOf(path_), 0600u);
  ASSERT_TRUE(f.Write("again\n"));
  EXPECT_EQ(readFile(path_), "hello\nagain\n");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  writeFile(dir_ / "driver.log", "old\n", 0644);
  auto& f = open(dir_ / "driver.log", 1 << 20);
  ASSERT_TRUE(f.Write("new\n"));
  f.WaitTidy();
  EXPECT_EQ(readFile(path_), "old\nnew\n");
  // A file found on disk keeps its own mode, and a write under the limit makes no backup.
  EXPECT_EQ(modeOf(path_), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"driver.log"});
}

TEST_F(RotatingFileTest, RotatesAtTheSizeLimitIntoACompressedBackup) {
  constexpr int64_t kMiB = 1 << 20;
  auto& f = open(dir_ / "driver.log", kMiB);
  const std::string line = std::string(1023, 'x') + "\n";
  std::string original;
  for (int i = 0; i < 1024; ++i) {
    std::string rec = line;
    // Writes the record's index over its first characters, so every line differs and the backup
    // comparison also checks order; 1024 records of 1024 bytes make exactly 1 MiB.
    rec.replace(0, std::to_string(i).size(), std::to_string(i));
    ASSERT_TRUE(f.Write(rec));
    original += rec;
  }
  // Exactly at the limit is still within it.
  ASSERT_EQ(fs::file_size(path_), static_cast<uintmax_t>(kMiB));
  f.WaitTidy();
  EXPECT_EQ(entries(), std::vector<std::string>{"driver.log"});

  // The replacement keeps the permissions of the file it replaces.
  ::chmod(path_.c_str(), 0640);
  // The five more bytes would pass 1 MiB, so the full file is rotated first; the clock has not
  // moved, so the backup is named after kT0.
  ASSERT_TRUE(f.Write("next\n"));
  f.WaitTidy();
  const std::string gz = base(backup(kT0)) + ".gz";
  EXPECT_EQ(gz, "driver-2024-05-01T08-30-00.123.log.gz");
  EXPECT_EQ(entries(), (std::vector<std::string>{gz, "driver.log"}));
  EXPECT_EQ(gunzip(dir_ / gz), original);
  EXPECT_EQ(modeOf(dir_ / gz), 0640u);
  EXPECT_EQ(readFile(path_), "next\n");
  EXPECT_EQ(modeOf(path_), 0640u);
}

TEST_F(RotatingFileTest, FirstRecordThatReachesTheLimitRotatesTheExistingFileFirst) {
  writeFile(dir_ / "driver.log", "12345", 0600);
  auto& f = open(dir_ / "driver.log", 10);
  // A record that brings a file found on disk to exactly the limit rotates it, whereas records
  // this RotatingFile appended may fill it to exactly 1 MiB as above.
  ASSERT_TRUE(f.Write("abcde"));  // 5 + 5 reaches 10
  f.WaitTidy();
  EXPECT_EQ(readFile(path_), "abcde");
  EXPECT_EQ(gunzip(backup(kT0) + ".gz"), "12345");
}

TEST_F(RotatingFileTest, RecordLongerThanTheLimitIsNotWritten) {
  auto& f = open(dir_ / "driver.log", 10);
  // An 11-byte record can never fit under a limit of 10, so it is refused rather than rotated for,
  // both on an empty file and on a full one.
  EXPECT_FALSE(f.Write("0123456789A"));
  ASSERT_TRUE(f.Write("0123456789"));
  EXPECT_FALSE(f.Write("0123456789A"));
  f.WaitTidy();
  EXPECT_EQ(readFile(path_), "0123456789");
  EXPECT_EQ(entries(), std::vector<std::string>{"driver.log"});
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  auto& f = open(dir_ / "driver.log", 10);
  // Each 9-byte record overflows the one before it, so writes two to four each rotate at kT0 and
  // the backups take suffixes 0, 1 and 2; four entries mean three backups plus the live file.
  for (std::string rec : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n", "dddddddd\n"}) {
    ASSERT_TRUE(f.Write(rec));
  }
  f.WaitTidy();
  EXPECT_EQ(gunzip(backup(kT0) + ".gz"), "aaaaaaaa\n");
  EXPECT_EQ(gunzip(backup(kT0, 1) + ".gz"), "bbbbbbbb\n");
  EXPECT_EQ(gunzip(backup(kT0, 2) + ".gz"), "cccccccc\n");
  EXPECT_EQ(readFile(path_), "dddddddd\n");
  EXPECT_EQ(entries().size(), 4u);
}

TEST_F(RotatingFileTest, CountLimitKeepsTheNewestBackups) {
  auto& f = open(dir_ / "driver.log", 10, /*backups=*/2);
  std::vector<Clock::time_point> times;
  for (int i = 0; i < 5; ++i) {
    setNow(kT0 + seconds(i));
    times.push_back(kT0 + seconds(i));
    // The clock moves one second before each write, so each backup is named after the time of the
    // write that rotated it, not of its contents: times[3] holds c.
    ASSERT_TRUE(f.Write(std::string(9, static_cast<char>('a' + i)) + "\n"));
  }
  f.WaitTidy();
  // Rotations happened at the writes of i = 1..4; the two newest hold c and d.
  EXPECT_EQ(entries(), (std::vector<std::string>{base(backup(times[3])) + ".gz",
                                                 base(backup(times[4])) + ".gz", "driver.log"}));
  EXPECT_EQ(gunzip(backup(times[3]) + ".gz"), "ccccccccc\n");
  EXPECT_EQ(gunzip(backup(times[4]) + ".gz"), "ddddddddd\n");
}

// Backups made within one millisecond are ordered by their suffix; a suffix
// freed by the count limit must not be taken again, or the newest backup would
// sort as the oldest and be the next one removed.
TEST_F(RotatingFileTest, CountLimitWithinOneMillisecondKeepsTheNewestBackups) {
  auto& f = open(dir_ / "driver.log", 10, /*backups=*/2);
  for (char c : std::string("abcde")) {
    ASSERT_TRUE(f.Write(std::string(9, c) + "\n"));
    // Tidying after every write applies the count limit after each rotation, while the suffixes
    // keep rising past those it removed.
    f.WaitTidy();
  }
  // a, b, c and d went to the suffixes 0 to 3; the count limit kept c and d.
  EXPECT_EQ(entries(), (std::vector<std::string>{base(backup(kT0, 2)) + ".gz",
                                                 base(backup(kT0, 3)) + ".gz", "driver.log"}));
  EXPECT_EQ(gunzip(backup(kT0, 2) + ".gz"), "ccccccccc\n");
  EXPECT_EQ(gunzip(backup(kT0, 3) + ".gz"), "ddddddddd\n");
  EXPECT_EQ(readFile(path_), "eeeeeeeee\n");
}

TEST_F(RotatingFileTest, FirstOpenTidiesByCountThenAgeThenCompresses) {
  // Set directly because the backup helper builds names from path_ before any file is opened.
  path_ = dir_ / "driver.log";
  // Newest first: t1 (gz only), t2 (plain and gz: one backup), t3, t4 (over the count).
  const auto t1 = kT0 - hours(1), t2 = kT0 - hours(2), t3 = kT0 - hours(50),
             t4 = kT0 - hours(80);
  writeFile(backup(t1) + ".gz", "");
  writeFile(backup(t2), "two");
  writeFile(backup(t2) + ".gz", "");
  writeFile(backup(t3), "three");
  // All backups use the default mode 0644; the empty .gz files only count as backups and are never
  // read.
  writeFile(backup(t4), "four");
  // Not backups: left alone whatever the limits.
  const std::vector<std::string> strangers = {
      "other.log", "driver-notatime.log", "driver-2024-13-01T00-00-00.000.log",
      "driver-2024-05-01T08-30-00.123.txt", "driver-2024-05-01T08-30-00.123-x.log"};
  for (const auto& s : strangers) writeFile(dir_ / s, "stranger");

  // Age limit of two days is 48 hours: t3 at 50 hours is too old, t1 and t2 are not.
  auto& f = open(path_, 1 << 20, /*backups=*/3, /*ageDays=*/2);
  ASSERT_TRUE(f.Write("x\n"));
  f.WaitTidy();
  // t4 goes by count (fourth backup), t3 by age (50 h > 2 days), t2 is compressed.
  std::vector<std::string> want = strangers;
  want.push_back("driver.log");
  want.push_back(base(backup(t1)) + ".gz");
  want.push_back(base(backup(t2)) + ".gz");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
  // The compressed copy of t2's plain backup replaced the empty .gz that was already there.
  EXPECT_EQ(gunzip(backup(t2) + ".gz"), "two");
}

TEST_F(RotatingFileTest, BackupThatCannotBeCompressedStaysAsItIs) {
  path_ = dir_ / "driver.log";
  const auto t = kT0 - hours(1);
  writeFile(backup(t), "keep me");
  // A folder at the output name makes compressing fail; the plain backup must stay unchanged and
  // the write must still succeed.
  fs::create_directory(backup(t) + ".gz");  // compressing cannot create its output
  auto& f = open(path_, 1 << 20);
  ASSERT_TRUE(f.Write("x\n"));
  f.WaitTidy();
  EXPECT_EQ(readFile(backup(t)), "keep me");
  EXPECT_TRUE(fs::is_directory(backup(t) + ".gz"));
}

TEST_F(RotatingFileTest, CompressionThatFailsMidwayLeavesNoPartialCopy) {
  // In a child process: the file size limit that makes the copy fail is
  // process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  path_ = dir_ / "driver.log";
  const std::string b = backup(kT0 - hours(1));
  // 256 KiB of pseudo-random bytes, written before the size limit is set so this setup is not cut
  // short.
  std::string noise(256 * 1024, '\0');
  uint32_t x = 12345;
  for (auto& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);  // does not compress below the limit
  }
  writeFile(b, noise);
  auto child = [&] {
    // Files this process writes may not pass 64 KiB; with SIGXFSZ ignored, a write past that fails
    // with an error instead of ending the process.
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 64 * 1024;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto& f = open(path_, 1 << 20);
    const bool wrote = f.Write("x\n");
    f.WaitTidy();
    const bool kept = readFile(b) == noise;
    // The result is passed out as the exit code; _exit leaves without running the parent's cleanup
    // in the child.
    const bool noCopy = !fs::exists(b + ".gz");
    ::_exit(wrote && kept && noCopy ? 0 : 1);
  };
  // Only the exit code is checked, so the output pattern is empty.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RotatingFileTest, FailedOpenLosesTheRecordAndTheNextOneTriesAgain) {
  // A regular file where a folder is needed makes creating the log's folders fail.
  writeFile(dir_ / "blocker", "a file where a folder should be");
  auto& f = open(dir_ / "blocker" / "driver.log", 1 << 20);
  // The failed record is dropped, not queued: only "kept" appears afterwards.
  EXPECT_FALSE(f.Write("lost\n"));
  fs::remove(dir_ / "blocker");
  ASSERT_TRUE(f.Write("kept\n"));
  EXPECT_EQ(readFile(path_), "kept\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNothingAcrossRotations) {
  // A fixed clock makes every rotation fall into the same millisecond.
  auto& f = open(dir_ / "driver.log", 4096);
  // About 1600 records of roughly 25 bytes against a limit of 4096 give hundreds of rotations, all
  // at kT0, raced by four threads.
  constexpr int kThreads = 4, kPerThread = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kPerThread; ++i) {
        f.Write("writer " + std::to_string(t) + " record " + std::to_string(i) + " ....\n");
      }
    });
  }
  // All writers finish before tidying is awaited and the folder is read.
  for (auto& th : threads) th.join();
  f.WaitTidy();
  std::string all;
  for (const auto& name : entries()) {
    // The order of backups does not matter here, since lines are only counted.
    all += name == "driver.log" ? readFile(path_) : gunzip(dir_ / name);
  }
  std::map<std::string, int> seen;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) ++seen[line];
  // 1600 distinct lines each seen once show that no record was lost, duplicated or split across
  // files.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& [line, n] : seen) {
    EXPECT_EQ(n, 1) << line;
    // A prefix check: every line must start with "writer ", so no record was torn or mixed with
    // another.
    EXPECT_EQ(line.rfind("writer ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace camdrv::logger
