// Schema and data migrations run by every InitDB, so databases written by
// earlier versions open in this one.
#include "modules/db/migrations.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "libs/log/log.h"
#include "libs/timeutil/dbtime.h"
#include "libs/text/trim.h"
#include "modules/db/db.h"
#include "modules/models/models.h"
#include "modules/tools/task_time.h"

namespace taskwren::db {
namespace {

using text::TrimSpace;  // Unicode white space

// Turns Unix seconds into a UTC time; the backfills get their instants as such seconds from
// SQLite's strftime('%s', ...).
timeutil::Time UnixUTC(int64_t seconds) { return timeutil::UTC(absl::FromUnixSeconds(seconds)); }

Result<bool> HasTable(const orm::Session& db, std::string_view table) { return db.HasTable(table); }

// Rows read by the deadline steps; NULL reads as "".
struct MissionDeadlineRow {
  std::string MissionID;
  std::string DeadlineRaw;
  std::string StartTime;
  // The empty table name fits rows that are only filled by RawScan from hand-written queries,
  // matched by column alias.
  static const orm::Table<MissionDeadlineRow>& OrmTable() {
    static const orm::Table<MissionDeadlineRow> t =
        orm::Table<MissionDeadlineRow>("")
            .Column(&MissionDeadlineRow::MissionID, "mission_id", "text")
            .Column(&MissionDeadlineRow::DeadlineRaw, "deadline_raw", "text")
            .Column(&MissionDeadlineRow::StartTime, "mission_start_time", "text");
    return t;
  }
};

struct MissionCompletionRow {
  std::string MissionID;
  // Each time is optional because strftime yields NULL for a NULL or unparseable stamp.
  std::optional<int64_t> OrderUpdatedAtUnix;
  std::optional<int64_t> MissionUpdatedAtUnix;
  std::optional<int64_t> MissionModifyAtUnix;
  std::optional<int64_t> MissionCreatedAtUnix;
  std::optional<int64_t> OrderCreatedAtUnix;
  static const orm::Table<MissionCompletionRow>& OrmTable() {
    using R = MissionCompletionRow;
    static const orm::Table<R> t = orm::Table<R>("")
                                       .Column(&R::MissionID, "mission_id", "text")
                                       .Column(&R::OrderUpdatedAtUnix, "order_updated_at_unix", "integer")
                                       .Column(&R::MissionUpdatedAtUnix, "mission_updated_at_unix", "integer")
                                       .Column(&R::MissionModifyAtUnix, "mission_modify_at_unix", "integer")
                                       .Column(&R::MissionCreatedAtUnix, "mission_created_at_unix", "integer")
                                       .Column(&R::OrderCreatedAtUnix, "order_created_at_unix", "integer");
    return t;
  }
};

struct FirstActiveRow {
  std::string UserID;
  std::optional<int64_t> FirstActiveAtUnix;
  static const orm::Table<FirstActiveRow>& OrmTable() {
    static const orm::Table<FirstActiveRow> t =
        orm::Table<FirstActiveRow>("")
            .Column(&FirstActiveRow::UserID, "user_id", "text")
            .Column(&FirstActiveRow::FirstActiveAtUnix, "first_active_at_unix", "integer");
    return t;
  }
};

// CAST AS TEXT reads the deadline as text whatever its stored type, so an old text column and an
// integer one both fill DeadlineRaw.
constexpr std::string_view kLoadDeadlineRows =
    "SELECT mission_id, CAST(mission_deadline_at AS TEXT) AS deadline_raw, mission_start_time FROM missions";

// The backfills run at every start, so each reads only the rows it could
// still change: the live ones its update's guard admits. A partial index
// holds just those rows, so a start with nothing left to do reads none.
constexpr std::string_view kDeadlinePending =
    "deleted_at IS NULL AND (mission_deadline_at IS NULL OR mission_deadline_at = 0) AND mission_start_time <> ''";
// These conditions are also the WHERE clauses of the partial indexes below. SQLite uses a partial
// index only for queries whose conditions imply its own, so the index and the queries share the
// same text.
constexpr std::string_view kCompletionPending = "completed_at IS NULL AND deleted_at IS NULL";
constexpr std::string_view kDoneItem = "item_type = 'DONE' AND deleted = 0";

// where is appended as raw SQL; when it is left empty, every mission row is read.
Result<std::vector<MissionDeadlineRow>> LoadDeadlineRows(const orm::Session& db, std::string_view where = {}) {
  std::string sql(kLoadDeadlineRows);
  if (!where.empty()) {
    sql.append(" WHERE ");
    sql.append(where);
  }
  auto rows = db.RawScan<MissionDeadlineRow>(sql);
  if (!rows) return Fail(Error::Wrap("load missions for mission_deadline_at migration", rows.error()));
  return rows;
}

Status CreatePartialIndex(const orm::Session& db, std::string_view name, std::string_view table,
                          std::string_view columns, std::string_view where) {
  // IF NOT EXISTS makes repeated starts a no-op, and it also keeps an existing index of that name
  // as it is, whatever its definition.
  auto r = db.Exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({}) WHERE {}", name, table, columns, where));
  if (!r) return Fail(Error::Wrap(fmt::format("create index {}", name), r.error()));
  return {};
}

}  // namespace

// Helpers ------------------------------------------------------------------------

Result<std::string> getSQLiteColumnType(const orm::Session& db, std::string_view table, std::string_view column) {
  auto declared = db.ColumnType(table, column);  // "" when absent; names match ignoring case
  if (!declared) return Fail(Error::Wrap(fmt::format("read table_info for {}", table), declared.error()));
  // Trims, then upper-cases ASCII letters only: a declared " integer " gives "INTEGER", and an
  // absent column stays "".
  std::string type(TrimSpace(*declared));
  for (char& ch : type)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return type;
}

Result<bool> dataMigrationApplied(const orm::Session& db, std::string_view key) {
  // A row with the key means the migration ran, and not found means it did not; any other failure
  // is returned, wrapped with the key.
  auto row = db.Model<models::DataMigration>().Where("key = ?", key).First();
  if (row) return true;
  if (orm::IsNotFound(row.error())) return false;
  return Fail(Error::Wrap(fmt::format("check data migration {}", key), row.error()));
}

// A raw deadline that is non-empty but fails to normalize is an error, not a fall-back. One that
// normalizes to 0 or less falls back to the start time, whose result is returned as is.
Result<int64_t> normalizeMissionDeadlineAt(std::string_view raw, std::string_view start) {
  if (!TrimSpace(raw).empty()) {
    auto d = tools::NormalizeTaskDeadlineTimestamp(raw);
    if (!d) return Fail(d.error());
    if (*d > 0) return *d;
  }
  return tools::NormalizeTaskDeadlineTimestamp(start);
}

Result<ExistingDeadline> parseExistingDeadlineRaw(std::string_view raw) {
  // Empty raw text gives a default ExistingDeadline; otherwise ok tells whether the normalized
  // seconds are positive.
  if (TrimSpace(raw).empty()) return ExistingDeadline{};
  auto d = tools::NormalizeTaskDeadlineTimestamp(raw);
  if (!d) return Fail(d.error());
  return ExistingDeadline{*d, *d > 0};
}

bool isValidProfileFirstActiveAt(const std::optional<timeutil::Time>& t, const timeutil::Time& now) {
  // Valid means present, non-zero and not later than now, so a future stamp counts as invalid.
  return t.has_value() && !t->IsZero() && !(*t > now);
}

FirstActiveChoice chooseProfileFirstActiveAt(const std::optional<timeutil::Time>& stored,
                                             const timeutil::Time& candidate, const timeutil::Time& now) {
  // The result keeps the stored time, or a zero time when there is none, with replace false.
  FirstActiveChoice keep{stored.value_or(timeutil::Time{}), false};
  if (candidate.IsZero()) return keep;
  // A zero candidate never replaces anything, and an absent, zero or future stored time is always
  // replaced.
  if (!isValidProfileFirstActiveAt(stored, now)) return {candidate, true};
  // The candidate is known to the second only: within the stored time's own
  // second it is no earlier, and rewriting it would make every start write.
  if (candidate.UnixSeconds() < stored->UnixSeconds()) return {candidate, true};
  // Example: a stored 10:00:00.700 and a candidate 10:00:00 share a second and end here; a
  // candidate of 09:59:59 would have replaced it above.
  return keep;
}

// Pre-migration ----------------------------------------------------------------------

Status prepareMissionDeadlineAtMigration(const orm::Session& db) {
  auto has = HasTable(db, "missions");
  if (!has) return Fail(has.error());
  // Without a missions table there is nothing to convert.
  if (!*has) return {};
  // A column declared without a type reads as "" like an absent one; it
  // holds whatever was written, so it is migrated too.
  auto present = db.HasColumn("missions", "mission_deadline_at");
  if (!present) return Fail(Error::Wrap("read table_info for missions", present.error()));
  if (!*present) return {};
  auto type = getSQLiteColumnType(db, "missions", "mission_deadline_at");
  if (!type) return Fail(type.error());
  // A type holding INT, such as INTEGER or BIGINT, is already numeric; after a conversion the
  // renamed column is INTEGER, so later starts stop here.
  if (type->find("INT") != std::string::npos) return {};

  auto tmp = getSQLiteColumnType(db, "missions", "mission_deadline_at_tmp");
  // The temporary column may remain from a run that stopped before the rename; it is added only
  // when reading its type fails or finds no type.
  if (!tmp || tmp->empty()) {
    if (auto r = db.Exec("ALTER TABLE missions ADD COLUMN mission_deadline_at_tmp INTEGER NOT NULL DEFAULT 0"); !r)
      return Fail(Error::Wrap("add mission_deadline_at_tmp", r.error()));
  }

  auto rows = LoadDeadlineRows(db);
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    // A row whose deadline cannot be normalized is logged and keeps the temporary column's current
    // value, which is 0 when the column was just added.
    auto d = normalizeMissionDeadlineAt(row.DeadlineRaw, row.StartTime);
    if (!d) {
      log::Printf("skip mission_deadline_at migration for mission {}: {}", row.MissionID, d.error().message());
      continue;
    }
    if (auto r = db.Exec("UPDATE missions SET mission_deadline_at_tmp = ? WHERE mission_id = ?", *d, row.MissionID); !r)
      return Fail(Error::Wrap(fmt::format("update mission_deadline_at_tmp for {}", row.MissionID), r.error()));
  }

