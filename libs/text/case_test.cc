#include "libs/text/case.h"

#include <gtest/gtest.h>

#include <string>

namespace taskwren::text {
namespace {

TEST(ToLower, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Report 2026", "report 2026"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},   // no final-sigma context
      {"ПРИВЕТ Мир", "привет мир"},
      {"İstanbul", "i\u0307stanbul"},  // the one two-code-point mapping
      {"ＡＢＣ", "ａｂｃ"},                // full-width letters
      {"买菜 ABC", "买菜 abc"},          // CJK has no case
      {"\xff" "A\xc3", "\xff" "a\xc3"},  // invalid bytes kept
      {"\xef\xbf\xbdZ", "\xef\xbf\xbdz"},
      {"\U00010400", "\U00010428"},      // Deseret, outside the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(ToLowerRune, Table) {
  EXPECT_EQ(ToLowerRune(U'A'), U'a');
  EXPECT_EQ(ToLowerRune(U'a'), U'a');
  EXPECT_EQ(ToLowerRune(U'\u00C0'), U'\u00E0');
  EXPECT_EQ(ToLowerRune(U'\u0130'), U'i');
  EXPECT_EQ(ToLowerRune(U'\u212A'), U'k');  // Kelvin sign
  EXPECT_EQ(ToLowerRune(U'\u4E70'), U'\u4E70');
  EXPECT_EQ(ToLowerRune(U'\U0001E900'), U'\U0001E922');  // Adlam
}

// Protocol names fold ASCII only: the Kelvin sign is not "k", "É" is not "é".
TEST(EqualsFoldAscii, Table) {
  struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"host", "hosts", false},
      {"k", "\u212A", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"[", "{", false},  // 0x5B and 0x7B differ only in the case bit
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsFoldAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(AsciiLower, KeepsOtherBytes) {
  EXPECT_EQ(AsciiLower("Multipart/Form-DATA"), "multipart/form-data");
  EXPECT_EQ(AsciiLower("\xc3\x89Z[@"), "\xc3\x89z[@");
}

}  // namespace
}  // namespace taskwren::text
