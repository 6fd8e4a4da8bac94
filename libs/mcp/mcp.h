#pragma once
// A small Model Context Protocol server: JSON-RPC 2.0 methods (initialize,
// ping, tools/list, tools/call) over a registry of tools whose arguments are
// checked against their JSON Schema before the handler runs. The HTTP side
// (sessions, the streamable HTTP transport) is in transport.h.
//
// Tools are registered before serving starts; afterwards the server is only
// read, so any number of threads may call into it at once.
#include <boost/json/value.hpp>

#include <any>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/body_budget.h"

namespace taskwren::mcp {

class CompiledSchema;

// What one call's answer holds of the budget that the answers of all calls
// share while they are built and sent; given back when the charge ends.
class AnswerCharge {
 public:
  explicit AnswerCharge(http::ByteBudget& budget, size_t limit) : charge_(&budget), limit_(limit) {}
  // Counted for `holder` (see http::detail::HolderOf): when another
  // holder's answer finds no room and this holder holds more than half,
  // its oldest answers are taken back and `cut_off` closes the connection
  // such an answer goes out on.
  AnswerCharge(http::ByteBudget& budget, size_t limit, std::string_view holder, std::function<void()> cut_off)
      : charge_(&budget), limit_(limit) {
    charge_.Join(holder);
    charge_.on_reclaim = std::move(cut_off);
    charge_.SetReclaimable(true, std::chrono::steady_clock::now());
  }
  AnswerCharge(const AnswerCharge&) = delete;
  AnswerCharge& operator=(const AnswerCharge&) = delete;

  // Raises the charge to `total` bytes (never lowers it); false, charging
  // nothing more, when the budget has no room for that. It does not wait:
  // calls waiting for room would hold the server's threads from everyone.
  bool Grow(size_t total) {
    const size_t held = charge_.held();
    if (total <= held) return true;
    return charge_.Take(total - held, total);
  }
  // Gives back what is charged beyond `total`.
  void Shrink(size_t total) {
    const size_t held = charge_.held();
    if (total < held) charge_.Give(held - total);
  }
  size_t charged() const { return charge_.held(); }
  // The error of a call refused for want of room.
  std::string Refusal() const;

 private:
  http::BudgetCharge charge_;
  size_t limit_;
};

// Newest first.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kSupportedProtocolVersions[0];
bool IsSupportedProtocolVersion(std::string_view version);
// The client's version when supported, else the newest.
std::string_view NegotiateProtocolVersion(std::string_view requested);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kTransportError = -32000;  // HTTP-level refusals
inline constexpr int kSessionNotFound = -32001;

// What a handler may learn about the call besides its arguments.
struct CallContext {
  // A header of the HTTP request that carried the call ("" when absent).
  // Empty when the call came without headers.
  std::function<std::string(std::string_view name)> header;
  // A value the request's context holds under a text key (null when none).
  // Empty when there are no such values.
  std::function<const std::any*(std::string_view key)> value;
  std::string session_id;
  // The call's share of the answer budget, for tools that charge their
  // answer as they build it; null when there is no budget.
  AnswerCharge* answer = nullptr;
};

// The outcome of a tool call: one text content, and the structured content
// as JSON text for a success.
struct ToolResult {
  bool is_error = false;
  std::string text;
  std::string structured_json;  // empty: no structured content
  // The text content is structured_json itself, kept once.
  bool text_is_structured = false;
  // What structured_json parses to, when its writer built that too: the
  // output schema checks it instead of parsing the text again. Null: not
  // given.
  boost::json::value structured_value;

  std::string_view Text() const { return text_is_structured ? std::string_view(structured_json) : text; }

  static ToolResult Failure(std::string message) { return ToolResult{true, std::move(message), {}, false, nullptr}; }
  // Structured content whose text content is the same JSON.
  static ToolResult Structured(std::string json, boost::json::value value = nullptr) {
    ToolResult r;
    r.structured_json = std::move(json);
    r.text_is_structured = true;
    r.structured_value = std::move(value);
    return r;
  }
};

// arguments: the call's arguments object, already valid under the input
// schema (an absent or null "arguments" reads as {}).
using ToolHandler = std::function<ToolResult(const CallContext&, const boost::json::value& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;   // JSON text; listed byte for byte
  std::string output_schema;  // JSON text; empty: none
};

struct Implementation {
  std::string name;
  std::string version;
};

class Server {
 public:
  explicit Server(Implementation impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Implementation& implementation() const { return impl_; }

  // Compiles the schemas. Fails (naming the tool) on an empty or repeated
  // name, a schema that does not parse or compile, or an input schema that
  // is not of type "object". Not for use once serving started.
  Status AddTool(Tool tool, ToolHandler handler);
  std::vector<std::string> ToolNames() const;  // in registration order

  // tools/call: an unknown tool is nullopt (the caller answers -32602).
  // Arguments that break the input schema give the error result
  // "validating \"arguments\": ..."; a structured result that breaks the
  // output schema gives an error result as well.
  std::optional<ToolResult> CallTool(const CallContext& ctx, std::string_view name,
                                     const boost::json::value* arguments) const;

  // One JSON-RPC request (not initialize) to its complete response text.
  // params may be null.
  std::string HandleRequest(const CallContext& ctx, std::string_view method, const boost::json::value& id,
                            const boost::json::value* params) const;

  // The initialize result for the negotiated version.
  std::string InitializeResult(std::string_view protocol_version) const;
  // The tools/list result (built once per registration).
  const std::string& ToolsListResult() const { return tools_list_; }

 private:
  struct Entry;
  Implementation impl_;
  std::vector<std::unique_ptr<Entry>> tools_;
  std::unordered_map<std::string, const Entry*> by_name_;
  std::string tools_list_;
};

// Response texts.
std::string ResultResponse(const boost::json::value& id, std::string_view result_json);
std::string ErrorResponse(const boost::json::value& id, int code, std::string_view message);
// The tools/call result object of a ToolResult.
std::string ToolResultJSON(const ToolResult& r);

}  // namespace taskwren::mcp