  // The old column is dropped before the rename so that its name is free for the converted column.
  if (auto r = db.Exec("ALTER TABLE missions DROP COLUMN mission_deadline_at"); !r)
    return Fail(Error::Wrap("drop mission_deadline_at", r.error()));
  if (auto r = db.Exec("ALTER TABLE missions RENAME COLUMN mission_deadline_at_tmp TO mission_deadline_at"); !r)
    return Fail(Error::Wrap("rename mission_deadline_at_tmp", r.error()));
  return {};
}

// Schema ---------------------------------------------------------------------------------

Status migrateSchema(const orm::Session& db) {
  using MigrateFn = Status (*)(const orm::Session&);
  // Tables are migrated in this fixed order, and the first failing step stops the rest.
  static constexpr MigrateFn kOrder[] = {
      [](const orm::Session& s) { return s.AutoMigrate<models::Mission>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::OrderInfoEntity>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::DebugSync>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::UserInfo>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::ProfileInfo>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::CollapseInfo>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::OrderItem>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::MissionReminderAttempt>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::DataMigration>(); },
      [](const orm::Session& s) { return s.AutoMigrate<models::Config>(); },
  };
  for (MigrateFn fn : kOrder) {
    if (auto st = fn(db); !st) return st;
  }
  return {};
}

