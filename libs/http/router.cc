/*
 * Routes requests by method and path through one tree per HTTP method, built from patterns
 * registered on a Router and its nested RouterGroups. Handle joins a group's base path with the
 * relative pattern, puts the group's middleware before the handlers, stores the entry in a deque
 * so its address stays fixed, and inserts it into the method's tree. Registration is open only
 * until Freeze, which Serve calls first and which also builds the not-found chain. Resolve then
 * sorts a Context into a route, a trailing-slash redirect or not found, and Run executes the
 * matching chain.
 */
#include "libs/http/router.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "libs/http/escape.h"
#include "libs/http/internal.h"

namespace taskwren::http {
namespace detail {
namespace {

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// One segment position in a route tree. Static children keep insertion order and are searched
// linearly. A node has at most one parameter child, whose name every pattern through it shares,
// and at most one catch-all, which ends its pattern; route is the entry whose pattern ends exactly
// here.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  RouteEntry* catch_all = nullptr;
  std::string catch_all_name;
  RouteEntry* route = nullptr;
};

struct Tree {
  std::string method;
  Node root;
};

[[noreturn]] void Conflict(const std::string& method, const std::string& pattern,
                           std::string_view why) {
  throw std::logic_error("http: route " + method + " " + pattern + ": " + std::string(why));
}

// Walks the pattern one '/'-separated segment at a time from just past the leading slash, creating
// nodes as needed. An empty segment is an ordinary static key, so "/" ends at the root's "" child
// and "/a/" at the "" child under "a", which keeps "/a" and "/a/" distinct routes. For
// "/users/:id", "users" gives a static child, ":id" its parameter child, and the entry lands on
// that node.
void Insert(Node& root, RouteEntry* e) {
  const std::string& p = e->pattern;
  if (p.empty() || p.front() != '/') Conflict(e->method, p, "path must begin with '/'");
  Node* n = &root;
  size_t pos = 1;
  while (true) {
    const size_t slash = p.find('/', pos);
    const bool last = slash == std::string::npos;
    std::string_view seg = std::string_view(p).substr(pos, last ? std::string::npos : slash - pos);
    if (!seg.empty() && seg.front() == '*') {
      if (!last) Conflict(e->method, p, "catch-all must be the last segment");
      if (seg.size() == 1) Conflict(e->method, p, "catch-all needs a name");
      if (n->catch_all) Conflict(e->method, p, "duplicate catch-all");
      n->catch_all = e;
      n->catch_all_name = std::string(seg.substr(1));
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) Conflict(e->method, p, "parameter needs a name");
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      } else if (n->param_name != name) {
        Conflict(e->method, p, "parameter name conflicts with ':" + n->param_name + "'");
      }
      n = n->param.get();
    } else {
      Node* child = nullptr;
      for (auto& [s, c] : n->statics) {
        if (s == seg) child = c.get();
      }
      if (!child) {
        n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        child = n->statics.back().second.get();
      }
      n = child;
    }
    // The pattern ends here; an entry already at this node means the same method and path were
    // registered before.
    if (last) {
      if (n->route) Conflict(e->method, p, "already registered");
      n->route = e;
      return;
    }
    pos = slash + 1;
  }
}

// `pos` is the start of a segment; path[pos - 1] == '/'.
const RouteEntry* Match(const Node& n, std::string_view path, size_t pos, Params& out) {
  // Tries, in this order of precedence, the equal static child, then the parameter child (never
  // for an empty segment), then the catch-all, backtracking when a branch fails. A capture pushed
  // for the parameter is popped again if nothing under it matches, so out holds only the captures
  // of the route returned.
  const size_t slash = path.find('/', pos);
  const bool last = slash == std::string_view::npos;
  const std::string_view seg = path.substr(pos, last ? std::string_view::npos : slash - pos);
  for (const auto& [s, child] : n.statics) {
    if (s != seg) continue;
    if (last) {
      if (child->route) return child->route;
    } else if (const RouteEntry* r = Match(*child, path, slash + 1, out)) {
      return r;
    }
    // Insert never stores two static children with one key, so no later child can equal seg.
    break;
  }
  if (n.param && !seg.empty()) {
    out.emplace_back(n.param_name, seg);
    if (last) {
      if (n.param->route) return n.param->route;
    } else if (const RouteEntry* r = Match(*n.param, path, slash + 1, out)) {
      return r;
    }
    out.pop_back();
  }
  if (n.catch_all) {
    out.emplace_back(n.catch_all_name, path.substr(pos - 1));
    return n.catch_all;
  }
  return nullptr;
}

