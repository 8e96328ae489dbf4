/*
 * Tests the routing with real library calls. CapturingSink installs a sink that records each line
 * and its level under a mutex, and it restores the default when destroyed. CaptureStderr points
 * descriptor 2 at a temporary file while f runs, so the default sink's output can be read back.
 */
#include "protocol/library_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "driver/driver.pb.h"

namespace camdrv::protocol {
namespace {

class CapturingSink {
 public:
  CapturingSink() {
    SetLibraryLogSink([this](LibraryLogLevel level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(level, std::string(line));
    });
  }
  ~CapturingSink() { SetLibraryLogSink({}); }

  std::vector<std::pair<LibraryLogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<LibraryLogLevel, std::string>> lines_;
};

// Runs f with standard error sent to a file and returns what was written.
template <class F>
std::string CaptureStderr(F f) {
  // mkstemp replaces the Xs in place, so the template must be a writable array rather than a
  // literal.
  char path[] = "/tmp/library_log_testXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Flushing before each switch keeps stdio's buffered output on the descriptor it was meant for;
  // DefaultSink itself uses write(2) and has no buffer.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  f();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  // After the writes the file offset, which is shared with the duplicated descriptor, sits at the
  // end, so reading starts with a rewind.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(LibraryLogTest, SinkReceivesBothLibrariesOnOneLine) {
  CapturingSink sink;
  gpr_log(GPR_ERROR, "first\nsecond\r\n");
  // Protobuf complains about invalid UTF-8 in a string field while parsing.
  driver::SchemaRequest m;
  // The failed parse makes protobuf log, which the sink receives as the second line.
  EXPECT_FALSE(m.ParseFromString(std::string("\x0a\x01\xff", 3)));

  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, LibraryLogLevel::kError);
  EXPECT_EQ(lines[0].second, "grpc: first second");
  EXPECT_EQ(lines[1].first, LibraryLogLevel::kError);
  EXPECT_EQ(lines[1].second.rfind("protobuf: ", 0), 0u) << lines[1].second;
  EXPECT_NE(lines[1].second.find("UTF-8"), std::string::npos) << lines[1].second;
  EXPECT_EQ(lines[1].second.find('\n'), std::string::npos);
}

TEST(LibraryLogTest, DefaultKeepsOnlyErrorsOneLineEach) {
  SetLibraryLogSink({});
  std::string err = CaptureStderr([] {
    GOOGLE_LOG(INFO) << "quiet info";
    GOOGLE_LOG(WARNING) << "quiet\nwarning";
    gpr_log(GPR_ERROR, "loud\nerror");
    GOOGLE_LOG(ERROR) << "second error";
  });
  // The info and warning lines vanish, and each error arrives once with its embedded newline
  // turned into a space.
  EXPECT_EQ(err, "grpc: loud error\nprotobuf: second error\n");
}

}  // namespace
}  // namespace camdrv::protocol
