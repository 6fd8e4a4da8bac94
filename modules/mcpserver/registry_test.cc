/*
 * Checks the tool registry from four sides: the names and order of the specs and their lookup, the
 * shared shape of every output schema, the exact text of the derived input schemas, and how those
 * input schemas accept or refuse arguments once loaded into an mcp::Server. The last test builds
 * the real manager and checks that its registered tools follow the registry's order and that its
 * tool listing copies the registry's schema texts unchanged. AllTools is the harness for the
 * argument checks, and P is the shared JSON parser.
 */
#include "modules/mcpserver/registry.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "libs/mcp/mcp.h"
#include "modules/mcpserver/manager.h"

namespace taskwren::mcpserver {
namespace {

// Parses a test literal. A parse failure is recorded as a test failure, and a null value is
// returned so the test keeps running and reports its other failures.
boost::json::value P(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Every registry tool over a handler that only says it ran.
struct AllTools {
  // Registers every spec with an empty output schema and a stub handler. Only the input schema and
  // the server's own checks can then decide whether a call succeeds.
  AllTools() {
    for (const ToolSpec& spec : registrySpecs()) {
      Status st = server.AddTool({spec.name, spec.description, spec.input_schema, ""},
                                 [](const mcp::CallContext&, const boost::json::value&) {
                                   return mcp::ToolResult::Structured("{}");
                                 });
      // On failure the message names the spec and carries the server's error text. The ternary
      // avoids calling error() on a successful Status.
      EXPECT_TRUE(st.has_value()) << spec.name << ": " << (st ? "" : st.error().message());
    }
  }
  // A call that produces no result at all is a test failure. False means the call came back
  // flagged as an error, and with the stub handler that comes from the server's argument check.
  bool Accepts(std::string_view tool, std::string_view args) {
    const boost::json::value a = P(args);
    auto r = server.CallTool(mcp::CallContext{}, tool, &a);
    EXPECT_TRUE(r.has_value());
    return r && !r->is_error;
  }
  // The server is identified as "all", version "0". These values appear only in this harness.
  mcp::Server server{{"all", "0"}};
};

// Order matters here: the expected vector is the registry's registration order. The descriptions
// are compared as exact strings.
TEST(Registry, ElevenToolsInOrderWithTheirDescriptions) {
  std::vector<std::string> names;
  for (const ToolSpec& s : registrySpecs()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"get_todos_count", "get_current_time", "parse_time_range",
                                             "calculate_time", "query_missions", "search_missions",
                                             "get_mission_statistics", "find_duplicate_missions", "query_sql",
                                             "create_missions", "update_missions"}));
  EXPECT_EQ(findToolSpec("get_todos_count")->description, "获取任务数量统计（总数、未完成、已完成、已删除）。");
  EXPECT_EQ(findToolSpec("create_missions")->description,
            "统一创建任务入口。传入顶层 timezone 和 items 数组；单条创建也放入 items。每项支持 "
            "title、content、content_blocks、start_time、end_time、timezone、repeat_rule、priority_id、parent_id、"
            "status。content 与 content_blocks 不能同时传。");
  EXPECT_EQ(findToolSpec("update_missions")->description,
            "统一更新任务入口。传入顶层 timezone 和 items 数组；每项支持 mission_id、keyword、title、content、"
            "content_blocks、image_mode、end_time、timezone、repeat_rule、priority_id、parent_id、status 以及 clear_* "
            "清空字段。status=done 表示完成，status=not_done 表示重新打开。content 与 content_blocks 不能同时传。");
  // A name that is not in the registry gives nullptr rather than an error.
  EXPECT_EQ(findToolSpec("nope"), nullptr);
}

// Every tool's output schema is an envelope that requires ref_id and data, in that order. The
// schema is parsed from its text first, so a spec whose output schema is not valid JSON fails
// here.
TEST(Registry, EveryOutputSchemaIsAnEnvelope) {
  for (const ToolSpec& s : registrySpecs()) {
    SCOPED_TRACE(s.name);
    auto v = P(s.output_schema);
    EXPECT_EQ(json::Marshal(v.at("required")), R"(["ref_id","data"])");
    EXPECT_EQ(v.at("properties").at("data").at("description").as_string(), "工具原始结果");
    // Each spec is registered alone on its own server, this time with its output schema. This
    // shows that the server accepts that input and output schema pair.
    mcp::Server one({"x", "0"});
    EXPECT_TRUE(one.AddTool({s.name, "", s.input_schema, s.output_schema},
                            [](const mcp::CallContext&, const boost::json::value&) { return mcp::ToolResult{}; })
                    .has_value());
  }
}

// The schemas are compared as exact text, so key order counts. The search_missions schema has its
// keys in alphabetical order at every level, while calculate_time keeps type, required, properties
// first.
TEST(Registry, DerivedSchemasAreExact) {
  EXPECT_EQ(findToolSpec("calculate_time")->input_schema,
            R"({"type":"object","required":["start_time","end_time"],"properties":{"start_time":{"type":"string",)"
            R"("description":"开始时间，格式: 2006-01-02 或 2006-01-02 15:04:05"},"end_time":{"type":"string",)"
            R"("description":"结束时间，格式: 2006-01-02 或 2006-01-02 15:04:05"}},"additionalProperties":false})");
  EXPECT_EQ(findToolSpec("get_current_time")->input_schema,
            R"({"type":"object","properties":{"timezone":{"type":"string","description":"时区；省略时默认使用当前请求时区；)"
            R"(若请求缺失则使用服务器本地时区"}},"additionalProperties":false})");
  // An additionalProperties of {} lets create_missions take any extra key. The InputChecks rows
  // with "extra" and "whatever" depend on this.
  EXPECT_EQ(findToolSpec("create_missions")->input_schema, R"({"type":"object","additionalProperties":{}})");
  EXPECT_EQ(findToolSpec("search_missions")->input_schema,
            R"({"additionalProperties":false,"properties":{"keywords":{"items":{"type":"string"},"type":["null","array"]},)"
            R"("limit":{"type":"integer"},"offset":{"type":"integer"},"order":{"type":"string"},"order_by":{"type":"string"},)"
            R"("parent_id":{"type":"string"},"search_text":{"type":"string"},"status":{"type":"string"}},"type":"object"})");
  // The query_missions schema is long, so only two parts are checked: that it starts with the
  // $defs entry, and that text_expr points to that definition through $ref.
  const std::string& query = findToolSpec("query_missions")->input_schema;
  EXPECT_TRUE(query.starts_with(R"({"$defs":{"missionTextExpr":{"description":"结构化文本表达式。)")) << query;
  EXPECT_NE(query.find(R"("text_expr":{"$ref":"#/$defs/missionTextExpr","description":"结构化文本表达式查询。支持叶子节点 )"
                       R"({contains:\"关键词\"}，组合节点 {op:\"and\"|\"or\",items:[...]}，取反节点 {op:\"not\",item:{...}}。)"),
            std::string::npos);
}

