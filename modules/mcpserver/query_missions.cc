/*
 * Answers a mission query for one user. The request arguments are copied, given defaults and
 * normalized, then turned into SQL conditions on the missions table joined to order_items. The
 * result is counted, paged and mapped into display records, along with a text summary of the
 * query. queryMissions fixes the order of these steps: text-expression normalization and defaults
 * come first, then parent validation, then time-filter normalization, which reads fields the
 * defaults fill in. Time bounds are read in the request's timezone, and the same zone formats the
 * returned timestamps.
 */
#include "modules/mcpserver/query_missions.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

log::Logger& logger() { return log::Named("mcpserver"); }

constexpr std::string_view kDeadline = "mission_deadline_at";
// Fields a single-field time bound may name; normalizeQueryTimeFilter replaces any other value
// with the deadline.
constexpr std::array<std::string_view, 6> kTimeFields = {"mission_deadline_at", "mission_start_time",
                                                         "mission_end_time",    "modify_at",
                                                         "created_at",          "updated_at"};
// Columns results may be sorted by. pageOf splices the column into SQL text, so only these names
// reach it, and priority is mapped to the priority id column.
constexpr std::array<std::string_view, 7> kSortColumns = {"mission_deadline_at", "mission_start_time",
                                                          "mission_end_time",    "created_at",
                                                          "updated_at",          "modify_at",
                                                          "priority"};

bool oneOf(std::string_view v, auto const& list) { return std::find(list.begin(), list.end(), v) != list.end(); }
bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes whose char value is negative.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The deadline field under its two names.
std::string effectiveTimeField(std::string_view field) {
  // Trims first, so " mission_start_time " also maps to the deadline. Any other name comes back
  // trimmed but unchecked, and normalizeQueryTimeFilter then checks it against kTimeFields.
  std::string f(text::TrimSpace(field));
  if (f.empty() || f == "mission_start_time") return std::string(kDeadline);
  return f;
}

std::string wallText(const timeutil::Time& t, const absl::TimeZone& zone) {
  // Renders the stored instant as wall time in the request zone, with no zone suffix.
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t.instant, zone);
}

template <class T>
std::string bracketList(const std::vector<T>& items) {
  // Items are separated by single spaces inside brackets, e.g. {1, 3} gives "[1 3]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}", items[i]);
  }
  return out + "]";
}

using MissionQuery = orm::Query<models::Mission>;

// Single-field bounds; the first failure ends the call.
Status addSingleFieldBound(MissionQuery& q, const std::string& field, std::string_view text, bool is_end,
                           const absl::TimeZone& zone) {
  // The prefix tells the caller which bound failed, and the underlying error is wrapped so its
  // cause is kept.
  const std::string what = is_end ? "结束时间格式错误: " : "开始时间格式错误: ";
  auto fail = [&](const Error& e) { return Fail(Error::WrapText(what + e.message(), e)); };
  // Parsing runs for every field first, so a malformed bound fails on the deadline and end-time
  // paths too, which then normalize the same text again.
  auto parsed = parseTimeString(text, zone);
  if (!parsed) return fail(parsed.error());
  const std::string_view cmp = is_end ? " <= ?" : " >= ?";
  // Deadlines are compared as Unix seconds. The > 0 condition keeps missions with no deadline out
  // of any deadline range.
  if (field == kDeadline) {
    auto bound = tools::NormalizeTaskTimeFilterTimestampInLocation(text, is_end, zone);
    if (!bound) return fail(bound.error());
    q.Where("missions.mission_deadline_at > 0");
    q.Where(std::string("missions.mission_deadline_at") + std::string(cmp), *bound);
  } else if (field == "mission_end_time") {
    // The end time is compared as text, so NULL and empty values are excluded explicitly before
    // the range test.
    auto bound = tools::NormalizeTaskTimeFilterInLocation(text, is_end, zone);
    if (!bound) return fail(bound.error());
    q.Where("missions.mission_end_time IS NOT NULL");
    q.Where("missions.mission_end_time <> ''");
    q.Where(std::string("missions.mission_end_time") + std::string(cmp), *bound);
  } else {
    // A time value: the database layer binds it in the server's zone, the
    // form the rows store, so the text comparison orders instants.
    q.Where("missions." + field + std::string(cmp), *parsed);
  }
  return {};
}

