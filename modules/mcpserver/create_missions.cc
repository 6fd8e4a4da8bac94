/*
 * Turns an agent's create-missions request into stored missions. normalizeCreateMissionsArgs reads
 * the raw JSON into per-item argument structs and gives each item a request zone. createMissions
 * then resolves every item's content and refuses the whole call if any item fails, before anything
 * is written. batchCreateMissions creates the items one by one, recording each outcome without
 * stopping at a failure. Each createMission checks and fills the mission in prepareMission, then
 * writes the mission and its order item in one transaction, and only after a successful write may
 * queue a background deadline prediction.
 */
#include "modules/mcpserver/create_missions.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "libs/base/uuid.h"
#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/mcpserver/repeat_rule.h"
#include "modules/mcpserver/tool.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

// Every log line of the creation path goes to the shared "mcpserver" logger.
log::Logger& logger() { return log::Named("mcpserver"); }

constexpr const char* kEmptyList = "任务列表不能为空";
// Ten minutes; the prediction job's own limit, independent of the tool call's context.
constexpr std::chrono::milliseconds kPredictionTimeout{600'000};

// Null when raw is null, not an object, or lacks the key, so callers can chain lookups without
// checking each level.
const boost::json::value* member(const boost::json::value* raw, std::string_view key) {
  if (raw == nullptr || !raw->is_object()) return nullptr;
  return raw->as_object().if_contains(key);
}

// Per the tests, the text is trimmed, non-string scalars become their text (12 gives "12"), and
// null or absent gives "".
std::string text(const boost::json::value* raw, std::string_view key) {
  return normalizeOptionalString(member(raw, key));
}

}  // namespace

// Title is written even for a failed item, so the caller can tell which input failed; the error
// field is left out when it is empty.
void BatchCreateMissionItemResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("index", Index);
  w.Field("success", Success);
  WriteMissionResultFields(w, *this, /*title_always=*/true);
  w.FieldOmitEmpty("error", Error);
  w.EndObject();
}

void BatchCreateMissionResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total", Total);
  w.Field("success_count", SuccessCount);
  w.Field("failure_count", FailureCount);
  w.Field("items", Items);
  w.EndObject();
}

// Element order is kept, so the rendered content follows the order the agent sent.
std::vector<MissionContentBlock> normalizeMissionContentBlocks(const boost::json::value* raw) {
  std::vector<MissionContentBlock> blocks;
  if (raw == nullptr || !raw->is_array()) return blocks;
  for (const boost::json::value& el : raw->as_array()) {
    if (!el.is_object()) continue;
    blocks.push_back({text(&el, "type"), text(&el, "text"), text(&el, "url"), text(&el, "alt")});
  }
  return blocks;
}

// Items that are not objects are dropped, so later item indexes count only object elements.
NormalizedCreateMissions normalizeCreateMissionsArgs(const boost::json::value* raw, std::string_view request_zone) {
  NormalizedCreateMissions out;
  if (raw == nullptr || !raw->is_object()) return out;
  out.Timezone = text(raw, "timezone");
  // An explicit request_zone wins only when it is non-blank after trimming; otherwise the zone
  // comes from the raw request key.
  std::string request = trimmed(request_zone);
  if (request.empty()) request = text(raw, kRequestTimezoneKey);
  const boost::json::value* items = member(raw, "items");
  // A missing or non-array "items" still returns the batch zone read above, with no items.
  if (items == nullptr || !items->is_array()) return out;
  for (const boost::json::value& el : items->as_array()) {
    if (!el.is_object()) continue;
    createMissionsItemArgs item;
    item.Title = text(&el, "title");
    item.Content = text(&el, "content");
    item.ContentBlocks = normalizeMissionContentBlocks(member(&el, "content_blocks"));
    item.StartTime = text(&el, "start_time");
    item.EndTime = text(&el, "end_time");
    item.Timezone = text(&el, "timezone");
    item.RepeatRule = text(&el, "repeat_rule");
    // A value that parseOptionalInt cannot read becomes 0; per the tests "2" gives 2, 3.9 gives 3,
    // and "abc" or true gives 0. prepareMission later maps 0 to priority 4.
    item.PriorityID = parseOptionalInt(member(&el, "priority_id")).value_or(0);
    item.ParentID = text(&el, "parent_id");
    item.Status = text(&el, "status");
    // Fallback order is the item's own zone, then the batch zone, then the request zone; with
    // batch "Europe/Berlin" and request "UTC", an item without a zone gets "Europe/Berlin".
    item.RequestTimezone = !item.Timezone.empty() ? item.Timezone : !out.Timezone.empty() ? out.Timezone : request;
    out.Items.push_back(std::move(item));
  }
  return out;
}

