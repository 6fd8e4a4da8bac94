/*
 * Carries out the update_missions tool. updateMissionsTool reads the request zone and normalized
 * items, and updateMissions handles each item on its own, recording success, failure or a skip for
 * a repeated mission_id without stopping the batch. updateMissionUnifiedItem checks the status,
 * resolves content, applies field changes through updateMission and then sets the status through
 * completeMission or reopenMission. updateMission runs one write transaction: it finds the mission
 * by keyword if needed, loads it, records each change on the loaded mission and in an assignment
 * list, moves it under a new parent if asked, writes the row and builds the description.
 */
#include "modules/mcpserver/update_missions.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <unordered_set>
#include <utility>

#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/complete_mission.h"
#include "modules/mcpserver/content_blocks.h"
#include "modules/mcpserver/create_missions.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/mcpserver/reopen_mission.h"
#include "modules/mcpserver/repeat_rule.h"
#include "modules/mcpserver/tool.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

// Returned both when validation finds no change and when an item has neither field changes nor a
// status.
constexpr const char* kNoChanges = "没有检测到可更新字段";
constexpr const char* kNoTarget = "mission_id 和 keyword 不能同时为空";

// Any item type other than done reads as not_done.
std::string statusOf(const models::OrderItem& order) {
  return order.ItemType == models::kItemTypeDone ? "done" : "not_done";
}

}  // namespace

// Index and success are always written; state, description, error and skip reason are left out
// when empty.
void BatchUpdateMissionItemResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("index", Index);
  w.Field("success", Success);
  w.FieldOmitEmpty("result_state", ResultState);
  WriteMissionResultFields(w, *this, /*title_always=*/false);
  w.FieldOmitEmpty("description", Description);
  w.FieldOmitEmpty("error", Error);
  w.FieldOmitEmpty("skip_reason", SkipReason);
  w.EndObject();
}

void BatchUpdateMissionResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total", Total);
  w.Field("success_count", SuccessCount);
  w.Field("failure_count", FailureCount);
  w.Field("skipped_count", SkippedCount);
  w.Field("items", Items);
  w.EndObject();
}

// Only field changes count: mission_id, keyword, status and zones alone are none, and priority
// counts only above 0, so 0 means no change. Content blocks count once rendered into Content.
bool updateMissionHasChanges(const UpdateMissionArgs& a) {
  return !trimmed(a.Title).empty() || !trimmed(a.Content).empty() || !trimmed(a.EndTime).empty() ||
         !trimmed(a.ParentID).empty() || !trimmed(a.RepeatRule).empty() || a.PriorityID > 0 || a.ClearContent ||
         a.ClearDeadline || a.ClearRepeat || a.ClearPriority || a.ClearParent;
}

// Checks run in this order and the first failure is returned: a target, the pairs that exclude
// each other, the priority range 0 to 4, then at least one change. Priority 7 fails the range
// check; clear_priority with priority 0 passes.
Status validateUpdateMissionArgs(const UpdateMissionArgs& a) {
  if (trimmed(a.MissionID).empty() && trimmed(a.Keyword).empty()) return Fail(kNoTarget);
  if (!trimmed(a.ParentID).empty() && a.ClearParent) return Fail("parent_id 和 clear_parent 不能同时设置");
  if (a.ClearContent && !trimmed(a.Content).empty()) return Fail("clear_content 和 content 不能同时设置");
  if (a.ClearDeadline && !trimmed(a.EndTime).empty()) return Fail("clear_deadline 和 end_time 不能同时设置");
  if (a.ClearRepeat && !trimmed(a.RepeatRule).empty()) return Fail("clear_repeat 和 repeat_rule 不能同时设置");
  if (a.ClearPriority && a.PriorityID > 0) return Fail("clear_priority 和 priority_id 不能同时设置");
  if (a.PriorityID < 0 || a.PriorityID > 4) return Fail("priority_id 必须在 1 到 4 之间");
  if (!updateMissionHasChanges(a)) return Fail(kNoChanges);
  return {};
}

