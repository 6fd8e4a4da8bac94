#include "modules/mission/sync_json.h"

#include <algorithm>
#include <string>

#include "modules/models/models.h"
#include "modules/models/row_json.h"

namespace taskwren::mission {
namespace {

// The select list, in the order of the answer's keys.
constexpr std::string_view kColumns =
    "missions.mission_id, missions.user_id, missions.mission_title, missions.mission_content, "
    "missions.mission_start_time, missions.mission_deadline_at, missions.mission_end_time, "
    "missions.mission_repeat_rule, missions.mission_repeat_series_id, missions.mission_repeat_generated_from_id, "
    "missions.mission_repeat_index, missions.completed_at, missions.mission_pinned, missions.mission_priority_id, "
    "missions.modify_at, missions.created_at, missions.updated_at, missions.deleted_at";
// Room reserved per mission: the usual size of one in the answer with its
// order item (longer texts grow the buffer as usual).
constexpr size_t kRowBytes = 800;
constexpr int64_t kMaxReserveRows = 1'000'000;

enum Col : int {
  kMissionId,
  kUserId,
  kTitle,
  kContent,
  kStartTime,
  kDeadlineAt,
  kEndTime,
  kRepeatRule,
  kRepeatSeriesId,
  kRepeatGeneratedFromId,
  kRepeatIndex,
  kCompletedAt,
  kPinned,
  kPriorityId,
  kModifyAt,
  kCreatedAt,
  kUpdatedAt,
  kDeletedAt,
};

Status WriteRow(const orm::Row& row, json::Writer& w) {
  using namespace models::rowjson;
  w.BeginObject();
  Status st;
  auto put = [&](auto write, int col, std::string_view key) {
    if (st) st = write(row, col, key, w);
  };
  put(String, kMissionId, "missionId");
  put(String, kUserId, "userId");
  put(String, kTitle, "missionTitle");
  put(String, kContent, "missionContent");
  put(String, kStartTime, "missionStartTime");
  put(Int, kDeadlineAt, "missionDeadlineAt");
  put(String, kEndTime, "missionEndTime");
  put(String, kRepeatRule, "missionRepeatRule");
  put(String, kRepeatSeriesId, "missionRepeatSeriesId");
  put(String, kRepeatGeneratedFromId, "missionRepeatGeneratedFromId");
  put(Int, kRepeatIndex, "missionRepeatIndex");
  // Left out when absent, as the record's empty optional is.
  if (!row.IsNull(kCompletedAt)) put(Time, kCompletedAt, "completedAt");
  put(Bool, kPinned, "missionPinned");
  put(Int, kPriorityId, "missionPriorityId");
  put(Time, kModifyAt, "modifyAt");
  put(Time, kCreatedAt, "CreatedAt");
  put(Time, kUpdatedAt, "UpdatedAt");
  put(OptTime, kDeletedAt, "DeletedAt");
  w.EndObject();
  return st;
}

}  // namespace

Status WriteSyncBackRows(const orm::Session& db, std::string_view uid, const timeutil::Time& since, json::Writer& w) {
  // Every live row is after the zero time but those whose updated_at is
  // unreadable or itself in year 1's first instants: checked per row below
  // instead of through instant_key on both sides for every row.
  const bool all = since.IsZero();
  if (all) {
    // A cover answer's buffer is sized once from the count: growing it by
    // doubling would copy the text written so far and, for a moment, hold
    // it twice. The room is address space, touched only as the text fills
    // it.
    auto n = db.Model<models::Mission>().Where("user_id = ?", uid).Count();
    if (!n) return Fail(n.error());
    const size_t room = static_cast<size_t>(std::min<int64_t>(*n, kMaxReserveRows)) * kRowBytes;
    w.str().reserve(w.str().size() + room);
  }
  auto q = db.Model<models::Mission>().Select(kColumns);
  if (all) q.Where("user_id = ?", uid);
  else q.Where("user_id = ? AND instant_key(updated_at) > instant_key(?)", uid, since);
  return q.Each([&](const orm::Row& row) -> Status {
    if (all && !models::rowjson::AfterZeroTime(row, kUpdatedAt)) return {};
    return WriteRow(row, w);
  });
}

}  // namespace taskwren::mission