// Two-field bounds never fail: an unusable bound is logged and skipped.
void addMultiFieldBounds(MissionQuery& q, std::string_view start, std::string_view end, const absl::TimeZone& zone) {
  struct Bound {
    int64_t seconds;
    std::string text;
  };
  // A bound needs both forms because each side of the OR compares a different column: seconds for
  // the deadline and text for the end time.
  auto compute = [&](std::string_view text, bool is_end) -> std::optional<Bound> {
    if (!parseTimeString(text, zone)) return std::nullopt;
    auto secs = tools::NormalizeTaskTimeFilterTimestampInLocation(text, is_end, zone);
    auto txt = tools::NormalizeTaskTimeFilterInLocation(text, is_end, zone);
    if (!secs || !txt) return std::nullopt;
    return Bound{*secs, *txt};
  };
  // Logs the parse error when there is one. Otherwise it logs a generic message naming the text,
  // which covers a parse that succeeded where normalization failed.
  auto warn = [&](std::string_view msg, std::string_view text) {
    Error e("无法解析时间: " + std::string(text));
    if (auto p = parseTimeString(text, zone); !p) e = p.error();
    logger().Warn(msg, {{"err", e}});
  };
  // Each bound matches when either the deadline or the end time falls on its side, so a mission
  // with only one of the two can still match.
  if (!start.empty()) {
    auto b = compute(start, false);
    // A bad start returns before the end is examined, so in that case neither bound is applied.
    if (!b) {
      warn("开始时间格式错误，跳过时间过滤", start);
      return;
    }
    q.Where("((missions.mission_deadline_at > 0 AND missions.mission_deadline_at >= ?) OR "
            "(missions.mission_end_time IS NOT NULL AND missions.mission_end_time <> '' AND "
            "missions.mission_end_time >= ?))",
            b->seconds, b->text);
  }
  if (!end.empty()) {
    auto b = compute(end, true);
    // A bad end keeps the start condition that was already added.
    if (!b) {
      warn("结束时间格式错误，跳过时间过滤", end);
      return;
    }
    q.Where("((missions.mission_deadline_at > 0 AND missions.mission_deadline_at <= ?) OR "
            "(missions.mission_end_time IS NOT NULL AND missions.mission_end_time <> '' AND "
            "missions.mission_end_time <= ?))",
            b->seconds, b->text);
  }
}

std::string timeFieldLabel(std::string_view field) {
  // The start-time key shares the deadline label because effectiveTimeField treats it as the
  // deadline. Unknown fields are shown under their raw name.
  static const std::map<std::string_view, std::string_view> labels = {
      {"mission_deadline_at", "任务截止时间"}, {"mission_start_time", "任务截止时间"}, {"mission_end_time", "任务结束时间"},
      {"created_at", "创建时间"},             {"updated_at", "更新时间"},           {"modify_at", "修改时间"}};
  auto it = labels.find(field);
  return std::string(it == labels.end() ? field : it->second);
}

}  // namespace

void QueryMissionsArgs::applyRequestTimezone(std::string_view zone) {
  // A timezone already present in the arguments wins; the given zone only fills a blank one.
  if (blank(RequestTimezone)) RequestTimezone = std::string(text::TrimSpace(zone));
}

void QueryMissionsArgs::BindJSON(json::FieldBinder& b) {
  b.Field("start_time", StartTime);
  b.Field("end_time", EndTime);
  b.Field("is_overdue", IsOverdue);
  b.Field("has_deadline", HasDeadline);
  b.Field("created_at", CreatedAt);
  b.Field("updated_at", UpdatedAt);
  b.Field("modify_at", ModifyAt);
  b.Field("time_field", TimeField);
  b.Field("use_multi_time_fields", UseMultiTimeFields);
  b.Field("priority_ids", PriorityIds);
  b.Field("status", Status);
  b.Field("include_deleted", IncludeDeleted);
  b.Field("keywords", Keywords);
  b.Field("search_text", SearchText);
  b.Field("text_expr", TextExpr);
  b.Field("parent_id", ParentID);
  b.Field("order_by", OrderBy);
  b.Field("order", Order);
  b.Field("limit", Limit);
  b.Field("offset", Offset);
}

void MissionInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("mission_id", MissionID);
  w.Field("title", Title);
  w.Field("content", Content);
  w.Field("priority_id", PriorityID);
  w.Field("priority_name", PriorityName);
  // repeat_rule is left out when empty; every other field is always written.
  w.FieldOmitEmpty("repeat_rule", RepeatRule);
  w.Field("status", Status);
  w.Field("is_deleted", IsDeleted);
  w.Field("start_time", StartTime);
  w.Field("end_time", EndTime);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.Field("modify_at", ModifyAt);
  w.EndObject();
}

void QueryMissionsResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("missions", Missions);
  w.Field("total", Total);
  w.Field("returned", Returned);
  w.Field("query_info", QueryInfo);
  w.EndObject();
}

// Ids 1 to 4 have fixed names; any other id, including 0 or negatives, gets the fallback name.
std::string_view priorityName(int64_t id) {
  switch (id) {
    case 1: return "高";
    case 2: return "中";
    case 3: return "低";
    case 4: return "无";
    default: return "未知";
  }
}

bool isDefaultWideOpenTimeRange(std::string_view start, std::string_view end) {
  start = text::TrimSpace(start);
  end = text::TrimSpace(end);
  // Plain string comparison on the trimmed text orders these fixed-width timestamps
  // chronologically. For example, "1999-06-01" sorts below the start sentinel, so it counts as
  // open.
  const bool open_start = start <= std::string_view("2000-01-01 00:00:00");
  const bool open_end = end >= std::string_view("2099-12-31 23:59:59");
  // Both empty means no range at all, which is not treated as wide open. A single given bound
  // decides on its own, e.g. start "2000-01-01" with no end is open, since a prefix sorts below
  // its extension.
  if (start.empty() && end.empty()) return false;
  if (end.empty()) return open_start;
  if (start.empty()) return open_end;
  return open_start && open_end;
}

QueryMissionsArgs normalizeDoneMissionDeadlineFallback(QueryMissionsArgs args) {
  // A done query on the deadline with a placeholder range drops the range. Otherwise the deadline
  // bound would also exclude done missions that never had a deadline.
  if (args.Status == "done" && !args.UseMultiTimeFields && effectiveTimeField(args.TimeField) == kDeadline &&
      isDefaultWideOpenTimeRange(args.StartTime, args.EndTime)) {
    args.StartTime.clear();
    args.EndTime.clear();
  }
  return args;
}

