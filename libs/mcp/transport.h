#pragma once
// The streamable HTTP transport, stateful, answering every request with one
// JSON body (never an event stream):
//   POST    one JSON-RPC message. initialize opens a session and returns its
//           id in Mcp-Session-Id; every later message must carry that
//           header (missing: 400, unknown or expired: 404). Notifications
//           and client responses: 202 with no body.
//   DELETE  ends the session named by Mcp-Session-Id (204).
//   other   405: the server sends nothing of its own, so there is no GET
//           stream.
// MCP-Protocol-Version, when present, must name a supported version (400).
// There is no Host-header check: requests arrive through the gateway.
//
// Answers share one budget in bytes from the call until their last byte is
// sent (the charge rides on the request's context, which lives that long),
// counted for each user too (X-Zt-User-Id, else the peer's address): when a
// call finds no room and another user holds more than half, that user's
// oldest answers are cut off (their connections closed) until it fits. The
// server cuts off an answer its peer does not read (see
// http::ServerOptions::body_stall_timeout).
//
// Sessions live in memory. Their number is capped: a new session beyond
// the cap replaces the one unused for the longest time. A session unused
// for the idle time-out is gone.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/http/body_budget.h"
#include "libs/http/context.h"
#include "libs/mcp/mcp.h"

namespace taskwren::mcp {

inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";
// The context value that holds a call's AnswerCharge until it is sent.
inline constexpr std::string_view kAnswerChargeKey = "mcp.answer_charge";

struct TransportOptions {
  size_t max_sessions = 1000;  // at least 1
  std::chrono::steady_clock::duration session_idle_timeout = std::chrono::minutes(30);
  // null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Bytes that the answers of all calls may hold together while they are
  // built and sent; a call that would pass it gets an error result. 0: no
  // bound.
  size_t answer_budget = size_t{128} << 20;
};

class StreamableHTTPHandler {
 public:
  // server_for gives the server of a request (never null).
  StreamableHTTPHandler(std::function<const Server*(const http::Context&)> server_for,
                        TransportOptions options = {});

  // Answers one HTTP request. Thread-safe.
  void Serve(http::Context& c);

  size_t SessionCount() const;

 private:
  struct Session {
    std::string protocol_version;
    std::chrono::steady_clock::time_point last_used;
  };
  std::chrono::steady_clock::time_point Now() const;
  void ServePost(http::Context& c);
  void ServeDelete(http::Context& c);
  std::string NewSession(std::string protocol_version);
  // Refreshes and gives true when the session is live.
  bool TouchSession(const std::string& id);

  std::function<const Server*(const http::Context&)> server_for_;
  TransportOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
  http::ByteBudget answers_;
};

}  // namespace taskwren::mcp
