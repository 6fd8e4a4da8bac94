/*
 * Drives Router::Serve in-process, with no socket, to check what routing promises: the order in
 * which middleware composes, matching precedence and decoding, trailing-slash redirects, the 404
 * and NoRoute chains, Next and Abort, Any and HEAD, and registration errors. Each test declares
 * its log before the Router. The router is then destroyed first, and the stored lambdas never
 * outlive the vectors they capture by reference.
 */
#include "libs/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace taskwren::http {
namespace {

// Only the method, target and headers vary; body and remote_addr keep the Request defaults.
Request Req(std::string method, std::string target, std::vector<HeaderField> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// Middleware that records entry and exit around the rest of the chain.
Handler Trace(std::vector<std::string>& log, std::string name) {
  // The name is captured by value and the log by reference, so the same log collects entries from
  // every handler in a test.
  return [&log, name](Context& c) {
    log.push_back(name + ">");
    c.Next();
    log.push_back("<" + name);
  };
}

// Never calls Next. Used as a route's last handler, it answers 200 with its own name as the body.
Handler Reply(std::vector<std::string>& log, std::string name) {
  return [&log, name](Context& c) {
    log.push_back(name);
    c.String(200, name);
  };
}

// The chain for /api/v1/items is router middleware, then api's (copied into v1 when v1 was made),
// then v1's own. "v1" has no leading slash, yet BasePath still comes out as "/api/v1".
TEST(Router, GroupMiddlewareRunsOuterToInner) {
  std::vector<std::string> log;
  Router r;
  r.Use(Trace(log, "global"));
  auto& api = r.Group("/api", {Trace(log, "api")});
  auto& v1 = api.Group("v1");
  v1.Use(Trace(log, "v1"));
  v1.GET("/items", Reply(log, "items"));
  // A route on the router itself gets only the router's middleware, even though it is registered
  // after the groups.
  r.GET("/plain", Reply(log, "plain"));

  Response resp = r.Serve(Req("GET", "/api/v1/items"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "items");
  EXPECT_EQ(log, (std::vector<std::string>{"global>", "api>", "v1>", "items", "<v1", "<api",
                                           "<global"}));
  log.clear();
  r.Serve(Req("GET", "/plain"));
  EXPECT_EQ(log, (std::vector<std::string>{"global>", "plain", "<global"}));
  EXPECT_EQ(v1.BasePath(), "/api/v1");
}

// Only /after gets "late". The "early" group copied the router's middleware before Use was called,
// and /before was registered before it too.
TEST(Router, ChainIsComposedAtRegistration) {
  std::vector<std::string> log;
  Router r;
  auto& early = r.Group("/early");
  r.GET("/before", Reply(log, "before"));
  r.Use(Trace(log, "late"));
  r.GET("/after", Reply(log, "after"));
  early.GET("/x", Reply(log, "early"));

  // This first Serve freezes the router, so everything must be registered above it.
  r.Serve(Req("GET", "/before"));
  r.Serve(Req("GET", "/early/x"));
  r.Serve(Req("GET", "/after"));
  EXPECT_EQ(log, (std::vector<std::string>{"before", "early", "late>", "after", "<late"}));
  log.clear();
  // The 404 chain takes the router's middleware as it is when serving starts.
  EXPECT_EQ(r.Serve(Req("GET", "/nothing")).status, 404);
  EXPECT_EQ(log, (std::vector<std::string>{"late>", "<late"}));
}

// FullPath reports the matched pattern, not the request path, and only non-empty params are
// appended. This shows which route won, for example "/users/new" static over ":id", and
// "/files/other" ":name" over "*rest".
TEST(Router, ParamsAndCatchAll) {
  Router r;
  auto record = [](Context& c) {
    std::string out(c.FullPath());
    for (std::string_view name : {"id", "post", "filepath", "path", "name", "rest"}) {
      if (auto v = c.Param(name); !v.empty()) out.append(" ").append(name).append("=").append(v);
    }
    c.String(200, out);
  };
  r.GET("/users/:id", record);
  r.GET("/users/new", record);
  r.GET("/users/:id/posts/:post", record);
  r.GET("/static/*filepath", record);
  r.POST("/mcp/*path", record);
  r.GET("/files/index", record);
  r.GET("/files/:name", record);
  r.GET("/files/*rest", record);
  r.GET("/", record);

  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/users/42", "/users/:id id=42"},
      {"GET", "/users/new", "/users/new"},
      {"GET", "/users/7/posts/9", "/users/:id/posts/:post id=7 post=9"},
      {"GET", "/users/caf%C3%A9", "/users/:id id=caf\xc3\xa9"},
      {"GET", "/static/a/b.png", "/static/*filepath filepath=/a/b.png"},
      {"GET", "/static/", "/static/*filepath filepath=/"},
      {"GET", "/static/with%20space", "/static/*filepath filepath=/with space"},
      {"POST", "/mcp/", "/mcp/*path path=/"},
      {"GET", "/files/index", "/files/index"},
      {"GET", "/files/other", "/files/:name name=other"},
      {"GET", "/files/a/b", "/files/*rest rest=/a/b"},
      {"GET", "/", "/"},
      {"GET", "/?q=1", "/"},
  };
  // The target is streamed into each failure message so a failing case can be identified.
  for (const auto& c : cases) {
    Response resp = r.Serve(Req(c.method, c.target));
    EXPECT_EQ(resp.status, 200) << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
  }
  // An encoded slash is decoded before routing, so it splits segments.
  EXPECT_EQ(r.Serve(Req("GET", "/users/a%2Fb")).status, 404);
  // A parameter needs a non-empty segment.
  EXPECT_EQ(r.Serve(Req("GET", "/users//posts/1")).status, 404);
}

// "%zz" is not a valid escape, so the request answers 400 even though "/x" is registered and would
// otherwise be tried.
TEST(Router, MalformedEscapeIsBadRequest) {
  Router r;
  r.GET("/x", [](Context& c) { c.Status(200); });
  EXPECT_EQ(r.Serve(Req("GET", "/x%zz")).status, 400);
}

// Location keeps the query and escapes exactly as sent, and the HTML body escapes "&" as "&amp;".
// POST gets a bare 307 with no Content-Type. HEAD is also 307 because it is not GET, but its body
// is emptied. "/a b" matches on the decoded path, yet its redirect keeps "%20".
TEST(Router, TrailingSlashRedirectsBeforeMiddleware) {
  std::vector<std::string> log;
  Router r;
  r.Use(Trace(log, "global"));
  r.GET("/sync", Reply(log, "sync"));
  r.POST("/sync", Reply(log, "sync"));
  r.HEAD("/sync", Reply(log, "sync"));
  r.GET("/dir/", Reply(log, "dir"));
  r.GET("/a b", Reply(log, "space"));
  r.POST("/mcp/*path", Reply(log, "mcp"));

  struct Case {
    std::string method, target;
    int status;
    std::string location, content_type, body;
  } cases[] = {
      {"GET", "/sync/", 301, "/sync", "text/html; charset=utf-8",
       "<a href=\"/sync\">Moved Permanently</a>.\n\n"},
      {"GET", "/sync/?a=1&b=x%20y", 301, "/sync?a=1&b=x%20y", "text/html; charset=utf-8",
       "<a href=\"/sync?a=1&amp;b=x%20y\">Moved Permanently</a>.\n\n"},
      {"POST", "/sync/?a=1", 307, "/sync?a=1", "", ""},
      {"HEAD", "/sync/", 307, "/sync", "text/html; charset=utf-8", ""},
      {"GET", "/dir", 301, "/dir/", "text/html; charset=utf-8",
       "<a href=\"/dir/\">Moved Permanently</a>.\n\n"},
      {"POST", "/mcp", 307, "/mcp/", "", ""},
      {"GET", "/a%20b/", 301, "/a%20b", "text/html; charset=utf-8",
       "<a href=\"/a%20b\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    Response resp = r.Serve(Req(c.method, c.target));
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.Header("Location"), c.location) << c.target;
    EXPECT_EQ(resp.Header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
  }
  // None of the redirects entered the global Trace, which shows they were answered before any
  // middleware ran.
  EXPECT_TRUE(log.empty());

  // Only the method's own routes count: no PUT route exists.
  EXPECT_EQ(r.Serve(Req("PUT", "/sync/")).status, 404);
  // Behind a proxy the prefix is kept, stripped of unsafe characters.
  Response prefixed = r.Serve(Req("GET", "/sync/", {{"X-Forwarded-Prefix", "/api<x>//v1"}}));
  EXPECT_EQ(prefixed.Header("Location"), "/apix/v1/sync");
}

// A redirect runs no route's chain, but the refusals' chain (the access
// log) sees it with its answer.
TEST(Router, TrailingSlashRedirectsReachTheRefusalsChain) {
  std::vector<std::string> log;
  std::vector<int> seen;
  Router r;
  r.Use(Trace(log, "global"));
  r.OnRefused({[&](Context& c) {
    c.Next();
    seen.push_back(c.ResponseStatus());
  }});
  r.GET("/ntp", Reply(log, "ntp"));
  r.POST("/sync", Reply(log, "sync"));
  EXPECT_EQ(r.Serve(Req("GET", "/ntp/")).status, 301);
  EXPECT_EQ(r.Serve(Req("POST", "/sync/")).status, 307);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(seen, (std::vector<int>{301, 307}));
}

// Both a missing path and a wrong method on an existing path (only GET /api/x exists) give 404.
// Only router middleware runs; the api group's Trace never does. status_seen is read after Next,
// which shows the 404 is written at the end of the chain, inside the middleware.
TEST(Router, NotFoundRunsOnlyGlobalMiddleware) {
  std::vector<std::string> log;
  int status_seen = 0;
  Router r;
  r.Use([&](Context& c) {
    log.push_back("global");
    c.Next();
    status_seen = c.ResponseStatus();
  });
  r.Group("/api", {Trace(log, "api")}).GET("/x", Reply(log, "x"));

  for (auto [method, target] : {std::pair{"GET", "/api/missing"}, std::pair{"POST", "/api/x"}}) {
    log.clear();
    Response resp = r.Serve(Req(method, target));
    EXPECT_EQ(resp.status, 404) << target;
    EXPECT_EQ(resp.body, "404 page not found");
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain");
    EXPECT_EQ(log, std::vector<std::string>{"global"});
    EXPECT_EQ(status_seen, 404);
  }
}

// The first middleware does not call Next, but the chain still goes on unless it aborts. Without
// Authorization it aborts with 401 JSON, and the 404 body is not added.
TEST(Router, NotFoundKeepsWhatMiddlewareAnswered) {
  Router r;
  r.Use([](Context& c) {
    if (c.Header("Authorization").empty()) c.AbortWithStatusJSON(401, "{}");
  });
  r.Use([](Context& c) {
    c.SetHeader("X-Seen", "1");
    c.Status(418);
  });
  Response denied = r.Serve(Req("GET", "/nope"));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "{}");
  // Status changed without writing: that status, no 404 body.
  Response teapot = r.Serve(Req("GET", "/nope", {{"Authorization", "x"}}));
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "");
  EXPECT_EQ(teapot.Header("X-Seen"), "1");
}

// The NoRoute handler replaces the default 404 answer and still runs inside the router's
// middleware.
TEST(Router, NoRouteHandlersRunAfterGlobalMiddleware) {
  std::vector<std::string> log;
  Router r;
  r.Use(Trace(log, "global"));
  r.NoRoute({[&](Context& c) {
    log.push_back("fallback");
    c.String(200, "index");
  }});
  Response resp = r.Serve(Req("GET", "/app/page"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "index");
  EXPECT_EQ(log, (std::vector<std::string>{"global>", "fallback", "<global"}));
}

// AbortWithStatus skips every later handler in the route and writes no body. The outer middleware
// resumes after Next and can see the abort.
TEST(Router, NextAndAbort) {
  std::vector<std::string> log;
  Router r;
  // Returns without Next: the chain still goes on.
  r.Use([&](Context&) { log.push_back("passive"); });
  r.Use([&](Context& c) {
    log.push_back("outer>");
    c.Next();
    log.push_back(c.IsAborted() ? "<outer aborted" : "<outer");
  });
  r.GET("/open", Reply(log, "open"));
  r.Handle("GET", "/closed",
           {[&](Context& c) {
              log.push_back("guard");
              c.AbortWithStatus(403);
            },
            [&](Context& c) { log.push_back("after-abort"); },
            Reply(log, "closed")});

  r.Serve(Req("GET", "/open"));
  EXPECT_EQ(log, (std::vector<std::string>{"passive", "outer>", "open", "<outer"}));
  log.clear();
  Response resp = r.Serve(Req("GET", "/closed"));
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(log, (std::vector<std::string>{"passive", "outer>", "guard", "<outer aborted"}));
}

// HEAD is checked separately because its body is always empty, yet the Content-Type set by String
// is kept.
TEST(Router, AnyAndHead) {
  Router r;
  r.Any("/any", [](Context& c) { c.String(200, std::string(c.Method())); });
  for (std::string m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    EXPECT_EQ(r.Serve(Req(m, "/any")).body, m);
  }
  Response head = r.Serve(Req("HEAD", "/any"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");  // headers only
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
}

// The throws cover a duplicate method and pattern, ":other" where ":id" already sits, a second
// catch-all at the same position, a catch-all not last, and a catch-all with no name.
TEST(Router, RegistrationErrors) {
  Router r;
  auto h = [](Context&) {};
  r.GET("/a/:id", h);
  r.GET("/s/*rest", h);
  EXPECT_THROW(r.GET("/a/:id", h), std::logic_error);
  EXPECT_THROW(r.GET("/a/:other/x", h), std::logic_error);
  EXPECT_THROW(r.GET("/s/*again", h), std::logic_error);
  EXPECT_THROW(r.GET("/x/*rest/more", h), std::logic_error);
  EXPECT_THROW(r.GET("/x/*", h), std::logic_error);
  EXPECT_NO_THROW(r.POST("/a/:id", h));  // another method is another tree
  // Serving freezes the router, after which both route registration and Use throw.
  r.Serve(Req("GET", "/"));
  EXPECT_THROW(r.GET("/late", h), std::logic_error);
  EXPECT_THROW(r.Use(h), std::logic_error);
}

}  // namespace
}  // namespace taskwren::http