const RouteEntry* MatchPath(const Node& root, std::string_view path, Params& out) {
  if (path.empty() || path.front() != '/') return nullptr;
  return Match(root, path, 1, out);
}

// An empty rel returns base as given. Otherwise the joined path goes through CleanPath, and a
// trailing slash on rel is put back if the result lacks one, so a pattern ending in '/' still
// registers its own route.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined(base);
  joined += '/';
  joined += rel;
  std::string out = CleanPath(joined);
  if (rel.back() == '/' && out.back() != '/') out += '/';
  return out;
}

// X-Forwarded-Prefix as a safe prefix, "" when absent.
std::string ForwardedPrefix(const Context& c) {
  // A CleanPath result of "." counts as no prefix. Every character other than ASCII letters,
  // digits, '/' and '-' is then dropped, and a slash right after another is skipped, since
  // dropping can leave two together: "/a/_/b" becomes "/a/b".
  std::string p = CleanPath(c.Header("X-Forwarded-Prefix"));
  if (p == ".") return {};
  std::string out;
  for (char ch : p) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '/' || ch == '-';
    if (!ok) continue;
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(ch);
  }
  return out;
}

}  // namespace
}  // namespace detail

// routes is a deque because trees and Route handles keep RouteEntry pointers, and pushing or
// popping at its back leaves the other elements in place. groups holds unique_ptrs so the
// references Group returns survive later growth. no_route_chain is filled only by Freeze.
struct Router::Impl {
  std::deque<detail::RouteEntry> routes;
  std::vector<std::unique_ptr<RouterGroup>> groups;
  std::vector<detail::Tree> trees;
  std::vector<Handler> no_route;
  std::vector<Handler> no_route_chain;
  std::vector<Handler> refused;
  bool trust_forwarded = true;
  std::once_flag freeze_once;
  // Set once inside Freeze with release order and read by CheckOpen with acquire order.
  std::atomic<bool> frozen{false};

  const detail::Tree* FindTree(std::string_view method) const {
    for (const auto& t : trees) {
      if (t.method == method) return &t;
    }
    return nullptr;
  }
  // Use, Group, Handle, NoRoute, OnRefused and TrustForwardedHeaders call this first, so each of
  // them throws once the router has been frozen by Serve.
  void CheckOpen() const {
    if (frozen.load(std::memory_order_acquire)) {
      throw std::logic_error("http: registration after the router started serving");
    }
  }
};

// ---- Route

Route& Route::BodyLimit(size_t bytes) {
  // Applies to every entry the Route holds, which for one made by Any means one entry per method.
  for (auto* e : entries_) e->body_limit = bytes;
  return *this;
}

Route& Route::Inline(bool on) {
  for (auto* e : entries_) e->run_inline = on;
  return *this;
}

// ---- RouterGroup

RouterGroup::RouterGroup(Router* router, std::string base, std::vector<Handler> handlers)
    : router_(router), base_(std::move(base)), handlers_(std::move(handlers)) {}

RouterGroup::~RouterGroup() = default;

