/*
 * Serves the stateful streamable HTTP transport: Serve routes by method, and ServePost checks one
 * JSON-RPC message in a fixed order (media type, protocol header, parse, object shape, jsonrpc
 * version, method and id types) before any session lookup, so malformed input gets a 400 even
 * without a session. An initialize request opens a session through NewSession and returns its id
 * in a header, and every other message must name a live session, which TouchSession refreshes.
 * Sessions sit in a map guarded by mu_, stamped with times from Now so a clock can be injected.
 * Each call with a budget gets an AnswerCharge on the shared answers_ budget, kept on the context
 * until the body is sent.
 */
#include "libs/mcp/transport.h"

#include <openssl/rand.h>

#include <boost/json.hpp>

#include <algorithm>
#include <memory>

#include "libs/json/json.h"
#include "libs/text/case.h"
#include "libs/text/trim.h"

namespace taskwren::mcp {

namespace {

// A default-constructed value is JSON null; errors are sent with it because they are raised
// before, or without, a usable request id.
const boost::json::value kNullId;

void Reply(http::Context& c, int status, std::string_view body) { c.JSON(status, body); }

void ReplyError(http::Context& c, int status, int code, std::string_view message) {
  Reply(c, status, ErrorResponse(kNullId, code, message));
}

// Only strings and integers pass: null, 1.5, arrays and objects are rejected as ids.
bool ValidId(const boost::json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

// Media type of a Content-Type value, lower-cased, parameters dropped.
std::string MediaType(std::string_view content_type) {
  // With no ';' find gives npos and the whole value is kept; "Application/JSON; charset=utf-8"
  // becomes "application/json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  return text::AsciiLower(text::TrimSpace(t));
}

std::string RandomSessionID() {
  unsigned char raw[16];
  // An empty id signals that the random source failed; NewSession and ServePost check for it.
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : raw) {
    // Each byte gives two lowercase hex digits, high nibble first (0xA3 gives "a3"), so 16 bytes
    // make a 32-character id.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

}  // namespace

StreamableHTTPHandler::StreamableHTTPHandler(std::function<const Server*(const http::Context&)> server_for,
                                             TransportOptions options)
    : server_for_(std::move(server_for)), options_(std::move(options)) {
  // A cap of 0 is raised to 1, so the eviction loop in NewSession always has a size it can get
  // below.
  if (options_.max_sessions == 0) options_.max_sessions = 1;
  // With a budget of 0 no limit is set here, and ServePost creates no charge either.
  if (options_.answer_budget > 0) answers_.SetLimit(options_.answer_budget);
  // Oldest-first order makes the budget cut a holder's oldest answers first, as the header
  // describes.
  answers_.SetOrder(http::ByteBudget::Order::kOldestFirst);
}

std::chrono::steady_clock::time_point StreamableHTTPHandler::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

size_t StreamableHTTPHandler::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::string StreamableHTTPHandler::NewSession(std::string protocol_version) {
  // The random id is drawn before taking mu_, so RAND_bytes does not run under the lock.
  std::string id = RandomSessionID();
  if (id.empty()) return id;
  const auto now = Now();
  std::lock_guard lock(mu_);
  // Expired sessions are swept only when the map is full; below the cap they stay until
  // TouchSession or a later sweep finds them.
  if (sessions_.size() >= options_.max_sessions) {
    std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.last_used >= options_.session_idle_timeout; });
  }
  // If the sweep freed nothing, sessions are evicted by least recent use: with a cap of 3 and last
  // uses at 3, 1 and 2 seconds, the one used at 1 second goes.
  while (sessions_.size() >= options_.max_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    sessions_.erase(oldest);
  }
  sessions_[id] = Session{std::move(protocol_version), now};
  return id;
}

bool StreamableHTTPHandler::TouchSession(const std::string& id) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // Expiry is checked lazily and inclusively: with a 10-minute time-out, a session unused for
  // exactly 10 minutes is erased and reported missing.
  if (now - it->second.last_used >= options_.session_idle_timeout) {
    sessions_.erase(it);
    return false;
  }
  it->second.last_used = now;
  return true;
}

void StreamableHTTPHandler::Serve(http::Context& c) {
  const std::string_view method = c.Method();
  if (method == "POST") return ServePost(c);
  if (method == "DELETE") return ServeDelete(c);
  // The Allow header lists the only two methods this handler serves.
  c.SetHeader("Allow", "POST, DELETE");
  ReplyError(c, 405, kTransportError, "Method not allowed");
}

