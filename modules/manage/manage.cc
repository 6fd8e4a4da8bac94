// The routes of the "manage" group: each binds the request, calls the
// manager or the repairs, and answers the result or the failure's kind.
#include "modules/manage/manage.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "modules/app/app.h"
#include "modules/models/models.h"

namespace taskwren::manage {

namespace {

// The body of restore and delete. Only backup_path is used; the row fields
// are bound so that a body the record refuses is refused here too.
struct RestoreInfo {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string BackupPath;

  // The storable-time check is set before the model fields are bound, so a created, updated or
  // deleted time the ORM could not store makes the whole body fail to bind.
  void BindJSON(json::FieldBinder& b) {
    b.AcceptTimes(orm::IsStorableTime);
    models::kModelFields(*this, b);
    b.Field("backup_path", BackupPath);
  }
};

struct ClaimRequest {
  std::vector<std::string> MissionIds;
  std::vector<std::string> OrderIds;
  // The counts in claim's success message are the sizes of these lists as sent, not how many rows
  // the repair changed.
  void BindJSON(json::FieldBinder& b) {
    b.Field("mission_ids", MissionIds);
    b.Field("order_ids", OrderIds);
  }
};

// RFC 3339 in whole seconds at the time's own offset.
std::string RFC3339Seconds(const timeutil::Time& t) {
  // Going through UnixSeconds drops any fraction of a second, and the fixed zone keeps the time's
  // own offset. For example, offset 28800 prints "+08:00" through %Ez, while offset 0 takes the
  // "Z" form rather than "+00:00".
  absl::Time whole = absl::FromUnixSeconds(t.UnixSeconds());
  absl::TimeZone zone = absl::FixedTimeZone(t.offset_seconds);
  if (t.offset_seconds == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", whole, zone);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", whole, zone);
}

// Keys of the answers are written in name order (they are maps).
void Answer(http::Context& c, int status, bool success, std::string_view message) {
  // The key order is fixed by hand: "message" comes before "success".
  json::Writer w;
  w.BeginObject().Field("message", message).Field("success", success).EndObject();
  c.JSON(status, w.Take());
}

void AnswerWithFile(http::Context& c, std::string_view message, const std::string& file) {
  json::Writer w;
  w.BeginObject().Field("backup_file", file).Field("message", message).Field("success", true).EndObject();
  c.JSON(200, w.Take());
}

// Only kInternal, or a kind outside the listed cases, falls through to 500. Every failure the
// caller can correct answers 400.
int StatusOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNoBackupPath:
    case FailureKind::kNoSuchBackup:
    case FailureKind::kNotADatabase:
    case FailureKind::kNoUser:
    case FailureKind::kNothingToClaim:
      return 400;
    case FailureKind::kInternal:
      break;
  }
  return 500;
}

// Manager and repair failures carry their own message, and their kind picks the status.
void Answer(http::Context& c, const Failure& f) { Answer(c, StatusOf(f.kind), false, f.message); }

// The routes that act on the whole database answer only a caller the
// gateway identified.
bool Identified(http::Context& c) {
  // An empty UserId means the gateway attached no user. The 401 is already written when this
  // returns false, so the route only has to return.
  if (!app::GetDeviceKey(c).UserId.empty()) return true;
  Answer(c, 401, false, "未提供用户ID");
  return false;
}

bool BindRestoreInfo(http::Context& c, RestoreInfo& info) {
  // A body that does not parse gets the app's error body and aborts the handler chain. Returning
  // false tells the route nothing more should be written.
  if (auto st = json::Unmarshal(c.Body(), info); !st) {
    c.JSON(400, app::ErrorBody(st.error()));
    c.Abort();
    return false;
  }
  return true;
}

class Routes {
 public:
  // m_ is declared before repairs_, so it is built first from a copy of options. Only after that
  // is the original moved into repairs_. Reordering the members would hand m_ a moved-from
  // Options.
  explicit Routes(Options options) : m_(options), repairs_(std::move(options)) {}

  void backup(http::Context& c) const {
    if (!Identified(c)) return;
    auto made = m_.BackupDatabase(kPrefixBackup);
    if (!made) return Answer(c, 500, false, made.error().message());
    json::Writer w;
    w.BeginObject()
        .Field("backup_file", *made)
        .Field("message", "数据库备份成功")
        .Field("success", true)
        .Field("timestamp", RFC3339Seconds(m_.now()))
        .EndObject();
    c.JSON(200, w.Take());
  }