// Matches the keyword as a substring of title or content among the user's missions whose order
// item is not deleted, and requires exactly one row: none and several are both errors.
Result<std::string> findMissionIDForUpdate(const orm::Session& tx, std::string_view uid, std::string_view keyword) {
  const std::string word = trimmed(keyword);
  if (word.empty()) return Fail(kNoTarget);
  const std::string pattern = "%" + word + "%";
  auto rows = tx.Model<models::Mission>()
                  .Joins("LEFT JOIN order_items ON missions.mission_id = order_items.id")
                  .Where("missions.user_id = ? AND order_items.deleted = ? AND "
                         "(missions.mission_title LIKE ? OR missions.mission_content LIKE ?)",
                         uid, false, pattern, pattern)
                  .Find();
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("未找到匹配任务");
  if (rows->size() > 1) return Fail("找到多个匹配任务，请提供更具体的关键词");
  return rows->front().MissionId;
}

// Runs the same lookup in a read transaction of its own and returns the id found.
Result<std::string> resolveMissionIDForUpdate(const actionManager& am, std::string_view uid, std::string_view keyword) {
  if (trimmed(keyword).empty()) return Fail(kNoTarget);
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  std::string found;
  Status st = conn->db.ReadTransaction([&](orm::Tx& tx) -> Status {
    auto id = findMissionIDForUpdate(tx, uid, keyword);
    if (!id) return Fail(id.error());
    found = std::move(*id);
    return {};
  });
  if (!st) return Fail(st.error());
  return found;
}

// Walks up from the new parent through each order item's parent. Reaching mission_id means the
// mission would sit under itself or a descendant; an id seen twice means a loop. The walk ends
// without error at an empty parent or at a row missing or deleted for the user. Example: moving A
// under B whose parent is A checks B, then reaches A and fails.
Status validateParentHierarchyForUpdate(const orm::Session& tx, std::string_view uid, std::string_view mission_id,
                                        std::string_view new_parent) {
  std::unordered_set<std::string> seen;
  std::string at = trimmed(new_parent);
  while (!at.empty()) {
    if (at == mission_id) return Fail("不能将任务移动到自身或其子任务下");
    if (!seen.insert(at).second) return Fail("检测到父任务层级循环");
    auto row = tx.Model<models::OrderItem>().Where("id = ? AND user_id = ? AND deleted = ?", at, uid, false).First();
    if (!row) {
      if (orm::IsNotFound(row.error())) return {};
      return Fail(Error::Wrap("校验父任务层级失败", row.error()));
    }
    at = trimmed(row->Parent);
  }
  return {};
}

// Names the new parent by its trimmed title, with fixed phrases for the top level and for a parent
// that has no title or is not found.
std::string buildParentChangeDescription(const orm::Session& tx, std::string_view uid, std::string_view new_parent) {
  const std::string p = trimmed(new_parent);
  if (p.empty()) return "移到顶层";
  auto m = tx.Model<models::Mission>().Where("mission_id = ? AND user_id = ?", p, uid).First();
  if (m && !trimmed(m->MissionTitle).empty()) return fmt::format("移动到「{}」下", trimmed(m->MissionTitle));
  return "移动到新的父任务下";
}

// Clearing wins and is a change only when the mission has a parent. A new parent is checked for
// existence, self-reference and the hierarchy before it is compared with the current one, so
// setting the current parent is validated yet reports no change.
Result<ParentUpdate> resolveParentUpdateWithDB(const orm::Session& tx, std::string_view uid,
                                               std::string_view mission_id, std::string_view current_parent,
                                               const UpdateMissionArgs& args) {
  const std::string p = trimmed(args.ParentID);
  const std::string current = trimmed(current_parent);
  if (args.ClearParent) {
    if (!current.empty()) return ParentUpdate{"", true, "移到顶层"};
    return ParentUpdate{};
  }
  if (p.empty()) return ParentUpdate{};
  auto checked = validateParentMissionID(tx, uid, p);
  if (!checked) return Fail(checked.error());
  if (p == mission_id) return Fail("parent_id 不能指向任务自身");
  if (Status st = validateParentHierarchyForUpdate(tx, uid, mission_id, p); !st) return Fail(st.error());
  if (p == current) return ParentUpdate{};
  return ParentUpdate{p, true, buildParentChangeDescription(tx, uid, p)};
}

