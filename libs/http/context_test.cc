#include "libs/http/context.h"

#include <gtest/gtest.h>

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

// Serves one request through a route whose handler is `h`.
Response ServeWith(Handler h, Request req = {}) {
  Router r;
  r.Any("/*any", std::move(h));
  if (req.target == "/") req.target = "/t";
  return r.Serve(std::move(req));
}

TEST(Context, RequestHeadersAreCaseInsensitiveFirstValue) {
  Request req;
  req.headers = {{"x-token", "one"}, {"X-TOKEN", "two"}, {"Empty", ""}};
  ServeWith(
      [](Context& c) {
        EXPECT_EQ(c.Header("X-Token"), "one");
        EXPECT_EQ(c.HeaderValues("x-token"), (std::vector<std::string>{"one", "two"}));
        EXPECT_TRUE(c.HasHeader("empty"));
        EXPECT_EQ(c.Header("Empty"), "");
        EXPECT_FALSE(c.HasHeader("Missing"));
        EXPECT_EQ(c.Header("Missing"), "");
      },
      req);
}

TEST(Context, PathAndQuery) {
  Request req;
  req.target = "/p%20q/r?a=1&a=2&b=x+y%21&c&d=%zz&e=1;f=2&g=%E4%B8%AD";
  ServeWith(
      [](Context& c) {
        EXPECT_EQ(c.Path(), "/p q/r");
        EXPECT_EQ(c.RawPath(), "/p%20q/r");
        EXPECT_EQ(c.RawQuery(), "a=1&a=2&b=x+y%21&c&d=%zz&e=1;f=2&g=%E4%B8%AD");
        EXPECT_EQ(c.Query("a"), "1");
        EXPECT_EQ(c.QueryArray("a"), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(c.Query("b"), "x y!");
        EXPECT_EQ(c.QueryOpt("c"), std::optional<std::string>(""));
        EXPECT_EQ(c.QueryOpt("d"), std::nullopt);  // does not decode
        EXPECT_EQ(c.QueryOpt("e"), std::nullopt);  // ';' is not a separator
        EXPECT_EQ(c.QueryOpt("f"), std::nullopt);
        EXPECT_EQ(c.Query("g"), "\xe4\xb8\xad");
        EXPECT_EQ(c.QueryOpt("zz"), std::nullopt);
        EXPECT_EQ(c.Query("zz"), "");
      },
      req);
}

TEST(Context, Cookies) {
  Request req;
  req.headers = {{"Cookie", "a=1; b=\"q%20x\"; bad name=3; c=x%zz; e=x\\y; f"},
                 {"cookie", "a=2; d=4+5"}};
  ServeWith(
      [](Context& c) {
        EXPECT_EQ(c.Cookie("a"), "1");
        EXPECT_EQ(c.Cookie("b"), "q x");
        EXPECT_EQ(c.Cookie("c"), "");  // present, value does not unescape
        EXPECT_EQ(c.Cookie("d"), "4 5");
        EXPECT_EQ(c.Cookie("bad name"), std::nullopt);
        EXPECT_EQ(c.Cookie("e"), std::nullopt);  // backslash is not a cookie byte
        EXPECT_EQ(c.Cookie("f"), "");
        EXPECT_EQ(c.Cookie("zz"), std::nullopt);
      },
      req);
}

TEST(Context, SetCookieShape) {
  Response resp = ServeWith([](Context& c) {
    c.SetCookie("token", "a b/c=d", 3600, "/");
    c.SetCookie("gone", "", -1, "");
    c.SetCookie("session", "\xe4\xb8\xad~", 0, "/app");
    c.SetCookie("full", "v", 10, "/", ".example.com", true, true);
    c.SetCookie("bad name", "v", 1, "/");
    c.Status(204);
  });
  EXPECT_EQ(resp.HeaderValues("Set-Cookie"),
            (std::vector<std::string>{"token=a+b%2Fc%3Dd; Path=/; Max-Age=3600",
                                      "gone=; Path=/; Max-Age=0", "session=%E4%B8%AD~; Path=/app",
                                      "full=v; Path=/; Domain=example.com; Max-Age=10; HttpOnly; Secure"}));
}

TEST(Context, FirstRenderFixesStatusAndHeaders) {
  Response resp = ServeWith([](Context& c) {
    EXPECT_FALSE(c.Written());
    c.SetHeader("content-type", "application/problem+json");
    c.JSON(201, "{\"a\":1}");
    EXPECT_TRUE(c.Written());
    c.SetHeader("X-Late", "ignored");
    c.String(500, "+more");
    c.Status(202);
  });
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "{\"a\":1}+more");
  EXPECT_EQ(resp.headers, (std::vector<HeaderField>{{"Content-Type", "application/problem+json"}}));
}

