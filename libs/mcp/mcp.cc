/*
 * Implements the tool server. AddTool checks a tool, compiles its schemas into an Entry owned by
 * tools_ and indexed by name in by_name_, and rebuilds the cached tools/list text. HandleRequest
 * answers ping, tools/list and tools/call; tools/call goes through CallTool, which validates the
 * arguments, runs the handler and checks any structured output. The free functions wrap result
 * text in JSON-RPC envelopes, and the version helpers pick a protocol version.
 */
#include <boost/json.hpp>

#include <algorithm>
#include <exception>

#include "libs/json/json.h"
#include "libs/mcp/mcp.h"
#include "libs/mcp/schema.h"

namespace taskwren::mcp {

bool IsSupportedProtocolVersion(std::string_view version) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) !=
         kSupportedProtocolVersions.end();
}

// Returns the stored element rather than requested, so the view stays valid after the caller's
// string is gone; an unknown version yields the newest.
std::string_view NegotiateProtocolVersion(std::string_view requested) {
  for (std::string_view v : kSupportedProtocolVersions) {
    if (v == requested) return v;
  }
  return kLatestProtocolVersion;
}

struct Server::Entry {
  Tool tool;
  ToolHandler handler;
  std::shared_ptr<const CompiledSchema> input;
  std::shared_ptr<const CompiledSchema> output;  // null: none
};

namespace {

// Parses text, requires an object and, when must_be_object, a "type" of exactly "object"; each
// failure message starts with what, which names the tool and the schema.
Result<std::shared_ptr<const CompiledSchema>> CompileText(std::string_view text, std::string_view what,
                                                          bool must_be_object) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(std::string(what) + ": " + parsed.error().message());
  if (!parsed->is_object()) return Fail(std::string(what) + ": not a JSON object");
  if (must_be_object) {
    const boost::json::value* type = parsed->as_object().if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "object") {
      return Fail(std::string(what) + ": type must be \"object\"");
    }
  }
  auto compiled = CompiledSchema::Compile(*parsed);
  if (!compiled) return Fail(std::string(what) + ": " + compiled.error().message());
  return compiled;
}

const boost::json::value& EmptyObject() {
  // Static, so CallTool can bind a reference to it when arguments are absent.
  static const boost::json::value empty = boost::json::object();
  return empty;
}

void WriteToolResult(json::Writer& w, const ToolResult& r) {
  w.BeginObject();
  // Content is always one text item; Text() gives structured_json itself when text_is_structured
  // is set.
  w.Key("content").BeginArray().BeginObject().Field("type", "text").Field("text", r.Text()).EndObject().EndArray();
  if (!r.structured_json.empty()) w.Key("structuredContent").Raw(r.structured_json);
  if (r.is_error) w.Field("isError", true);
  w.EndObject();
}

}  // namespace

// tools/list answers with an empty list before any tool is added.
Server::Server(Implementation impl) : impl_(std::move(impl)) { tools_list_ = R"({"tools":[]})"; }
Server::~Server() = default;

Status Server::AddTool(Tool tool, ToolHandler handler) {
  if (tool.name.empty()) return Fail("add tool: empty name");
  // Name and handler are checked before any schema is compiled.
  if (by_name_.contains(tool.name)) return Fail("add tool " + json::Quote(tool.name) + ": already registered");
  if (!handler) return Fail("add tool " + json::Quote(tool.name) + ": no handler");
  auto entry = std::make_unique<Entry>();
  auto input = CompileText(tool.input_schema, "add tool " + json::Quote(tool.name) + ": input schema", true);
  if (!input) return Fail(input.error());
  entry->input = *input;
  if (!tool.output_schema.empty()) {
    auto output = CompileText(tool.output_schema, "add tool " + json::Quote(tool.name) + ": output schema", true);
    if (!output) return Fail(output.error());
    entry->output = *output;
  }
  entry->tool = std::move(tool);
  entry->handler = std::move(handler);
  // The map holds a pointer to the heap Entry, which stays put when tools_ grows. Nothing is
  // indexed until both schemas have compiled, so a failed add leaves no trace.
  by_name_.emplace(entry->tool.name, entry.get());
  tools_.push_back(std::move(entry));

  json::Writer w;
  w.BeginObject().Key("tools").BeginArray();
  for (const auto& e : tools_) {
    w.BeginObject();
    w.Field("name", e->tool.name);
    w.Field("description", e->tool.description);
    // Schemas are listed as their registered text, byte for byte, not re-serialized.
    w.Key("inputSchema").Raw(e->tool.input_schema);
    if (!e->tool.output_schema.empty()) w.Key("outputSchema").Raw(e->tool.output_schema);
    w.EndObject();
  }
  w.EndArray().EndObject();
  tools_list_ = w.Take();
  return {};
}

std::vector<std::string> Server::ToolNames() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& e : tools_) names.push_back(e->tool.name);
  return names;
}

