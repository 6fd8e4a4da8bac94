// JSON forms: keys in field order, the standard model block first. Each
// record lists its fields once; the writer and the binder both walk the list.
#include "modules/models/models.h"

#include "libs/orm/orm.h"

namespace taskwren::models {
namespace {

// Bodies bound into records keep to the times their tables can store, so a
// client's out-of-range time is refused as the body is read.
template <class R, class F>
void BindStored(json::FieldBinder& b, R& r, const F& fields) {
  // The time check is installed before the fields are walked, so every time field the list binds
  // is tested with orm::IsStorableTime as it is read; calling fields first would bind times
  // unchecked.
  b.AcceptTimes(orm::IsStorableTime);
  fields(r, b);
}

// The one list both Mission::WriteJSON and Mission::BindJSON walk. WriteSyncBackRows writes these
// same keys, in this order, straight from rows, so any key, order or omission change here must be
// made in its WriteRow as well.
constexpr auto kMissionFields = [](auto& m, auto& v) {
  v.Field("missionId", m.MissionId);
  v.Field("userId", m.UserId);
  v.Field("missionTitle", m.MissionTitle);
  v.Field("missionContent", m.MissionContent);
  v.Field("missionStartTime", m.MissionStartTime);
  v.Field("missionDeadlineAt", m.MissionDeadlineAt);
  v.Field("missionEndTime", m.MissionEndTime);
  v.Field("missionRepeatRule", m.MissionRepeatRule);
  v.Field("missionRepeatSeriesId", m.MissionRepeatSeriesId);
  v.Field("missionRepeatGeneratedFromId", m.MissionRepeatGeneratedFromId);
  v.Field("missionRepeatIndex", m.MissionRepeatIndex);
  // An empty optional drops the key entirely rather than writing null; WriteRow matches this by
  // skipping the completedAt column when it is NULL.
  v.FieldOmitEmpty("completedAt", m.CompletedAt);
  v.Field("missionPinned", m.MissionPinned);
  v.Field("missionPriorityId", m.MissionPriorityId);
  v.Field("modifyAt", m.ModifyAt);
  // These three keys keep the capitalised spelling of the standard model block, unlike the
  // camel-case keys above them.
  v.Field("CreatedAt", m.CreatedAt);
  v.Field("UpdatedAt", m.UpdatedAt);
  v.Field("DeletedAt", m.DeletedAt);
};

// Lists no time fields, so OrderItem binds without the storable-time check, and its CreatedAt,
// UpdatedAt and DeletedAt never appear in or come from JSON.
constexpr auto kOrderItemFields = [](auto& r, auto& v) {
  v.Field("id", r.Id);
  v.Field("parent", r.Parent);
  v.Field("deleted", r.Deleted);
  v.Field("num", r.Num);
  v.Field("itemType", r.ItemType);
  v.Field("userId", r.UserId);
};

// The standard model block is walked first, so ID, CreatedAt, UpdatedAt and DeletedAt lead this
// record's JSON.
constexpr auto kOrderInfoEntityFields = [](auto& r, auto& v) {
  kModelFields(r, v);
  v.Field("UserId", r.UserId);
  v.Field("OrderList", r.OrderList);
  v.Field("modifyAt", r.ModifyAt);
};

constexpr auto kDebugSyncFields = [](auto& r, auto& v) {
  kModelFields(r, v);
  v.Field("UserId", r.UserId);
  v.Field("DeviceId", r.DeviceId);
  v.Field("date", r.Date);
  v.Field("request", r.Request);
  v.Field("response", r.Response);
};

constexpr auto kUserInfoFields = [](auto& r, auto& v) {
  kModelFields(r, v);
  v.Field("DeviceKey", r.DeviceKey);
  v.Field("TimeKey", r.TimeKey);
  v.Field("Inited", r.Inited);
};

constexpr auto kProfileInfoFields = [](auto& r, auto& v) {
  kModelFields(r, v);
  v.Field("UserId", r.UserId);
  v.Field("FirstActiveAt", r.FirstActiveAt);
};

// The wire key "collapse" differs from the member name; UserId and DeviceId are not listed, so
// they are neither written nor bound.
constexpr auto kCollapseInfoFields = [](auto& r, auto& v) {
  kModelFields(r, v);
  v.Field("collapse", r.CollapseStatus);
};

// The settings keys follow the model block. UserId and the Prediction members are not in either
// list, so a client body can never set them and answers never show them.
constexpr auto kConfigFields = [](auto& r, auto& v) {
  kModelFields(r, v);
  kSettingsFields(r, v);
};

constexpr auto kReminderAttemptFields = [](auto& r, auto& v) {
  v.Field("ID", r.ID);
  v.Field("UserID", r.UserID);
  v.Field("MissionID", r.MissionID);
  v.Field("DeadlineAt", r.DeadlineAt);
  v.Field("AttemptedAt", r.AttemptedAt);
  v.Field("OnlineDeviceCount", r.OnlineDeviceCount);
  v.Field("SuccessCount", r.SuccessCount);
  v.Field("FailureCount", r.FailureCount);
  v.Field("ErrorMessage", r.ErrorMessage);
};

constexpr auto kDataMigrationFields = [](auto& r, auto& v) {
  v.Field("Key", r.Key);
  v.Field("AppliedAt", r.AppliedAt);
};

// Snake-case keys, unlike the other records.
constexpr auto kLLMBaseConfigFields = [](auto& r, auto& v) {
  v.Field("base_url", r.BaseURL);
  v.Field("api_key", r.ApiKey);
  v.Field("model", r.Model);
};

constexpr auto kMemberFields = [](auto& r, auto& v) {
  v.Field("uid", r.ID);
  v.Field("nickname", r.Name);
  v.Field("avatar", r.Avatar);
};

}  // namespace

// WriteFields passes the writer as the visitor, so each Field call emits one key and value in list
// order.
void Mission::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kMissionFields); }
void Mission::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kMissionFields); }

