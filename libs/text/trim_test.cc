/*
 * Checks the Unicode space trims, TrimASCIISpace, the predicate trims and Fields/CollapseSpace on
 * ASCII, Unicode and invalid input. It also compares TrimRightSpace with a plain forward scan on
 * random short byte strings. Invalid bytes must survive every trim as content, since they read as
 * U+FFFD, which is not white space.
 */
#include "libs/text/trim.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libs/text/chars.h"
#include "libs/text/utf8.h"

namespace taskwren::text {
namespace {

// Expected results for one input: both ends trimmed, left end only, right end only.
struct TrimCase {
  std::string name;
  std::string input;
  std::string both;
  std::string left;
  std::string right;
};

TEST(TrimTest, TrimSpace) {
  const std::vector<TrimCase> cases = {
      {"empty", "", "", "", ""},
      {"only spaces", " \t\u3000\u00a0\n", "", "", ""},
      {"ascii", "  a b  ", "a b", "a b  ", "  a b"},
      {"ideographic space", "\u3000开会\u3000", "开会", "开会\u3000", "\u3000开会"},
      {"no-break space", "\u00a0开 会\u00a0", "开 会", "开 会\u00a0", "\u00a0开 会"},
      {"nel and em space", "\u0085\u2003x\u2003\u0085", "x", "x\u2003\u0085", "\u0085\u2003x"},
      {"zero-width space stays", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"invalid bytes stay", " \xff" "a\xe4 ", "\xff" "a\xe4", "\xff" "a\xe4 ", " \xff" "a\xe4"},
      // The last character decides alone only when it takes every byte after
      // its first.
      {"ends in a cut character", " 开\xe4\xbc", "开\xe4\xbc", "开\xe4\xbc", " 开\xe4\xbc"},
      {"ends in stray continuation bytes", "a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80", "a\x80\x80\x80\x80 ",
       "a\x80\x80\x80\x80"},
      {"a space cut short stays", "x\xe3\x80", "x\xe3\x80", "x\xe3\x80", "x\xe3\x80"},
      {"continuation bytes after a space", "x\u3000\x80", "x\u3000\x80", "x\u3000\x80", "x\u3000\x80"},
      {"ends in a wide character", "  内容：记得带上文件", "内容：记得带上文件", "内容：记得带上文件", "  内容：记得带上文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.both);
    EXPECT_EQ(TrimLeftSpace(c.input), c.left);
    EXPECT_EQ(TrimRightSpace(c.input), c.right);
  }
}

// Short strings of bytes that start, continue or break characters (spaces
// among them): the right trim agrees with a plain forward scan.
TEST(TrimTest, TrimRightAgreesWithAForwardScan) {
  // Bytes that can start characters (0xC2, 0xE3, 0xE4, 0xF0) and continuation bytes that can
  // complete U+0085 (C2 85), U+00A0 (C2 A0) or U+3000 (E3 80 80), plus ASCII, an invalid 0xFF and
  // NUL. The explicit length 12 keeps the high bytes as written. The NUL is added as a 13th byte.
  const std::string alphabet = std::string(" a\x80\x85\xa0\xbf\xc2\xe3\xe4\xf0\x90\xff", 12) + '\x00';
  // The reference result: cut after the last character that is not white space, decoding only from
  // the front.
  auto forward = [](std::string_view s) {
    size_t keep = 0;
    for (size_t i = 0; i < s.size();) {
      const DecodedChar d = DecodeFirst(s.substr(i));
      i += d.size;
      if (!IsSpace(d.code_point)) keep = i;
    }
    return s.substr(0, keep);
  };
  // A fixed seed makes every run check the same strings.
  std::mt19937 rng(7);
  for (int n = 0; n < 50000; ++n) {
    // Lengths 0 to 8 bytes, enough for a four-byte sequence with bytes on either side.
    std::string s(rng() % 9, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    // ASSERT stops at the first mismatch; PrintToString escapes the mostly non-printable bytes.
    ASSERT_EQ(TrimRightSpace(s), forward(s)) << ::testing::PrintToString(s);
  }
}

TEST(TrimTest, TrimASCIISpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\r\n a b\t\r\n", "a b"},
      // Unicode and the other ASCII controls are content here.
      {"\u3000a\u00a0", "\u3000a\u00a0"},
      {"\va\f", "\va\f"},
      {" \xff ", "\xff"},
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimASCIISpace(in), want) << "[" << in << "]";
}

TEST(TrimTest, TrimFuncs) {
  // A lambda without captures converts to the CharPredicate function pointer.
  auto space_or_punct = [](char32_t c) { return IsSpace(c) || IsPunct(c); };
  EXPECT_EQ(TrimLeftFunc("，\u3000、开会。", space_or_punct), "开会。");
  EXPECT_EQ(TrimRightFunc("，开会。\u3000", space_or_punct), "，开会");
  EXPECT_EQ(TrimLeftFunc("，。", space_or_punct), "");
  // An empty input comes back empty.
  EXPECT_EQ(TrimRightFunc("", space_or_punct), "");
}

// One input with its expected fields and its CollapseSpace result.
struct FieldsCase {
  std::string name;
  std::string input;
  std::vector<std::string> fields;
  std::string collapsed;
};

TEST(TrimTest, FieldsAndCollapse) {
  const std::vector<FieldsCase> cases = {
      {"empty", "", {}, ""},
      {"blanks only", " \u3000 ", {}, ""},
      {"mixed runs", " a \t\n b\u3000\u00a0c ", {"a", "b", "c"}, "a b c"},
      {"cjk", "明天\u3000下午  开会", {"明天", "下午", "开会"}, "明天 下午 开会"},
      {"single", "x", {"x"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Copies the views into strings so they compare with the expected vector.
    for (auto f : Fields(c.input)) got.emplace_back(f);
    EXPECT_EQ(got, c.fields);
    EXPECT_EQ(CollapseSpace(c.input), c.collapsed);
  }
}

}  // namespace
}  // namespace taskwren::text