std::optional<ToolResult> Server::CallTool(const CallContext& ctx, std::string_view name,
                                           const boost::json::value* arguments) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  const Entry& e = *it->second;
  // Absent or null arguments become {}. Any other non-object, such as [], goes on to the input
  // schema, whose type "object" rejects it.
  const boost::json::value& args = (arguments == nullptr || arguments->is_null()) ? EmptyObject() : *arguments;
  if (auto bad = e.input->Validate(args)) return ToolResult::Failure("validating \"arguments\": " + *bad);
  ToolResult r;
  // A throwing handler becomes a generic error result; its exception message is not passed on.
  try {
    r = e.handler(ctx, args);
  } catch (const std::exception& ex) {
    return ToolResult::Failure(std::string("tool ") + std::string(name) + " failed: internal error");
  } catch (...) {
    return ToolResult::Failure(std::string("tool ") + std::string(name) + " failed: internal error");
  }
  // Output is checked only for a success from a tool with an output schema. The handler's own
  // value is used when given; otherwise the text is parsed.
  if (!r.is_error && e.output != nullptr) {
    if (r.structured_json.empty()) return ToolResult::Failure("tool has an output schema but gave no structured result");
    if (r.structured_value.is_null()) {
      auto parsed = json::Parse(r.structured_json);
      if (!parsed) return ToolResult::Failure("validating tool output: " + parsed.error().message());
      r.structured_value = std::move(*parsed);
    }
    if (auto bad = e.output->Validate(r.structured_value)) return ToolResult::Failure("validating tool output: " + *bad);
  }
  // Only the text goes on.
  r.structured_value = nullptr;
  return r;
}

std::string Server::HandleRequest(const CallContext& ctx, std::string_view method, const boost::json::value& id,
                                  const boost::json::value* params) const {
  if (method == "ping") return ResultResponse(id, "{}");
  if (method == "tools/list") return ResultResponse(id, tools_list_);
  if (method == "tools/call") {
    // params that are absent or not an object give -32602.
    const boost::json::object* p = params != nullptr ? params->if_object() : nullptr;
    if (p == nullptr) return ErrorResponse(id, kInvalidParams, "invalid params: expected an object");
    const boost::json::value* name = p->if_contains("name");
    if (name == nullptr || !name->is_string()) return ErrorResponse(id, kInvalidParams, "invalid params: missing tool name");
    const std::string_view tool_name(name->as_string());
    auto result = CallTool(ctx, tool_name, p->if_contains("arguments"));
    if (!result) return ErrorResponse(id, kInvalidParams, "unknown tool " + json::Quote(tool_name));
    // Written in one go: an answer may be large.
    json::Writer w(result->Text().size() * 2 + result->structured_json.size() + 96);
    // id is written as the JSON value it arrived as, so "x" stays a string and 4 stays a number.
    w.BeginObject().Field("jsonrpc", "2.0").Key("id").JsonValue(id).Key("result");
    WriteToolResult(w, *result);
    w.EndObject();
    return w.Take();
  }
  // Any other method, initialize included, gets -32601.
  return ErrorResponse(id, kMethodNotFound, "Method not found");
}

std::string Server::InitializeResult(std::string_view protocol_version) const {
  json::Writer w;
  w.BeginObject();
  w.Field("protocolVersion", protocol_version);
  w.Key("capabilities").BeginObject().Key("tools").BeginObject().EndObject().EndObject();
  w.Key("serverInfo").BeginObject().Field("name", impl_.name).Field("version", impl_.version).EndObject();
  w.EndObject();
  return w.Take();
}

// limit_ >> 20 gives whole MiB rounded down, so a limit of 8 << 20 reads "8 MiB (8388608 bytes)".
std::string AnswerCharge::Refusal() const {
  return "tool answers being built and sent would pass the budget of " + std::to_string(limit_ >> 20) + " MiB (" +
         std::to_string(limit_) + " bytes) that all calls share; try again shortly";
}

std::string ResultResponse(const boost::json::value& id, std::string_view result_json) {
  json::Writer w(result_json.size() + 48);
  w.BeginObject().Field("jsonrpc", "2.0").Key("id").JsonValue(id).Key("result").Raw(result_json).EndObject();
  return w.Take();
}

std::string ErrorResponse(const boost::json::value& id, int code, std::string_view message) {
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Key("id").JsonValue(id);
  w.Key("error").BeginObject().Field("code", code).Field("message", message).EndObject();
  w.EndObject();
  return w.Take();
}

std::string ToolResultJSON(const ToolResult& r) {
  // Room for the text twice over, to allow for escapes, plus the structured JSON and the envelope.
  json::Writer w(r.Text().size() * 2 + r.structured_json.size() + 64);
  WriteToolResult(w, r);
  return w.Take();
}

}  // namespace taskwren::mcp
