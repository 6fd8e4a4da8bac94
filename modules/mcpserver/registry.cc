/*
 * Describes the server's tools: each ToolSpec pairs a name and a description text with two
 * rendered JSON Schemas, input then output. Every output schema goes through envelope, so each
 * result is an object holding ref_id and the tool's raw data. buildSpecs runs once, on the first
 * call to registrySpecs; findToolSpec then searches that list by name. The query_missions input
 * schema is built from the helpers and then edited in place, so that its text_expr field points to
 * a recursive definition that is written out by hand with boost::json.
 */
#include "modules/mcpserver/registry.h"

#include <boost/json.hpp>

#include "libs/mcp/jsonschema.h"

namespace taskwren::mcpserver {

namespace {

using namespace mcp::jsonschema;

// Shared by the timezone field of get_current_time and parse_time_range, so both tools describe
// the fallback the same way.
constexpr std::string_view kTimezoneDesc = "时区；省略时默认使用当前请求时区；若请求缺失则使用服务器本地时区";
// Added after the field's own label on both statistics time fields.
constexpr std::string_view kStatisticsTimeDesc =
    "必须是绝对时间；若用户说今天/明天/下周/本月底等相对时间，必须先基于系统提供的当前时间换算为绝对时间";

// Both fields are required, so every tool's output schema demands a ref_id string next to its
// data.
std::string envelope(value data) {
  return Render(Object({Req("ref_id", String(), "工具结果引用ID"), Req("data", std::move(data), "工具原始结果")}));
}

// The item schema shared by query_missions and search_missions through queryMissionsResult;
// repeat_rule is its only optional field.
value missionInfo() {
  return Object({
      Req("mission_id", String(), "任务ID"),
      Req("title", String(), "任务标题"),
      Req("content", String(), "任务内容"),
      Req("priority_id", Integer(), "优先级ID(1-4)"),
      Req("priority_name", String(), "优先级名称"),
      Opt("repeat_rule", String(), "重复规则JSON字符串"),
      Req("status", String(), "状态:已完成/未完成"),
      Req("is_deleted", Boolean(), "是否已删除"),
      Req("start_time", String(), "开始时间"),
      Req("end_time", String(), "结束时间"),
      Req("created_at", String(), "创建时间"),
      Req("updated_at", String(), "更新时间"),
      Req("modify_at", String(), "修改时间"),
  });
}

value queryMissionsResult() {
  return Object({
      Req("missions", NullableList(missionInfo()), "任务列表"),
      Req("total", Integer(), "符合条件的总数"),
      Req("returned", Integer(), "本次返回的数量"),
      Req("query_info", String(), "查询条件描述"),
  });
}

// Push order becomes the order of registrySpecs. findToolSpec returns the first match, so a name
// added twice would hide the later entry.
std::vector<ToolSpec> buildSpecs() {
  std::vector<ToolSpec> specs;
  // Rendered once and used as the input schema of find_duplicate_missions, create_missions and
  // update_missions. For those tools the accepted fields are named only in the description text.
  const std::string free_form = Render(FreeObject());

  // Each with_* flag is optional, and each count in the output is optional and may be null.
  specs.push_back({"get_todos_count", "获取任务数量统计（总数、未完成、已完成、已删除）。",
                   Render(Object({
                       Opt("with_deleted", Boolean(), "include mark as deleted todos"),
                       Opt("with_done", Boolean(), "include already doned todos"),
                       Opt("with_not_done", Boolean(), "include not done todos"),
                       Opt("with_total", Boolean(), "include total todos numbers"),
                   })),
                   envelope(Object({
                       Opt("deleted", Nullable(Integer()), "the deleted todos count"),
                       Opt("done", Nullable(Integer()), "the doned todos count"),
                       Opt("not_done", Nullable(Integer()), "the not done todos count"),
                       Opt("total", Nullable(Integer()), "the total todos count"),
                   }))});

  specs.push_back({"get_current_time", "获取当前时间信息（日期、时间、星期、时间戳）。",
                   Render(Object({Opt("timezone", String(), kTimezoneDesc)})),
                   envelope(Object({
                       Req("current_time", String(), "当前时间,格式:2006-01-02 15:04:05"),
                       Req("timestamp", Integer(), "时间戳(秒)"),
                       Req("date", String(), "日期,格式:2006-01-02"),
                       Req("time", String(), "时间,格式:15:04:05"),
                       Req("weekday", String(), "星期几"),
                       Req("year", Integer(), "年份"),
                       Req("month", Integer(), "月份"),
                       Req("day", Integer(), "日"),
                   }))});

  specs.push_back({"parse_time_range", "优先根据扁平时间槽位计算 start_time/end_time；复杂表达可通过 expression fallback。",
                   Render(Object({
                       Opt("unit", String(), "时间单位，可选 day、week、month"),
                       Opt("offset", Integer(), "相对偏移；day 表示天偏移，week 表示周偏移，month 表示月偏移"),
                       Opt("weekday", Integer(), "周几；取值 1 到 7 对应周一到周日，仅 unit 为 week 时可用"),
                       Opt("part_of_day", String(), "时段，可选 morning、noon、afternoon、evening"),
                       Opt("hour", Nullable(Integer()), "小时；可与 part_of_day 组合"),
                       Opt("minute", Nullable(Integer()), "分钟；需要和 hour 一起使用"),
                       Opt("expression", String(), "复杂表达的原始时间短语；当扁平槽位不足时用于回退解析"),
                       Opt("timezone", String(), kTimezoneDesc),
                   })),
                   envelope(Object({
                       Req("start_time", String(), "开始时间,格式:2006-01-02 15:04:05"),
                       Req("end_time", String(), "结束时间,格式:2006-01-02 15:04:05"),
                       Req("start_date", String(), "开始日期,格式:2006-01-02"),
                       Req("end_date", String(), "结束日期,格式:2006-01-02"),
                       Req("description", String(), "时间范围描述"),
                   }))});

  specs.push_back({"calculate_time", "计算两个时间点之间的时间跨度（天/小时/分钟）。",
                   Render(Object({
                       Req("start_time", String(), "开始时间，格式: 2006-01-02 或 2006-01-02 15:04:05"),
                       Req("end_time", String(), "结束时间，格式: 2006-01-02 或 2006-01-02 15:04:05"),
                   })),
                   envelope(Object({
                       Req("start_time", String(), "开始时间"),
                       Req("end_time", String(), "结束时间"),
                       Req("duration_days", Integer(), "时间跨度（天）"),
                       Req("duration_hours", Integer(), "去除整天后的小时数"),
                       Req("duration_minutes", Integer(), "去除整小时后的分钟数"),
                       Req("total_hours", Integer(), "总小时数"),
                       Req("total_minutes", Integer(), "总分钟数"),
                       Req("is_negative", Boolean(), "是否为负时长（结束时间早于开始时间）"),
                   }))});

  // Uses the same builder functions that are exposed below, so this schema and any other user of
  // queryMissionsInputSchema stay alike.
  specs.push_back({"query_missions",
                   "按时间/状态/优先级/关键词查询任务列表。查询未完成请传 status=not_done，查询已完成请传 "
                   "status=done；可用 has_deadline=true/false 过滤是否设置了截止日期/截止时间。复杂文本条件可传 "
                   "text_expr，支持 contains/and/or/not；若传 text_expr，则优先使用它并忽略 keywords/search_text。",
                   RenderSorted(queryMissionsInputSchema()), envelope(queryMissionsResult())});

  specs.push_back({"search_missions",
                   "按关键词搜索任务。仅使用数据库标题/内容匹配，不调用 RAG、embedding、rerank 或 "
                   "LLM。支持 search_text、keywords、status、parent_id、limit、offset、order_by、order。",
                   RenderSorted(searchMissionsInputSchema()), envelope(queryMissionsResult())});

  // priority_distribute is a map from priority to an integer count; completion_rate is a number
  // rather than an integer.
  specs.push_back({"get_mission_statistics", "获取任务统计（完成率、优先级分布等）。",
                   Render(Object({
                       Opt("start_time", String(), "开始时间，" + std::string(kStatisticsTimeDesc)),
                       Opt("end_time", String(), "结束时间，" + std::string(kStatisticsTimeDesc)),
                   })),
                   envelope(Object({
                       Req("total", Integer(), "总任务数"),
                       Req("done", Integer(), "已完成数"),
                       Req("not_done", Integer(), "未完成数"),
                       Req("deleted", Integer(), "已删除数"),
                       Req("completion_rate", Number(), "完成率(百分比)"),
                       Req("priority_distribute", Map(Integer()), "优先级分布"),
                       Req("description", String(), "统计描述"),
                   }))});

  specs.push_back({"find_duplicate_missions",
                   "检测当前用户未完成且未删除的重复任务。按同层级范围比较标题、内容、截止时间；优先级不同仍视为重复；"
                   "若双方都未设置截止时间，则按标题+内容判重。该工具只返回重复组预览和建议保留项，不会修改任何任务。",
                   free_form,
                   envelope(Object({
                       Req("group_count", Integer(), "重复组数量"),
                       Req("duplicate_count", Integer(), "重复任务总数（包含建议保留项）"),
                       Req("summary", String(), "结果摘要"),
                       Req("groups",
                           NullableList(Object({
                               Req("group_key", String(), "重复组唯一键"),
                               Req("match_reason", String(), "命中规则说明"),
                               Req("normalized_title", String(), "归一化后的标题"),
                               Req("normalized_content", String(), "归一化后的内容"),
                               Req("deadline_value", String(), "统一后的截止时间显示；未设置时为空"),
                               Opt("parent_id", String(), "父任务ID；顶级任务时为空"),
                               Req("suggested_keep_mission_id", String(), "建议保留的任务ID"),
                               Req("missions",
                                   NullableList(Object({
                                       Req("mission_id", String(), "任务ID"),
                                       Req("title", String(), "任务标题"),
                                       Req("content", String(), "任务内容"),
                                       Req("priority_id", Integer(), "优先级ID"),
                                       Req("status", String(), "任务状态"),
                                       Req("deadline", String(), "任务截止时间显示；未设置时为空"),
                                       Opt("parent_id", String(), "父任务ID；顶级任务时为空"),
                                       Req("created_at", String(), "创建时间"),
                                       Req("is_suggested_keep", Boolean(), "是否是建议保留项"),
                                   })),
                                   "命中该重复组的任务列表"),
                           })),
                           "重复任务分组列表"),
                   }))});

  // The texts restate the rules that guardTaskSQL enforces: @uid required, the deleted filter, and
  // item_type either filtered or returned. The default 200 and maximum 500 here must follow
  // kSQLDefaultRows and kSQLMaxRows if those change. The output fields columns, rows, returned and
  // query are those that SQLQueryResult writes.
  specs.push_back({"query_sql",
                   "执行只读 SQL（必须包含 @uid 占位符）。仅限明确需要原始 SQL 的场景；任务相关 SQL 必须显式处理 "
                   "order_items.item_type，若不筛状态则必须返回该字段。",
                   Render(Object({
                       Req("sql", String(),
                           "只读SQL查询语句（SQLite3 兼容，仅允许 SELECT/WITH/EXPLAIN）。必须包含 @uid "
                           "作为用户范围过滤占位符。若查询任务相关数据，必须显式过滤 order_items.deleted = "
                           "0/false；查询已完成/未完成时必须显式过滤 order_items.item_type；若要混查全部状态，必须显式返回 "
                           "order_items.item_type。"),
                       Opt("max_rows", Integer(), "最大返回行数，默认200，最大500（若SQL未包含LIMIT，将自动追加）。"),
                   })),
                   envelope(Object({
                       Req("columns", NullableList(String()), "列名列表"),
                       Req("rows", NullableList(FreeObject()), "行数据（key为列名）"),
                       Req("returned", Integer(), "返回行数"),
                       Req("query", String(), "最终执行的SQL（可能追加LIMIT）"),
                   }))});

  // Each entry in the output items carries its original index, so results can be matched to inputs
  // even when some fail.
  specs.push_back({"create_missions",
                   "统一创建任务入口。传入顶层 timezone 和 items "
                   "数组；单条创建也放入 items。每项支持 "
                   "title、content、content_blocks、start_time、end_time、timezone、repeat_rule、priority_id、parent_"
                   "id、status。content 与 content_blocks 不能同时传。",
                   free_form,
                   envelope(Object({
                       Req("total", Integer(), "任务总数"),
                       Req("success_count", Integer(), "成功数"),
                       Req("failure_count", Integer(), "失败数"),
                       Req("items",
                           NullableList(Object({
                               Req("index", Integer(), "原始任务索引"),
                               Req("success", Boolean(), "是否创建成功"),
                               Opt("mission_id", String(), "新创建任务ID"),
                               Req("title", String(), "任务标题"),
                               Opt("content", String(), "任务内容"),
                               Opt("start_time", String(), "开始时间"),
                               Opt("end_time", String(), "结束时间"),
                               Opt("priority_id", Integer(), "优先级ID"),
                               Opt("repeat_rule", String(), "重复规则JSON字符串"),
                               Opt("status", String(), "任务状态"),
                               Opt("parent_id", String(), "父任务ID/mission_id；这里只能传父任务ID，不能传父任务标题"),
                               Opt("error", String(), "失败原因"),
                           })),
                           "逐项结果"),
                   }))});

  // Adds skipped_count and a per-item result_state beside success, so a skipped item can be told
  // apart from a failed one.
  specs.push_back({"update_missions",
                   "统一更新任务入口。传入顶层 timezone 和 items 数组；每项支持 "
                   "mission_id、keyword、title、content、content_blocks、image_mode、end_time、timezone、repeat_rule、"
                   "priority_id、parent_id、status 以及 clear_* 清空字段。status=done 表示完成，status=not_done "
                   "表示重新打开。content 与 content_blocks 不能同时传。",
                   free_form,
                   envelope(Object({
                       Req("total", Integer(), "任务总数"),
                       Req("success_count", Integer(), "成功数"),
                       Req("failure_count", Integer(), "失败数"),
                       Req("skipped_count", Integer(), "跳过数"),
                       Req("items",
                           NullableList(Object({
                               Req("index", Integer(), "原始任务索引"),
                               Req("success", Boolean(), "是否更新成功"),
                               Opt("result_state", String(), "结果状态：success/failure/skipped"),
                               Opt("mission_id", String(), "任务ID"),
                               Opt("title", String(), "任务标题"),
                               Opt("content", String(), "任务内容"),
                               Opt("start_time", String(), "截止时间显示值"),
                               Opt("end_time", String(), "截止时间显示值"),
                               Opt("priority_id", Integer(), "优先级ID"),
                               Opt("repeat_rule", String(), "重复规则JSON字符串"),
                               Opt("status", String(), "任务状态"),
                               Opt("parent_id", String(), "父任务ID"),
                               Opt("description", String(), "操作描述"),
                               Opt("error", String(), "失败原因"),
                               Opt("skip_reason", String(), "跳过原因"),
                           })),
                           "逐项结果"),
                   }))});
  return specs;
}

}  // namespace

// Written by hand because it refers to itself through "#/$defs/missionTextExpr". That reference
// resolves only where the enclosing schema defines missionTextExpr under $defs, as
// queryMissionsInputSchema does. oneOf demands that exactly one alternative matches, and
// additionalProperties false keeps the three apart. For example,
// {"op":"not","item":{"contains":"x"}} matches only the negation: the leaf forbids op, and the
// group's op enum lacks "not".
boost::json::value missionTextExprSchema() {
  boost::json::object leaf;
  leaf["type"] = "object";
  leaf["additionalProperties"] = false;
  leaf["required"] = boost::json::array{"contains"};
  leaf["properties"] = boost::json::object{
      {"contains", boost::json::object{{"type", "string"}, {"description", "叶子节点：标题或内容必须包含的关键词"}}}};

  boost::json::object group;
  group["type"] = "object";
  group["additionalProperties"] = false;
  // minItems 2 refuses an and/or node with a single child; a single term is written as the child
  // itself.
  group["required"] = boost::json::array{"op", "items"};
  group["properties"] = boost::json::object{
      {"op", boost::json::object{{"type", "string"}, {"enum", boost::json::array{"and", "or"}}}},
      {"items", boost::json::object{{"type", "array"},
                                    {"items", boost::json::object{{"$ref", "#/$defs/missionTextExpr"}}},
                                    {"minItems", 2},
                                    {"description", "and/or 节点的子表达式列表"}}}};

  boost::json::object negation;
  negation["type"] = "object";
  negation["additionalProperties"] = false;
  negation["required"] = boost::json::array{"op", "item"};
  negation["properties"] = boost::json::object{
      {"op", boost::json::object{{"type", "string"}, {"enum", boost::json::array{"not"}}}},
      {"item", boost::json::object{{"description", "not 节点的单个子表达式"}, {"$ref", "#/$defs/missionTextExpr"}}}};

  boost::json::object schema;
  schema["description"] = "结构化文本表达式。叶子节点使用 contains；and/or 使用 items；not 使用 item。";
  schema["oneOf"] = boost::json::array{std::move(leaf), std::move(group), std::move(negation)};
  return schema;
}

// text_expr is first declared Any, and then its entry under properties is replaced with the $ref
// and a longer description. This replacement relies on Object having produced a properties object;
// as_object throws if the value has another kind.
boost::json::value queryMissionsInputSchema() {
  value schema = Object({
      Opt("start_time", String()),
      Opt("end_time", String()),
      Opt("is_overdue", Boolean()),
      Opt("has_deadline", Nullable(Boolean())),
      Opt("created_at", String()),
      Opt("updated_at", String()),
      Opt("modify_at", String()),
      Opt("time_field", String()),
      Opt("use_multi_time_fields", Boolean()),
      Opt("priority_ids", NullableList(Integer())),
      Opt("status", String()),
      Opt("include_deleted", Boolean()),
      Opt("keywords", NullableList(String())),
      Opt("search_text", String()),
      Opt("text_expr", Any()),
      Opt("parent_id", String()),
      Opt("order_by", String()),
      Opt("order", String()),
      Opt("limit", Integer()),
      Opt("offset", Integer()),
  });
  boost::json::object& o = schema.as_object();
  o["properties"].as_object()["text_expr"] = boost::json::object{
      {"$ref", "#/$defs/missionTextExpr"},
      {"description",
       "结构化文本表达式查询。支持叶子节点 {contains:\"关键词\"}，组合节点 "
       "{op:\"and\"|\"or\",items:[...]}，取反节点 {op:\"not\",item:{...}}。contains "
       "默认同时匹配标题和内容。若提供 text_expr，则优先使用它并忽略 keywords/search_text。"}};
  // Placed at the root, so the pointer resolves both for text_expr and for the references inside
  // the definition itself.
  o["$defs"] = boost::json::object{{"missionTextExpr", missionTextExprSchema()}};
  return schema;
}

// A flat schema, with no time, priority or text_expr fields, so search_missions accepts only plain
// keyword searches.
boost::json::value searchMissionsInputSchema() {
  return Object({
      Opt("search_text", String()),
      Opt("keywords", NullableList(String())),
      Opt("status", String()),
      Opt("parent_id", String()),
      Opt("limit", Integer()),
      Opt("offset", Integer()),
      Opt("order_by", String()),
      Opt("order", String()),
  });
}

const std::vector<ToolSpec>& registrySpecs() {
  // A function-local static: it is built once on first use, with thread-safe initialisation, and
  // lives until the program ends. This keeps the pointers returned by findToolSpec valid.
  static const std::vector<ToolSpec> specs = buildSpecs();
  return specs;
}

// A linear scan over the fixed list; an unknown name gives nullptr, and the first match wins.
const ToolSpec* findToolSpec(std::string_view name) {
  for (const ToolSpec& s : registrySpecs()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace taskwren::mcpserver