void StreamableHTTPHandler::ServeDelete(http::Context& c) {
  const std::string id = c.Header(kSessionIdHeader);
  if (id.empty()) return ReplyError(c, 400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
  bool erased;
  {
    std::lock_guard lock(mu_);
    // The erase happens under the lock, while the reply is written after the lock is released.
    erased = sessions_.erase(id) > 0;
  }
  if (!erased) return ReplyError(c, 404, kSessionNotFound, "Session not found");
  c.Status(204);
}

void StreamableHTTPHandler::ServePost(http::Context& c) {
  // A request with no Content-Type at all is accepted; only a present, non-JSON media type gets
  // 415.
  if (c.HasHeader("Content-Type") && MediaType(c.Header("Content-Type")) != "application/json") {
    return ReplyError(c, 415, kTransportError, "Unsupported Media Type: Content-Type must be application/json");
  }
  // The header is optional, but when present it is checked for every message, initialize included.
  if (c.HasHeader(kProtocolVersionHeader)) {
    const std::string v = c.Header(kProtocolVersionHeader);
    if (!IsSupportedProtocolVersion(v)) {
      return ReplyError(c, 400, kTransportError, "Bad Request: Unsupported protocol version: " + v);
    }
  }
  auto parsed = json::Parse(c.Body());
  if (!parsed) return ReplyError(c, 400, kParseError, "Parse error");
  const boost::json::object* msg = parsed->if_object();
  // A top-level array is a JSON-RPC batch, which gets its own error text.
  if (msg == nullptr) {
    return ReplyError(c, 400, kInvalidRequest,
                      parsed->is_array() ? "Invalid Request: batches are not supported" : "Invalid Request");
  }
  const boost::json::value* version = msg->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return ReplyError(c, 400, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  const boost::json::value* method_v = msg->if_contains("method");
  const boost::json::value* id = msg->if_contains("id");
  // A message with no method, an id, and a result or error is a reply from the client; it skips
  // the method and id checks below.
  const bool is_response = method_v == nullptr && id != nullptr &&
                           (msg->contains("result") || msg->contains("error"));
  if (!is_response) {
    if (method_v == nullptr || !method_v->is_string()) {
      return ReplyError(c, 400, kInvalidRequest, "Invalid Request: method must be a string");
    }
    if (id != nullptr && !ValidId(*id)) {
      return ReplyError(c, 400, kInvalidRequest, "Invalid Request: id must be a string or an integer");
    }
  }
  // Responses get an empty method, so none of the comparisons that follow match them.
  const std::string_view method = method_v != nullptr && method_v->is_string()
                                      ? std::string_view(method_v->as_string())
                                      : std::string_view();
  const boost::json::value* params = msg->if_contains("params");
  const Server* server = server_for_(c);

  // An initialize without an id is a notification and falls through to the ordinary session
  // checks.
  if (method == "initialize" && id != nullptr) {
    // Any Mcp-Session-Id on initialize is refused, so a second initialize inside a session gets
    // 400 rather than a new session.
    if (c.HasHeader(kSessionIdHeader)) {
      return ReplyError(c, 400, kInvalidRequest, "Invalid Request: initialize must not carry Mcp-Session-Id");
    }
    std::string_view requested;
    if (params != nullptr && params->is_object()) {
      // requested stays empty when params or protocolVersion is missing or not a string, leaving
      // the choice to NegotiateProtocolVersion.
      if (const boost::json::value* pv = params->as_object().if_contains("protocolVersion"); pv && pv->is_string()) {
        requested = pv->as_string();
      }
    }
    const std::string_view negotiated = NegotiateProtocolVersion(requested);
    std::string session = NewSession(std::string(negotiated));
    if (session.empty()) return ReplyError(c, 500, kInternalError, "Internal error: no session id");
    c.SetHeader(kSessionIdHeader, session);
    return Reply(c, 200, ResultResponse(*id, server->InitializeResult(negotiated)));
  }

  // An absent header reads as empty and is treated as missing.
  const std::string session = c.Header(kSessionIdHeader);
  if (session.empty()) return ReplyError(c, 400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
  if (!TouchSession(session)) return ReplyError(c, 404, kSessionNotFound, "Session not found");

  // Notifications and client responses refresh the session, get 202, and never reach the server.
  if (is_response || id == nullptr) {
    c.Status(202);
    return;
  }
  CallContext ctx;
  // These lambdas hold the context by reference; they are valid only while HandleRequest runs on
  // this request.
  ctx.header = [&c](std::string_view name) { return c.Header(name); };
  ctx.value = [&c](std::string_view key) { return c.Get(key); };
  ctx.session_id = session;
  std::shared_ptr<AnswerCharge> charge;
  if (options_.answer_budget > 0) {
    // The holder is keyed by the user-id header, else the peer address; the closer lets the budget
    // cut this connection off.
    charge = std::make_shared<AnswerCharge>(answers_, options_.answer_budget,
                                            http::detail::HolderOf(c.Header("X-Zt-User-Id"), c.RemoteAddr()),
                                            c.Closer());
    ctx.answer = charge.get();
  }
  // A tool may already have grown the charge through ctx.answer while it ran.
  std::string answer = server->HandleRequest(ctx, method, *id, params);
  // Grow returning false means the built answer did not fit in the budget.
  if (charge && !charge->Grow(answer.size())) {
    if (method == "tools/call") {
      // Swapping with an empty string frees the large buffer before the refusal is built, so both
      // are never held together.
      std::string().swap(answer);
      answer = ResultResponse(*id, ToolResultJSON(ToolResult::Failure(charge->Refusal())));
    }
    // A refusal is small and passes where large answers have filled their
    // share; other answers (lists, pings) are small and go out as they are.
    charge->Grow(answer.size());
  }
  // Held until the answer is sent: the context's values live that long.
  if (charge) c.Set(std::string(kAnswerChargeKey), std::shared_ptr<void>(std::move(charge)));
  // Handed over rather than copied: an answer may be large.
  c.Data(200, http::kMimeJSON, std::move(answer));
}

}  // namespace taskwren::mcp