void OrderItem::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kOrderItemFields); }
// Bound directly because the list has no times to check.
void OrderItem::BindJSON(json::FieldBinder& b) { kOrderItemFields(*this, b); }

void OrderInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kOrderInfoFields); }
// Uses kOrderInfoFields from models.h, so the wire key for OrderList is "order"; ModifyAt is
// range-checked on bind.
void OrderInfo::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kOrderInfoFields); }

void OrderInfoEntity::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kOrderInfoEntityFields); }
void OrderInfoEntity::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kOrderInfoEntityFields); }

void DebugSync::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kDebugSyncFields); }
void DebugSync::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kDebugSyncFields); }

void UserInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kUserInfoFields); }
void UserInfo::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kUserInfoFields); }

void ProfileInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kProfileInfoFields); }
void ProfileInfo::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kProfileInfoFields); }

void CollapseInfo::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kCollapseInfoFields); }
void CollapseInfo::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kCollapseInfoFields); }

void MissionReminderAttempt::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kReminderAttemptFields); }
// DeadlineAt is plain Unix seconds here, so only AttemptedAt goes through the storable-time check.
void MissionReminderAttempt::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kReminderAttemptFields); }

void DataMigration::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kDataMigrationFields); }
void DataMigration::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kDataMigrationFields); }

void Config::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kConfigFields); }
void Config::BindJSON(json::FieldBinder& b) { BindStored(b, *this, kConfigFields); }

void LLMBaseConfig::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kLLMBaseConfigFields); }
// Bound directly: the endpoint has no time fields, so there is no time check to install.
void LLMBaseConfig::BindJSON(json::FieldBinder& b) { kLLMBaseConfigFields(*this, b); }

void Member::WriteJSON(json::Writer& w) const { json::WriteFields(w, *this, kMemberFields); }
// Member's keys ("uid", "nickname", "avatar") differ from its member names, and it has no times to
// check.
void Member::BindJSON(json::FieldBinder& b) { kMemberFields(*this, b); }

}  // namespace taskwren::models
