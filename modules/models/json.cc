// JSON forms: keys in field order, the standard model block first.
#include "modules/models/models.h"

namespace taskwren::models {
namespace {

template <class R>
void WriteModel(json::Writer& w, const R& r) {
  w.Field("ID", r.ID).Field("CreatedAt", r.CreatedAt).Field("UpdatedAt", r.UpdatedAt).Field("DeletedAt", r.DeletedAt);
}
template <class R>
void BindModel(json::FieldBinder& b, R& r) {
  b.Field("ID", r.ID);
  b.Field("CreatedAt", r.CreatedAt);
  b.Field("UpdatedAt", r.UpdatedAt);
  b.Field("DeletedAt", r.DeletedAt);
}

}  // namespace

void Mission::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("missionId", MissionId)
      .Field("userId", UserId)
      .Field("missionTitle", MissionTitle)
      .Field("missionContent", MissionContent)
      .Field("missionStartTime", MissionStartTime)
      .Field("missionDeadlineAt", MissionDeadlineAt)
      .Field("missionEndTime", MissionEndTime)
      .Field("missionRepeatRule", MissionRepeatRule)
      .Field("missionRepeatSeriesId", MissionRepeatSeriesId)
      .Field("missionRepeatGeneratedFromId", MissionRepeatGeneratedFromId)
      .Field("missionRepeatIndex", MissionRepeatIndex)
      .FieldOmitEmpty("completedAt", CompletedAt)
      .Field("missionPinned", MissionPinned)
      .Field("missionPriorityId", MissionPriorityId)
      .Field("modifyAt", ModifyAt)
      .Field("CreatedAt", CreatedAt)
      .Field("UpdatedAt", UpdatedAt)
      .Field("DeletedAt", DeletedAt);
  w.EndObject();
}

void Mission::BindJSON(json::FieldBinder& b) {
  b.Field("missionId", MissionId);
  b.Field("userId", UserId);
  b.Field("missionTitle", MissionTitle);
  b.Field("missionContent", MissionContent);
  b.Field("missionStartTime", MissionStartTime);
  b.Field("missionDeadlineAt", MissionDeadlineAt);
  b.Field("missionEndTime", MissionEndTime);
  b.Field("missionRepeatRule", MissionRepeatRule);
  b.Field("missionRepeatSeriesId", MissionRepeatSeriesId);
  b.Field("missionRepeatGeneratedFromId", MissionRepeatGeneratedFromId);
  b.Field("missionRepeatIndex", MissionRepeatIndex);
  b.Field("completedAt", CompletedAt);
  b.Field("missionPinned", MissionPinned);
  b.Field("missionPriorityId", MissionPriorityId);
  b.Field("modifyAt", ModifyAt);
  b.Field("CreatedAt", CreatedAt);
  b.Field("UpdatedAt", UpdatedAt);
  b.Field("DeletedAt", DeletedAt);
}

void OrderItem::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", Id)
      .Field("parent", Parent)
      .Field("deleted", Deleted)
      .Field("num", Num)
      .Field("itemType", ItemType)
      .Field("userId", UserId);
  w.EndObject();
}

void OrderItem::BindJSON(json::FieldBinder& b) {
  b.Field("id", Id);
  b.Field("parent", Parent);
  b.Field("deleted", Deleted);
  b.Field("num", Num);
  b.Field("itemType", ItemType);
  b.Field("userId", UserId);
}

void OrderInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("order", OrderList).Field("modifyAt", ModifyAt);
  w.EndObject();
}

void OrderInfo::BindJSON(json::FieldBinder& b) {
  b.Field("order", OrderList);
  b.Field("modifyAt", ModifyAt);
}

void OrderInfoEntity::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteModel(w, *this);
  w.Field("UserId", UserId).Field("OrderList", OrderList).Field("modifyAt", ModifyAt);
  w.EndObject();
}

void OrderInfoEntity::BindJSON(json::FieldBinder& b) {
  BindModel(b, *this);
  b.Field("UserId", UserId);
  b.Field("OrderList", OrderList);
  b.Field("modifyAt", ModifyAt);
}

void DebugSync::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteModel(w, *this);
  w.Field("UserId", UserId)
      .Field("DeviceId", DeviceId)
      .Field("date", Date)
      .Field("request", Request)
      .Field("response", Response);
  w.EndObject();
}

void DebugSync::BindJSON(json::FieldBinder& b) {
  BindModel(b, *this);
  b.Field("UserId", UserId);
  b.Field("DeviceId", DeviceId);
  b.Field("date", Date);
  b.Field("request", Request);
  b.Field("response", Response);
}

void UserInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteModel(w, *this);
  w.Field("DeviceKey", DeviceKey).Field("TimeKey", TimeKey).Field("Inited", Inited);
  w.EndObject();
}

void UserInfo::BindJSON(json::FieldBinder& b) {
  BindModel(b, *this);
  b.Field("DeviceKey", DeviceKey);
  b.Field("TimeKey", TimeKey);
  b.Field("Inited", Inited);
}

void ProfileInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteModel(w, *this);
  w.Field("UserId", UserId).Field("FirstActiveAt", FirstActiveAt);
  w.EndObject();
}

void ProfileInfo::BindJSON(json::FieldBinder& b) {
  BindModel(b, *this);
  b.Field("UserId", UserId);
  b.Field("FirstActiveAt", FirstActiveAt);
}

void CollapseInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteModel(w, *this);
  w.Field("collapse", CollapseStatus);
  w.EndObject();
}

void CollapseInfo::BindJSON(json::FieldBinder& b) {
  BindModel(b, *this);
  b.Field("collapse", CollapseStatus);
}

void MissionReminderAttempt::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID)
      .Field("UserID", UserID)
      .Field("MissionID", MissionID)
      .Field("DeadlineAt", DeadlineAt)
      .Field("AttemptedAt", AttemptedAt)
      .Field("OnlineDeviceCount", OnlineDeviceCount)
      .Field("SuccessCount", SuccessCount)
      .Field("FailureCount", FailureCount)
      .Field("ErrorMessage", ErrorMessage);
  w.EndObject();
}

void MissionReminderAttempt::BindJSON(json::FieldBinder& b) {
  b.Field("ID", ID);
  b.Field("UserID", UserID);
  b.Field("MissionID", MissionID);
  b.Field("DeadlineAt", DeadlineAt);
  b.Field("AttemptedAt", AttemptedAt);
  b.Field("OnlineDeviceCount", OnlineDeviceCount);
  b.Field("SuccessCount", SuccessCount);
  b.Field("FailureCount", FailureCount);
  b.Field("ErrorMessage", ErrorMessage);
}

void DataMigration::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("Key", Key).Field("AppliedAt", AppliedAt);
  w.EndObject();
}

void DataMigration::BindJSON(json::FieldBinder& b) {
  b.Field("Key", Key);
  b.Field("AppliedAt", AppliedAt);
}

void Config::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteModel(w, *this);
  w.Field("filter", Filter)
      .Field("priorityStyle", PriorityStyle)
      .Field("deadlineSort", DeadlineSort)
      .Field("fontSize", FontSize)
      .Field("keepTaskDateText", KeepTaskDateText)
      .Field("newTaskDefaultPinned", NewTaskDefaultPinned)
      .Field("llmProvider", LlmProvider)
      .Field("llmBuiltinModel", LlmBuiltinModel)
      .Field("llmModel", LlmModel)
      .Field("llmBaseURL", LlmBaseURL)
      .Field("llmApiKey", LlmApiKey);
  w.EndObject();
}

void Config::BindJSON(json::FieldBinder& b) {
  BindModel(b, *this);
  b.Field("filter", Filter);
  b.Field("priorityStyle", PriorityStyle);
  b.Field("deadlineSort", DeadlineSort);
  b.Field("fontSize", FontSize);
  b.Field("keepTaskDateText", KeepTaskDateText);
  b.Field("newTaskDefaultPinned", NewTaskDefaultPinned);
  b.Field("llmProvider", LlmProvider);
  b.Field("llmBuiltinModel", LlmBuiltinModel);
  b.Field("llmModel", LlmModel);
  b.Field("llmBaseURL", LlmBaseURL);
  b.Field("llmApiKey", LlmApiKey);
}

void LLMBaseConfig::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("base_url", BaseURL).Field("api_key", ApiKey).Field("model", Model);
  w.EndObject();
}

void LLMBaseConfig::BindJSON(json::FieldBinder& b) {
  b.Field("base_url", BaseURL);
  b.Field("api_key", ApiKey);
  b.Field("model", Model);
}

void Member::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("uid", ID).Field("nickname", Name).Field("avatar", Avatar);
  w.EndObject();
}

void Member::BindJSON(json::FieldBinder& b) {
  b.Field("uid", ID);
  b.Field("nickname", Name);
  b.Field("avatar", Avatar);
}

}  // namespace taskwren::models