// Data migrations ----------------------------------------------------------------------

Status ensureOrderItemsParentNumIndex(const orm::Session& db) {
  auto has = HasTable(db, "order_items");
  if (!has) return Fail(has.error());
  if (!*has) return {};
  // The index over the three columns is made only when order_items exists; IF NOT EXISTS keeps
  // later starts cheap.
  if (auto r =
          db.Exec("CREATE INDEX IF NOT EXISTS idx_order_items_user_parent_num ON order_items(user_id, parent, num)");
      !r)
    return Fail(Error::Wrap("create order_items user parent num index", r.error()));
  return {};
}

Status backfillMissionDeadlineAt(const orm::Session& db) {
  auto has = db.HasColumn("missions", "mission_deadline_at");
  if (!has) return Fail(has.error());
  if (!*has) return {};
  if (auto st = CreatePartialIndex(db, "idx_missions_deadline_pending", "missions", "mission_id", kDeadlinePending);
      !st)
    return st;
  // Reads only the rows that kDeadlinePending admits, the same condition the update below checks
  // again.
  auto rows = LoadDeadlineRows(db, kDeadlinePending);
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    auto d = normalizeMissionDeadlineAt(row.DeadlineRaw, row.StartTime);
    if (!d) {
      log::Printf("skip mission_deadline_at backfill for mission {}: {}", row.MissionID, d.error().message());
      continue;
    }
    // A result of 0 or less leaves nothing to store.
    if (*d <= 0) continue;
    // Skips a row whose raw text, read as a task time or as a stored timestamp, already stands for
    // the computed seconds.
    if (!TrimSpace(row.DeadlineRaw).empty()) {
      auto parsed = tools::ParseTaskTime(row.DeadlineRaw);
      if (parsed && parsed->time.UnixSeconds() == *d) continue;
    }
    if (auto existing = parseExistingDeadlineRaw(row.DeadlineRaw); existing && existing->ok && existing->seconds == *d)
      continue;
    // The guard repeats the no-deadline condition, so a mission that got a deadline after the read
    // is not overwritten.
    auto r = db.Model<models::Mission>()
                 .Where("mission_id = ? AND (mission_deadline_at IS NULL OR mission_deadline_at = 0)", row.MissionID)
                 .Update("mission_deadline_at", *d);
    if (!r) return Fail(r.error());
  }
  return {};
}

