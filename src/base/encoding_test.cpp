/*
 * Checks hex output, base64 round trips on a shared table of pairs, line-end skipping and the
 * exact offsets the decoder reports for bad input.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace camdrv::base {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {std::string("\0", 1), "00"},
      {"\x01\x7f\x80\xff", "017f80ff"},
      {"hello", "68656c6c6f"},
      {"设备", "e8aebee5a487"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.in), c.want);
    std::string out = "0x";
    AppendHex(out, c.in);
    EXPECT_EQ(out, std::string("0x") + c.want);
  }
}

struct Pair {
  std::string bytes;
  const char* text;
};

// The pairs cover every tail length (zero, one or two bytes) and the two last alphabet symbols,
// '+' and '/'.
const Pair kPairs[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+"},
    {"\x14\xfb\x9c\x03\xd9", "FPucA9k="},
    {"\x14\xfb\x9c\x03", "FPucAw=="},
    {"\xff\xff\xfe", "///+"},
    {std::string("\0\0\0", 3), "AAAA"},
    {"sure.", "c3VyZS4="},
};

TEST(Base64, EncodesWithPadding) {
  for (const auto& p : kPairs) {
    EXPECT_EQ(Base64Encode(p.bytes), p.text);
    EXPECT_EQ(Base64EncodedLen(p.bytes.size()), std::string(p.text).size());
  }
}

TEST(Base64, DecodesWhatItEncodes) {
  for (const auto& p : kPairs) {
    const Base64Decoded d = Base64Decode(p.text);
    EXPECT_TRUE(d.ok()) << p.text << ": " << d.err;
    EXPECT_EQ(d.bytes, p.bytes) << p.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // n takes 0, 37, 74 and so on up to 222, whose remainders mod 3 cycle through 0, 1 and 2, so
  // every padding form is exercised.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).bytes, part) << n;
  }
}

// Worked "Zh==": 'Z' is 25 and 'h' is 33, so the byte is 25 << 2 | 33 >> 4 = 102, 'f'. The
// leftover low bits of 'h' are ignored.
TEST(Base64, SkipsLineEndsAndLeavesUnusedBitsAlone) {
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"\n", ""},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Z\nm\r9\nv", "foo"},
      {"Zg=\n=", "f"},
      {"Zm8=\n", "fo"},
      {"Zh==", "f"},  // the low bits of 'h' are not zero
  };
  for (const auto& c : cases) {
    const Base64Decoded d = Base64Decode(c.text);
    EXPECT_TRUE(d.ok()) << testing::PrintToString(c.text) << ": " << d.err;
    EXPECT_EQ(d.bytes, c.want) << testing::PrintToString(c.text);
  }
}

// Worked "YWJjZA=====": the second group ends with "==" at offsets 6 and 7, so the '=' at 8 is
// trailing data and 8 is reported.
TEST(Base64, ReportsTheOffsetOfBadInput) {
  const struct {
    const char* text;
    size_t offset;
  } cases[] = {
      {"!!!!", 0}, {"====", 0},  {"x===", 1},      {"=AAA", 0},    {"A=AA", 1},
      {"AA=A", 2}, {"AA==A", 4}, {"AAA=AAAA", 4},  {"AAAAA", 4},   {"AAAAAA", 4},
      {"A=", 1},   {"A==", 1},   {"AA=", 3},       {"AAAAAA=", 7}, {"YWJjZA=====", 8},
      {"A!\n", 1}, {"A=\n", 1},  {"Zm9v YmFy", 4}, {"Zm9v-_", 4},  // the URL alphabet is not
                                                                   // standard
  };
  for (const auto& c : cases) {
    const Base64Decoded d = Base64Decode(c.text);
    EXPECT_EQ(d.err, "illegal base64 data at input byte " + std::to_string(c.offset))
        << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace camdrv::base
