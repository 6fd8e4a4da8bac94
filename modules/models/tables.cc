// Table descriptors: columns, declared types, keys, defaults and indexes.
#include "modules/models/models.h"

namespace taskwren::models {

// Each column on one line with its modifiers.
// clang-format off

const orm::Table<Mission>& Mission::OrmTable() {
  // Built on first call, as a function-local static, and reused after that. Scalar fields with NOT
  // NULL DEFAULT, such as the deadline, repeat index and pinned flag, make a raw INSERT that
  // leaves them out store 0 or false rather than NULL. DeletedAt gets no index of its own; the
  // live-counts index includes deleted_at instead.
  static const orm::Table<Mission> t =
      orm::Table<Mission>("missions")
          .Column(&Mission::MissionId, "mission_id", "text").PrimaryKey()
          .Column(&Mission::UserId, "user_id", "text")
          .Column(&Mission::MissionTitle, "mission_title", "text")
          .Column(&Mission::MissionContent, "mission_content", "text")
          .Column(&Mission::MissionStartTime, "mission_start_time", "text")
          .Column(&Mission::MissionDeadlineAt, "mission_deadline_at", "integer").NotNull().Default("0")
          .Column(&Mission::MissionEndTime, "mission_end_time", "text")
          .Column(&Mission::MissionRepeatRule, "mission_repeat_rule", "text")
          .Column(&Mission::MissionRepeatSeriesId, "mission_repeat_series_id", "text")
          .Column(&Mission::MissionRepeatGeneratedFromId, "mission_repeat_generated_from_id", "text")
          .Column(&Mission::MissionRepeatIndex, "mission_repeat_index", "integer").NotNull().Default("0")
          .Column(&Mission::CompletedAt, "completed_at", "datetime")
          .Column(&Mission::MissionPinned, "mission_pinned", "numeric").NotNull().Default("false")
          .Column(&Mission::MissionPriorityId, "mission_priority_id", "integer")
          .Column(&Mission::ModifyAt, "modify_at", "datetime")
          .CreatedAt(&Mission::CreatedAt)
          .UpdatedAt(&Mission::UpdatedAt)
          .DeletedAt(&Mission::DeletedAt, /*index=*/false)
          // Every per-user read (the merge, the changes since a time, the
          // counts) starts here instead of at every user's rows.
          .Index("idx_missions_user_id_updated_at", {"user_id", "updated_at"})
          // Covers the statistics' counts: the user's live missions, their
          // ids for the join and their completion, without a row lookup each.
          .Index("idx_missions_user_live_counts", {"user_id", "deleted_at", "mission_id", "completed_at"});
  // Returns a reference to the static table, so every caller shares one descriptor.
  return t;
}

// The primary key is the id alone, not the id with user_id, so two users cannot each have an item
// with the same id; the test expects a unique violation. DeletedAt is declared without an index.
const orm::Table<OrderItem>& OrderItem::OrmTable() {
  // idx_order_items_user_parent_num is made by the data migrations.
  static const orm::Table<OrderItem> t = orm::Table<OrderItem>("order_items")
                                             .Column(&OrderItem::Id, "id", "text").PrimaryKey()
                                             .Column(&OrderItem::Parent, "parent", "text")
                                             .Column(&OrderItem::Deleted, "deleted", "numeric")
                                             .Column(&OrderItem::Num, "num", "integer")
                                             .Column(&OrderItem::ItemType, "item_type", "text")
                                             .Column(&OrderItem::UserId, "user_id", "text")
                                             .CreatedAt(&OrderItem::CreatedAt)
                                             .UpdatedAt(&OrderItem::UpdatedAt)
                                             .DeletedAt(&OrderItem::DeletedAt, /*index=*/false)
                                             .Index("idx_order_items_user_id_updated_at", {"user_id", "updated_at"});
  return t;
}

// StandardModel supplies the id primary key, the three time columns and the deleted_at index. The
// unique index on user_id allows at most one order list row per user, soft-deleted rows included.
const orm::Table<OrderInfoEntity>& OrderInfoEntity::OrmTable() {
  using E = OrderInfoEntity;
  static const orm::Table<E> t =
      orm::Table<E>("order_info_entities")
          .StandardModel(&E::ID, &E::CreatedAt, &E::UpdatedAt, &E::DeletedAt)
          .Column(&E::UserId, "user_id", "text")
          .Column(&E::OrderList, "order_list", "text")
          .Column(&E::ModifyAt, "modify_at", "datetime")
          .UniqueIndex("idx_order_info_entities_user_id", {"user_id"});
  return t;
}

// The user_id index is not unique, so a user may have any number of debug rows.
const orm::Table<DebugSync>& DebugSync::OrmTable() {
  using E = DebugSync;
  static const orm::Table<E> t = orm::Table<E>("debug_syncs")
                                     .StandardModel(&E::ID, &E::CreatedAt, &E::UpdatedAt, &E::DeletedAt)
                                     .Column(&E::UserId, "user_id", "text")
                                     .Column(&E::DeviceId, "device_id", "text")
                                     .Column(&E::Date, "date", "datetime")
                                     .Column(&E::Request, "request", "text")
                                     .Column(&E::Response, "response", "text")
                                     .Index("idx_debug_syncs_user_id", {"user_id"});
  return t;
}

// Only the standard model's deleted_at index is created here; device_key and time_key have no
// index.
const orm::Table<UserInfo>& UserInfo::OrmTable() {
  using E = UserInfo;
  // TimeKey is a second key of the record only in name: the table's key is
  // the auto-increment id and time_key carries no constraint, so it is not
  // marked here (that would also make it a conflict key).
  static const orm::Table<E> t = orm::Table<E>("user_infos")
                                     .StandardModel(&E::ID, &E::CreatedAt, &E::UpdatedAt, &E::DeletedAt)
                                     .Column(&E::DeviceKey, "device_key", "text")
                                     .Column(&E::TimeKey, "time_key", "text")
                                     .Column(&E::Inited, "inited", "numeric");
  return t;
}

// The unique user_id index allows at most one profile per user. first_active_at stays nullable,
// which matches FirstActiveAt being optional.
const orm::Table<ProfileInfo>& ProfileInfo::OrmTable() {
  using E = ProfileInfo;
  static const orm::Table<E> t = orm::Table<E>("profile_infos")
                                     .StandardModel(&E::ID, &E::CreatedAt, &E::UpdatedAt, &E::DeletedAt)
                                     .Column(&E::UserId, "user_id", "text")
                                     .Column(&E::FirstActiveAt, "first_active_at", "datetime")
                                     .UniqueIndex("idx_profile_infos_user_id", {"user_id"});
  return t;
}

// The index on (user_id, device_id) is not unique, so the table does not prevent several rows for
// the same device.
const orm::Table<CollapseInfo>& CollapseInfo::OrmTable() {
  using E = CollapseInfo;
  static const orm::Table<E> t = orm::Table<E>("collapse_infos")
                                     .StandardModel(&E::ID, &E::CreatedAt, &E::UpdatedAt, &E::DeletedAt)
                                     .Column(&E::UserId, "user_id", "text")
                                     .Column(&E::DeviceId, "device_id", "text")
                                     .Column(&E::CollapseStatus, "collapse_status", "text")
                                     .Index("idx_collapse_infos_user_device", {"user_id", "device_id"});
  return t;
}

// Uses no standard model, so these rows have no created, updated or deleted columns and soft
// deletion does not apply. The id column's AutoIncrement gives the PRIMARY KEY AUTOINCREMENT the
// test finds in the schema. The unique index allows one row per user, mission and deadline, so a
// second insert for the same event fails.
const orm::Table<MissionReminderAttempt>& MissionReminderAttempt::OrmTable() {
  using E = MissionReminderAttempt;
  static const orm::Table<E> t =
      orm::Table<E>("mission_reminder_attempts")
          .Column(&E::ID, "id", "integer").AutoIncrement()
          .Column(&E::UserID, "user_id", "text").NotNull()
          .Column(&E::MissionID, "mission_id", "text").NotNull()
          .Column(&E::DeadlineAt, "deadline_at", "integer").NotNull()
          .Column(&E::AttemptedAt, "attempted_at", "datetime").NotNull()
          .Column(&E::OnlineDeviceCount, "online_device_count", "integer").NotNull().Default("0")
          .Column(&E::SuccessCount, "success_count", "integer").NotNull().Default("0")
          .Column(&E::FailureCount, "failure_count", "integer").NotNull().Default("0")
          .Column(&E::ErrorMessage, "error_message", "text")
          .UniqueIndex("idx_mission_reminder_event", {"user_id", "mission_id", "deadline_at"});
  return t;
}

// The key text is the primary key, so each migration key is recorded at most once.
const orm::Table<DataMigration>& DataMigration::OrmTable() {
  using E = DataMigration;
  static const orm::Table<E> t = orm::Table<E>("data_migrations")
                                     .Column(&E::Key, "key", "text").PrimaryKey()
                                     .Column(&E::AppliedAt, "applied_at", "datetime").NotNull();
  return t;
}

// FontSize defaults to 16 and both flags default to false at the column level, so rows written
// without them read back with these values. The user_id index is not unique, so the table allows
// more than one config per user.
const orm::Table<Config>& Config::OrmTable() {
  using E = Config;
  static const orm::Table<E> t =
      orm::Table<E>("configs")
          .StandardModel(&E::ID, &E::CreatedAt, &E::UpdatedAt, &E::DeletedAt)
          .Column(&E::UserId, "user_id", "text")
          .Column(&E::Filter, "filter", "text")
          .Column(&E::PriorityStyle, "priority_style", "text")
          .Column(&E::DeadlineSort, "deadline_sort", "text")
          .Column(&E::FontSize, "font_size", "integer").NotNull().Default("16")
          .Column(&E::KeepTaskDateText, "keep_task_date_text", "numeric").NotNull().Default("false")
          .Column(&E::NewTaskDefaultPinned, "new_task_default_pinned", "numeric").NotNull().Default("false")
          .Column(&E::LlmProvider, "llm_provider", "text")
          .Column(&E::LlmBuiltinModel, "llm_builtin_model", "text")
          .Column(&E::LlmModel, "llm_model", "text")
          .Column(&E::PredictionLlmModel, "prediction_llm_model", "text")
          .Column(&E::LlmBaseURL, "llm_base_url", "text")
          .Column(&E::LlmApiKey, "llm_api_key", "text")
          .Column(&E::PredictionLlmBaseURL, "prediction_llm_base_url", "text")
          .Column(&E::PredictionLlmApiKey, "prediction_llm_api_key", "text")
          .Index("idx_configs_user_id", {"user_id"});
  return t;
}

// clang-format on

}  // namespace taskwren::models
