#pragma once
// Shared between router.cc, context.cc and server.cc; not part of the API.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/http/context.h"

namespace taskwren::http {
class Router;
namespace detail {

struct RouteEntry {
  std::string method;
  std::string pattern;
  std::vector<Handler> chain;  // group middleware (outer first) + route handlers
  size_t body_limit = 0;       // 0: the server's default
  bool run_inline = false;
};

enum class Outcome : unsigned char { kRoute, kRedirect, kNotFound };

struct ContextAccess {
  // Clears per-request state, keeping buffers for reuse.
  static void Reset(Context& c);
  // Sets method and target (views must outlive the request) and splits the
  // target; false when the path does not percent-decode.
  static bool SetRequest(Context& c, std::string_view method, std::string_view target);
  static std::vector<std::pair<std::string_view, std::string_view>>& RequestHeaders(Context& c) {
    return c.req_headers_;
  }
  static std::string& Body(Context& c) { return c.body_; }
  static std::string& RemoteAddr(Context& c) { return c.remote_addr_; }
  static std::string& ResponseBody(Context& c) { return c.resp_body_; }
  static std::vector<HeaderField>& ResponseHeaders(Context& c) { return c.resp_headers_; }
  static std::optional<FileBody>& File(Context& c) { return c.file_; }
  static void SetTrustForwarded(Context& c, bool on) { c.trust_forwarded_ = on; }
  static void SetCloser(Context& c, std::function<void(uint64_t)> f) { c.closer_ = std::move(f); }
  static void SetSerial(Context& c, uint64_t n) { c.serial_ = n; }
  static void SetRoute(Context& c, const RouteEntry* r) { c.route_ = r; }
  static const RouteEntry* RouteOf(const Context& c) { return c.route_; }
  static std::vector<std::pair<std::string_view, std::string_view>>& Params(Context& c) {
    return c.params_;
  }
  static void RunChain(Context& c, const std::vector<Handler>* chain) {
    c.chain_ = chain;
    c.index_ = -1;
    c.Next();
  }
  static void ForceStatus(Context& c, int status) { c.status_ = status; }
  static void MarkWritten(Context& c) { c.written_ = true; }
  // Forgets the response built so far, keeping the request.
  static void ClearResponse(Context& c);
  // Replaces whatever was built with a bare status (the server's last resort).
  static void ReplaceWithStatus(Context& c, int status);
};

// http.Redirect semantics: resolves and cleans a relative location, sets
// Location (non-ASCII bytes %-escaped), and for GET/HEAD without a
// Content-Type a small HTML body (GET only).
void WriteRedirect(Context& c, std::string url, int code);

struct RouterAccess {
  static Outcome Resolve(const Router& r, Context& c);
  static void Run(const Router& r, Context& c, Outcome o);
  // The OnRefused middleware over a response already written.
  static void RunRefused(const Router& r, Context& c);
};

}  // namespace detail
}  // namespace taskwren::http
