/*
 * Table-driven tests of the UTF-8 routines, plus one exhaustive sweep over every code point. Each
 * failure message prints the input through PrintToString so that raw bytes show escaped. Together
 * the tables pin the edge of every range that SequenceLength and SecondOk accept, and the
 * difference between replacing runs and replacing single bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace camdrv::base {
namespace {

// The rune and width that DecodeRune should return for the first rune of in.
struct DecodeCase {
  std::string in;
  char32_t rune;
  int width;
};

// The valid rows sit just inside the ranges whose bounds the invalid rows cross, so an off-by-one
// in SequenceLength or SecondOk flips at least one row. The NUL input is built with a length
// because a "\0" literal would make an empty string.
TEST(DecodeRune, ValidAndInvalidSequences) {
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"ab", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\u00e9x", 0xE9, 2},
      {"\u4e2d", 0x4E2D, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", kRuneError, 3},  // an encoded U+FFFD is valid
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", kMaxRune, 4},
      // Invalid: each gives (U+FFFD, 1).
      {"\x80", kRuneError, 1},
      {"\xbf", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xc2", kRuneError, 1},              // cut short
      {"\xc2x", kRuneError, 1},             // bad continuation
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong
      {"\xe4\xb8", kRuneError, 1},          // cut short
      {"\xe4\xb8" "a", kRuneError, 1},      // bad third byte
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate U+DFFF
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong
      {"\xf0\x90\x80", kRuneError, 1},      // cut short
      {"\xf0\x90\x80x", kRuneError, 1},     // bad fourth byte
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xf8\x88\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

// About 1.1 million iterations over every value up to U+10FFFF, surrogates included. ASSERT stops
// at the first mismatch instead of logging every later one.
TEST(Utf8, EveryRuneRoundTrips) {
  std::string s;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    s.clear();
    AppendRune(s, r);
    // RuneLen must match the bytes AppendRune actually wrote, including 3 for surrogates written
    // as U+FFFD.
    ASSERT_EQ(static_cast<int>(s.size()), RuneLen(r)) << static_cast<uint32_t>(r);
    const DecodedRune d = DecodeRune(s);
    // Runes that cannot be encoded must read back as U+FFFD with width 3, and the result must
    // still be valid text.
    const char32_t want = ValidRune(r) ? r : kRuneError;
    ASSERT_EQ(d.rune, want) << static_cast<uint32_t>(r);
    ASSERT_EQ(d.width, static_cast<int>(s.size())) << static_cast<uint32_t>(r);
    ASSERT_TRUE(ValidString(s)) << static_cast<uint32_t>(r);
  }
}

// The rows include values far beyond U+10FFFF, up to 0xFFFFFFFF, which must not reach the 4-byte
// encoder.
TEST(Utf8, AppendRuneReplacesRunesThatCannotBeEncoded) {
  const struct {
    char32_t r;
    const char* want;
  } cases[] = {
      {'a', "a"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x4E2D, "\xe4\xb8\xad"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The "<" prefix checks that AppendRune appends rather than overwrites.
    std::string out = "<";
    AppendRune(out, c.r);
    EXPECT_EQ(out, std::string("<") + c.want) << static_cast<uint32_t>(c.r);
  }
}

// The NUL row is built with an explicit length so the byte stays in the string. A NUL is a valid
// one-byte rune.
TEST(Utf8, ValidString) {
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"hello, 世界", true},
      {std::string("a\0b", 3), true},
      {"\xef\xbf\xbd", true},
      {"abc\x80", false},
      {"\xe4\xb8", false},
      {"a\xed\xa0\x80z", false},
      {"\xc0\xaf", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidString(c.in), c.valid) << testing::PrintToString(c.in);
  }
}

// Only ' ' is both printable and white. Rows like 0x85, 0xA0 and U+3000 are white but not
// printable, U+200B and U+FEFF are neither, and the encoded replacement rune itself counts as
// printable.
TEST(Utf8, IsPrintAndIsSpace) {
  const struct {
    char32_t r;
    bool print;
    bool space;
  } cases[] = {
      {' ', true, true},
      {'a', true, false},
      {'~', true, false},
      {'0', true, false},
      {'\t', false, true},
      {'\n', false, true},
      {'\v', false, true},
      {'\f', false, true},
      {'\r', false, true},
      {0, false, false},
      {0x1F, false, false},
      {0x7F, false, false},
      {0x85, false, true},    // NEL, a C1 control
      {0x9F, false, false},
      {0xA0, false, true},    // no-break space
      {0xAD, false, false},   // soft hyphen, a format character
      {0xE9, true, false},
      {0x0301, true, false},  // combining acute accent, a mark
      {0x0378, false, false}, // unassigned
      {0x1680, false, true},  // ogham space mark
      {0x2000, false, true},
      {0x200A, false, true},
      {0x200B, false, false}, // zero-width space: a format character, not white
      {0x2028, false, true},
      {0x2029, false, true},
      {0x202F, false, true},
      {0x205F, false, true},
      {0x3000, false, true},  // ideographic space
      {0x20AC, true, false},  // euro sign, a symbol
      {0x4E2D, true, false},
      {0xFF01, true, false},
      {0xFEFF, false, false}, // byte order mark
      {0xE000, false, false}, // private use
      {0xD800, false, false}, // surrogate
      {kRuneError, true, false},
      {0x1F600, true, false},
      {kMaxRune, false, false},
      {0x110000, false, false},
  };
  for (const auto& c : cases) {
    // std::hex makes the failure message show the code point in hex.
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << static_cast<uint32_t>(c.r);
  }
}

// The same input appears with an empty and with a multi-byte replacement, which checks that the
// replacement is inserted as given. An encoded U+FFFD in the input is valid and is kept untouched.
TEST(Utf8, ToValidUTF8ReplacesEachRun) {
  const struct {
    std::string in;
    std::string repl;
    std::string want;
  } cases[] = {
      {"", "\uFFFD", ""},
      {"abc", "\uFFFD", "abc"},
      {"\uFDDD", "\uFFFD", "\uFDDD"},
      {"a\xff" "b", "\uFFFD", "a\uFFFDb"},
      {"a\xff" "b\uFFFD", "X", "aXb\uFFFD"},
      {"a☺\xff" "b☺\xC0\xAF" "c☺\xff", "", "a☺b☺c☺"},
      {"a☺\xff" "b☺\xC0\xAF" "c☺\xff", "日本語", "a☺日本語b☺日本語c☺日本語"},
      {"\xC0\xAF", "\uFFFD", "\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD", "\uFFFD"},
      {"\xed\xa0\x80", "abc", "abc"},
      {"\xF0\x80\x80\xaf", "☺", "☺"},
      {"\xF8\x80\x80\x80\xAF", "\uFFFD", "\uFFFD"},
      {"\xff" "a\xff", "?", "?a?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in, c.repl), c.want) << testing::PrintToString(c.in);
  }
  // RemoveInvalidBytes drops both runs here, the overlong pair and the cut-short tail.
  EXPECT_EQ(RemoveInvalidBytes("a\xc0\xaf" "b\xe4\xb8"), "ab");
}

// This contrasts with ToValidUTF8: C0 AF gives two replacements here but one there.
TEST(Utf8, ReplaceInvalidBytesGivesOneReplacementPerByte) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain 世界", "plain 世界"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xe4\xb8", "\uFFFD\uFFFD"},
      {"\xe4\xb8" "a", "\uFFFD\uFFFDa"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xef\xbf\xbd", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidBytes(c.in), c.want) << testing::PrintToString(c.in);
    // Whatever the input, the output must always decode without errors.
    EXPECT_TRUE(ValidString(ReplaceInvalidBytes(c.in)));
  }
}

}  // namespace
}  // namespace camdrv::base