RouterGroup& RouterGroup::Use(Handler middleware) {
  router_->impl_->CheckOpen();
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup& RouterGroup::Group(std::string_view relative_path, std::vector<Handler> middleware) {
  auto& impl = *router_->impl_;
  impl.CheckOpen();
  // The child copies the parent's middleware now, so middleware the parent gains later through Use
  // reaches neither this group nor its routes.
  std::vector<Handler> handlers = handlers_;
  for (auto& h : middleware) handlers.push_back(std::move(h));
  impl.groups.push_back(std::unique_ptr<RouterGroup>(
      new RouterGroup(router_, detail::JoinPaths(base_, relative_path), std::move(handlers))));
  return *impl.groups.back();
}

Route RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                          std::vector<Handler> handlers) {
  auto& impl = *router_->impl_;
  impl.CheckOpen();
  detail::RouteEntry entry;
  entry.method = std::string(method);
  entry.pattern = detail::JoinPaths(base_, relative_path);
  // Likewise the chain is a snapshot of the group's middleware at this call, followed by the
  // route's own handlers.
  entry.chain = handlers_;
  for (auto& h : handlers) entry.chain.push_back(std::move(h));

  detail::Tree* tree = nullptr;
  for (auto& t : impl.trees) {
    if (t.method == method) tree = &t;
  }
  if (!tree) {
    impl.trees.push_back(detail::Tree{std::string(method), {}});
    tree = &impl.trees.back();
  }
  // The entry is stored before insertion so the tree points at its final address; if Insert throws
  // on a conflict, the entry is removed again and the exception reaches the caller.
  impl.routes.push_back(std::move(entry));
  detail::RouteEntry* e = &impl.routes.back();
  try {
    detail::Insert(tree->root, e);
  } catch (...) {
    impl.routes.pop_back();
    throw;
  }
  Route r;
  r.entries_.push_back(e);
  return r;
}

Route RouterGroup::GET(std::string_view path, Handler h) { return Handle("GET", path, {std::move(h)}); }
Route RouterGroup::POST(std::string_view path, Handler h) { return Handle("POST", path, {std::move(h)}); }
Route RouterGroup::PUT(std::string_view path, Handler h) { return Handle("PUT", path, {std::move(h)}); }
Route RouterGroup::DELETE(std::string_view path, Handler h) { return Handle("DELETE", path, {std::move(h)}); }
Route RouterGroup::PATCH(std::string_view path, Handler h) { return Handle("PATCH", path, {std::move(h)}); }
Route RouterGroup::HEAD(std::string_view path, Handler h) { return Handle("HEAD", path, {std::move(h)}); }
Route RouterGroup::OPTIONS(std::string_view path, Handler h) { return Handle("OPTIONS", path, {std::move(h)}); }

Route RouterGroup::Any(std::string_view path, Handler h) {
  Route all;
  // Registers the path for each of these nine methods with a copy of h; the returned Route spans
  // all of them, so BodyLimit or Inline set on it reaches each.
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Route r = Handle(m, path, {h});
    all.entries_.push_back(r.entries_.front());
  }
  return all;
}

// ---- Router

Router::Router() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::NoRoute(std::vector<Handler> handlers) {
  impl_->CheckOpen();
  impl_->no_route = std::move(handlers);
}

void Router::OnRefused(std::vector<Handler> handlers) {
  impl_->CheckOpen();
  impl_->refused = std::move(handlers);
}

void Router::TrustForwardedHeaders(bool on) {
  impl_->CheckOpen();
  impl_->trust_forwarded = on;
}

// The body runs only once, however often Serve calls this. The not-found chain is the router's own
// middleware at that moment followed by the NoRoute handlers, and the frozen flag is set only
// after the chain is built.
void Router::Freeze() {
  std::call_once(impl_->freeze_once, [this] {
    impl_->no_route_chain = handlers_;
    for (const auto& h : impl_->no_route) impl_->no_route_chain.push_back(h);
    impl_->frozen.store(true, std::memory_order_release);
  });
}

// Serves one in-memory request synchronously. A request line that SetRequest rejects answers 400
// with no handler run; otherwise headers, body and remote address go into a fresh Context, which
// is resolved and run. For HEAD the handler's body is dropped while status and headers are kept.
Response Router::Serve(Request req) {
  Freeze();
  Context c;
  Response resp;
  using A = detail::ContextAccess;
  if (!A::SetRequest(c, req.method, req.target)) {
    resp.status = 400;
    return resp;
  }
  for (const auto& h : req.headers) A::RequestHeaders(c).emplace_back(h.name, h.value);
  A::Body(c) = std::move(req.body);
  A::RemoteAddr(c) = req.remote_addr;
  const detail::Outcome o = detail::RouterAccess::Resolve(*this, c);
  detail::RouterAccess::Run(*this, c, o);
  resp.status = c.ResponseStatus();
  resp.headers = std::move(A::ResponseHeaders(c));
  if (req.method != "HEAD") resp.body = std::move(A::ResponseBody(c));
  resp.file = std::move(A::File(c));
  return resp;
}