  void list(http::Context& c) const {
    auto listed = m_.ListBackups(app::GetDeviceKey(c).UserId);
    if (!listed) return Answer(c, listed.error());
    // A missing backup directory answers an empty array. A directory with no entries answers
    // "backups": null instead.
    if (!listed->directory) return c.JSON(200, R"({"backups":[]})");
    const std::vector<BackupEntry>& entries = listed->entries;
    // The size passed here is only a starting capacity of about 256 bytes per entry.
    json::Writer w(256 + entries.size() * 256);
    w.BeginObject().Key("backups");
    if (entries.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const BackupEntry& e : entries) {
        w.BeginObject().Field("mission_count", e.counts.user);
        // The error key is written only when counting failed. "mission_count_error" still sorts
        // between "mission_count" and "name", so name order holds.
        if (e.count_error) w.Field("mission_count_error", *e.count_error);
        w.Field("name", e.name)
            .Field("path", e.path)
            .Field("size", e.size)
            .Field("timestamp", RFC3339Seconds(e.mtime))
            .Field("total_mission_count", e.counts.total)
            .EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    c.JSON(200, w.Take());
  }

  void restore(http::Context& c) const {
    if (!Identified(c)) return;
    // This is logged before the body is bound, so it also appears for requests refused with 400.
    log::Print("开始恢复数据库备份");
    RestoreInfo info;
    if (!BindRestoreInfo(c, info)) return;
    auto safety = m_.RestoreBackup(info.BackupPath);
    if (!safety) return Answer(c, safety.error());
    // On success the answer carries the file returned by RestoreBackup in backup_file.
    AnswerWithFile(c, "数据库恢复成功", *safety);
  }

  void remove(http::Context& c) const {
    if (!Identified(c)) return;
    RestoreInfo info;
    if (!BindRestoreInfo(c, info)) return;
    if (auto done = m_.DeleteBackup(info.BackupPath); !done) return Answer(c, done.error());
    Answer(c, 200, true, "备份文件已删除");
  }

  void clearMyData(http::Context& c) const {
    // No Identified check runs here; whatever UserId the gateway attached, empty included, goes to
    // the manager.
    auto safety = m_.ClearUserData(app::GetDeviceKey(c).UserId);
    if (!safety) return Answer(c, safety.error());
    AnswerWithFile(c, "用户数据已清除", *safety);
  }

  void emptyUserIdData(http::Context& c) const {
    auto found = repairs_.ListEmptyUserIdData();
    if (!found) return Answer(c, found.error());
    json::Writer w(256 + found->pairs.size() * 512);
    w.BeginObject().Key("data");
    // With no pairs, "data" is null, but mismatched_count is still reported.
    if (found->pairs.empty()) {
      w.Null();
    } else {
      w.Value(found->pairs);
    }
    w.Field("mismatched_count", found->mismatched).Field("success", true).EndObject();
    c.JSON(200, w.Take());
  }

  void claim(http::Context& c) const {
    // The caller is checked before the body is read.
    const std::string user = app::GetDeviceKey(c).UserId;
    // Unlike the Identified routes, a missing user here answers 400, not 401.
    if (user.empty()) return Answer(c, 400, false, "未提供用户ID");
    ClaimRequest req;
    if (auto st = json::Unmarshal(c.Body(), req); !st) {
      return Answer(c, 400, false, "解析请求失败: " + st.error().message());
    }
    if (auto done = repairs_.ClaimEmptyUserIdData(user, req.MissionIds, req.OrderIds); !done) {
      return Answer(c, done.error());
    }
    Answer(c, 200, true, fmt::format("成功认领 {} 个任务和 {} 个排序项", req.MissionIds.size(), req.OrderIds.size()));
  }

  void clearMismatched(http::Context& c) const {
    if (!Identified(c)) return;
    auto cleared = repairs_.ClearMismatchedData();
    if (!cleared) return Answer(c, cleared.error());
    // Clearing nothing is still a success, only with a different message.
    if (*cleared == 0) return Answer(c, 200, true, "没有发现不匹配的数据需要清除");
    Answer(c, 200, true, fmt::format("成功清除 {} 个不匹配的排序项", *cleared));
  }

 private:
  Manager m_;
  Repairs repairs_;
};

}  // namespace

void RegisterHttp(http::RouterGroup& group, Options options) {
  // One Routes object, and so one Manager and one Repairs, is shared by every handler. Each lambda
  // holds the shared_ptr, keeping it alive as long as any registered route.
  auto h = std::make_shared<Routes>(std::move(options));
  group.POST("/backup-db", [h](http::Context& c) { h->backup(c); });
  group.GET("/backup-db-list", [h](http::Context& c) { h->list(c); });
  group.POST("/restore-db", [h](http::Context& c) { h->restore(c); });
  group.POST("/delete-backup-db", [h](http::Context& c) { h->remove(c); });
  group.POST("/clear-my-data", [h](http::Context& c) { h->clearMyData(c); });
  group.GET("/empty-user-id-data", [h](http::Context& c) { h->emptyUserIdData(c); });
  group.POST("/claim-empty-user-id-data", [h](http::Context& c) { h->claim(c); });
  group.POST("/clear-mismatched-data", [h](http::Context& c) { h->clearMismatched(c); });
}

}  // namespace taskwren::manage