Result<std::string> resolveCreateMissionContent(const createMissionsItemArgs& item) {
  const std::string content = trimmed(item.Content);
  // Blank content beside blocks is not a conflict, because the check runs on the trimmed text.
  if (!content.empty() && !item.ContentBlocks.empty()) return Fail("content 和 content_blocks 不能同时设置");
  if (!item.ContentBlocks.empty()) return renderMissionContentBlocks(item.ContentBlocks);
  return content;
}

Status validateCreateMissionTimeArg(std::string_view label, std::string_view value, const absl::TimeZone& zone) {
  const std::string_view t = text::TrimSpace(value);
  // A blank time is accepted here; the normalisers later treat it as absent.
  if (t.empty()) return {};
  auto parsed = tools::ParseTaskTimeInLocation(t, zone);
  if (parsed) return {};
  // The message tells the agent to turn relative dates into absolute ones itself; the parse error
  // is wrapped beneath it.
  return Fail(Error::Wrap(fmt::format("{}必须是绝对时间，格式为 YYYY-MM-DD 或 YYYY-MM-DD HH:MM:SS；如果原始需求是“今天/明天/"
                                      "下周六/本月底”等相对时间，请先基于系统提供的当前时间换算后再传入",
                                      label),
                          parsed.error()));
}

Result<BatchCreateMissionResult> createMissionsTool(const actionManager& am, std::string_view uid,
                                                    const boost::json::value& raw) {
  // The request zone is read from the same raw object, so normalizing falls back to the same key
  // either way.
  const std::string request_zone = text(&raw, kRequestTimezoneKey);
  NormalizedCreateMissions args = normalizeCreateMissionsArgs(&raw, request_zone);
  return createMissions(am, uid, args.Timezone, args.Items);
}

Result<BatchCreateMissionResult> createMissions(const actionManager& am, std::string_view uid, std::string_view batch_zone,
                                                const std::vector<createMissionsItemArgs>& items) {
  // Also reached when every raw element was a non-object and normalizing dropped them all.
  if (items.empty()) return Fail(kEmptyList);
  std::vector<CreateMissionArgs> creations;
  creations.reserve(items.size());
  // Content is resolved for all items first; one bad item fails the whole call with nothing
  // created, e.g. "items[1]: ..." for the second object item.
  for (size_t i = 0; i < items.size(); ++i) {
    const createMissionsItemArgs& item = items[i];
    auto content = resolveCreateMissionContent(item);
    if (!content) return Fail(Error::Wrap(fmt::format("items[{}]", i), content.error()));
    creations.push_back(CreateMissionArgs{
        .Title = trimmed(item.Title),
        .Content = std::move(*content),
        .StartTime = trimmed(item.StartTime),
        .EndTime = trimmed(item.EndTime),
        .Timezone = trimmed(item.Timezone),
        .RepeatRule = trimmed(item.RepeatRule),
        .PriorityID = item.PriorityID,
        .ParentID = trimmed(item.ParentID),
        .Status = trimmed(item.Status),
        .RequestTimezone = trimmed(item.RequestTimezone),
    });
  }
  return batchCreateMissions(am, uid, batch_zone, std::move(creations));
}