// Returns the first header with the name, compared case-insensitively; "" when absent, so an
// absent header looks like an empty one.
std::string Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsFold(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualsFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

namespace detail {

// Without a tree for the method the result is not found, never a redirect. After a failed match
// params is cleared, and the path with its trailing slash toggled is tried: "/users/" tries
// "/users", and "/users" tries "/users/". A hit gives kRedirect. CONNECT, "/" and an empty path
// are never redirected, and the alternative is matched into scratch so its captures never reach
// the Context.
Outcome RouterAccess::Resolve(const Router& r, Context& c) {
  const Router::Impl& impl = *r.impl_;
  ContextAccess::SetTrustForwarded(c, impl.trust_forwarded);
  auto& params = ContextAccess::Params(c);
  params.clear();
  const Tree* tree = impl.FindTree(c.Method());
  if (!tree) return Outcome::kNotFound;
  const std::string_view path = c.Path();
  if (const RouteEntry* e = MatchPath(tree->root, path, params)) {
    ContextAccess::SetRoute(c, e);
    return Outcome::kRoute;
  }
  params.clear();
  if (c.Method() != "CONNECT" && path != "/" && !path.empty()) {
    std::string alt(path);
    if (alt.size() > 1 && alt.back() == '/') {
      alt.pop_back();
    } else {
      alt.push_back('/');
    }
    Params scratch;
    if (MatchPath(tree->root, alt, scratch)) return Outcome::kRedirect;
  }
  return Outcome::kNotFound;
}

void RouterAccess::RunRefused(const Router& r, Context& c) {
  // Does nothing when no OnRefused handlers are set.
  if (r.impl_->refused.empty()) return;
  ContextAccess::SetTrustForwarded(c, r.impl_->trust_forwarded);
  ContextAccess::RunChain(c, &r.impl_->refused);
}

void RouterAccess::Run(const Router& r, Context& c, Outcome o) {
  switch (o) {
    case Outcome::kRoute:
      ContextAccess::RunChain(c, &ContextAccess::RouteOf(c)->chain);
      return;
    case Outcome::kRedirect: {
      std::string p = ForwardedPrefix(c);
      if (!p.empty()) p += '/';
      p += c.Path();
      if (p.size() > 1 && p.back() == '/') {
        p.pop_back();
      } else {
        p.push_back('/');
      }
      std::string url = EscapePathForLocation(p);
      if (!c.RawQuery().empty()) {
        url += '?';
        url += c.RawQuery();
      }
      // GET gets 301 and any other method 307, which tells clients to repeat the request with the
      // same method and body.
      WriteRedirect(c, std::move(url), c.Method() == "GET" ? 301 : 307);
      // No route's chain runs for it; the access log still sees it.
      RunRefused(r, c);
      return;
    }
    case Outcome::kNotFound:
      // The status is 404 before the chain runs. If no handler wrote and the status is still 404,
      // any Content-Type is replaced with text/plain and the default body is set; a status changed
      // by a handler keeps whatever body that handler set. Either way the response is then marked
      // written.
      ContextAccess::ForceStatus(c, 404);
      ContextAccess::RunChain(c, &r.impl_->no_route_chain);
      if (c.Written()) return;
      if (c.ResponseStatus() == 404) {
        auto& hs = ContextAccess::ResponseHeaders(c);
        std::erase_if(hs, [](const HeaderField& h) { return EqualsFold(h.name, "Content-Type"); });
        hs.push_back({"Content-Type", "text/plain"});
        ContextAccess::ResponseBody(c) = "404 page not found";
      }
      ContextAccess::MarkWritten(c);
      return;
  }
}

}  // namespace detail
}  // namespace taskwren::http
