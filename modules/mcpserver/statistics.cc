/*
 * Computes the caller's mission statistics from one shared filtered query that is copied for each
 * figure. getMissionStatistics narrows a base query to the user and, when bounds are given, to
 * missions whose deadline falls within them; it then joins order items. The four counts, the
 * completion rate and the priority histogram all come from copies of that base, and a text summary
 * closes the result. The zone used to read the bounds comes from RequestTimezone, which
 * applyRequestTimezone fills only when it is blank.
 */
#include "modules/mcpserver/statistics.h"

#include <fmt/format.h>

#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/query_missions.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {
log::Logger& logger() { return log::Named("mcpserver"); }
// The LEFT JOIN keeps missions without an order item in the row set. However, every count adds a
// condition on order_items.deleted, which the NULL of such rows never matches.
constexpr std::string_view kOrderJoin = "LEFT JOIN order_items ON missions.mission_id = order_items.id";
}  // namespace

void GetMissionStatisticsArgs::applyRequestTimezone(std::string_view zone) {
  // A RequestTimezone that is already set takes precedence; only a blank one takes the trimmed
  // zone.
  if (text::TrimSpace(RequestTimezone).empty()) RequestTimezone = std::string(text::TrimSpace(zone));
}

void GetMissionStatisticsResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total", Total);
  w.Field("done", Done);
  w.Field("not_done", NotDone);
  w.Field("deleted", Deleted);
  w.Field("completion_rate", CompletionRate);
  w.Field("priority_distribute", PriorityDistribute);
  w.Field("description", Description);
  w.EndObject();
}

Result<GetMissionStatisticsResult> getMissionStatistics(const actionManager& am, std::string_view uid,
                                                        const GetMissionStatisticsArgs& args) {
  logger().Info("[Action] 调用获取任务统计", {{"method", "getMissionStatistics"},
                                               {"uid", uid},
                                               {"start_time", args.StartTime},
                                               {"end_time", args.EndTime}});
  const absl::TimeZone zone = tools::LoadTimezoneLocation(args.RequestTimezone).zone;
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  orm::Query<models::Mission> base = conn->db.Model<models::Mission>();
  base.Where("missions.user_id = ?", uid);
  // Checks the text twice, first with parseTimeString and then while converting it to Unix
  // seconds, and prefixes either failure with which bound was wrong. On success it adds the
  // deadline conditions to base.
  auto bound = [&](std::string_view text, bool is_end) -> Status {
    const std::string what = is_end ? "结束时间格式错误: " : "开始时间格式错误: ";
    auto parsed = parseTimeString(text, zone);
    if (!parsed) return Fail(Error::WrapText(what + parsed.error().message(), parsed.error()));
    auto secs = tools::NormalizeTaskTimeFilterTimestampInLocation(text, is_end, zone);
    if (!secs) return Fail(Error::WrapText(what + secs.error().message(), secs.error()));
    // Missions without a deadline (0) are left out whenever any bound is given. This condition is
    // added once per bound, so it appears twice when both are set.
    base.Where("missions.mission_deadline_at > 0");
    base.Where(is_end ? "missions.mission_deadline_at <= ?" : "missions.mission_deadline_at >= ?", *secs);
    return {};
  };
  if (!args.StartTime.empty()) {
    if (Status st = bound(args.StartTime, false); !st) return Fail(st.error());
  }
  if (!args.EndTime.empty()) {
    if (Status st = bound(args.EndTime, true); !st) return Fail(st.error());
  }
  base.Joins(kOrderJoin);

  GetMissionStatisticsResult r;
  struct Figure {
    int64_t* out;
    const char* where;
    orm::Args args;
    const char* failure;
  };
  // Deleted counts missions whose order item is flagged deleted, and those missions are not part
  // of Total.
  const Figure figures[] = {
      {&r.Total, "order_items.deleted = ?", {false}, "查询总数失败: "},
      {&r.Done, "order_items.deleted = ? AND order_items.item_type = ?", {false, "DONE"}, "查询已完成数失败: "},
      {&r.NotDone, "order_items.deleted = ? AND order_items.item_type = ?", {false, "NOT_DONE"}, "查询未完成数失败: "},
      {&r.Deleted, "order_items.deleted = ?", {true}, "查询已删除数失败: "},
  };
  for (const Figure& f : figures) {
    // Copies base so that one figure's Where does not carry over into the next.
    orm::Query<models::Mission> q = base;
    q.Where(f.where, f.args);
    auto n = q.Count();
    if (!n) return Fail(Error::WrapText(f.failure + n.error().message(), n.error()));
    *f.out = *n;
  }
  // Scaled first: 2 of 3 is 66.66666666666667, not ...666.
  if (r.Total > 0) r.CompletionRate = static_cast<double>(r.Done) * 100 / static_cast<double>(r.Total);

  orm::Query<models::Mission> groups = base;
  // The distribution counts only non-deleted order items, grouped by priority id.
  groups.Select("mission_priority_id, COUNT(*) as count").Where("order_items.deleted = ?", false).Group(
      "mission_priority_id");
  auto rows = groups.Rows();
  // A failed histogram query is logged and leaves the distribution empty, rather than failing the
  // whole call.
  if (!rows) {
    logger().Warn("查询优先级分布失败", {{"err", rows.error()}});
  } else {
    for (const auto& row : rows->rows) {
      // Rows that are too short or have a non-integer count are skipped, and a non-integer id is
      // treated as 0.
      if (row.size() < 2) continue;
      const int64_t* id = std::get_if<int64_t>(&row[0]);
      const int64_t* count = std::get_if<int64_t>(&row[1]);
      if (count == nullptr) continue;
      // Every id outside 1-4 is "未知": their counts add up.
      r.PriorityDistribute[std::string(priorityName(id ? *id : 0))] += *count;
    }
  }
  // The rate is shown with one decimal, so 2 of 3 prints as 66.7%.
  r.Description = fmt::format("总任务: {}, 已完成: {}, 未完成: {}, 完成率: {:.1f}%", r.Total, r.Done, r.NotDone,
                              r.CompletionRate);
  // The range suffix appears when either bound is set, and a missing bound prints as empty.
  if (!args.StartTime.empty() || !args.EndTime.empty()) {
    r.Description += fmt::format(" (时间范围: {} - {})", args.StartTime, args.EndTime);
  }
  logger().Info("[Action] 获取任务统计成功", {{"total", r.Total},
                                               {"done", r.Done},
                                               {"not_done", r.NotDone},
                                               {"completion_rate", r.CompletionRate}});
  return r;
}

}  // namespace taskwren::mcpserver