// Labels are joined with 、 and the form depends on which of labels and parent phrase are present.
// Example: title "a" with labels 标题 and 内容 and no phrase gives 成功更新任务「a」的标题、内容; a blank title is
// shown as 该任务.
std::string buildUpdateMissionDescription(std::string_view title, const std::vector<std::string>& labels,
                                          std::string_view parent_phrase) {
  std::string name = trimmed(title);
  if (name.empty()) name = "该任务";
  std::string joined;
  for (const std::string& l : labels) {
    if (!joined.empty()) joined += "、";
    joined += l;
  }
  if (labels.empty() && parent_phrase.empty()) return fmt::format("成功更新任务「{}」", name);
  if (!labels.empty() && !parent_phrase.empty()) return fmt::format("成功更新任务「{}」的{}，并{}", name, joined, parent_phrase);
  if (!labels.empty()) return fmt::format("成功更新任务「{}」的{}", name, joined);
  return fmt::format("成功将任务「{}」{}", name, parent_phrase);
}

// Overwrites the echoed input of a skipped entry with the stored mission; start and end time both
// get the deadline as displayed in zone.
void fillBatchUpdateMissionEntryFromMission(BatchUpdateMissionItemResult& entry, const absl::TimeZone& zone,
                                            const MissionAndOrder& mo) {
  entry.MissionID = mo.mission.MissionId;
  entry.Title = mo.mission.MissionTitle;
  entry.Content = mo.mission.MissionContent;
  entry.StartTime = resolveMissionDeadlineDisplayValue(mo.mission, zone);
  entry.EndTime = entry.StartTime;
  entry.PriorityID = mo.mission.MissionPriorityId;
  entry.RepeatRule = mo.mission.MissionRepeatRule;
  entry.Status = statusOf(mo.order);
  entry.ParentID = mo.order.Parent;
}

absl::TimeZone requestLocForUpdate(const updateMissionsItemArgs& item) {
  return tools::LoadTimezoneLocation(item.RequestTimezone).zone;
}

// The object's _request_timezone key is passed as the request zone, and the items run with the
// batch zone read from the same object.
Result<BatchUpdateMissionResult> updateMissionsTool(const actionManager& am, std::string_view uid,
                                                    const boost::json::value& raw) {
  std::string request_zone;
  if (raw.is_object()) {
    if (const boost::json::value* v = raw.as_object().if_contains(kRequestTimezoneKey)) {
      request_zone = normalizeOptionalString(v);
    }
  }
  NormalizedUpdateMissions args = normalizeUpdateMissionsArgs(&raw, request_zone);
  return updateMissions(am, uid, args.Timezone, args.Items);
}

Result<BatchUpdateMissionResult> updateMissions(const actionManager& am, std::string_view uid, std::string_view batch_zone,
                                                const std::vector<updateMissionsItemArgs>& items) {
  // An empty list fails the whole call; otherwise a result is always returned, and each item adds
  // one to exactly one of the three counts, so they sum to Total.
  if (items.empty()) return Fail("任务列表不能为空");
  BatchUpdateMissionResult out;
  out.Total = static_cast<int64_t>(items.size());
  const std::string zone = trimmed(batch_zone);
  std::unordered_set<std::string> named;
  for (size_t i = 0; i < items.size(); ++i) {
    updateMissionsItemArgs item = items[i];
    // The batch zone fills in only when the item has neither its own zone nor a request zone;
    // items from normalizeUpdateMissionsArgs already carry it in RequestTimezone.
    if (trimmed(item.Timezone).empty() && trimmed(item.RequestTimezone).empty() && !zone.empty()) {
      item.Timezone = zone;
      item.RequestTimezone = zone;
    }
    const std::string id = trimmed(item.MissionID);
    // Prefilled from the input so a failed item still echoes what was asked, with Index as its
    // position in the list.
    BatchUpdateMissionItemResult entry{
        {{
            .MissionID = id,
            .Title = item.Title,
            .Content = item.Content,
            .PriorityID = item.PriorityID,
            .Status = trimmed(item.Status),
            .ParentID = trimmed(item.ParentID),
        }},
        static_cast<int64_t>(i),
    };
    // The first item with a given trimmed mission_id runs and later ones are skipped; items named
    // only by keyword are never deduplicated. Loading the stored mission for a skip is best
    // effort, and the echoed input stays when it fails.
    if (!id.empty() && !named.insert(id).second) {
      entry.ResultState = "skipped";
      entry.SkipReason = "mission_id 重复，已跳过";
      if (auto mo = am.loadMissionAndOrder(uid, id)) {
        fillBatchUpdateMissionEntryFromMission(entry, requestLocForUpdate(item), *mo);
      }
      ++out.SkippedCount;
      out.Items.push_back(std::move(entry));
      continue;
    }
    auto r = updateMissionUnifiedItem(am, uid, item);
    if (!r) {
      entry.ResultState = "failure";
      entry.Error = r.error().message();
      ++out.FailureCount;
    } else {
      entry.Success = true;
      entry.ResultState = "success";
      // Replaces only the base result fields, keeping Index, Success and ResultState.
      static_cast<UpdateMissionResult&>(entry) = std::move(*r);
      ++out.SuccessCount;
    }
    out.Items.push_back(std::move(entry));
  }
  return out;
}