Status backfillMissionCompletedAt(const orm::Session& db) {
  for (std::string_view table : {"missions", "order_items"}) {
    auto has = HasTable(db, table);
    if (!has) return Fail(has.error());
    // If either table is missing, the step ends without work.
    if (!*has) return {};
  }
  auto col = db.HasColumn("missions", "completed_at");
  if (!col) return Fail(col.error());
  if (!*col) return {};

  // Only live missions can take the stamp; the partial indexes hold the
  // missions still without one and the done items.
  if (auto st = CreatePartialIndex(db, "idx_missions_completion_pending", "missions", "mission_id, user_id",
                                   kCompletionPending);
      !st)
    return st;
  if (auto st = CreatePartialIndex(db, "idx_order_items_done", "order_items", "id, user_id", kDoneItem); !st) return st;
  // Ties the literal in kDoneItem and in the join below to the model's done item type, so a change
  // there fails the build.
  static_assert(models::kItemTypeDone == std::string_view("DONE"));
  // The join looks each row of one side up in the other: start from the
  // smaller, which is small whenever little is left to stamp (most missions
  // done and stamped, or few done at all).
  // Both sides are counted up to a bound that grows eightfold until one
  // comes in under it, so the larger side is never read whole: one side is
  // usually small, and counting the other whole would cost about as much
  // as the join.
  auto count = [&](int64_t bound) -> Result<std::pair<int64_t, int64_t>> {
    // Each count stops at bound rows through LIMIT; INDEXED BY makes SQLite use the partial index
    // or fail the statement.
    auto pending = db.RawScalar<int64_t>(fmt::format(
        "SELECT count(*) FROM (SELECT 1 FROM missions INDEXED BY idx_missions_completion_pending WHERE {} LIMIT ?)",
        kCompletionPending), bound);
    if (!pending) return Fail(pending.error());
    auto done = db.RawScalar<int64_t>(
        fmt::format("SELECT count(*) FROM (SELECT 1 FROM order_items INDEXED BY idx_order_items_done WHERE {} LIMIT ?)",
                    kDoneItem), bound);
    if (!done) return Fail(done.error());
    return std::pair{*pending, *done};
  };
  Result<std::pair<int64_t, int64_t>> sizes;
  // The bounds grow 4096, 32768, 262144 and so on. Example: 100 pending missions and 50000 done
  // items stop at the first round with (100, 4096); the capped side still exceeds the smaller one,
  // which is all the choice needs.
  for (int64_t bound = 4096;; bound *= 8) {
    sizes = count(bound);
    if (!sizes || sizes->first < bound || sizes->second < bound) break;
  }
  if (!sizes) return Fail(Error::Wrap("load missions for completed_at migration", sizes.error()));
  const auto [pending, done] = *sizes;
  // With no pending mission or no done item, no row could be stamped.
  if (pending == 0 || done == 0) return {};
  // SQLite keeps the left table of a CROSS JOIN as the outer loop, so this puts the smaller side
  // outside, read through its partial index.
  const char* from = pending <= done
                         ? "FROM missions m INDEXED BY idx_missions_completion_pending CROSS JOIN order_items oi"
                         : "FROM order_items oi INDEXED BY idx_order_items_done CROSS JOIN missions m";
  // The join matches an order item to a mission by id and user; every time is read as Unix
  // seconds, NULL when missing or unparseable.
  auto rows = db.RawScan<MissionCompletionRow>(fmt::format(
      "SELECT m.mission_id, "
      "CAST(strftime('%s', oi.updated_at) AS INTEGER) AS order_updated_at_unix, "
      "CAST(strftime('%s', m.updated_at) AS INTEGER) AS mission_updated_at_unix, "
      "CAST(strftime('%s', m.modify_at) AS INTEGER) AS mission_modify_at_unix, "
      "CAST(strftime('%s', m.created_at) AS INTEGER) AS mission_created_at_unix, "
      "CAST(strftime('%s', oi.created_at) AS INTEGER) AS order_created_at_unix "
      "{} ON oi.id = m.mission_id AND oi.user_id = m.user_id "
      "WHERE oi.item_type = 'DONE' AND oi.deleted = 0 AND m.completed_at IS NULL AND m.deleted_at IS NULL",
      from));
  if (!rows) return Fail(Error::Wrap("load missions for completed_at migration", rows.error()));

  for (const auto& row : *rows) {
    std::optional<int64_t> pick;
    // The first positive value wins, in this order: the item's update, the mission's update, its
    // modify time, its creation, then the item's creation. A row with none of them is skipped.
    for (const auto& v : {row.OrderUpdatedAtUnix, row.MissionUpdatedAtUnix, row.MissionModifyAtUnix,
                          row.MissionCreatedAtUnix, row.OrderCreatedAtUnix}) {
      if (v && *v > 0) {
        pick = v;
        break;
      }
    }
    if (!pick) continue;
    // Because of the completed_at IS NULL guard, when the join yields a mission more than once,
    // only its first row writes.
    auto r = db.Model<models::Mission>()
                 .Where("mission_id = ? AND completed_at IS NULL", row.MissionID)
                 .Update("completed_at", timeutil::FormatDBTimeIn(UnixUTC(*pick), absl::UTCTimeZone()));
    if (!r) return Fail(Error::Wrap(fmt::format("backfill mission completed_at for {}", row.MissionID), r.error()));
  }
  return {};
}

