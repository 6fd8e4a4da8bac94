#pragma once
// Routes and route groups. A route's handler chain is composed when the
// route is registered: the group's middleware as it stands at that moment
// (its parent's, copied when the group was made, then its own) followed by
// the route's handlers. So middleware must be added before the routes and
// groups it should cover; start-up does exactly that. The 404 chain is the
// router's own middleware plus NoRoute handlers, taken when serving starts.
//
// Matching uses the decoded path; per position a static segment wins over
// ":param", which wins over "/*catchall". A path that matches nothing but
// would with its trailing slash removed (or one added) is redirected before
// any middleware runs: 301 for GET, 307 otherwise. Anything else answers
// 404 "404 page not found" after the router's middleware ran.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/http/context.h"

namespace taskwren::http {

namespace detail {
struct RouterAccess;
}

// A request for Router::Serve: runs through routing and handlers without a
// socket.
struct Request {
  std::string method = "GET";
  std::string target = "/";  // path[?query], escaped as on the wire
  std::vector<HeaderField> headers;
  std::string body;
  std::string remote_addr = "192.0.2.1:1234";
};

// What Serve produced. Date and Content-Length are the server's business and
// are not included; a HEAD response has an empty body.
struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  std::optional<FileBody> file;

  std::string Header(std::string_view name) const;  // first value, case-insensitive
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

class Router;

// Handle on a registered route (on every method's route for Any).
class Route {
 public:
  // Largest request body accepted for this route, in bytes (default: the
  // server's default_body_limit). A larger Content-Length answers 413.
  Route& BodyLimit(size_t bytes);
  // The chain never blocks: its I/O loop need not be watched (and taken
  // over) while it runs.
  Route& Inline(bool on = true);

 private:
  friend class RouterGroup;
  std::vector<detail::RouteEntry*> entries_;
};

class RouterGroup {
 public:
  RouterGroup(const RouterGroup&) = delete;
  RouterGroup& operator=(const RouterGroup&) = delete;
  virtual ~RouterGroup();

  // Appends middleware for routes and groups registered from now on.
  RouterGroup& Use(Handler middleware);
  // A sub-group at BasePath()+relative_path; owned by the router.
  RouterGroup& Group(std::string_view relative_path, std::vector<Handler> middleware = {});

  // Patterns: static segments, ":name" (one non-empty segment) and a final
  // "/*name" (the rest, leading '/' included). Registering the same method
  // and pattern twice, a catch-all that is not last, or two parameter names
  // at one position throws std::logic_error.
  Route Handle(std::string_view method, std::string_view relative_path,
               std::vector<Handler> handlers);
  Route GET(std::string_view path, Handler h);
  Route POST(std::string_view path, Handler h);
  Route PUT(std::string_view path, Handler h);
  Route DELETE(std::string_view path, Handler h);
  Route PATCH(std::string_view path, Handler h);
  Route HEAD(std::string_view path, Handler h);
  Route OPTIONS(std::string_view path, Handler h);
  // GET POST PUT PATCH HEAD OPTIONS DELETE CONNECT TRACE.
  Route Any(std::string_view path, Handler h);

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Router* router, std::string base, std::vector<Handler> handlers);

 private:
  friend class Router;
  Router* router_;
  std::string base_;
  std::vector<Handler> handlers_;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router() override;

  // Handlers run after the router's middleware when no route matches.
  void NoRoute(std::vector<Handler> handlers);
  // Middleware that also sees the requests the server refuses before
  // routing (400, 413, 417, 431, 503) and the trailing-slash redirects: the
  // answer, already written, is the rest of its chain. For the access log.
  void OnRefused(std::vector<Handler> handlers);
  // Whether ClientIP believes X-Forwarded-For / X-Real-IP (default true).
  void TrustForwardedHeaders(bool on);

  // Runs one request through routing and handlers (tests, in-process use).
  // Not for concurrent use with registration.
  Response Serve(Request req);

  // Ends registration (later registration throws std::logic_error); called
  // by Serve and Server::Run. Idempotent and thread-safe.
  void Freeze();

 private:
  friend class RouterGroup;
  friend struct detail::RouterAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskwren::http
