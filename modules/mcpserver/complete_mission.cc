/*
 * Completes a mission and, for a repeating mission, creates its next occurrence together with
 * copies of its subtask tree. completeMission routes to completeMissionByID, or first to a keyword
 * search over open missions that must settle on one row or one exact title match.
 * completeMissionByID does everything inside one write transaction: it loads the mission and its
 * order item, marks the item done, stamps times, and clears the row's repeat fields. Only a
 * mission that was still open then reaches createNextRepeatMissionIfNeeded, which reads the rule
 * from the snapshot taken before that update. That function writes a new mission, an order item
 * after the old one, and a copy of each subtask with its deadline shifted.
 */
#include "modules/mcpserver/complete_mission.h"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "libs/base/uuid.h"
#include "libs/text/case.h"
#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/mcpserver/repeat_rule.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

// Added to the completed item's Num so the new item sorts after it: Num 3 becomes 1,000,003.
constexpr int64_t kRepeatNumStep = 1'000'000;

// NewUUID can throw; the exception becomes a failed Result so callers can wrap it.
Result<std::string> newID() {
  try {
    return NewUUID();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

std::string formatCompletedAtInLocation(const std::optional<timeutil::Time>& t, std::optional<absl::TimeZone> zone) {
  if (!t) return "";
  // Without a zone, the time's own offset is used: an offset of 28800 prints the +08:00 wall
  // clock.
  const absl::TimeZone tz = zone ? *zone : absl::FixedTimeZone(t->offset_seconds);
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t->instant, tz);
}

Result<std::vector<repeatMissionChild>> loadRepeatMissionChildren(const orm::Session& tx, std::string_view uid,
                                                                  std::string_view root_id) {
  // All of the user's undeleted order items are loaded once, and the tree is walked in memory.
  auto items = tx.Model<models::OrderItem>().Where("user_id = ? AND deleted = ?", uid, false).Find();
  if (!items) return Fail(Error::Wrap("查询重复任务子任务失败", items.error()));
  std::unordered_map<std::string, std::vector<size_t>> children;
  for (size_t i = 0; i < items->size(); ++i) children[(*items)[i].Parent].push_back(i);

  std::vector<size_t> walk;
  // Seeding with the root means an item is queued at most once, so a cycle back to the root or a
  // repeated id cannot loop forever.
  std::unordered_set<std::string> seen{std::string(root_id)};
  std::deque<size_t> queue;
  auto enqueue = [&](const std::string& parent) {
    auto it = children.find(parent);
    if (it == children.end()) return;
    for (size_t i : it->second) {
      if (seen.insert((*items)[i].Id).second) queue.push_back(i);
    }
  };
  enqueue(std::string(root_id));
  // A breadth-first walk, so out lists parents before their children.
  while (!queue.empty()) {
    const size_t i = queue.front();
    queue.pop_front();
    walk.push_back(i);
    enqueue((*items)[i].Id);
  }
  std::vector<repeatMissionChild> out;
  if (walk.empty()) return out;

  std::vector<std::string> ids;
  ids.reserve(walk.size());
  for (size_t i : walk) ids.push_back((*items)[i].Id);
  // One query fetches all the walked ids; an item with no matching mission row is skipped below.
  auto missions = tx.Model<models::Mission>().Where("user_id = ? AND mission_id IN ?", uid, ids).Find();
  if (!missions) return Fail(Error::Wrap("查询重复任务子任务详情失败", missions.error()));
  std::unordered_map<std::string, const models::Mission*> by_id;
  // by_id holds pointers into missions, which stays alive until out has copied what it needs.
  for (const models::Mission& m : *missions) by_id.emplace(m.MissionId, &m);
  for (size_t i : walk) {
    auto it = by_id.find((*items)[i].Id);
    if (it == by_id.end()) continue;
    out.push_back({*it->second, (*items)[i]});
  }
  return out;
}

MissionResultFields loadedMissionResult(const models::Mission& m, const absl::TimeZone& zone, std::string status) {
  return MissionResultFields{
      .MissionID = m.MissionId,
      .Title = m.MissionTitle,
      .Content = m.MissionContent,
      .StartTime = resolveMissionDeadlineDisplayValue(m, zone),
      .EndTime = m.MissionEndTime,
      .PriorityID = m.MissionPriorityId,
      .Status = std::move(status),
  };
}

Result<CompleteMissionResult> completeMission(const actionManager& am, std::string_view uid, std::string_view mission_id,
                                              std::string_view keyword, std::string_view zone) {
  return byIDOrKeyword<CompleteMissionResult>(
      mission_id, keyword, [&](std::string_view id) { return completeMissionByID(am, uid, id, zone); },
      [&](std::string_view word) { return resolveMissionIDForCompletion(am, uid, word); });
}

Result<std::string> findMissionIDByKeyword(const orm::Session& tx, std::string_view uid, std::string_view keyword,
                                           std::string_view item_type, std::string_view join) {
  const std::string pattern = "%" + std::string(keyword) + "%";
  auto rows = tx.Model<models::Mission>()
                  .Joins(join)
                  .Where("missions.user_id = ? AND order_items.deleted = ? AND order_items.item_type = ? AND "
                         "(missions.mission_title LIKE ? OR missions.mission_content LIKE ?)",
                         uid, false, item_type, pattern, pattern)
                  .Find();
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("未找到匹配任务");
  // A single hit is taken even when its title is not exactly the keyword.
  if (rows->size() == 1) return rows->front().MissionId;
  // Among several hits, only titles equal to the keyword after trimming and lower-casing count:
  // "buy" beside "Buy milk" picks "buy", while zero or two exact titles fail as ambiguous.
  const std::string folded = text::ToLower(keyword);
  int exact = 0;
  std::string found;
  for (const models::Mission& m : *rows) {
    if (text::ToLower(text::TrimSpace(m.MissionTitle)) != folded) continue;
    ++exact;
    found = m.MissionId;
  }
  if (exact != 1) return Fail("找到多个匹配任务，请提供更具体的关键词");
  return found;
}

Result<std::string> readMissionIDByKeyword(const actionManager& am, std::string_view uid, std::string_view keyword,
                                           std::string_view item_type, std::string_view join) {
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  std::string found;
  // The search runs in a read transaction, and the id is moved out through found.
  Status st = conn->db.ReadTransaction([&](orm::Tx& tx) -> Status {
    auto id = findMissionIDByKeyword(tx, uid, keyword, item_type, join);
    if (!id) return Fail(id.error());
    found = std::move(*id);
    return {};
  });
  if (!st) return Fail(st.error());
  return found;
}

Result<std::string> resolveMissionIDForCompletion(const actionManager& am, std::string_view uid, std::string_view keyword) {
  // The join limits the search to missions whose order item is not done.
  return readMissionIDByKeyword(am, uid, keyword, models::kItemTypeNotDone,
                                "JOIN order_items ON missions.mission_id = order_items.id");
}

Result<CompleteMissionResult> completeMissionByID(const actionManager& am, std::string_view uid, std::string_view mission_id,
                                                  std::string_view zone_name) {
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  const absl::TimeZone zone = tools::LoadTimezoneLocation(zone_name).zone;
  repeatMissionChild loaded;
  timeutil::Time completed_at;
  Status st = conn->db.Transaction([&](orm::Tx& tx) -> Status {
    auto found = loadMissionAndOrderWithDB(tx, uid, mission_id);
    if (!found) return Fail(found.error());
    // loaded keeps the pre-update rows, so the repeat rule cleared below is still readable for
    // creating the successor.
    loaded = {std::move(found->mission), std::move(found->order)};
    // Read under the write lock, like every stamp below.
    completed_at = am.now();
    // Only an open mission triggers a successor; completing one that is already done restamps it
    // but creates nothing.
    const bool was_open = loaded.order.ItemType != models::kItemTypeDone;
    if (was_open) {
      auto up = tx.Model<models::OrderItem>()
                    .Where("id = ? AND user_id = ?", mission_id, uid)
                    .Update("item_type", models::kItemTypeDone);
      if (!up) return Fail(Error::Wrap("更新任务状态失败", up.error()));
    }
    // The completed mission leaves its series: its rule, series, source and index are cleared.
    orm::Assignments set = {
        {"modify_at", completed_at},
        {"updated_at", completed_at},
        {"mission_repeat_rule", ""},
        {"mission_repeat_series_id", ""},
        {"mission_repeat_generated_from_id", ""},
        {"mission_repeat_index", 0},
    };
    // The completion time is written only the first time a mission is completed.
    if (!loaded.mission.CompletedAt) set.emplace_back("completed_at", completed_at);
    auto up = tx.Model<models::Mission>().Where("mission_id = ? AND user_id = ?", mission_id, uid).Update(set);
    if (!up) return Fail(Error::Wrap("更新任务时间失败", up.error()));
    if (was_open) {
      if (Status next = createNextRepeatMissionIfNeeded(am, tx, uid, completed_at, zone, loaded); !next) return next;
    }
    return {};
  });
  if (!st) return Fail(st.error());

  const models::Mission& m = loaded.mission;
  return CompleteMissionResult{
      loadedMissionResult(m, zone, "done"),
      formatCompletedAtInLocation(m.CompletedAt ? m.CompletedAt : std::optional(completed_at), zone),
      fmt::format("成功完成任务「{}」", m.MissionTitle),
  };
}

Status createNextRepeatMissionIfNeeded(const actionManager& am, const orm::Tx& tx, std::string_view uid,
                                       const timeutil::Time& completed_at, const absl::TimeZone& zone,
                                       const repeatMissionChild& completed) {
  const models::Mission& done = completed.mission;
  // A rule that fails to parse is an error; an empty optional means the mission does not repeat,
  // and nothing is created.
  auto parsed = parseMissionRepeatRule(text::TrimSpace(done.MissionRepeatRule));
  if (!parsed) return Fail(Error::Wrap("解析重复规则失败", parsed.error()));
  if (!parsed->has_value()) return {};
  repeatRule rule = **parsed;

  // If a mission generated from this one already exists, no second one is made, so completing
  // twice creates a single successor.
  auto existing = tx.Model<models::Mission>()
                      .Where("user_id = ? AND mission_repeat_generated_from_id = ?", uid, done.MissionId)
                      .Count();
  if (!existing) return Fail(Error::Wrap("检查下一次重复任务失败", existing.error()));
  if (*existing > 0) return {};

  absl::TimeZone rule_zone = zone;
  // A rule zone that loads replaces the caller's zone; a name that fails to load falls back to it.
  if (const std::string name(text::TrimSpace(rule.Timezone)); !name.empty()) {
    absl::TimeZone loaded;
    if (absl::LoadTimeZone(name, &loaded)) rule_zone = loaded;
  }
  ensureYearlyRepeatAnchor(&rule, done.MissionDeadlineAt, rule_zone);
  const int64_t next_deadline = nextRepeatDeadlineAt(&rule, done.MissionDeadlineAt, completed_at.instant, rule_zone);
  // A deadline below 1 means the rule yields no further occurrence.
  if (next_deadline < 1) return {};

  auto next_id = newID();
  if (!next_id) return Fail(Error::Wrap("创建下一次重复任务失败", next_id.error()));
  std::string series(text::TrimSpace(done.MissionRepeatSeriesId));
  // The first mission of a series uses its own id as the series id.
  if (series.empty()) series = done.MissionId;

  auto children = loadRepeatMissionChildren(tx, uid, done.MissionId);
  if (!children) return Fail(children.error());
  // Maps each old id, root included, to its new id, so the copies' Parent links can be rewired.
  std::unordered_map<std::string, std::string> new_ids{{done.MissionId, *next_id}};
  for (const repeatMissionChild& c : *children) {
    auto id = newID();
    if (!id) return Fail(Error::Wrap("创建下一次重复子任务失败", id.error()));
    new_ids[c.order.Id] = *id;
  }

  models::Mission next;
  next.MissionId = *next_id;
  next.UserId = std::string(uid);
  next.MissionTitle = done.MissionTitle;
  next.MissionContent = done.MissionContent;
  next.MissionPriorityId = done.MissionPriorityId;
  next.MissionDeadlineAt = next_deadline;
  next.MissionRepeatRule = nextRepeatRuleString(&rule);
  next.MissionRepeatSeriesId = series;
  next.MissionRepeatGeneratedFromId = done.MissionId;
  // The index is read from the snapshot, before completion reset it to 0.
  next.MissionRepeatIndex = done.MissionRepeatIndex + 1;
  next.ModifyAt = next.CreatedAt = next.UpdatedAt = completed_at;
  if (Status st = tx.Create(next); !st) return Fail(Error::Wrap("创建下一次重复任务失败", st.error()));

  models::OrderItem next_item;
  next_item.Id = *next_id;
  // The new item takes the completed item's parent, placing it beside the completed one.
  next_item.Parent = completed.order.Parent;
  next_item.Num = completed.order.Num + kRepeatNumStep;
  next_item.ItemType = std::string(models::kItemTypeNotDone);
  next_item.UserId = std::string(uid);
  if (Status st = tx.Create(next_item); !st) return Fail(Error::Wrap("创建下一次重复任务排序失败", st.error()));

  // With a done deadline of 1,000 and a next of 87,400, the shift is 86,400: a subtask due at
  // 2,000 moves to 88,400, and one with no deadline (0) stays at 0.
  const int64_t shift = next_deadline - done.MissionDeadlineAt;
  for (const repeatMissionChild& c : *children) {
    models::Mission copy = c.mission;
    copy.MissionId = new_ids[c.order.Id];
    copy.MissionStartTime.clear();
    if (copy.MissionDeadlineAt > 0) copy.MissionDeadlineAt += shift;
    copy.MissionRepeatRule.clear();
    copy.MissionRepeatSeriesId.clear();
    copy.MissionRepeatGeneratedFromId.clear();
    copy.MissionRepeatIndex = 0;
    // Copies start open, with no completion or deletion stamp.
    copy.CompletedAt.reset();
    copy.DeletedAt.reset();
    copy.ModifyAt = copy.CreatedAt = copy.UpdatedAt = completed_at;
    if (Status st = tx.Create(copy); !st) return Fail(Error::Wrap("创建下一次重复子任务失败", st.error()));

    models::OrderItem item;
    item.Id = copy.MissionId;
    auto parent = new_ids.find(c.order.Parent);
    // A parent that is not among the copies becomes an empty parent.
    item.Parent = parent == new_ids.end() ? "" : parent->second;
    // Subtasks keep their Num, so their order among siblings is unchanged.
    item.Num = c.order.Num;
    item.Deleted = false;
    item.ItemType = std::string(models::kItemTypeNotDone);
    item.UserId = std::string(uid);
    if (Status st = tx.Create(item); !st) return Fail(Error::Wrap("创建下一次重复子任务排序失败", st.error()));
  }
  return {};
}

}  // namespace taskwren::mcpserver