Status backfillSparseOrderNums(const orm::Session& db) {
  for (std::string_view table : {"order_items", "data_migrations"}) {
    auto has = HasTable(db, table);
    if (!has) return Fail(has.error());
    // Both tables are needed: the step reads order items and records itself in data_migrations.
    if (!*has) return {};
  }
  // One transaction covers the check, the renumbering and the mark, so the mark commits only
  // together with the new numbers.
  return db.Transaction([](orm::Tx& tx) -> Status {
    auto applied = dataMigrationApplied(tx, kSparseOrderNumsKey);
    if (!applied) return Fail(applied.error());
    // Already marked, so the step runs once per database.
    if (*applied) return {};

    auto items = tx.Model<models::OrderItem>().Find();  // live rows: the scope adds deleted_at IS NULL
    if (!items) return Fail(Error::Wrap("load order_items for sparse rank migration", items.error()));

    std::map<std::string, std::vector<const models::OrderItem*>> groups;
    for (const auto& it : *items) {
      std::string key = it.UserId;
      // A NUL between user and parent keeps pairs such as ("ab","c") and ("a","bc") in separate
      // groups.
      key.push_back('\0');
      key.append(it.Parent);
      // These are pointers into *items, which lives until the transaction body returns.
      groups[key].push_back(&it);
    }

    const timeutil::Time now = timeutil::Now();
    for (auto& [key, group] : groups) {
      // Highest Num first, ties by lower Id, and the first of n items gets n times 1,000,000.
      // Example: Nums 9 (id a), 9 (id b) and 5 (id c) become 3,000,000, 2,000,000 and 1,000,000.
      std::stable_sort(group.begin(), group.end(), [](const models::OrderItem* a, const models::OrderItem* b) {
        if (a->Num != b->Num) return a->Num > b->Num;
        return a->Id < b->Id;
      });
      const int64_t n = static_cast<int64_t>(group.size());
      for (int64_t i = 0; i < n; ++i) {
        const models::OrderItem& it = *group[static_cast<size_t>(i)];
        const int64_t num = (n - i) * 1000000;
        // Rows already at their number are not rewritten.
        if (it.Num == num) continue;
        auto r = tx.Model<models::OrderItem>()
                     .Where("id = ? AND user_id = ?", it.Id, it.UserId)
                     .Update(orm::Assignments{{"num", num}, {"updated_at", now}});
        if (!r) return Fail(Error::Wrap(fmt::format("backfill sparse order num for {}", it.Id), r.error()));
      }
    }

    models::DataMigration mark{std::string(kSparseOrderNumsKey), now};
    if (auto st = tx.Create(mark); !st) return Fail(Error::Wrap("mark sparse order num migration", st.error()));
    return {};
  });
}