// Returns the new content and whether content is being set. Plain content and content blocks
// exclude each other; blocks are rendered to text, and any image mode other than replace_all is
// handed back through merge_mode.
Result<std::pair<std::string, bool>> resolveUpdateMissionContent(const actionManager& am, const updateMissionsItemArgs& item,
                                                                 std::string* merge_mode) {
  const std::string content = trimmed(item.Content);
  if (!content.empty() && !item.ContentBlocks.empty()) return Fail("content 和 content_blocks 不能同时设置");
  if (!item.ContentBlocks.empty()) {
    auto rendered = renderMissionContentBlocks(item.ContentBlocks);
    if (!rendered) return Fail(rendered.error());
    auto mode = normalizeUpdateMissionImagesMode(trimmed(item.ImageMode));
    if (!mode) return Fail(mode.error());
    // The merge with the stored content happens inside the write.
    if (*mode != "replace_all" && merge_mode != nullptr) *merge_mode = *mode;
    return std::pair{std::move(*rendered), true};
  }
  if (!content.empty()) return std::pair{content, true};
  return std::pair{std::string(), false};
}

// With no status the field update's result is returned; otherwise the result of completeMission or
// reopenMission, which run after any field changes.
Result<UpdateMissionResult> updateMissionUnifiedItem(const actionManager& am, std::string_view uid,
                                                     const updateMissionsItemArgs& item) {
  const std::string status = trimmed(item.Status);
  // Checked first: an item refused for its status writes nothing.
  if (!status.empty() && status != "done" && status != "not_done") return Fail("status 只支持 done 或 not_done");
  std::string merge_mode;
  auto content = resolveUpdateMissionContent(am, item, &merge_mode);
  if (!content) return Fail(content.error());
  UpdateMissionArgs args{
      .MissionID = trimmed(item.MissionID),
      .Keyword = trimmed(item.Keyword),
      .Title = trimmed(item.Title),
      .Content = content->second ? content->first : std::string(),
      .EndTime = trimmed(item.EndTime),
      .Timezone = trimmed(item.Timezone),
      .RepeatRule = trimmed(item.RepeatRule),
      .PriorityID = item.PriorityID,
      .ParentID = trimmed(item.ParentID),
      .ClearContent = item.ClearContent,
      .ClearDeadline = item.ClearDeadline,
      .ClearRepeat = item.ClearRepeat,
      .ClearPriority = item.ClearPriority,
      .ClearParent = item.ClearParent,
      .RequestTimezone = trimmed(item.RequestTimezone),
      .MergeMode = merge_mode,
  };
  // Computed after content resolution, so rendered content blocks count as a change.
  const bool changes = updateMissionHasChanges(args);
  UpdateMissionResult updated;
  if (changes) {
    auto r = updateMission(am, uid, args);
    if (!r) return Fail(r.error());
    updated = std::move(*r);
  }
  if (status.empty()) {
    if (!changes) return Fail(kNoChanges);
    return updated;
  }
  std::string id = args.MissionID;
  // When the target was a keyword and fields were changed, the id the update found is used so the
  // status step acts on that mission; without changes the keyword is passed on instead.
  if (id.empty() && changes) id = updated.MissionID;
  if (status == "done") {
    auto c = completeMission(am, uid, id, args.Keyword, args.RequestTimezone);
    if (!c) return Fail(c.error());
    return UpdateMissionResult{static_cast<const MissionResultFields&>(*c), c->Message};
  }
  auto r = reopenMission(am, uid, id, args.Keyword, args.RequestTimezone);
  if (!r) return Fail(r.error());
  return UpdateMissionResult{static_cast<const MissionResultFields&>(*r), r->Message};
}