std::vector<std::string> normalizeMissionKeywords(const std::vector<std::string>& keywords,
                                                  std::string_view search_text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view k) {
    std::string t(text::TrimSpace(k));
    // Blank keywords and the literal "<nil>" are dropped, and a duplicate keeps its first
    // position.
    if (t.empty() || t == "<nil>") return;
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  for (const std::string& k : keywords) add(k);
  const std::string_view st = text::TrimSpace(search_text);
  // The search text is trimmed and appended last, but unlike keywords it is not screened for
  // "<nil>".
  if (!st.empty()) {
    std::string t(st);
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::string buildQueryDescription(const MissionTextExpr* text_expr, const QueryMissionsArgs& args) {
  std::vector<std::string> pieces;
  if (!args.StartTime.empty() || !args.EndTime.empty()) {
    const bool s = !args.StartTime.empty(), e = !args.EndTime.empty();
    if (args.UseMultiTimeFields) {
      if (s && e) pieces.push_back(fmt::format("任务开始时间或结束时间范围: {} 至 {}", args.StartTime, args.EndTime));
      else if (s) pieces.push_back(fmt::format("任务开始时间或结束时间: {} 之后", args.StartTime));
      else pieces.push_back(fmt::format("任务开始时间或结束时间: {} 之前", args.EndTime));
    } else {
      const std::string label = timeFieldLabel(args.TimeField);
      if (s && e) pieces.push_back(fmt::format("{}范围: {} 至 {}", label, args.StartTime, args.EndTime));
      else if (s) pieces.push_back(fmt::format("{}: {} 之后", label, args.StartTime));
      else pieces.push_back(fmt::format("{}: {} 之前", label, args.EndTime));
    }
  }
  if (args.IsOverdue) pieces.push_back("逾期任务");
  if (args.HasDeadline) pieces.push_back(*args.HasDeadline ? "有截止日期" : "无截止日期");
  if (!args.PriorityIds.empty()) pieces.push_back("优先级: " + bracketList(args.PriorityIds));
  if (const std::string_view parent = text::TrimSpace(args.ParentID); !parent.empty()) {
    pieces.push_back(fmt::format("父任务: {} 的第一层子任务", parent));
  }
  // Overdue queries omit the status piece since they always run as not_done, and "all" adds
  // nothing.
  if (args.Status != "all" && !args.IsOverdue) {
    if (args.Status == "done") pieces.push_back("状态: 已完成");
    else if (args.Status == "not_done") pieces.push_back("状态: 未完成");
  }
  // The text expression takes the place of keywords, matching how addMissionFilters uses one or
  // the other.
  if (text_expr != nullptr) {
    pieces.push_back("文本条件: " + describeMissionTextExpr(text_expr));
  } else if (!args.Keywords.empty()) {
    pieces.push_back("关键词: " + bracketList(args.Keywords));
  }
  if (pieces.empty()) return "查询全部任务";
  std::string out = "查询条件: ";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ", ";
    out += pieces[i];
  }
  return out;
}

namespace {

// The defaults of a query: the keywords (unless a text condition is
// given), the state, the time field the hints pick, the order and the page
// bound.
void applyQueryDefaults(QueryMissionsArgs& args, bool has_text_expr) {
  // Keywords are cleared when a text expression is given, so only one kind of text condition
  // reaches the filters.
  if (!has_text_expr) {
    args.Keywords = normalizeMissionKeywords(args.Keywords, args.SearchText);
  } else {
    args.Keywords.clear();
  }
  if (args.Status.empty()) args.Status = "all";
  // Only whether CreatedAt, UpdatedAt or ModifyAt is non-blank matters here. The first non-blank
  // one in that order picks the field; their values are never used as bounds.
  if (args.TimeField.empty()) {
    if (!blank(args.CreatedAt)) args.TimeField = "created_at";
    else if (!blank(args.UpdatedAt)) args.TimeField = "updated_at";
    else if (!blank(args.ModifyAt)) args.TimeField = "modify_at";
    else args.TimeField = std::string(kDeadline);
  }
  if (args.OrderBy.empty()) args.OrderBy = std::string(kDeadline);
  if (args.Order.empty()) args.Order = "asc";
  // Limits above 100 are capped. Zero or negative limits pass through, and pageOf then applies no
  // limit.
  if (args.Limit > 100) args.Limit = 100;
}

// A known time field and sort column; an overdue query is over the
// deadline of open missions, whatever range it gave.
void normalizeQueryTimeFilter(QueryMissionsArgs& args) {
  args.TimeField = effectiveTimeField(args.TimeField);
  // An unknown field falls back to the deadline rather than failing.
  if (!oneOf(args.TimeField, kTimeFields)) args.TimeField = std::string(kDeadline);
  args.OrderBy = std::string(text::TrimSpace(args.OrderBy));
  if (args.OrderBy.empty() || args.OrderBy == "mission_start_time") args.OrderBy = std::string(kDeadline);
  // Overdue overrides any given status, field and range; its own deadline-before-now condition is
  // added in addMissionFilters.
  if (args.IsOverdue) {
    args.Status = "not_done";
    args.TimeField = std::string(kDeadline);
    args.UseMultiTimeFields = false;
    args.StartTime.clear();
    args.EndTime.clear();
  } else {
    args = normalizeDoneMissionDeadlineFallback(std::move(args));
  }
}

Status addTimeBounds(MissionQuery& q, const QueryMissionsArgs& args, const absl::TimeZone& zone) {
  // With no bounds neither path runs, so the time field has no effect.
  if (args.StartTime.empty() && args.EndTime.empty()) return {};
  if (args.UseMultiTimeFields) {
    addMultiFieldBounds(q, args.StartTime, args.EndTime, zone);
    return {};
  }
  if (!args.StartTime.empty()) {
    // The start bound is added before the end is checked. An end error therefore leaves only the
    // start on q, and the caller then abandons the query.
    if (Status st = addSingleFieldBound(q, args.TimeField, args.StartTime, false, zone); !st) return st;
  }
  if (!args.EndTime.empty()) {
    if (Status st = addSingleFieldBound(q, args.TimeField, args.EndTime, true, zone); !st) return st;
  }
  return {};
}

// Any keyword in the title or the content.
void addKeywords(MissionQuery& q, const std::vector<std::string>& keywords) {
  // Each keyword adds two LIKE placeholders, one for the title and one for the content, so kargs
  // holds twice as many values as there are keywords. The outer parentheses keep these ORs from
  // mixing with the other ANDed conditions.
  std::string group = "(";
  orm::Args kargs;
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i) group += " OR ";
    group += "(missions.mission_title LIKE ? OR missions.mission_content LIKE ?)";
    kargs.emplace_back("%" + keywords[i] + "%");
    kargs.emplace_back("%" + keywords[i] + "%");
  }
  group += ")";
  q.Where(group, std::move(kargs));
}

