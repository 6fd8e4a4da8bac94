#pragma once
// The records every subsystem shares: the ten persisted ones (each with its
// table descriptor) and the few that only travel as JSON.
//
// Integer fields are 64-bit throughout, so whatever a client sends binds
// the same whatever its magnitude.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/orm/table.h"
#include "libs/timeutil/time.h"
#include "modules/models/device_key.h"

namespace taskwren::models {

// The standard model block (id, row times, soft deletion), first in the
// JSON of every record that has one.
inline constexpr auto kModelFields = [](auto& r, auto& v) {
  v.Field("ID", r.ID);
  v.Field("CreatedAt", r.CreatedAt);
  v.Field("UpdatedAt", r.UpdatedAt);
  v.Field("DeletedAt", r.DeletedAt);
};

inline constexpr std::string_view kItemTypeDone = "DONE";
inline constexpr std::string_view kItemTypeNotDone = "NOT_DONE";

// One task of one user; its JSON is the sync wire format.
struct Mission {
  std::string MissionId;
  std::string UserId;
  std::string MissionTitle;
  std::string MissionContent;
  std::string MissionStartTime;   // legacy start-time text
  int64_t MissionDeadlineAt = 0;  // Unix seconds, 0 = none
  std::string MissionEndTime;
  std::string MissionRepeatRule;  // JSON text, empty = none
  std::string MissionRepeatSeriesId;
  std::string MissionRepeatGeneratedFromId;
  int64_t MissionRepeatIndex = 0;
  std::optional<timeutil::Time> CompletedAt;  // left out of JSON when absent
  bool MissionPinned = false;
  int64_t MissionPriorityId = 0;
  timeutil::Time ModifyAt;  // the client's clock
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;

  static const orm::Table<Mission>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// One node of a user's order tree. `Deleted` is the tree's own flag,
// synchronised with clients; DeletedAt is the soft deletion.
struct OrderItem {
  std::string Id;  // equal to the mission id
  std::string Parent;
  bool Deleted = false;
  int64_t Num = 0;       // higher sorts first
  std::string ItemType;  // "DONE" or "NOT_DONE"
  std::string UserId;
  timeutil::Time CreatedAt;                 // not in JSON
  timeutil::Time UpdatedAt;                 // not in JSON
  std::optional<timeutil::Time> DeletedAt;  // not in JSON

  static const orm::Table<OrderItem>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);

  // Takes over the parent's "DONE" and deletion flag; never clears either.
  // Fails with "<parent> is not <this> parent" (records with field names)
  // when parent.Id differs from Parent, changing nothing.
  Status CopyParentStatus(const OrderItem& parent);
  // The record as "%+v" prints it: {Id:a Parent:b Deleted:false ...}.
  std::string DebugString() const;
};

struct OrderInfoEntity;

// The order part of a sync as the wire has it; the sync body's own form
// (entries that may be null) shares it.
inline constexpr auto kOrderInfoFields = [](auto& r, auto& v) {
  v.Field("order", r.OrderList);
  v.Field("modifyAt", r.ModifyAt);
};

// The order part of a sync (JSON only).
struct OrderInfo {
  std::vector<OrderItem> OrderList;
  timeutil::Time ModifyAt;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);

  // OrderList as JSON text (an empty list as "null", the absent list of
  // the wire), ModifyAt copied, UserId left for the caller.
  Result<OrderInfoEntity> ToEntity() const;
};

// The legacy form of a user's whole order list as one JSON text.
struct OrderInfoEntity {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string UserId;
  std::string OrderList;
  timeutil::Time ModifyAt;

  static const orm::Table<OrderInfoEntity>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);

  // Parses OrderList (empty gives an empty list); a bad text is logged.
  Result<OrderInfo> ToObj() const;
};

// One captured sync exchange of a debug build.
struct DebugSync {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string UserId;
  std::string DeviceId;
  timeutil::Time Date;
  std::string Request;
  std::string Response;

  static const orm::Table<DebugSync>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// A time key seen for a device.
struct UserInfo {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string DeviceKey;  // user id followed by device id
  std::string TimeKey;
  bool Inited = false;

  static const orm::Table<UserInfo>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// A user's first-active time.
struct ProfileInfo {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string UserId;
  std::optional<timeutil::Time> FirstActiveAt;

  static const orm::Table<ProfileInfo>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// A device's collapse state (an opaque client text).
struct CollapseInfo {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string UserId;    // not in JSON
  std::string DeviceId;  // not in JSON
  std::string CollapseStatus;

  static const orm::Table<CollapseInfo>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// One reminder attempt. Not soft-deleted.
struct MissionReminderAttempt {
  int64_t ID = 0;
  std::string UserID;
  std::string MissionID;
  int64_t DeadlineAt = 0;  // Unix seconds
  timeutil::Time AttemptedAt;
  int64_t OnlineDeviceCount = 0;
  int64_t SuccessCount = 0;
  int64_t FailureCount = 0;
  std::string ErrorMessage;

  static const orm::Table<MissionReminderAttempt>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// A keyed data migration that has run. Not soft-deleted.
struct DataMigration {
  std::string Key;
  timeutil::Time AppliedAt;

  static const orm::Table<DataMigration>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// The settings as clients send and read them, in wire order. The record
// and the settings save body share it: their members carry these names.
inline constexpr auto kSettingsFields = [](auto& r, auto& v) {
  v.Field("filter", r.Filter);
  v.Field("priorityStyle", r.PriorityStyle);
  v.Field("deadlineSort", r.DeadlineSort);
  v.Field("fontSize", r.FontSize);
  v.Field("keepTaskDateText", r.KeepTaskDateText);
  v.Field("newTaskDefaultPinned", r.NewTaskDefaultPinned);
  v.Field("llmProvider", r.LlmProvider);
  v.Field("llmBuiltinModel", r.LlmBuiltinModel);
  v.Field("llmModel", r.LlmModel);
  v.Field("llmBaseURL", r.LlmBaseURL);
  v.Field("llmApiKey", r.LlmApiKey);
};

// One user's settings.
struct Config {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string UserId;  // not in JSON
  std::string Filter;
  std::string PriorityStyle;
  std::string DeadlineSort;
  int64_t FontSize = 16;  // as the column default gives a new row
  bool KeepTaskDateText = false;
  bool NewTaskDefaultPinned = false;
  std::string LlmProvider;
  std::string LlmBuiltinModel;
  std::string LlmModel;
  std::string PredictionLlmModel;  // not in JSON
  std::string LlmBaseURL;
  std::string LlmApiKey;
  std::string PredictionLlmBaseURL;  // not in JSON
  std::string PredictionLlmApiKey;   // not in JSON

  static const orm::Table<Config>& OrmTable();
  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// An OpenAI-compatible LLM endpoint.
struct LLMBaseConfig {
  std::string BaseURL;
  std::string ApiKey;
  std::string Model;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// One entry of the member list.
struct Member {
  std::string ID;
  std::string Name;
  std::string Avatar;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b);
};

// A time in its plain value form (the %v of log and error texts): "2006-01-02 15:04:05.5 +0800 CST".
std::string PlainTimeString(const timeutil::Time& t);

}  // namespace taskwren::models