Result<BatchCreateMissionResult> batchCreateMissions(const actionManager& am, std::string_view uid, std::string_view batch_zone,
                                                     std::vector<CreateMissionArgs> items) {
  // Checked again because direct callers can skip createMissions.
  if (items.empty()) return Fail(kEmptyList);
  BatchCreateMissionResult out;
  out.Total = static_cast<int64_t>(items.size());
  const std::string zone = trimmed(batch_zone);
  for (size_t i = 0; i < items.size(); ++i) {
    CreateMissionArgs& item = items[i];
    // The batch zone fills both fields, but only when the item has neither, so a zone given per
    // item is never overridden.
    if (item.Timezone.empty() && item.RequestTimezone.empty() && !zone.empty()) {
      item.Timezone = zone;
      item.RequestTimezone = zone;
    }
    // The entry starts as an echo of the input, so a failed item reports what the agent sent, such
    // as an end_time of "明天".
    BatchCreateMissionItemResult entry{
        {
            .Title = item.Title,
            .Content = item.Content,
            .StartTime = item.StartTime,
            .EndTime = item.EndTime,
            .PriorityID = item.PriorityID,
            .RepeatRule = item.RepeatRule,
            .Status = item.Status,
            .ParentID = item.ParentID,
        },
        static_cast<int64_t>(i),
    };
    // A failure here only marks this entry; the loop goes on with the next item and the batch
    // itself still succeeds.
    auto created = createMission(am, uid, item);
    if (!created) {
      entry.Success = false;
      entry.Error = created.error().message();
      ++out.FailureCount;
    } else {
      entry.Success = true;
      // On success, the result fields are replaced wholesale by what createMission returned: the
      // id, the normalised times and the parent.
      static_cast<MissionResultFields&>(entry) = std::move(*created);
      ++out.SuccessCount;
    }
    out.Items.push_back(std::move(entry));
  }
  return out;
}

