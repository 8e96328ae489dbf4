/*
 * Table tests of the metadata checks, plus the byte limit from MiB and the status error texts and
 * codes. Each case states the exact message expected, so a change in wording or in the order of
 * checks shows up here.
 */
#include "protocol/metadata.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/limits.h"
#include "protocol/status_error.h"

namespace camdrv::protocol {
namespace {

TEST(MetadataTest, ChecksKeysAndValuesAsTheyTravel) {
  struct Case {
    Metadata md;
    const char* want;  // "" for accepted
  };
  // The first case probes the edges: " ~" holds 0x20 and 0x7e, the two ends of the accepted range,
  // and "a.b_c-9" uses every allowed punctuation mark. "\x7f" at the end is one past the range.
  const std::vector<Case> cases = {
      {{{"sessionid", "6162"}, {"x-request-project", "p"}, {"a.b_c-9", " ~"}}, ""},
      {{}, ""},
      {{{"k", ""}}, ""},
      // Binary keys take any bytes; gRPC encodes them.
      {{{"trace-bin", std::string("\x00\xff\n", 3)}}, ""},
      {{{"", "v"}}, "rpc error: code = Internal desc = there is an empty key in the header"},
      {{{"bad key", "v"}},
       "rpc error: code = Internal desc = header key \"bad key\" contains illegal characters not in [0-9a-z-_.]"},
      {{{"Upper", "v"}},
       "rpc error: code = Internal desc = header key \"Upper\" contains illegal characters not in [0-9a-z-_.]"},
      {{{"ok", "v"}, {"name", "摄像头"}},
       "rpc error: code = Internal desc = header key \"name\" contains value with non-printable ASCII characters"},
      {{{"name", "a\nb"}},
       "rpc error: code = Internal desc = header key \"name\" contains value with non-printable ASCII characters"},
      {{{"name", std::string("a\0b", 3)}},
       "rpc error: code = Internal desc = header key \"name\" contains value with non-printable ASCII characters"},
      {{{"name", "\x7f"}},
       "rpc error: code = Internal desc = header key \"name\" contains value with non-printable ASCII characters"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckMetadata(c.md);
    // An accepted case yields an empty error whose message is "", which is why want is "" for
    // those.
    EXPECT_EQ(err.Message(), c.want);
    if (err) {
      EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::INTERNAL);
    }
  }
}

TEST(MetadataTest, LowerCasesKeysOnly) {
  // Keys change and values keep their case, so "AbC" and "P" come back as given.
  Metadata md = LowerCaseKeys({{"SessionId", "AbC"}, {"X-Request-Project", "P"}});
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0], (std::pair<std::string, std::string>{"sessionid", "AbC"}));
  EXPECT_EQ(md[1], (std::pair<std::string, std::string>{"x-request-project", "P"}));
  EXPECT_FALSE(CheckMetadata(md));
}

TEST(MetadataTest, AddsNothingWhenAnyPairIsRefused) {
  grpc::ClientContext cc;
  // The first pair is fine but the second holds 0x01. The call must fail without having added
  // "good".
  base::Error err = AddMetadata(&cc, {{"good", "1"}, {"bad", "\x01"}});
  EXPECT_TRUE(err);
  // The context stays usable: nothing half-added that could abort a call later.
  EXPECT_FALSE(AddMetadata(&cc, {{"Good", "1"}}));
}

TEST(LimitsTest, MessageLimitNeverOverflows) {
  struct Case {
    int64_t mib;
    int want;
  };
  // 2047 MiB is 2047 * 1048576 = 2146435072, which still fits in int. 2048 MiB is 2^31, one more
  // than INT_MAX, so it and anything larger clamp to INT_MAX. Zero and negatives give 0.
  const std::vector<Case> cases = {
      {100, 104857600},   {1, 1048576},      {2047, 2146435072}, {2048, INT_MAX},
      {4096, INT_MAX},    {INT64_MAX, INT_MAX}, {0, 0},          {-1, 0},
      {INT64_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageLimitBytes(c.mib), c.want) << c.mib;
}

TEST(StatusErrorTest, TextsAndCodes) {
  EXPECT_FALSE(StatusToError(grpc::Status::OK));
  base::Error err = StatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNAVAILABLE);
  // Only errors made by StatusError carry a code. A plain error, EndOfStream included, gives
  // nullopt.
  EXPECT_EQ(StatusCodeOf(base::New("plain")), std::nullopt);
  EXPECT_EQ(StatusCodeOf(EndOfStream()), std::nullopt);
  EXPECT_EQ(EndOfStream().Message(), "EOF");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace camdrv::protocol