namespace {
Result<bool> HasConfigColumns(const orm::Session& db, std::string_view a, std::string_view b) {
  auto has = HasTable(db, "configs");
  // Returns false when the configs table or either column is missing, and any read error as it is.
  if (!has || !*has) return has;
  for (std::string_view col : {a, b}) {
    auto c = db.HasColumn("configs", col);
    if (!c || !*c) return c;
  }
  return true;
}
}  // namespace

Status backfillConversationProviderConfig(const orm::Session& db) {
  auto has = HasConfigColumns(db, "llm_provider", "llm_builtin_model");
  if (!has) return Fail(has.error());
  if (!*has) return {};
  auto rows = db.Model<models::Config>().Find();
  if (!rows) return Fail(rows.error());
  for (const auto& c : *rows) {
    orm::Assignments set;
    // The stored provider is trimmed only for the checks, and a non-empty one is never rewritten.
    std::string provider(TrimSpace(c.LlmProvider));
    if (provider.empty()) {
      // An empty provider becomes custom when a base URL or API key is set, else builtin, and the
      // chosen value is what the model check below uses.
      provider = !TrimSpace(c.LlmBaseURL).empty() || !TrimSpace(c.LlmApiKey).empty() ? "custom" : "builtin";
      set.emplace_back("llm_provider", provider);
    }
    if (TrimSpace(c.LlmBuiltinModel).empty()) {
      std::string model(kDefaultBuiltinModel);
      std::string_view old = TrimSpace(c.LlmModel);
      // For a builtin provider, an old llm_model moves into llm_builtin_model and llm_model is
      // cleared; otherwise the default builtin model is written. Example: an empty provider with
      // no URL or key and llm_model "x" gives builtin, builtin model "x" and llm_model "".
      if (provider == "builtin" && !old.empty()) {
        model = std::string(old);
        set.emplace_back("llm_model", std::string());
      }
      set.emplace_back("llm_builtin_model", model);
    }
    // Rows that need nothing are not updated.
    if (set.empty()) continue;
    if (auto r = db.Model<models::Config>().Where("id = ?", c.ID).Update(set); !r) return Fail(r.error());
  }
  return {};
}