namespace {

// The new deadline text of an update ("" when none is given).
Result<std::string> resolveUpdateEndTime(const UpdateMissionArgs& args, const absl::TimeZone& zone) {
  // No end time means no deadline change; the value is validated before it is normalized.
  if (args.EndTime.empty()) return std::string();
  if (Status st = validateCreateMissionTimeArg("结束时间", args.EndTime, zone); !st) return Fail(st.error());
  auto n = tools::NormalizeTaskDeadlineInLocation(args.EndTime, zone);
  if (!n) return Fail(Error::Wrap("结束时间格式错误", n.error()));
  return std::move(*n);
}

// The field changes of args on the loaded mission m: each one set on m,
// added to set and named in labels.
Status applyMissionFieldChanges(models::Mission& m, const UpdateMissionArgs& args, std::string_view end,
                                const absl::TimeZone& zone, orm::Assignments& set, std::vector<std::string>& labels) {
  if (!args.Title.empty()) {
    set.emplace_back("mission_title", args.Title);
    m.MissionTitle = args.Title;
    labels.emplace_back("标题");
  }
  if (args.ClearContent || !args.Content.empty()) {
    std::string content;
    if (!args.ClearContent) {
      content = args.Content;
      if (!args.MergeMode.empty()) {
        auto merged = applyMissionImageUpdateMode(m.MissionContent, args.Content, args.MergeMode);
        if (!merged) return Fail(merged.error());
        content = std::move(*merged);
      }
    }
    set.emplace_back("mission_content", content);
    m.MissionContent = std::move(content);
    labels.emplace_back("内容");
  }
  // Clearing the priority writes 4, the id the word table gives to none.
  if (args.ClearPriority || args.PriorityID >= 1) {
    const int64_t p = args.ClearPriority ? 4 : args.PriorityID;
    set.emplace_back("mission_priority_id", p);
    m.MissionPriorityId = p;
    labels.emplace_back("优先级");
  }
  // Clearing the deadline also clears the start time and repeat rule; a new deadline clears the
  // start time and keeps the rule.
  if (args.ClearDeadline) {
    set.emplace_back("mission_deadline_at", int64_t{0});
    set.emplace_back("mission_start_time", "");
    set.emplace_back("mission_repeat_rule", "");
    m.MissionDeadlineAt = 0;
    m.MissionStartTime.clear();
    m.MissionRepeatRule.clear();
    labels.emplace_back("截止时间");
  } else if (!end.empty()) {
    auto ts = tools::NormalizeTaskDeadlineTimestampInLocation(end, zone);
    if (!ts) return Fail(Error::Wrap("截止时间格式错误", ts.error()));
    set.emplace_back("mission_deadline_at", *ts);
    set.emplace_back("mission_start_time", "");
    m.MissionDeadlineAt = *ts;
    m.MissionStartTime.clear();
    labels.emplace_back("截止时间");
  }
  // Runs after the deadline step so the rule check sees the new deadline: end_time and repeat_rule
  // together work on a mission with no deadline, while clear_deadline with a repeat_rule fails.
  if (args.ClearRepeat) {
    set.emplace_back("mission_repeat_rule", "");
    m.MissionRepeatRule.clear();
    labels.emplace_back("重复规则");
  } else if (!args.RepeatRule.empty()) {
    if (Status v = validateMissionRepeatRule(args.RepeatRule); !v) return v;
    if (m.MissionDeadlineAt == 0) return Fail("设置重复任务必须先提供截止时间");
    set.emplace_back("mission_repeat_rule", args.RepeatRule);
    m.MissionRepeatRule = args.RepeatRule;
    labels.emplace_back("重复规则");
  }
  return {};
}

// The move args ask for, written to the order item (last among its new
// siblings) and to after.order.
Result<ParentUpdate> moveMissionIfAsked(const orm::Tx& tx, std::string_view uid, const std::string& id,
                                        MissionAndOrder& after, const UpdateMissionArgs& args,
                                        const timeutil::Time& stamp) {
  // Passing the loaded parent lets resolveParentUpdateWithDB tell a real move from setting the
  // current parent.
  auto parent = resolveParentUpdateWithDB(tx, uid, id, after.order.Parent, args);
  if (!parent) return Fail(parent.error());
  if (parent->changed) {
    // The moved item is numbered after its new siblings, and the in-memory order mirrors the write
    // so the result shows the new place.
    auto num = nextSparseSiblingNumWithDB(tx, uid, parent->parent);
    if (!num) return Fail(num.error());
    auto up = tx.Model<models::OrderItem>()
                  .Where("id = ? AND user_id = ?", id, uid)
                  .Update(orm::Assignments{{"parent", parent->parent}, {"num", *num}, {"updated_at", stamp}});
    if (!up) return Fail(Error::Wrap("更新任务父子关系失败", up.error()));
    after.order.Parent = parent->parent;
    after.order.Num = *num;
  }
  return parent;
}

// Built from the in-memory state after the changes rather than a fresh read; start and end time
// both show the deadline in zone.
UpdateMissionResult updatedMissionResult(const MissionAndOrder& after, const absl::TimeZone& zone,
                                         std::string description) {
  const models::Mission& m = after.mission;
  const std::string shown = resolveMissionDeadlineDisplayValue(m, zone);
  return UpdateMissionResult{
      {
          .MissionID = m.MissionId,
          .Title = m.MissionTitle,
          .Content = m.MissionContent,
          .StartTime = shown,
          .EndTime = shown,
          .PriorityID = m.MissionPriorityId,
          .RepeatRule = m.MissionRepeatRule,
          .Status = statusOf(after.order),
          .ParentID = after.order.Parent,
      },
      std::move(description),
  };
}

}  // namespace

