/*
 * Checks decoding of valid text and of each kind of invalid sequence, and that Decode and
 * CharCount agree. It checks that DecodeFirst's size tells a real U+FFFD from an invalid byte. It
 * covers encoding at the byte-length boundaries, validation and repair, and character-based
 * slicing with positions past the end.
 */
#include "libs/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskwren::text {
namespace {

constexpr char32_t R = kReplacementChar;

// An input and its expected code points; CharCount must equal their number.
struct DecodeCase {
  std::string name;
  std::string input;
  std::u32string want;
};

TEST(Utf8Test, Decode) {
  const std::vector<DecodeCase> cases = {
      {"empty", "", U""},
      {"ascii", "a b", U"a b"},
      {"cjk", "明天开会", U"明天开会"},
      {"ideographic and no-break space", "\u3000\u00a0", U"\u3000\u00a0"},
      {"four-byte", "a\U0001F600b", U"a\U0001F600b"},
      {"encoded replacement char is one char", "\xef\xbf\xbd", U"\uFFFD"},
      {"stray continuation byte", "a\x80" "b", {U'a', R, U'b'}},
      {"invalid lead byte", "\xff\xfe", {R, R}},
      {"truncated three-byte at end", "\xe4\xb8", {R, R}},
      {"truncated three-byte before ascii", "\xe4\xb8z", {R, R, U'z'}},
      {"overlong two-byte", "\xc0\xaf", {R, R}},
      {"overlong three-byte", "\xe0\x80\xaf", {R, R, R}},
      {"surrogate", "\xed\xa0\x80", {R, R, R}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
      {"highest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.input), c.want);
    // Each invalid byte counts as one character, so the count equals the decoded length.
    EXPECT_EQ(CharCount(c.input), c.want.size());
  }
}

TEST(Utf8Test, DecodeFirstReportsSize) {
  // Size 0 happens only for empty input.
  EXPECT_EQ(DecodeFirst("").size, 0u);
  const DecodedChar valid = DecodeFirst("\xef\xbf\xbdx");
  EXPECT_EQ(valid.code_point, R);
  EXPECT_EQ(valid.size, 3u);
  // A truncated sequence gives size 1, so the next decode starts at \xb8.
  const DecodedChar invalid = DecodeFirst("\xe4\xb8x");
  EXPECT_EQ(invalid.code_point, R);
  EXPECT_EQ(invalid.size, 1u);
  const DecodedChar cjk = DecodeFirst("明x");
  EXPECT_EQ(cjk.code_point, U'明');
  EXPECT_EQ(cjk.size, 3u);
}

TEST(Utf8Test, EncodeBoundariesRoundTrip) {
  // The last code point of each UTF-8 length and the first of the next: one, two, three and four
  // bytes.
  const std::u32string chars = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  EXPECT_EQ(Decode(Encode(chars)), chars);
  EXPECT_EQ(Encode(U"开会"), "开会");
}

TEST(Utf8Test, EncodeReplacesInvalidCodePoints) {
  std::string out;
  AppendUtf8(out, 0xD800);
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("明天\xef\xbf\xbd"));
  // A lead byte at the end with no continuation byte is invalid.
  EXPECT_FALSE(IsValidUtf8("明\xe5"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
  EXPECT_EQ(ToValidUtf8("明天"), "明天");
  // The truncated "\xe4\xb8" becomes two replacement characters, one per byte.
  EXPECT_EQ(ToValidUtf8("a\xff" "b\xe4\xb8"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
}

// An input, a start and a count in characters, and the expected bytes.
struct SubstrCase {
  std::string input;
  size_t pos;
  size_t count;
  std::string want;
};

TEST(Utf8Test, CharSubstr) {
  const size_t npos = std::string_view::npos;
  const std::vector<SubstrCase> cases = {
      {"明天下午3点开会", 2, 4, "下午3点"},
      {"明天下午3点开会", 0, 2, "明天"},
      {"明天下午3点开会", 6, npos, "开会"},
      {"明天下午3点开会", 6, 100, "开会"},
      {"明天下午3点开会", 8, 1, ""},
      {"明天下午3点开会", 50, 1, ""},
      {"明天下午3点开会", 3, 0, ""},
      {"a\U0001F600b", 1, 1, "\U0001F600"},
      // Invalid bytes count as one character each and are kept unchanged.
      {"a\xff明", 1, 2, "\xff明"},
      {"", 0, npos, ""},
  };
  for (const auto& c : cases) {
    // The trace names the input together with pos and count.
    SCOPED_TRACE(c.input + " pos=" + std::to_string(c.pos) + " count=" + std::to_string(c.count));
    EXPECT_EQ(CharSubstr(c.input, c.pos, c.count), c.want);
  }
}

TEST(Utf8Test, ByteOffsetOfChar) {
  const std::string s = "a明\U0001F600";
  EXPECT_EQ(ByteOffsetOfChar(s, 0), 0u);
  EXPECT_EQ(ByteOffsetOfChar(s, 1), 1u);
  EXPECT_EQ(ByteOffsetOfChar(s, 2), 4u);
  // Past the last character the offset is the size: 1 + 3 + 4 = 8 bytes.
  EXPECT_EQ(ByteOffsetOfChar(s, 3), s.size());
  EXPECT_EQ(ByteOffsetOfChar(s, 9), s.size());
}

}  // namespace
}  // namespace taskwren::text
