#pragma once
// The steps of AutoMigrateEntities, exposed for tests and for the repair
// routes. Every step but the sparse renumbering tests the data each time
// and changes only what is still missing; the renumbering records itself
// under kSparseOrderNumsKey.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"

namespace taskwren::db {

inline constexpr std::string_view kSparseOrderNumsKey = "sparse_order_nums_v1";
inline constexpr std::string_view kDefaultBuiltinModel = "gpt-oss:20b-128k";

// Step 1: turns a text mission_deadline_at column into an integer one.
// Not transactional; a run cut short leaves mission_deadline_at_tmp for the
// next run to pick up.
Status prepareMissionDeadlineAtMigration(const orm::Session& db);
// Step 2: the schema migration of the ten records, in their fixed order.
Status migrateSchema(const orm::Session& db);
// Step 3: the seven data migrations in order, stopping at the first error.
Status runDataMigrations(const orm::Session& db);

Status ensureOrderItemsParentNumIndex(const orm::Session& db);
Status backfillMissionDeadlineAt(const orm::Session& db);
Status backfillMissionCompletedAt(const orm::Session& db);
Status backfillSparseOrderNums(const orm::Session& db);
Status backfillConversationProviderConfig(const orm::Session& db);
Status backfillPredictionProviderConfig(const orm::Session& db);
Status backfillProfileFirstActiveAt(const orm::Session& db);

// A step that fails on a full disk had something to write (steps with
// nothing to change write nothing): its error then names the step.
Error NamedIfFull(std::string_view step, const Error& e);

// The declared type of a column, trimmed and upper-cased; "" when absent.
Result<std::string> getSQLiteColumnType(const orm::Session& db, std::string_view table, std::string_view column);
Result<bool> dataMigrationApplied(const orm::Session& db, std::string_view key);

// The deadline of a legacy row in Unix seconds: the raw deadline text when
// it gives a positive value, else the start-time text.
Result<int64_t> normalizeMissionDeadlineAt(std::string_view raw, std::string_view start);

struct ExistingDeadline {
  int64_t seconds = 0;
  bool ok = false;  // the raw text gave a positive deadline
};
Result<ExistingDeadline> parseExistingDeadlineRaw(std::string_view raw);

struct FirstActiveCandidate {
  std::string UserID;
  timeutil::Time FirstActiveAt;  // UTC
};
// The earliest created_at per user over the five user tables that exist.
Result<std::vector<FirstActiveCandidate>> loadFirstActiveCandidates(const orm::Session& db);

bool isValidProfileFirstActiveAt(const std::optional<timeutil::Time>& t, const timeutil::Time& now);
struct FirstActiveChoice {
  timeutil::Time time;
  bool replace = false;
};
FirstActiveChoice chooseProfileFirstActiveAt(const std::optional<timeutil::Time>& stored,
                                             const timeutil::Time& candidate, const timeutil::Time& now);

}  // namespace taskwren::db
