/*
 * Reads the loose update_missions object through member, which yields null for anything that is
 * not an object, so a missing key, a non-object item and a null argument all read as absent. Each
 * field comes from the first key of its alias list holding a usable value, in list order rather
 * than JSON order. Priorities go through parsePriorityValue and the word table, and each item's
 * zone is layered from the item, the batch and the request.
 */
#include "modules/mcpserver/update_args.h"

#include <absl/strings/ascii.h>

#include <boost/json.hpp>

#include <array>
#include <utility>

#include "libs/text/trim.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/create_missions.h"
#include "modules/mcpserver/tool.h"

namespace taskwren::mcpserver {

namespace {

const boost::json::value* member(const boost::json::value* raw, std::string_view key) {
  if (raw == nullptr || !raw->is_object()) return nullptr;
  return raw->as_object().if_contains(key);
}

struct PriorityWord {
  std::string_view word;
  int64_t priority;
};
// Priority ids 1 to 4, from highest to none. Lookup compares after trimming and ASCII
// lower-casing, so " Medium " and "No Priority" match; the Chinese words pass through lower-casing
// unchanged.
constexpr std::array<PriorityWord, 23> kPriorityWords = {{
    {"high", 1},     {"highest", 1}, {"urgent", 1},     {"高", 1},     {"最高", 1},       {"高优先", 1},
    {"高优先级", 1}, {"medium", 2},  {"normal", 2},     {"中", 2},     {"中优先", 2},     {"中优先级", 2},
    {"low", 3},      {"lowest", 3},  {"低", 3},         {"低优先", 3}, {"低优先级", 3},   {"none", 4},
    {"unset", 4},    {"no priority", 4}, {"无", 4},     {"无优先级", 4}, {"不设置优先级", 4},
}};

}  // namespace

// Key order decides: {"name":"n","title":"t"} gives t because title is listed first, while a blank
// title is passed over for name.
std::string firstNonEmptyString(const boost::json::value* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = normalizeOptionalString(member(obj, key));
    if (!v.empty()) return v;
  }
  return {};
}

bool anyTruthy(const boost::json::value* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (normalizeOptionalBool(member(obj, key))) return true;
  }
  return false;
}

// An integer reading comes first and is returned as it stands, even outside 1 to 4; only then is
// the text compared with the word table. A boolean is neither, so true gives nullopt.
std::optional<int64_t> parsePriorityValue(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto n = parseOptionalInt(v)) return n;
  std::string word(text::TrimSpace(normalizeOptionalString(v)));
  absl::AsciiStrToLower(&word);
  for (const PriorityWord& p : kPriorityWords) {
    if (p.word == word) return p.priority;
  }
  return std::nullopt;
}

// A key that is present but unrecognised does not stop the search:
// {"priority":"abc","urgency":"low"} gives 3. The range is not checked here;
// validateUpdateMissionArgs refuses values outside 0 to 4.
int64_t normalizeUpdatePriorityID(const boost::json::value* obj) {
  for (std::string_view key : {"priority_id", "priority", "importance", "urgency", "优先级", "紧急程度", "重要程度"}) {
    const boost::json::value* v = member(obj, key);
    if (v == nullptr) continue;
    if (auto p = parsePriorityValue(v)) return *p;
  }
  return 0;
}

NormalizedUpdateMissions normalizeUpdateMissionsArgs(const boost::json::value* raw, std::string_view request_zone) {
  NormalizedUpdateMissions out;
  if (raw == nullptr || !raw->is_object()) return out;
  out.Timezone = normalizeOptionalString(member(raw, "timezone"));
  // A non-blank request_zone argument wins over the _request_timezone key of the object.
  std::string request(text::TrimSpace(request_zone));
  if (request.empty()) request = normalizeOptionalString(member(raw, kRequestTimezoneKey));
  const boost::json::value* items = member(raw, "items");
  // When items is missing or not a list, the batch zone is still returned, with no items.
  if (items == nullptr || !items->is_array()) return out;
  for (const boost::json::value& el : items->as_array()) {
    // Non-object elements are dropped, so an item's index in Items can differ from its position in
    // the JSON.
    if (!el.is_object()) continue;
    const boost::json::value* o = &el;
    updateMissionsItemArgs item;
    item.MissionID = normalizeOptionalString(member(o, "mission_id"));
    item.Keyword = normalizeOptionalString(member(o, "keyword"));
    item.Title = firstNonEmptyString(o, {"title", "name", "task_name", "标题", "名称", "任务名"});
    item.Content = firstNonEmptyString(o, {"content", "description", "details", "detail", "notes", "note", "memo",
                                           "desc", "body", "内容", "描述", "说明", "备注", "详情"});
    item.ContentBlocks = normalizeMissionContentBlocks(member(o, "content_blocks"));
    item.ImageMode = normalizeOptionalString(member(o, "image_mode"));
    item.EndTime = firstNonEmptyString(o, {"end_time", "deadline", "deadline_time", "deadline_at", "due", "due_date",
                                           "due_time", "截止日期", "截止时间", "到期时间"});
    item.Timezone = normalizeOptionalString(member(o, "timezone"));
    item.RepeatRule = normalizeOptionalString(member(o, "repeat_rule"));
    item.PriorityID = normalizeUpdatePriorityID(o);
    item.ParentID = firstNonEmptyString(o, {"parent_id", "parent", "parent_mission_id", "父任务ID", "父任务"});
    item.Status = normalizeOptionalString(member(o, "status"));
    item.ClearContent = anyTruthy(o, {"clear_content", "clear_description", "remove_content", "remove_description"});
    item.ClearDeadline = anyTruthy(o, {"clear_deadline", "remove_deadline", "unset_deadline", "clear_due_date"});
    item.ClearRepeat = anyTruthy(o, {"clear_repeat", "remove_repeat", "unset_repeat"});
    item.ClearPriority = anyTruthy(o, {"clear_priority", "unset_priority", "remove_priority"});
    item.ClearParent = anyTruthy(o, {"clear_parent", "remove_parent", "unset_parent", "move_to_root", "to_root"});
    // Example: item zone "", batch zone Europe/Berlin and request zone Asia/Shanghai give
    // Europe/Berlin.
    item.RequestTimezone = !item.Timezone.empty() ? item.Timezone : !out.Timezone.empty() ? out.Timezone : request;
    out.Items.push_back(std::move(item));
  }
  return out;
}

}  // namespace taskwren::mcpserver
