/*
 * Checks that HTMLEscape changes only the five special characters. An existing entity is escaped
 * again, and newlines, a NUL byte and an invalid byte come back unchanged.
 */
#include "libs/text/html.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace taskwren::text {
namespace {

TEST(HTMLEscapeTest, FiveCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text 中文", "plain text 中文"},
      {"a & b", "a &amp; b"},
      {"<img src=\"x\" alt='y'>", "&lt;img src=&#34;x&#34; alt=&#39;y&#39;&gt;"},
      {"&amp;", "&amp;amp;"},
      {"line\nbreak\r\n", "line\nbreak\r\n"},
      {std::string("nul\0byte\xff", 9), std::string("nul\0byte\xff", 9)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HTMLEscape(in), want) << in;
}

}  // namespace
}  // namespace taskwren::text