Status backfillPredictionProviderConfig(const orm::Session& db) {
  auto has = HasConfigColumns(db, "prediction_llm_base_url", "prediction_llm_api_key");
  if (!has) return Fail(has.error());
  if (!*has) return {};
  auto rows = db.Model<models::Config>().Find();
  if (!rows) return Fail(rows.error());
  for (const auto& c : *rows) {
    orm::Assignments set;
    // Each prediction field copies the trimmed conversation value on its own, only when the
    // prediction field is blank and the conversation field is not.
    if (TrimSpace(c.PredictionLlmBaseURL).empty() && !TrimSpace(c.LlmBaseURL).empty())
      set.emplace_back("prediction_llm_base_url", std::string(TrimSpace(c.LlmBaseURL)));
    if (TrimSpace(c.PredictionLlmApiKey).empty() && !TrimSpace(c.LlmApiKey).empty())
      set.emplace_back("prediction_llm_api_key", std::string(TrimSpace(c.LlmApiKey)));
    if (set.empty()) continue;
    if (auto r = db.Model<models::Config>().Where("id = ?", c.ID).Update(set); !r) return Fail(r.error());
  }
  return {};
}

Result<std::vector<FirstActiveCandidate>> loadFirstActiveCandidates(const orm::Session& db) {
  // The tables of many rows per user get an index of each row's creation
  // instant by user, so that each user's earliest row is one look-up and the
  // users are found by skipping from one to the next, not by reading every
  // row at every start. The others hold a few rows per user.
  struct Source {
    std::string_view table, user;
    bool indexed;
  };
  static constexpr Source kSources[] = {{"missions", "user_id", true},
                                        {"order_items", "user_id", true},
                                        {"order_info_entities", "user_id", false},
                                        {"collapse_infos", "user_id", false},
                                        {"configs", "user_id", false}};
  // The creation instant as Unix seconds; the index uses this same expression, so the MIN queries
  // on it can read the index.
  constexpr std::string_view kInstant = "CAST(strftime('%s', created_at) AS INTEGER)";
  std::vector<std::string> ctes, selects;
  for (const auto& src : kSources) {
    auto has = HasTable(db, src.table);
    if (!has) return Fail(Error::Wrap("load profile first_active_at migration candidates", has.error()));
    if (!*has) continue;
    bool indexed = false;
    if (src.indexed) {
      // Fails only on a row whose time text SQLite cannot index (such as
      // 'now'); that table is then read whole, as without the index.
      auto r = db.Exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_{1}_created_unix ON {0}({1}, {2})", src.table,
                                   src.user, kInstant));
      // A failed index is logged, and the table then goes to the GROUP BY query.
      indexed = r.has_value();
      if (!indexed) log::Printf("index {} creation times: {}", src.table, r.error().message());
    }
    if (indexed) {
      const std::string users = fmt::format("{}_users", src.table);
      // The recursive CTE lists distinct users by jumping: it starts at the smallest user, each
      // step takes the smallest user greater than the last, and it ends when that is NULL.
      ctes.push_back(fmt::format("{2}(u) AS (SELECT (SELECT MIN({1}) FROM {0}) UNION ALL "
                                 "SELECT (SELECT MIN({1}) FROM {0} WHERE {1} > {2}.u) FROM {2} WHERE {2}.u IS NOT NULL)",
                                 src.table, src.user, users));
      // For each listed user, this takes the earliest non-NULL creation instant in one index
      // look-up; blank users are left out.
      selects.push_back(fmt::format("SELECT u AS user_id, (SELECT MIN({3}) FROM {0} WHERE {0}.{1} = {2}.u AND "
                                    "created_at IS NOT NULL) AS first_active_at_unix FROM {2} "
                                    "WHERE u IS NOT NULL AND TRIM(u) <> ''",
                                    src.table, src.user, users, kInstant));
      continue;
    }
    selects.push_back(fmt::format("SELECT {1} AS user_id, MIN({2}) AS first_active_at_unix "
                                  "FROM {0} WHERE {1} IS NOT NULL AND TRIM({1}) <> '' AND created_at IS NOT NULL "
                                  "GROUP BY {1}",
                                  src.table, src.user, kInstant));
  }
  std::vector<FirstActiveCandidate> out;
  // When no source table exists, there are no candidates.
  if (selects.empty()) return out;
  std::string sql;
  // The WITH RECURSIVE prefix is written only when some CTE exists, and it names them all in one
  // clause.
  for (size_t i = 0; i < ctes.size(); ++i) {
    sql.append(i == 0 ? "WITH RECURSIVE " : ", ");
    sql.append(ctes[i]);
  }
  if (!sql.empty()) sql.push_back(' ');
  // All sources are combined with UNION ALL and reduced to each user's earliest instant over every
  // table.
  sql.append("SELECT user_id, MIN(first_active_at_unix) AS first_active_at_unix FROM (");
  for (size_t i = 0; i < selects.size(); ++i) {
    if (i > 0) sql.append(" UNION ALL ");
    sql.append(selects[i]);
  }
  sql.append(") GROUP BY user_id");
  auto rows = db.RawScan<FirstActiveRow>(sql);
  if (!rows) return Fail(Error::Wrap("load profile first_active_at migration candidates", rows.error()));
  for (const auto& r : *rows) {
    // A user whose instants are all NULL or not positive gives no candidate.
    if (!r.FirstActiveAtUnix || *r.FirstActiveAtUnix <= 0) continue;
    out.push_back({r.UserID, UnixUTC(*r.FirstActiveAtUnix)});
  }
  return out;
}