TEST(Registry, InputChecks) {
  // Created before the table so every case runs against one server that holds all eleven tools.
  AllTools all;
  struct Case {
    std::string tool, args;
    bool ok;
  };
  // The rejected rows cover an unknown key, a missing required key and a wrong value type. They
  // also cover text_expr trees that break the node shapes: an "and" with a single item, a bad op
  // nested under "not", and a leaf that also carries op. Nulls are accepted where a row shows
  // them.
  const std::vector<Case> cases = {
      {"get_todos_count", "{}", true},
      {"get_todos_count", R"({"with_done":true,"with_total":false})", true},
      {"get_todos_count", R"({"with_dones":true})", false},
      {"calculate_time", R"({"start_time":"2026-03-01"})", false},
      {"calculate_time", R"({"start_time":"a","end_time":"b"})", true},
      {"query_sql", R"({"max_rows":5})", false},
      {"query_sql", R"({"sql":"SELECT 1","max_rows":5})", true},
      {"parse_time_range", R"({"hour":null,"minute":30})", true},
      {"parse_time_range", R"({"hour":"9"})", false},
      {"find_duplicate_missions", R"({"limit_groups":1,"anything":[1,2]})", true},
      {"create_missions", R"({"items":[{"title":"x"}],"extra":true})", true},
      {"update_missions", R"({"whatever":{}})", true},
      {"search_missions", R"({"search_text":"a","keywords":null,"status":"done"})", true},
      {"search_missions", R"({"_request_timezone":"UTC"})", false},
      {"query_missions", R"({"priority_ids":[1,2],"has_deadline":null,"keywords":["a"]})", true},
      {"query_missions", R"({"text_expr":{"op":"or","items":[{"contains":"a"},{"op":"not","item":{"contains":"b"}}]}})",
       true},
      {"query_missions", R"({"text_expr":{"op":"and","items":[{"contains":"a"}]}})", false},
      {"query_missions", R"({"text_expr":{"op":"not","item":{"op":"and","items":[{"contains":"a"},{"op":"x"}]}}})",
       false},
      {"query_missions", R"({"text_expr":{"contains":"a","op":"and"}})", false},
      {"query_missions", R"({"unknown":1})", false},
  };
  for (const Case& tc : cases) {
    // Labels each failure with the tool and its argument text, since every case shares one EXPECT.
    SCOPED_TRACE(tc.tool + " " + tc.args);
    EXPECT_EQ(all.Accepts(tc.tool, tc.args), tc.ok);
  }
}

// Builds the manager over a fresh actionManager. The registered names must appear in the same
// relative order as in the registry, though tools may be left out.
TEST(Registry, ManagerRegistersTheToolsThatExistInOrder) {
  auto m = NewMcpServerManagerWith(std::make_shared<actionManager>());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The registered tools keep the registry's order; those below exist.
  std::vector<std::string> in_registry_order;
  // The loop that follows keeps only the registry names that were registered, in registry order.
  // Comparing that list to registered detects any reordering.
  const std::vector<std::string> registered = (*m)->S->ToolNames();
  for (const ToolSpec& s : registrySpecs()) {
    if (std::find(registered.begin(), registered.end(), s.name) != registered.end()) in_registry_order.push_back(s.name);
  }
  EXPECT_EQ(registered, in_registry_order);
  // These four time tools must be registered in every case.
  for (const std::string name : {"get_todos_count", "get_current_time", "parse_time_range", "calculate_time"}) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), name), registered.end()) << name;
  }
  EXPECT_EQ((*m)->S->implementation().name, "nbk-taskwren-mcp");
  EXPECT_EQ((*m)->S->implementation().version, "0.0.1");
  // The listing carries the registry's texts unchanged.
  const std::string& list = (*m)->S->ToolsListResult();
  // Each registered tool's listing entry must contain its input schema text immediately followed
  // by its output schema text, with nothing rewritten between them.
  for (const std::string& name : registered) {
    const ToolSpec* spec = findToolSpec(name);
    EXPECT_NE(list.find(R"("inputSchema":)" + spec->input_schema + R"(,"outputSchema":)" + spec->output_schema), std::string::npos);
  }
}

}  // namespace
}  // namespace taskwren::mcpserver
