/*
 * Checks the ntp route. A GET answers JSON with two whole-millisecond readings that fall between
 * the test's own clock readings before and after the request, with the first not later than the
 * second. A POST to the same path gets 404, because only GET is registered.
 */
#include "modules/ntp/ntp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

namespace taskwren::ntp {
namespace {

TEST(Ntp, TwoIntegerMillisecondReadingsInOrder) {
  http::Router r;
  RegisterHttp(r.Group("/ntp"));
  using namespace std::chrono;
  int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  http::Response resp = r.Serve(http::Request{.method = "GET", .target = "/ntp"});
  int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json; charset=utf-8");
  int64_t s1 = 0, s2 = 0;
  // The pattern accepts only digits, so a negative number, a fraction or any extra field fails the
  // match.
  ASSERT_TRUE(RE2::FullMatch(resp.body, R"(\{"s1":(\d+),"s2":(\d+)\})", &s1, &s2)) << resp.body;
  EXPECT_LE(before, s1);
  EXPECT_LE(s1, s2);
  EXPECT_LE(s2, after);
}

TEST(Ntp, OnlyGet) {
  http::Router r;
  RegisterHttp(r.Group("/ntp"));
  EXPECT_EQ(r.Serve(http::Request{.method = "POST", .target = "/ntp"}).status, 404);
}

}  // namespace
}  // namespace taskwren::ntp