Status backfillProfileFirstActiveAt(const orm::Session& db) {
  auto has = HasTable(db, "profile_infos");
  if (!has) return Fail(has.error());
  if (!*has) return {};
  auto candidates = loadFirstActiveCandidates(db);
  if (!candidates) return Fail(candidates.error());
  const timeutil::Time now = timeutil::Now();
  for (const auto& cand : *candidates) {
    // SQL TRIM drops only spaces, so ids that are blank by Unicode white space are skipped here.
    if (TrimSpace(cand.UserID).empty()) continue;
    auto stored = db.Model<models::ProfileInfo>().Where("user_id = ?", cand.UserID).First();
    // With no profile yet, one is created with the candidate time; a failure other than not found
    // ends the step.
    if (!stored) {
      if (!orm::IsNotFound(stored.error())) return Fail(stored.error());
      models::ProfileInfo p;
      p.UserId = cand.UserID;
      p.FirstActiveAt = cand.FirstActiveAt;
      if (auto st = db.Create(p); !st) return Fail(st.error());
      continue;
    }
    // An existing profile is rewritten only when chooseProfileFirstActiveAt says so.
    FirstActiveChoice choice = chooseProfileFirstActiveAt(stored->FirstActiveAt, cand.FirstActiveAt, now);
    if (!choice.replace) continue;
    auto r = db.Model<models::ProfileInfo>().Where("user_id = ?", cand.UserID).Update("first_active_at", choice.time);
    if (!r) return Fail(r.error());
  }
  return {};
}

Error NamedIfFull(std::string_view step, const Error& e) {
  // Errors other than a full disk are returned unchanged; a full disk gets the step's name.
  if (!IsDiskFull(e)) return e;
  return Error::Wrap(fmt::format("the disk is full and {} must write", step), e);
}

namespace {

Status Step(std::string_view name, Status st) {
  if (st) return st;
  return Fail(NamedIfFull(name, st.error()));
}

}  // namespace

Status runDataMigrations(const orm::Session& db) {
  using StepFn = Status (*)(const orm::Session&);
  // The steps run in this order, and the first failure stops the rest, named when the disk is
  // full.
  static constexpr std::pair<StepFn, std::string_view> kSteps[] = {
      {&ensureOrderItemsParentNumIndex, "the order items' parent index"},
      {&backfillMissionDeadlineAt, "the deadline backfill"},
      {&backfillMissionCompletedAt, "the completion time backfill"},
      {&backfillSparseOrderNums, "the sparse order number migration"},
      {&backfillConversationProviderConfig, "the conversation provider backfill"},
      {&backfillPredictionProviderConfig, "the prediction provider backfill"},
      {&backfillProfileFirstActiveAt, "the first-active time backfill"},
  };
  for (const auto& [step, name] : kSteps) {
    if (auto st = Step(name, step(db)); !st) return st;
  }
  return {};
}

Status AutoMigrateEntities(const orm::Session& db) {
  // The order is the deadline column conversion, then the schema, then the data steps; the data
  // steps name their own disk-full failures.
  if (auto st = Step("the deadline column migration", prepareMissionDeadlineAtMigration(db)); !st) return st;
  if (auto st = Step("the schema migration", migrateSchema(db)); !st) return st;
  return runDataMigrations(db);
}

}  // namespace taskwren::db
