#pragma once
// The frame every tool runs in: AddTool registers a handler of the form
// (user id, input) -> (output, error) behind one call wrapper that finds
// the caller, hands the request's time zone to the input and packs the
// output into the envelope {"ref_id", "data"}.
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/mcp/mcp.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

inline constexpr std::string_view kUserIdHeader = "X-Zt-User-Id";
inline constexpr std::string_view kTimezoneHeader = "X-Zt-Timezone";
// The key under which free-form inputs receive the request's zone.
inline constexpr std::string_view kRequestTimezoneKey = "_request_timezone";

// One tool as agents see it.
struct ToolSpec {
  std::string name;
  std::string description;
  std::string input_schema;   // JSON text
  std::string output_schema;  // JSON text of the envelope
};

// The output of every tool.
template <class Out>
struct toolOutputEnvelope {
  std::string RefID;
  Out Data;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("ref_id", RefID).Field("data", Data).EndObject();
  }
};

// Inputs that take the request's time zone into a blank field.
template <class T>
concept requestTimezoneAware = requires(T& t, std::string_view zone) { t.applyRequestTimezone(zone); };

// The header of the request that carried the call, trimmed; when it is
// absent or blank, the text value the call's context holds under the
// header's name, trimmed; else "".
std::string requestUID(const mcp::CallContext& ctx);
std::string requestTimezone(const mcp::CallContext& ctx);

// Sets "_request_timezone" to the trimmed zone unless the zone is blank or
// the key is present already (whatever its value). A null value becomes an
// empty object first; other non-objects are left alone.
void applyRequestTimezoneToRaw(boost::json::value& raw, std::string_view zone);

template <class In>
void applyRequestTimezoneToInput(In& in, std::string_view zone) {
  if constexpr (requestTimezoneAware<In>) {
    in.applyRequestTimezone(zone);
  } else if constexpr (std::is_same_v<In, boost::json::value>) {
    applyRequestTimezoneToRaw(in, zone);
  }
}

// "ref_" and 8 characters of a-z0-9 from the secure random source; when it
// fails, the last 8 base-36 digits of the Unix time in nanoseconds.
std::string newToolRefID();
// The same with the random source and clock given (tests).
std::string newToolRefIDWith(const std::function<bool(unsigned char* out, size_t n)>& random, int64_t unix_nanos);

// An explicit zone (trimmed) must load as an IANA name: "timezone 必须是
// IANA 时区名，例如 America/New_York: %w" otherwise. Without one, the
// request's zone when it loads, else the server's local zone; never fails.
Result<tools::TimezoneLocation> resolveEffectiveActionTimezone(std::string_view explicit_zone,
                                                               std::string_view request_zone);

// The call wrapper around handler; arguments reach it valid under the input
// schema and bound into In (a record with BindJSON, or boost::json::value
// for free-form inputs).
// A handler given the call too (for its share of the answer budget).
template <class In, class Out>
using CallToolFn = std::function<Result<Out>(const mcp::CallContext& call, std::string_view uid, const In& in)>;

template <class In, class Out>
mcp::ToolHandler WrapToolHandler(CallToolFn<In, Out> handler) {
  return [handler = std::move(handler)](const mcp::CallContext& ctx,
                                        const boost::json::value& arguments) -> mcp::ToolResult {
    In in{};
    if constexpr (std::is_same_v<In, boost::json::value>) {
      in = arguments;
    } else {
      if (Status st = json::BindValue(arguments, in); !st) {
        return mcp::ToolResult::Failure("unmarshaling arguments: " + st.error().message());
      }
    }
    const std::string uid = requestUID(ctx);
    if (uid.empty()) return mcp::ToolResult::Failure("not auth");
    applyRequestTimezoneToInput(in, requestTimezone(ctx));
    Result<Out> out = handler(ctx, uid, in);
    if (!out) return mcp::ToolResult::Failure(out.error().message());
    toolOutputEnvelope<Out> envelope{newToolRefID(), std::move(*out)};
    // The value beside the text, for the output check; when part of it did
    // not parse, the check parses the text and tells why.
    json::ValueCapture capture;
    json::Writer w(0, capture);
    w.Value(envelope);
    std::string text = w.Take();
    boost::json::value value = capture.status() ? capture.Take() : boost::json::value();
    return mcp::ToolResult::Structured(std::move(text), std::move(value));
  };
}

template <class In, class Out>
mcp::ToolHandler WrapToolHandler(std::function<Result<Out>(std::string_view uid, const In& in)> handler) {
  return WrapToolHandler<In, Out>(CallToolFn<In, Out>(
      [handler = std::move(handler)](const mcp::CallContext&, std::string_view uid, const In& in) {
        return handler(uid, in);
      }));
}

template <class In, class Out>
Status AddTool(mcp::Server& server, const ToolSpec& spec, CallToolFn<In, Out> handler) {
  return server.AddTool(mcp::Tool{spec.name, spec.description, spec.input_schema, spec.output_schema},
                        WrapToolHandler<In, Out>(std::move(handler)));
}

template <class In, class Out>
Status AddTool(mcp::Server& server, const ToolSpec& spec,
               std::function<Result<Out>(std::string_view uid, const In& in)> handler) {
  return server.AddTool(mcp::Tool{spec.name, spec.description, spec.input_schema, spec.output_schema},
                        WrapToolHandler<In, Out>(std::move(handler)));
}

}  // namespace taskwren::mcpserver
