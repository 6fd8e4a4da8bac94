#include "libs/http/escape.h"

#include <gtest/gtest.h>

namespace taskwren::http {
namespace {

TEST(QueryEscape, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"/?&=#%:;@$,", "%2F%3F%26%3D%23%25%3A%3B%40%24%2C"},
      {"!*'()", "%21%2A%27%28%29"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
      {std::string_view("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
    EXPECT_EQ(QueryUnescape(c.out).value(), c.in) << c.out;
  }
}

TEST(PathEscape, KeepsPathSafeBytes) {
  EXPECT_EQ(PathEscape("a b+c$&:=@/;,?"), "a%20b+c$&:=@%2F%3B%2C%3F");
  EXPECT_EQ(EscapePathForLocation("/a b/c?d;e,f"), "/a%20b/c%3Fd;e,f");
}

TEST(Unescape, PlusOnlyInQueries) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(QueryUnescape("%e4%B8%ad").value(), "\xe4\xb8\xad");
}

TEST(Unescape, MalformedEscapesFail) {
  for (std::string_view bad : {"%", "%4", "a%zz", "%4g", "abc%"}) {
    auto q = QueryUnescape(bad);
    ASSERT_FALSE(q.has_value()) << bad;
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
  EXPECT_EQ(QueryUnescape("x%zzy").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("x%4").error().message(), "invalid URL escape \"%4\"");
}

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},          {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},      {"a/../..", ".."},
      {"/a/b/..", "/a"},  {"abc/", "abc"},      {"/sync/", "/sync"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(CanonicalHeaderKey, Table) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace taskwren::http

namespace taskwren::http {
namespace {
TEST(RedactURL, DropsUserInfoOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:secret@host.example/v1", "https://host.example/v1"},
      {"http://token@10.0.0.1:8000", "http://10.0.0.1:8000"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"http://a:b@host?q=1@x", "http://host?q=1@x"},
      {"http://host:8000/parse-time", "http://host:8000/parse-time"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}
TEST(IsToken, Table) {
  struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"GET", true},
      {"X-Custom_1.a~b|c`d^e!#$%&'*+", true},
      {"", false},
      {"Bad Name", false},
      {"a:b", false},
      {"{x}", false},
      {"na\xc3\xafve", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsToken(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace taskwren::http
