/*
 * Checks the four character classes against a table of edge code points: ASCII and Unicode spaces,
 * format characters, full-width and CJK punctuation, symbols, private-use, unassigned and
 * surrogate values. It also checks all 128 ASCII values against C ispunct and isprint and against
 * an explicit category-P list. Each row gives all four classes at once, so it shows how the
 * classes differ for that one code point.
 */
#include "libs/text/chars.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "libs/text/utf8.h"

namespace taskwren::text {
namespace {

// One row: a code point and the expected results of IsSpace, IsPunct, IsCjkPunct and IsPrint, in
// that order.
struct ClassCase {
  char32_t c;
  bool space;
  bool punct;
  bool cjk_punct;
  bool print;
};

// Formats a code point for the failure trace as U+ and at least four upper-case hex digits, e.g.
// 0x1F600 gives "U+1F600" and 0x7F gives "U+007F".
std::string Hex(char32_t c) {
  char buf[16];
  snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(CharsTest, Classes) {
  const std::vector<ClassCase> cases = {
      // c        space  punct  cjk    print
      {U' ',      true,  false, false, true},
      {U'\t',     true,  false, false, false},
      {U'\v',     true,  false, false, false},
      {U'\u0085', true,  false, false, false},
      {U'\u00A0', true,  false, false, false},
      {U'\u2003', true,  false, false, false},
      {U'\u202F', true,  false, false, false},
      {U'\u3000', true,  false, false, false},
      {U'\u200B', false, false, false, false},  // zero-width space is a format char
      {U'\uFEFF', false, false, false, false},
      {U'a',      false, false, false, true},
      {U'3',      false, false, false, true},
      {U',',      false, true,  false, true},
      {U'_',      false, true,  false, true},
      {U'+',      false, false, false, true},   // symbol
      {U'~',      false, false, false, true},
      {U'，',     false, true,  true,  true},
      {U'。',     false, true,  true,  true},
      {U'、',     false, true,  true,  true},
      {U'【',     false, true,  true,  true},
      {U'「',     false, true,  true,  true},
      {U'〜',     false, true,  true,  true},
      {U'！',     false, true,  true,  true},
      {U'＋',     false, false, true,  true},   // full-width symbol counts in CJK text
      {U'～',     false, false, true,  true},
      {U'“',      false, true,  false, true},
      {U'…',      false, true,  false, true},
      {U'—',      false, true,  false, true},
      {U'·',      false, true,  false, true},
      {U'〆',     false, false, false, true},
      {U'明',     false, false, false, true},
      {U'\U0001F600', false, false, false, true},
      {U'\u0301', false, false, false, true},   // combining mark
      {U'\x7F',   false, false, false, false},
      {U'\uE000', false, false, false, false},  // private use
      {U'\U000E0001', false, false, false, false},
      {U'\u0378', false, false, false, false},  // unassigned
      {char32_t{0xD800}, false, false, false, false},
      {U'\uFFFD', false, false, false, true},
  };
  for (const auto& c : cases) {
    // The trace names the code point, since many rows are not printable characters.
    SCOPED_TRACE(Hex(c.c));
    EXPECT_EQ(IsSpace(c.c), c.space);
    EXPECT_EQ(IsPunct(c.c), c.punct);
    EXPECT_EQ(IsCjkPunct(c.c), c.cjk_punct);
    EXPECT_EQ(IsPrint(c.c), c.print);
  }
  // 0x110000 is one past the last code point and appears in no row.
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(CharsTest, AsciiPunctMatchesIspunct) {
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    // ispunct counts symbols such as + and ~ too, and IsAsciiPunct matches it exactly, unlike
    // IsPunct.
    EXPECT_EQ(IsAsciiPunct(static_cast<char32_t>(c)), std::ispunct(c) != 0);
  }
  EXPECT_FALSE(IsAsciiPunct(U'，'));
}

TEST(CharsTest, UnicodePunctOnAsciiIsTheCategoryPSubset) {
  // The 23 ASCII characters of category P; the other nine ispunct characters ($ + < = > ^ ` | ~)
  // are symbols and must give false.
  const std::string p = "!\"#%&'()*,-./:;?@[\\]_{}";
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(IsPunct(static_cast<char32_t>(c)), p.find(static_cast<char>(c)) != std::string::npos);
  }
}

TEST(CharsTest, PrintOnAsciiIsGraphicOrBlank) {
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    // The ASCII fast path of IsPrint must agree with isprint, with no controls and no DEL.
    EXPECT_EQ(IsPrint(static_cast<char32_t>(c)), std::isprint(c) != 0);
  }
}

}  // namespace
}  // namespace taskwren::text