namespace {

// What one creation writes, checked and normalised before the transaction.
struct PreparedMission {
  models::Mission mission;
  std::string item_type;
  std::string deadline_text;  // as the result shows it
};

// Takes args by reference because Status is defaulted in place, and the caller returns that value.
// Nothing is written here.
Result<PreparedMission> prepareMission(std::string_view uid, CreateMissionArgs& args, const absl::TimeZone& zone) {
  const std::string title = trimmed(args.Title);
  if (title.empty()) {
    logger().Error("[Action] 创建任务失败: 任务标题不能为空");
    return Fail("任务标题不能为空");
  }
  // Any priority outside 1..4, including the 0 that stands for missing, becomes 4.
  const int64_t priority = args.PriorityID >= 1 && args.PriorityID <= 4 ? args.PriorityID : 4;
  if (trimmed(args.Status).empty()) args.Status = "not_done";
  PreparedMission out;
  // Only the exact text "done" makes a finished item; "DONE" or other spellings stay open.
  out.item_type = std::string(args.Status == "done" ? models::kItemTypeDone : models::kItemTypeNotDone);

  // Both times are checked for the absolute forms before either is normalised, so a bad start
  // fails even when a valid end is given.
  if (Status st = validateCreateMissionTimeArg("开始时间", args.StartTime, zone); !st) return Fail(st.error());
  if (Status st = validateCreateMissionTimeArg("结束时间", args.EndTime, zone); !st) return Fail(st.error());
  auto start = tools::NormalizeTaskDeadlineInLocation(args.StartTime, zone);
  if (!start) return Fail(Error::Wrap("开始时间格式错误", start.error()));
  auto end = tools::NormalizeTaskDeadlineInLocation(args.EndTime, zone);
  if (!end) return Fail(Error::Wrap("结束时间格式错误", end.error()));
  // The end wins over the start; a date-only start "2026-03-01" gives "2026-03-01 23:59:59" per
  // the tests. With neither time set, the text is blank and the timestamp becomes 0.
  out.deadline_text = !end->empty() ? *end : *start;
  auto deadline = tools::NormalizeTaskDeadlineTimestampInLocation(out.deadline_text, zone);
  if (!deadline) return Fail(Error::Wrap("截止时间格式错误", deadline.error()));

  const std::string rule = trimmed(args.RepeatRule);
  // A repeat rule needs a non-zero deadline to repeat from; a rule without one is refused before
  // the rule itself is validated.
  if (!rule.empty() && *deadline == 0) return Fail("设置重复任务必须提供截止时间");
  if (Status st = validateMissionRepeatRule(rule); !st) return Fail(st.error());

  std::string id;
  // Id generation can throw; the exception becomes an ordinary failed result.
  try {
    id = NewUUID();
  } catch (const std::exception& e) {
    return Fail(fmt::format("创建任务失败: {}", e.what()));
  }

  models::Mission& mission = out.mission;
  // MissionStartTime and MissionEndTime are left unset; the chosen time lives only in
  // MissionDeadlineAt.
  mission.MissionId = id;
  mission.UserId = std::string(uid);
  mission.MissionTitle = title;
  mission.MissionContent = args.Content;
  mission.MissionDeadlineAt = *deadline;
  mission.MissionRepeatRule = rule;
  mission.MissionPinned = false;
  mission.MissionPriorityId = priority;
  return out;
}

// The mission and its order item under the parent in one write
// transaction; the checked parent id.
Result<std::string> insertMissionWithOrder(const orm::DB& db, std::string_view uid, std::string_view parent_id,
                                           PreparedMission& p, const actionManager& am) {
  // The transaction fills timestamps into p.mission, and createMission's result and the
  // prediction's baseline read them from there.
  models::Mission& mission = p.mission;
  std::string parent;
  // Set as the body's last step, so a failed status after it means the commit failed, not a step
  // inside the body.
  bool body_done = false;
  Status st = db.Transaction([&](orm::Tx& tx) -> Status {
    // The parent is checked inside the transaction, so it cannot vanish between the check and the
    // insert. Per the tests, a blank id gives the root level, a padded id is trimmed, and deleted
    // parents, parents owned by another user and titles are refused.
    auto checked = validateParentMissionID(tx, uid, parent_id);
    if (!checked) return Fail(checked.error());
    parent = std::move(*checked);
    // Taken under the write lock: a sync exchange hands out its "syncAt"
    // under the same lock, so this row is either before it or after it.
    const timeutil::Time created = am.now();
    mission.CreatedAt = created;
    mission.ModifyAt = created;
    mission.UpdatedAt = created;
    // Done missions carry a completion stamp equal to their creation stamp.
    if (p.item_type == models::kItemTypeDone) mission.CompletedAt = created;
    if (Status ins = tx.Create(mission); !ins) {
      logger().Error("[Action] 创建任务失败: 插入 Mission 失败", {{"err", ins.error()}});
      return Fail(Error::Wrap("创建任务失败", ins.error()));
    }
    // Sibling numbers are read in the same transaction after the mission insert; per the tests
    // they step by 1,000,000 and skip deleted siblings.
    auto num = nextSparseSiblingNumWithDB(tx, uid, parent);
    if (!num) return Fail(num.error());
    models::OrderItem order;
    // The order item shares the mission's id, which is how the two rows are paired.
    order.Id = mission.MissionId;
    order.Parent = parent;
    order.Deleted = false;
    order.ItemType = p.item_type;
    order.UserId = std::string(uid);
    order.Num = *num;
    if (Status ins = tx.Create(order); !ins) return Fail(Error::Wrap("创建排序项失败", ins.error()));
    body_done = true;
    return {};
  });
  if (!st) {
    if (!body_done) return Fail(st.error());
    logger().Error("[Action] 创建任务失败: 提交事务失败", {{"err", st.error()}});
    return Fail(Error::Wrap("提交事务失败", st.error()));
  }
  return parent;
}

// An open mission without a deadline gets a background prediction; the
// others are logged with the reason they get none.
void scheduleDeadlinePrediction(const actionManager& am, std::string_view uid, const PreparedMission& p,
                                const CreateMissionArgs& args) {
  const models::Mission& mission = p.mission;
  const std::string& id = mission.MissionId;
  const int64_t deadline = mission.MissionDeadlineAt;
  const std::string uid_text(uid);
  // Needs an open item, no deadline, and a configured predictor; done items and items with a
  // deadline never get one.
  if (p.item_type == models::kItemTypeNotDone && deadline == 0 && am.deadlinePredictor != nullptr) {
    // The 600 logged is kPredictionTimeout in seconds.
    logger().Info("[Action] 已调度截止时间预测", {{"mission_id", id}, {"uid", uid}, {"timeout_sec", 600}});
    deadlinepredict::BackfillMissionDeadlineParams params{
        .UID = uid_text,
        .MissionID = id,
        .BaselineUpdatedAt = mission.UpdatedAt,  // as the insert stamped it
        .ExpectedTitle = mission.MissionTitle,
        .ExpectedContent = mission.MissionContent,
        .Timezone = args.RequestTimezone,
        .AllowOverrideExistingTime = false,
    };
    // The job holds its own copy of the predictor pointer and the moved params, so it stays valid
    // after the tool call returns; it runs only when the runner invokes it.
    am.runAsync([predictor = am.deadlinePredictor, params = std::move(params)](const exec::CallContext& outer) {
      const auto started = std::chrono::steady_clock::now();
      logger().Info("[Action] 开始执行截止时间预测",
                    {{"mission_id", params.MissionID}, {"uid", params.UID}, {"title", params.ExpectedTitle}});
      // Its own limit, never the tool call's; the runner's cancellation
      // (shutdown) still reaches it.
      exec::CallContext ctx = exec::CallContext::WithTimeout(kPredictionTimeout);
      // The runner's cancel token is added on top of the job's own timeout.
      if (outer.cancel_token() != nullptr) ctx = ctx.WithCancel(outer.cancel_token());
      const deadlinepredict::BackfillMissionDeadlineResult r = predictor->MaybeBackfillMissionDeadline(ctx, params);
      const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logger().Info("[Action] 截止时间预测执行完成", {{"mission_id", params.MissionID},
                                                      {"uid", params.UID},
                                                      {"applied", r.Applied},
                                                      {"skipped", r.Skipped},
                                                      {"reason", r.Reason},
                                                      {"deadline_at", r.DeadlineAt},
                                                      {"cost_ms", static_cast<int64_t>(cost.count())}});
    });
  } else {
    // Checked in the same order as the scheduling condition, so a done item with a deadline still
    // reports mission_done.
    const std::string_view reason = p.item_type == models::kItemTypeDone ? "mission_done"
                                    : deadline > 0                       ? "deadline_already_provided"
                                                                         : "predictor_unavailable";
    logger().Info("[Action] 跳过截止时间预测调度", {{"mission_id", id},
                                                    {"uid", uid},
                                                    {"reason", reason},
                                                    {"status", args.Status},
                                                    {"deadline_at", deadline},
                                                    {"predictor_available", am.deadlinePredictor != nullptr}});
  }
}

}  // namespace

