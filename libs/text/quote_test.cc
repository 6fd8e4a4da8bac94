#include "libs/text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskwren::text {
namespace {

struct QuoteCase {
  std::string name;
  std::string input;
  std::string want;
};

TEST(QuoteTest, Quote) {
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable cjk kept", "明天，开会。", "\"明天，开会。\""},
      {"emoji kept", "\U0001F600", "\"\U0001F600\""},
      {"non-ascii spaces escaped", "a\u00a0b\u3000c", R"("a\u00a0b\u3000c")"},
      {"format characters escaped", "\u200b\ufeff", R"("\u200b\ufeff")"},
      {"non-printable above the BMP", "\U000E0001", R"("\U000e0001")"},
      {"c1 control", "\u0085", R"("\u0085")"},
      {"invalid bytes", "a\xff\xe4\xb8", R"("a\xff\xe4\xb8")"},
      {"encoded replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
    std::string appended = "before ";
    AppendQuoted(appended, c.input);
    EXPECT_EQ(appended, "before " + c.want);
  }
}

}  // namespace
}  // namespace taskwren::text
