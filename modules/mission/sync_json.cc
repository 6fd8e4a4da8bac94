#include "modules/mission/sync_json.h"

#include <algorithm>
#include <string>

#include "libs/timeutil/dbtime.h"
#include "modules/models/models.h"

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

Status WriteString(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  if (row.IsText(col)) {
    w.String(row.Text(col));
    return {};
  }
  std::string s;
  if (auto st = row.Read(col, s); !st) return st;
  w.String(s);
  return {};
}

Status WriteInt(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  if (row.IsInteger(col)) {
    w.Int(row.Integer(col));
    return {};
  }
  int64_t v = 0;
  if (auto st = row.Read(col, v); !st) return st;
  w.Int(v);
  return {};
}

Status WriteBool(const orm::Row& row, int col, std::string_view key, json::Writer& w) {
  w.Key(key);
  if (row.IsInteger(col)) {
    w.Bool(row.Integer(col) != 0);
    return {};
  }
  bool v = false;
  if (auto st = row.Read(col, v); !st) return st;
  w.Bool(v);
  return {};
}

// A time value (the key already written): the stored text copied across
// when it has the usual form, else read and written as the record would be.
Status WriteTimeValue(const orm::Row& row, int col, json::Writer& w) {
  if (row.IsText(col)) {
    char buf[timeutil::kRFC3339NanoMaxLen + 2];
    if (size_t n = timeutil::DBTimeAsRFC3339(row.Text(col), buf + 1); n > 0) {
      buf[0] = '"';
      buf[n + 1] = '"';
      w.Raw(std::string_view(buf, n + 2));
      return {};
    }
  }
  timeutil::Time t;
  if (auto st = row.Read(col, t); !st) return st;
  w.Time(t);
  return {};
}

// After the zero time: every row whose updated_at instant_key can read and
// that lies after year 1's first instant. The usual form with a later year
// qualifies without the parse.
bool AfterZero(const orm::Row& row) {
  if (row.IsText(kUpdatedAt)) {
    char buf[timeutil::kRFC3339NanoMaxLen];
    if (timeutil::DBTimeAsRFC3339(row.Text(kUpdatedAt), buf) > 0) return true;
  }
  auto at = row.Instant(kUpdatedAt);
  return at && *at > timeutil::Time::ZeroInstant();
}

Status WriteRow(const orm::Row& row, json::Writer& w) {
  w.BeginObject();
  Status st;
  auto str = [&](int col, std::string_view key) {
    if (st) st = WriteString(row, col, key, w);
  };
  auto num = [&](int col, std::string_view key) {
    if (st) st = WriteInt(row, col, key, w);
  };
  auto time = [&](int col, std::string_view key) {
    if (!st) return;
    w.Key(key);
    st = WriteTimeValue(row, col, w);
  };
  str(kMissionId, "missionId");
  str(kUserId, "userId");
  str(kTitle, "missionTitle");
  str(kContent, "missionContent");
  str(kStartTime, "missionStartTime");
  num(kDeadlineAt, "missionDeadlineAt");
  str(kEndTime, "missionEndTime");
  str(kRepeatRule, "missionRepeatRule");
  str(kRepeatSeriesId, "missionRepeatSeriesId");
  str(kRepeatGeneratedFromId, "missionRepeatGeneratedFromId");
  num(kRepeatIndex, "missionRepeatIndex");
  // Left out when absent, as the record's empty optional is.
  if (st && !row.IsNull(kCompletedAt)) time(kCompletedAt, "completedAt");
  if (st) st = WriteBool(row, kPinned, "missionPinned", w);
  num(kPriorityId, "missionPriorityId");
  time(kModifyAt, "modifyAt");
  time(kCreatedAt, "CreatedAt");
  time(kUpdatedAt, "UpdatedAt");
  if (st) {
    if (row.IsNull(kDeletedAt)) w.Key("DeletedAt").Null();
    else time(kDeletedAt, "DeletedAt");
  }
  w.EndObject();
  return st;
}

}  // namespace

Status WriteSyncBackRows(const orm::Session& db, std::string_view uid, const timeutil::Time& since, json::Writer& w) {
  // The buffer is sized once from the count: growing it by doubling would
  // copy the text written so far and, for a moment, hold it twice. The room
  // is address space, touched only as the text fills it.
  auto n = db.Model<models::Mission>().Where("user_id = ?", uid).Count();
  if (!n) return Fail(n.error());
  const size_t room = static_cast<size_t>(std::min<int64_t>(*n, kMaxReserveRows)) * kRowBytes;
  w.str().reserve(w.str().size() + room);

  auto q = db.Model<models::Mission>().Select(kColumns);
  // Every live row is after the zero time but those whose updated_at is
  // unreadable or itself in year 1's first instants: checked per row below
  // instead of through instant_key on both sides for every row.
  const bool all = since.IsZero();
  if (all) q.Where("user_id = ?", uid);
  else q.Where("user_id = ? AND instant_key(updated_at) > instant_key(?)", uid, since);
  return q.Each([&](const orm::Row& row) -> Status {
    if (all && !AfterZero(row)) return {};
    return WriteRow(row, w);
  });
}

}  // namespace taskwren::mission