// Every condition of the query on the user's live missions.
Status addMissionFilters(MissionQuery& q, std::string_view uid, const QueryMissionsArgs& args,
                         const MissionTextExpr* text_expr, const absl::TimeZone& zone, const timeutil::Time& now) {
  // The user filter is always applied, and each later Where is ANDed onto it.
  q.Where("missions.user_id = ?", uid);
  if (Status st = addTimeBounds(q, args, zone); !st) return st;
  if (args.IsOverdue) {
    q.Where("missions.mission_deadline_at > 0");
    // A mission is overdue once its deadline second is strictly before now; a deadline equal to
    // now is not yet overdue.
    q.Where("missions.mission_deadline_at < ?", now.UnixSeconds());
  }
  if (args.HasDeadline) {
    // HasDeadline is optional: unset adds nothing, true asks for a positive deadline, and false
    // asks for zero or below.
    q.Where(*args.HasDeadline ? "missions.mission_deadline_at > 0" : "missions.mission_deadline_at <= 0");
  }
  if (!args.PriorityIds.empty()) q.Where("missions.mission_priority_id IN ?", args.PriorityIds);
  if (text_expr != nullptr) {
    CompiledTextExpr c = compileMissionTextExpr(*text_expr);
    q.Where(c.sql, std::move(c.args));
  } else if (!args.Keywords.empty()) {
    addKeywords(q, args.Keywords);
  }
  // Mission state lives in order_items, joined on the mission id. Because the deleted check sits
  // in WHERE, missions with no order item are filtered out despite the LEFT JOIN.
  q.Joins("LEFT JOIN order_items ON missions.mission_id = order_items.id");
  q.Where("order_items.deleted = ?", false);
  if (!args.ParentID.empty()) q.Where("order_items.parent = ?", args.ParentID);
  if (args.Status == "done") {
    q.Where("order_items.item_type = ?", "DONE");
  } else if (args.Status == "not_done") {
    q.Where("order_items.item_type = ?", "NOT_DONE");
  } else if (args.Status != "all") {
    return Fail("不支持的状态: " + args.Status);
  }
  return {};
}

// The asked page of q in the asked order.
MissionQuery pageOf(const MissionQuery& q, const QueryMissionsArgs& args) {
  std::string column = oneOf(args.OrderBy, kSortColumns) ? args.OrderBy : std::string(kDeadline);
  if (column == "priority") column = "mission_priority_id";
  std::string direction = upper(args.Order);
  // ASC and DESC are accepted in any case; anything else sorts descending.
  if (direction != "ASC" && direction != "DESC") direction = "DESC";
  // Ordering and paging go on a copy, so the caller's query stays unpaged for counting.
  MissionQuery page = q;
  page.Order("missions." + column + " " + direction);
  if (args.Limit > 0) {
    page.Limit(args.Limit);
    // An offset applies only together with a positive limit.
    if (args.Offset > 0) page.Offset(args.Offset);
  }
  return page;
}

using OrderItemsByID = std::map<std::string, models::OrderItem, std::less<>>;

