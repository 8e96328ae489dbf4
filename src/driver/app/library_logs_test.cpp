/*
 * Checks that routed gRPC and protobuf lines reach standard error as JSON records at their mapped
 * level, and that the logger's level drops lower ones.
 */
#include "driver/app/library_logs.h"

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <sstream>

#include "logger/logger.h"
#include "protocol/library_log.h"
#include "support/logger_test_support.h"

namespace camdrv::driver {
namespace {

using ::testing::MatchesRegex;

TEST(LibraryLogsTest, LinesBecomeRecordsAtTheirLevel) {
  logger::Config cfg;
  cfg.Output = "stderr";
  // At this level the INFO line is filtered out, so exactly two records remain.
  cfg.Level = 3;
  logger::InitLogger(cfg);
  RouteLibraryLogs();
  logger::testsupport::FdCapture err(STDERR_FILENO);
  gpr_log(GPR_ERROR, "bad\nthing");
  GOOGLE_LOG(WARNING) << "careful";
  GOOGLE_LOG(INFO) << "below the level";
  const std::string out = err.Stop();
  // Clearing the sink stops later library lines from reaching this test's logger.
  protocol::SetLibraryLogSink({});

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << out;
  // The newline inside the gRPC message becomes a space, which keeps each record on one line.
  EXPECT_THAT(lines[0], MatchesRegex(R"(\{"time":"[^"]+","level":"ERROR","msg":"grpc: bad thing"\})"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\{"time":"[^"]+","level":"WARN","msg":"protobuf: .*careful"\})"));
}

}  // namespace
}  // namespace camdrv::driver