TEST(Context, RenderRules) {
  struct Case {
    const char* name;
    Handler h;
    int status;
    std::string content_type, body;
  } cases[] = {
      {"json", [](Context& c) { c.JSON(200, "{}"); }, 200, "application/json; charset=utf-8", "{}"},
      {"string", [](Context& c) { c.String(400, "bad"); }, 400, "text/plain; charset=utf-8", "bad"},
      {"data", [](Context& c) { c.Data(200, "image/png", std::string("\x89PNG", 4)); }, 200,
       "image/png", std::string("\x89PNG", 4)},
      {"status only", [](Context& c) { c.Status(204); }, 204, "", ""},
      {"nobody renders", [](Context&) {}, 200, "", ""},
      {"no body for 204", [](Context& c) { c.JSON(204, "{\"x\":1}"); }, 204,
       "application/json; charset=utf-8", ""},
      {"status then render", [](Context& c) {
         c.Status(500);
         c.JSON(200, "{}");
       },
       200, "application/json; charset=utf-8", "{}"},
  };
  for (auto& c : cases) {
    Response resp = ServeWith(c.h);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.Header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
  }
}

TEST(Context, HeaderEditing) {
  Response resp = ServeWith([](Context& c) {
    c.SetHeader("x-a", "1");
    c.AddHeader("X-A", "2");
    c.AddHeader("x-b", "3");
    c.SetHeader("X-B", "4");
    c.AddHeader("X-C", "5");
    c.DelHeader("x-c");
    EXPECT_EQ(c.ResponseHeader("x-a"), "1");
    c.Status(200);
  });
  EXPECT_EQ(resp.headers, (std::vector<HeaderField>{{"X-A", "1"}, {"X-A", "2"}, {"X-B", "4"}}));
}

TEST(Context, ValuesAlongTheChain) {
  Router r;
  r.Use([](Context& c) {
    c.Set("uid", std::string("u1"));
    c.Set("n", 1);
    c.Set("n", 2);
  });
  r.GET("/v", [](Context& c) {
    ASSERT_NE(c.GetAs<std::string>("uid"), nullptr);
    EXPECT_EQ(*c.GetAs<std::string>("uid"), "u1");
    EXPECT_EQ(*c.GetAs<int>("n"), 2);
    EXPECT_EQ(c.GetAs<int>("uid"), nullptr);  // wrong type
    EXPECT_EQ(c.Get("missing"), nullptr);
    c.Status(200);
  });
  EXPECT_EQ(r.Serve(MakeReq("GET", "/v")).status, 200);
}

TEST(Context, ClientIP) {
  struct Case {
    std::string remote;
    std::vector<HeaderField> headers;
    bool trust;
    std::string want;
  } cases[] = {
      {"10.0.0.1:5000", {}, true, "10.0.0.1"},
      {"[::1]:8080", {}, true, "::1"},
      {"10.0.0.1:5000", {{"X-Forwarded-For", " 1.2.3.4 , 5.6.7.8"}}, true, "1.2.3.4"},
      {"10.0.0.1:5000", {{"X-Forwarded-For", "1.2.3.4, junk"}, {"X-Real-IP", "9.9.9.9"}}, true,
       "9.9.9.9"},
      {"10.0.0.1:5000", {{"X-Real-IP", "not-ip"}}, true, "10.0.0.1"},
      {"10.0.0.1:5000", {{"X-Forwarded-For", "1.2.3.4"}}, false, "10.0.0.1"},
      {"", {{"X-Forwarded-For", "1.2.3.4"}}, true, ""},  // Unix socket
  };
  for (const auto& tc : cases) {
    Router r;
    r.TrustForwardedHeaders(tc.trust);
    std::string got = "unset";
    r.GET("/ip", [&](Context& c) { got = c.ClientIP(); });
    r.Serve(MakeReq("GET", "/ip", tc.headers, tc.remote));
    EXPECT_EQ(got, tc.want) << tc.remote;
  }
}

TEST(Context, Redirect) {
  Request req;
  req.target = "/a/b/c";
  Response rel = ServeWith([](Context& c) { c.Redirect(302, "../x?y=1"); }, req);
  EXPECT_EQ(rel.status, 302);
  EXPECT_EQ(rel.Header("Location"), "/a/x?y=1");
  EXPECT_EQ(rel.body, "<a href=\"/a/x?y=1\">Found</a>.\n\n");

  Response abs = ServeWith([](Context& c) { c.Redirect(303, "https://example.com/\xc3\xa9"); }, req);
  EXPECT_EQ(abs.Header("Location"), "https://example.com/%c3%a9");

  EXPECT_THROW(ServeWith([](Context& c) { c.Redirect(200, "/x"); }), std::logic_error);
}

}  // namespace
}  // namespace taskwren::http