// The order items of the rows; a failed read is logged and shows no state.
OrderItemsByID loadOrderItemsOf(const orm::DB& db, const std::vector<models::Mission>& rows) {
  OrderItemsByID items;
  if (rows.empty()) return items;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& m : rows) ids.push_back(m.MissionId);
  // All order items of the page come from one IN query and are keyed by id for the per-mission
  // lookup.
  auto found = db.Model<models::OrderItem>().Where("id IN ?", ids).Find();
  if (!found) {
    logger().Warn("查询任务状态失败", {{"err", found.error()}});
  } else {
    for (auto& o : *found) items.emplace(o.Id, std::move(o));
  }
  return items;
}

MissionInfo missionInfoOf(const models::Mission& m, const OrderItemsByID& items, const absl::TimeZone& zone) {
  MissionInfo info;
  info.MissionID = m.MissionId;
  info.Title = m.MissionTitle;
  info.Content = m.MissionContent;
  info.PriorityID = m.MissionPriorityId;
  info.PriorityName = std::string(priorityName(m.MissionPriorityId));
  info.RepeatRule = m.MissionRepeatRule;
  // A mission with no order item keeps the default status and deletion flag.
  if (auto it = items.find(m.MissionId); it != items.end()) {
    info.Status = it->second.ItemType == "DONE" ? "已完成" : "未完成";
    info.IsDeleted = it->second.Deleted;
  }
  // StartTime carries the deadline display value, and EndTime carries the stored end-time text
  // unchanged.
  info.StartTime = resolveMissionDeadlineDisplayValue(m, zone);
  info.EndTime = m.MissionEndTime;
  info.CreatedAt = wallText(m.CreatedAt, zone);
  info.UpdatedAt = wallText(m.UpdatedAt, zone);
  info.ModifyAt = wallText(m.ModifyAt, zone);
  return info;
}

}  // namespace

Result<QueryMissionsResult> queryMissions(const actionManager& am, std::string_view uid, const QueryMissionsArgs& input) {
  logger().Info("[Action] 调用查询任务",
                {{"method", "queryMissions"}, {"uid", uid}, {"status", input.Status}, {"limit", input.Limit}});
  QueryMissionsArgs args = input;
  // Only the zone is kept from the location loaded for the request's timezone text.
  const absl::TimeZone zone = tools::LoadTimezoneLocation(args.RequestTimezone).zone;

  // A malformed text expression fails the call before any database access. A null result means
  // none was given.
  auto text_expr = normalizeMissionTextExpr(&args.TextExpr);
  if (!text_expr) return Fail(text_expr.error());
  applyQueryDefaults(args, text_expr->get() != nullptr);

  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  const orm::DB& db = conn->db;

  // The parent id is checked against the user and replaced by the value the check returns before
  // any filter uses it.
  auto parent = validateParentMissionID(db, uid, args.ParentID);
  if (!parent) return Fail(parent.error());
  args.ParentID = *parent;
  // Must follow applyQueryDefaults, which fills in the TimeField and OrderBy this step reads.
  normalizeQueryTimeFilter(args);

  MissionQuery q = db.Model<models::Mission>();
  if (Status st = addMissionFilters(q, uid, args, text_expr->get(), zone, am.now()); !st) return Fail(st.error());

  // Counting runs on the unpaged query, so Total is every match while Returned is the page size.
  // For example, 250 matches with limit 100 give total 250 and returned 100.
  auto total = q.Count();
  if (!total) return Fail(Error::WrapText("查询总数失败: " + total.error().message(), total.error()));
  auto rows = pageOf(q, args).Find();
  if (!rows) return Fail(Error::WrapText("查询任务失败: " + rows.error().message(), rows.error()));
  const auto items = loadOrderItemsOf(db, *rows);

  QueryMissionsResult result;
  result.Missions.reserve(rows->size());
  for (const models::Mission& m : *rows) result.Missions.push_back(missionInfoOf(m, items, zone));
  result.Total = *total;
  result.Returned = static_cast<int64_t>(result.Missions.size());
  // The summary is built from the normalized arguments, so it reflects defaults and overdue
  // overrides rather than the raw input.
  result.QueryInfo = buildQueryDescription(text_expr->get(), args);
  logger().Info("[Action] 查询任务成功", {{"total", result.Total}, {"returned", result.Returned}});
  return result;
}

}  // namespace taskwren::mcpserver
