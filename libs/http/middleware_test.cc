#include "libs/http/middleware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "libs/http/router.h"

namespace taskwren::http {
namespace {

Request MakeReq(std::string method, std::string target, std::vector<HeaderField> headers = {},
                std::string remote = "192.0.2.1:1234") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remote_addr = std::move(remote);
  return r;
}

// A FILE* whose contents can be read back.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &size_)) {}
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* f_;
};

TEST(Logger, LineShape) {
  Capture out;
  Router r;
  r.Use(Logger({}, out.file()));
  r.GET("/items/:id", [](Context& c) { c.String(201, "ok"); });
  r.Serve(MakeReq("GET", "/items/%E4%B8%AD?q=1&x=%22", {}, "10.1.2.3:999"));
  r.Serve(MakeReq("DELETE", "/missing", {}, "[::1]:1"));

  std::string text = out.text();
  std::regex line1(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 201 \| {0,12}[0-9.]+(ns|µs|ms|s) \|        10\.1\.2\.3 \| GET     "/items/中\?q=1&x=%22"\n)");
  std::regex line2(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 404 \| {0,12}[0-9.]+(ns|µs|ms|s) \|             ::1 \| DELETE  "/missing"\n)");
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  std::string first = text.substr(0, nl + 1), second = text.substr(nl + 1);
  EXPECT_TRUE(std::regex_match(first, line1)) << first;
  EXPECT_TRUE(std::regex_match(second, line2)) << second;
  // The latency column is 13 characters wide (µ counts as one).
  size_t bar1 = first.find(" | ", first.find(" | ") + 3);
  size_t bar2 = first.find(" | ", bar1 + 3);
  std::string latency = first.substr(bar1 + 3, bar2 - bar1 - 3);
  size_t runes = 0;
  for (unsigned char ch : latency) runes += (ch & 0xC0) != 0x80;
  EXPECT_EQ(runes, 13u) << latency;
}

TEST(Logger, RecordedErrorsFollowTheLine) {
  Capture out;
  Router r;
  r.Use(Logger({}, out.file()));
  r.GET("/members", [](Context& c) {
    RecordError(c, "first");
    RecordError(c, "second");
    c.AbortWithStatus(500);
  });
  r.Serve(MakeReq("GET", "/members"));
  std::string text = out.text();
  EXPECT_NE(text.find("GET     \"/members\"\nError #01: first\nError #02: second\n"), std::string::npos) << text;
}

TEST(Logger, SkipsExactPathsOnly) {
  Capture out;
  Router r;
  r.Use(Logger({"/sync", "/ntp"}, out.file()));
  r.Any("/*any", [](Context& c) { c.Status(200); });
  for (std::string t : {"/sync", "/sync?x=1", "/ntp", "/sync/x", "/syn", "/ntp/"}) {
    r.Serve(MakeReq("GET", t));
  }
  std::string text = out.text();
  EXPECT_EQ(text.find("\"/sync\""), std::string::npos);
  EXPECT_EQ(text.find("\"/sync?x=1\""), std::string::npos);
  EXPECT_EQ(text.find("\"/ntp\""), std::string::npos);
  EXPECT_NE(text.find("\"/sync/x\""), std::string::npos);
  EXPECT_NE(text.find("\"/syn\""), std::string::npos);
  EXPECT_NE(text.find("\"/ntp/\""), std::string::npos);
}

TEST(Recovery, ExceptionBecomes500AndReport) {
  Capture err;
  Capture log;
  Router r;
  r.Use(Logger({}, log.file()));
  r.Use(Recovery(err.file()));
  r.GET("/boom", [](Context& c) {
    c.SetHeader("X-Partial", "1");
    throw std::runtime_error("kaboom");
  });
  r.GET("/odd", [](Context&) { throw 42; });
  r.GET("/late", [](Context& c) {
    c.JSON(201, "{}");
    throw std::runtime_error("after write");
  });

  Response boom = r.Serve(MakeReq("GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_NE(err.text().find("[Recovery] panic recovered: GET /boom: kaboom\n"), std::string::npos)
      << err.text();
  EXPECT_NE(log.text().find("| 500 |"), std::string::npos);  // the outer logger saw the 500

  EXPECT_EQ(r.Serve(MakeReq("GET", "/odd")).status, 500);
  EXPECT_NE(err.text().find("GET /odd: unknown exception"), std::string::npos);

  Response late = r.Serve(MakeReq("GET", "/late"));
  EXPECT_EQ(late.status, 201);
  EXPECT_EQ(late.body, "{}");
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1us, "1µs"},
      {12500ns, "12.5µs"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {61500ms, "1m1.5s"},
      {hours(2), "2h0m0s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(QuoteString, Escapes) {
  EXPECT_EQ(QuoteString("plain/path?q=1"), "\"plain/path?q=1\"");
  EXPECT_EQ(QuoteString("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(QuoteString(std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(QuoteString("\xe4\xb8\xad\xe2\x80\xa8"), "\"\xe4\xb8\xad\\u2028\"");
}

}  // namespace
}  // namespace taskwren::http