Result<CreateMissionResult> createMission(const actionManager& am, std::string_view uid, const CreateMissionArgs& input) {
  logger().Info("[Action] 调用创建任务",
                {{"method", "createMission"}, {"uid", uid}, {"title", input.Title}, {"priority_id", input.PriorityID}});
  // Works on a copy, so prepareMission can default Status without touching the caller's arguments.
  CreateMissionArgs args = input;
  auto location = resolveEffectiveActionTimezone(args.Timezone, args.RequestTimezone);
  if (!location) return Fail(location.error());
  // The zone name is stored back so the prediction job uses the zone that was actually resolved.
  // Per the tests, an unknown request or batch zone falls back to the server zone, while an
  // unknown zone on the item itself fails.
  args.RequestTimezone = location->name;

  auto prepared = prepareMission(uid, args, location->zone);
  if (!prepared) return Fail(prepared.error());
  auto conn = am.database();
  if (!conn) return Fail(Error::Wrap("创建任务失败", conn.error()));
  auto parent = insertMissionWithOrder(conn->db, uid, args.ParentID, *prepared, am);
  if (!parent) return Fail(parent.error());
  const models::Mission& mission = prepared->mission;
  logger().Info("[Action] 创建任务成功", {{"mission_id", mission.MissionId}, {"title", mission.MissionTitle}});

  // Scheduled only after the write succeeded, so a failed item never queues a job.
  scheduleDeadlinePrediction(am, uid, *prepared, args);

  return CreateMissionResult{{
      .MissionID = mission.MissionId,
      .Title = mission.MissionTitle,
      .Content = mission.MissionContent,
      .StartTime = prepared->deadline_text,
      .EndTime = prepared->deadline_text,
      .PriorityID = mission.MissionPriorityId,
      .RepeatRule = mission.MissionRepeatRule,
      .Status = args.Status,
      .ParentID = *parent,
  }};
}

}  // namespace taskwren::mcpserver