Result<UpdateMissionResult> updateMission(const actionManager& am, std::string_view uid, const UpdateMissionArgs& args) {
  // Validation runs before zone resolution and database access, and a zone that fails to load
  // fails the whole update before any write.
  if (Status st = validateUpdateMissionArgs(args); !st) return Fail(st.error());
  auto location = resolveEffectiveActionTimezone(args.Timezone, args.RequestTimezone);
  if (!location) return Fail(location.error());
  const absl::TimeZone zone = location->zone;
  auto conn = am.database();
  if (!conn) return Fail(conn.error());

  MissionAndOrder after;
  std::string description;
  Status st = conn->db.Transaction([&](orm::Tx& tx) -> Status {
    std::string id = trimmed(args.MissionID);
    if (id.empty()) {
      // Under the write lock, so the mission found is the one written.
      auto found = findMissionIDForUpdate(tx, uid, args.Keyword);
      if (!found) return Fail(found.error());
      id = std::move(*found);
    }
    // Checked only once the mission is named: an unknown keyword is the answer.
    auto end = resolveUpdateEndTime(args, zone);
    if (!end) return Fail(end.error());
    auto loaded = loadMissionAndOrderWithDB(tx, uid, id);
    if (!loaded) return Fail(loaded.error());
    after = std::move(*loaded);
    // One timestamp serves as modify_at and updated_at of the mission and as updated_at of a moved
    // order item.
    const timeutil::Time stamp = am.now();
    orm::Assignments set = {{"modify_at", stamp}, {"updated_at", stamp}};
    std::vector<std::string> labels;
    // Changes are applied to after.mission, so the description and result reflect them while only
    // set is written.
    if (Status changed = applyMissionFieldChanges(after.mission, args, *end, zone, set, labels); !changed) return changed;
    auto parent = moveMissionIfAsked(tx, uid, id, after, args, stamp);
    if (!parent) return Fail(parent.error());
    // The set starts with the two timestamps, so more than two entries means a field changed; a
    // move alone updates only the order item, as with only parent_id given.
    if (set.size() > 2) {
      auto up = tx.Model<models::Mission>().Where("mission_id = ? AND user_id = ?", id, uid).Update(set);
      if (!up) return Fail(Error::Wrap("更新任务失败", up.error()));
    }
    // Uses the title after any change, together with the phrase from the move step.
    description = buildUpdateMissionDescription(after.mission.MissionTitle, labels, parent->phrase);
    return {};
  });
  if (!st) return Fail(st.error());
  return updatedMissionResult(after, zone, std::move(description));
}

}  // namespace taskwren::mcpserver
