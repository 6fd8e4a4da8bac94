/*
 * Tests the startup migration chain (AutoMigrateEntities) and its separate steps against SQLite
 * files in a temporary directory, some left empty and some hand-built in the legacy shapes.
 * MigrationsTest opens legacy.db for each test and offers raw-SQL helpers. Each test seeds rows
 * with SQL, then runs either the whole chain through Migrate or a single step, and reads the
 * results back with raw SQL. The MigrationHelpers tests drive the pure parsing and choosing
 * functions with case tables. SecondInitTest runs InitDB twice on one file and requires the second
 * run to change no row.
 */
#include "modules/db/migrations.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "modules/db/db.h"
#include "modules/db/test_util.h"
#include "modules/models/models.h"

namespace taskwren::db {
namespace {

using dbtest::Snapshot;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unix seconds of a wall-clock time in the server zone (Asia/Shanghai).
int64_t Local(int y, int mo, int d, int h, int mi, int s) {
  // Uses a fixed +8h offset rather than a named zone, so no zone rules apply. For example,
  // Local(2024, 5, 1, 23, 59, 59) is 2024-05-01 15:59:59 UTC.
  return absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::FixedTimeZone(8 * 3600)));
}

// Row shape of SQLite's EXPLAIN QUERY PLAN output. Only detail is read, by the index-use test.
struct PlanRow {
  int64_t id = 0, parent = 0, notused = 0;
  std::string detail;
  static const orm::Table<PlanRow>& OrmTable() {
    // Built once on first use. The table name is empty because these rows only ever come from
    // RawScan of a raw statement.
    static const orm::Table<PlanRow> t = orm::Table<PlanRow>("")
                                             .Column(&PlanRow::id, "id", "integer")
                                             .Column(&PlanRow::parent, "parent", "integer")
                                             .Column(&PlanRow::notused, "notused", "integer")
                                             .Column(&PlanRow::detail, "detail", "text");
    return t;
  }
};

// Each test gets its own legacy.db in the temporary directory. OpenDB does not create
// data_migrations, and ErrorsNameTheirStep relies on that. Tests that need a legacy shape create
// their tables before migrating.
class MigrationsTest : public dbtest::TempDirTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because Path depends on the directory it sets up.
    TempDirTest::SetUp();
    auto db = OpenDB(Path("legacy.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // From here on, every helper and every raw read goes through this connection.
    db_ = *db;
  }
  void TearDown() override {
    (void)db_.Close();
    // The close result is discarded because ErrorsNameTheirStep has already closed db_, so this
    // may be a second close.
    TempDirTest::TearDown();
  }
  void Sql(const std::string& sql) {
    // In a void helper, ASSERT only leaves the helper. The test goes on, but it is still marked as
    // failed.
    auto r = db_.Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  int64_t Int(const std::string& sql) {
    // EXPECT is used because the helper has to return a value. On error it returns -1, which no
    // expected count or time equals.
    auto v = db_.RawScalar<int64_t>(sql);
    EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message());
    return v.value_or(-1);
  }
  std::optional<int64_t> OptInt(const std::string& sql) {
    // A SQL NULL gives nullopt, and so does an error. The EXPECT here is what tells the two apart
    // when a test expects nullopt.
    auto v = db_.RawScalar<std::optional<int64_t>>(sql);
    EXPECT_TRUE(v.has_value()) << sql;
    return v.value_or(std::nullopt);
  }
  std::string Text(const std::string& sql) {
    auto v = db_.RawScalar<std::string>(sql);
    EXPECT_TRUE(v.has_value()) << sql;
    // The marker cannot equal any expected text, so an error shows up as a mismatch as well.
    return v.value_or("<error>");
  }
  Status Migrate() {
    ::testing::internal::CaptureStderr();
    // stderr is captured for the whole chain, so tests can match the skip messages it logs and
    // print them when a step fails.
    Status st = AutoMigrateEntities(db_);
    logged_ = ::testing::internal::GetCapturedStderr();
    return st;
  }

  // The fixture's connection. Tests may close it themselves.
  orm::DB db_;
  // Holds the stderr of the latest Migrate call only.
  std::string logged_;
};

// The legacy missions shape: deadline as text, no later columns.
constexpr const char* kLegacyMissions =
    "CREATE TABLE missions (mission_id text, user_id text, mission_title text, mission_content text, "
    "mission_start_time text, mission_deadline_at text, modify_at datetime, created_at datetime, "
    "updated_at datetime, deleted_at datetime, PRIMARY KEY (mission_id))";

TEST_F(MigrationsTest, FreshDatabaseGetsAllTablesAndRecordsRenumbering) {
  // On an empty file, the schema step creates every table, and the backfills find no rows to
  // change.
  ASSERT_TRUE(Migrate().has_value());
  // These are the tables the schema step creates.
  for (const char* t : {"missions", "order_info_entities", "debug_syncs", "user_infos", "profile_infos",
                        "collapse_infos", "order_items", "mission_reminder_attempts", "data_migrations", "configs"})
    EXPECT_TRUE(db_.HasTable(t).value_or(false)) << t;
  // The keys are sorted and joined with spaces. Any mark other than the renumbering's would show
  // up in this string.
  EXPECT_EQ(Text("SELECT group_concat(key, ' ') FROM (SELECT key FROM data_migrations ORDER BY key)"),
            "sparse_order_nums_v1");
  EXPECT_TRUE(db_.HasIndex("order_items", "idx_order_items_user_parent_num").value_or(false));
  // The conversion leaves the column typed INTEGER even on a fresh file.
  EXPECT_EQ(getSQLiteColumnType(db_, "missions", "mission_deadline_at").value_or("?"), "INTEGER");
}

// Rows written after the first start are backfilled at the next one; marks
// an earlier version left for these backfills change nothing.
TEST_F(MigrationsTest, BackfillsTestTheDataAtEveryStart) {
  // Builds the current schema, so the rows below already fit it.
  ASSERT_TRUE(Migrate().has_value()) << logged_;
  // These keys are marks that past runs would have written. The second Migrate must still
  // backfill, which shows these steps never consult them.
  Sql("INSERT INTO data_migrations (key, applied_at) VALUES "
      "('mission_deadline_at_backfill_v1', '2024-01-01 00:00:00+08:00'),"
      "('mission_completed_at_backfill_v1', '2024-01-01 00:00:00+08:00'),"
      "('profile_first_active_at_backfill_v1', '2024-01-01 00:00:00+08:00')");
  // 'late' has a start date but a zero deadline. 'done' has no start text and gets its completion
  // time from its order item.
  Sql("INSERT INTO missions (mission_id, user_id, mission_start_time, mission_deadline_at, created_at, updated_at) "
      "VALUES ('late', 'u', '2024-10-01', 0, '2024-09-01 10:00:00+08:00', '2024-09-01 10:00:00+08:00'),"
      "('done', 'u', '', 0, '2024-09-02 10:00:00+08:00', '2024-09-03 10:00:00+08:00')");
  // This DONE item's updated_at becomes the completed_at of mission 'done'.
  Sql("INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) VALUES "
      "('done', '', 0, 1, 'DONE', 'u', '2024-09-02 10:00:00+08:00', '2024-09-04 12:00:00+08:00')");
  // The stored first_active_at is later than any created_at of user u, so the backfill should move
  // it back.
  Sql("INSERT INTO profile_infos (user_id, first_active_at, created_at, updated_at) VALUES "
      "('u', '2024-09-10 00:00:00+08:00', '2024-09-10 00:00:00+08:00', '2024-09-10 00:00:00+08:00')");
  ASSERT_TRUE(Migrate().has_value()) << logged_;
  // The deadline of 'late' is derived from its start text.
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'late'"), 1727798399);
  // 12:00 at +08:00 is 04:00 UTC. The completion time is written with a +00:00 offset.
  EXPECT_EQ(Text("SELECT completed_at FROM missions WHERE mission_id = 'done'"), "2024-09-04 04:00:00+00:00");
  // The earliest created_at among u's rows is mission 'late' at 2024-09-01 10:00, which beats
  // 'done' and its item on 09-02 and the stored 09-10.
  EXPECT_EQ(Int("SELECT CAST(strftime('%s', first_active_at) AS INTEGER) FROM profile_infos WHERE user_id = 'u'"),
            Local(2024, 9, 1, 10, 0, 0));
}

// A start with nothing left to backfill reads no table of missions or order
// items whole: each of its statements reads those tables only through the
// indexes of the rows still to change, or by key.
TEST_F(MigrationsTest, AStartWithNothingLeftToMigrateReadsOnlyWhatMayChange) {
  // A fresh schema, so the rows below go straight into current tables.
  ASSERT_TRUE(Migrate().has_value()) << logged_;
  // Inserts 200 missions spread over users u0 to u2. Even ids have a start text and a nonzero
  // deadline; odd ids have neither, so no deadline can be derived for them. Every fourth mission
  // is already completed.
  Sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
      "INSERT INTO missions (mission_id, user_id, mission_start_time, mission_deadline_at, completed_at, created_at) "
      "SELECT 'm' || i, 'u' || (i % 3), CASE WHEN i % 2 = 0 THEN '2024-06-01' ELSE '' END, "
      "CASE WHEN i % 2 = 0 THEN 1717257599 ELSE 0 END, "
      "CASE WHEN i % 4 = 0 THEN '2024-06-02 00:00:00+08:00' END, '2024-05-01 00:00:00+08:00' FROM c");
  // One top-level item per mission, DONE exactly where completed_at is set. This leaves the
  // completion backfill nothing to fill.
  Sql("INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at) "
      "SELECT mission_id, '', 0, 1, CASE WHEN completed_at IS NULL THEN 'TODO' ELSE 'DONE' END, user_id, created_at "
      "FROM missions");
  // This run does whatever backfilling is left, so the logged run after it has nothing to change.
  ASSERT_TRUE(Migrate().has_value()) << logged_;
  // A fingerprint of every mission's deadline and completion, compared after the logged run.
  const std::string before = Text("SELECT group_concat(mission_id || mission_deadline_at || ifnull(completed_at, '-')) "
                                  "FROM missions");

  // Collects every statement the second connection logs while the chain runs.
  std::vector<std::string> statements;
  orm::Options o;
  o.log_statements = true;
  o.log_sink = [&](std::string_view e) { statements.emplace_back(e); };
  // A second connection to the same file. Only this one logs statements.
  auto logged = orm::DB::Open(Path("legacy.db"), o);
  ASSERT_TRUE(logged.has_value()) << logged.error().message();
  ::testing::internal::CaptureStderr();
  // The third run, with nothing left to do. Its stderr is kept so a failure can show it.
  Status again = AutoMigrateEntities(*logged);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value()) << err;
  (void)logged->Close();
  // The logged run changed no mission value.
  EXPECT_EQ(Text("SELECT group_concat(mission_id || mission_deadline_at || ifnull(completed_at, '-')) FROM missions"),
            before);

  // Counts the statements that actually got a plan. Without the final check, a log that yielded no
  // plans would let the test pass with nothing checked.
  int checked = 0;
  for (const std::string& entry : statements) {
    // The SQL text starts at the first SELECT, or at an earlier WITH RECURSIVE. Entries where
    // INSERT comes first are skipped, and so are entries with neither keyword.
    size_t at = entry.find("SELECT ");
    const size_t with = entry.find("WITH RECURSIVE ");
    if (with != std::string::npos && with < at) at = with;
    if (at == std::string::npos || entry.find("INSERT", 0) < at) continue;
    std::string sql = entry.substr(at);
    // Keeps only the first line of the entry as the statement.
    if (const size_t nl = sql.find('\n'); nl != std::string::npos) sql.resize(nl);
    if (sql.find("missions") == std::string::npos && sql.find("order_items") == std::string::npos) continue;
    // The plan is taken on db_, which is open on the same file.
    auto plan = db_.RawScan<PlanRow>("EXPLAIN QUERY PLAN " + sql);
    if (!plan) continue;  // not a statement of its own as logged (bound values inlined)
    ++checked;
    for (const PlanRow& row : *plan) {
      // Only SCAN rows read a whole table or index. SEARCH rows go through an index by key.
      if (row.detail.rfind("SCAN ", 0) != 0) continue;
      // The walk's own tables have names containing missions and order_items. They must be skipped
      // before the name check below would count them.
      if (row.detail.find("missions_users") != std::string::npos ||
          row.detail.find("order_items_users") != std::string::npos)
        continue;  // the recursive walk over users
      // A scan counts when its detail names either table or starts with the aliases m or oi.
      const bool table = row.detail.find("missions") != std::string::npos ||
                         row.detail.find("order_items") != std::string::npos || row.detail.rfind("SCAN m ", 0) == 0 ||
                         row.detail.rfind("SCAN oi ", 0) == 0;
      if (!table) continue;
      // Each such scan must use an index named with _pending, or idx_order_items_done.
      EXPECT_TRUE(row.detail.find("_pending") != std::string::npos ||
                  row.detail.find("idx_order_items_done") != std::string::npos)
          << sql << "\n" << row.detail;
    }
  }
  // Fails the test if no statement was planned at all.
  EXPECT_GT(checked, 0);
}

TEST_F(MigrationsTest, TextDeadlineColumnBecomesIntegerSeconds) {
  // The legacy missions shape, where the deadline is a text column.
  Sql(kLegacyMissions);
  // One row per raw form: date only, unparseable text, unparseable text with a start time, NULL
  // with a start time, a numeric string, and empty text.
  Sql("INSERT INTO missions (mission_id, user_id, mission_start_time, mission_deadline_at, created_at) VALUES "
      "('date', 'u', '', '2024-05-01', '2024-04-01 10:00:00+08:00'),"
      "('bad', 'u', '', 'next tuesday', '2024-04-01 10:00:00+08:00'),"
      "('badwithstart', 'u', '2024-06-01', 'next tuesday', '2024-04-01 10:00:00+08:00'),"
      "('fromstart', 'u', '2024-06-01 10:30', NULL, '2024-04-01 10:00:00+08:00'),"
      "('unix', 'u', '', '1714579199', '2024-04-01 10:00:00+08:00'),"
      "('empty', 'u', '', '', '2024-04-01 10:00:00+08:00')");
  // A soft-deleted row with neither a start time nor created_at.
  Sql("INSERT INTO missions (mission_id, user_id, mission_deadline_at, deleted_at) VALUES "
      "('gone', 'u', '2024-05-02', '2024-04-02 10:00:00+08:00')");

  ASSERT_TRUE(Migrate().has_value()) << logged_;

  // The column is retyped and the temporary column is gone.
  EXPECT_EQ(getSQLiteColumnType(db_, "missions", "mission_deadline_at").value_or("?"), "INTEGER");
  EXPECT_FALSE(db_.HasColumn("missions", "mission_deadline_at_tmp").value_or(true));
  // A date-only text becomes 23:59:59 of that day. A start text that carries a time keeps that
  // time.
  const std::map<std::string, int64_t> want = {
      {"date", Local(2024, 5, 1, 23, 59, 59)},
      {"bad", 0},
      {"fromstart", Local(2024, 6, 1, 10, 30, 0)},
      {"unix", 1714579199},
      {"empty", 0},
      // Left at 0 by the conversion, then given its start text's deadline by the backfill.
      {"badwithstart", Local(2024, 6, 1, 23, 59, 59)},
      {"gone", Local(2024, 5, 2, 23, 59, 59)},  // raw SQL sees soft-deleted rows
  };
  for (const auto& [id, secs] : want)
    EXPECT_EQ(OptInt("SELECT mission_deadline_at FROM missions WHERE mission_id = '" + id + "'"),
              std::optional<int64_t>(secs))
        << id;
  // Unparseable raw text is logged as skipped. Empty raw text is not an error, so it is never
  // logged.
  EXPECT_THAT(logged_, HasSubstr("skip mission_deadline_at migration for mission bad: "));
  EXPECT_THAT(logged_, ::testing::Not(HasSubstr("mission empty")));
  // typeof shows the values are stored as integers, not as numeric text.
  EXPECT_EQ(Int("SELECT typeof(mission_deadline_at) = 'integer' FROM missions WHERE mission_id = 'date'"), 1);
}

TEST_F(MigrationsTest, TypelessDeadlineColumnIsMigratedToo) {
  // The deadline column has no declared type, so a text value and an integer value can sit side by
  // side in it. The conversion must still run.
  Sql("CREATE TABLE missions (mission_id text, user_id text, mission_start_time text, mission_deadline_at, "
      "created_at datetime, updated_at datetime, deleted_at datetime, PRIMARY KEY (mission_id))");
  Sql("INSERT INTO missions (mission_id, user_id, mission_deadline_at) VALUES "
      "('date', 'u', '2024-05-01'), ('unix', 'u', 1714579199), ('none', 'u', NULL)");

  ASSERT_TRUE(Migrate().has_value()) << logged_;

  EXPECT_EQ(getSQLiteColumnType(db_, "missions", "mission_deadline_at").value_or("?"), "INTEGER");
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'date'"), Local(2024, 5, 1, 23, 59, 59));
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'unix'"), 1714579199);
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'none'"), 0);
}

TEST_F(MigrationsTest, InterruptedPreMigrationIsPickedUpAgain) {
  Sql(kLegacyMissions);
  // This row has only an id and a deadline text.
  Sql("INSERT INTO missions (mission_id, mission_deadline_at) VALUES ('a', '2024-05-01')");
  // An index on the column makes the drop fail after the copy.
  Sql("CREATE INDEX idx_legacy_deadline ON missions(mission_deadline_at)");
  // Running the step alone fails at the drop, after the copy.
  auto st = prepareMissionDeadlineAtMigration(db_);
  ASSERT_FALSE(st.has_value());
  // The error message names the sub-step and keeps the SQLite error as its cause.
  EXPECT_THAT(st.error().message(), StartsWith("drop mission_deadline_at: "));
  ASSERT_NE(st.error().cause(), nullptr);
  // The copy has already landed in the INTEGER temporary column.
  EXPECT_EQ(getSQLiteColumnType(db_, "missions", "mission_deadline_at_tmp").value_or("?"), "INTEGER");

  // With the index gone, the whole chain can run, and it must finish from the temporary column.
  Sql("DROP INDEX idx_legacy_deadline");
  ASSERT_TRUE(Migrate().has_value()) << logged_;
  // The converted value survives into the final column.
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'a'"), Local(2024, 5, 1, 23, 59, 59));
  EXPECT_FALSE(db_.HasColumn("missions", "mission_deadline_at_tmp").value_or(true));
}

TEST_F(MigrationsTest, DeadlineBackfillFillsOnlyLiveRowsWithoutDeadline) {
  // The full schema gives missions every column the backfill reads.
  ASSERT_TRUE(Migrate().has_value());
  // Four cases: a zero deadline with a start time, a deadline already set, an unparseable start,
  // and a soft-deleted row.
  Sql("INSERT INTO missions (mission_id, mission_start_time, mission_deadline_at, updated_at, deleted_at) VALUES "
      "('zero', '2024-06-01', 0, '2024-01-01 00:00:00+08:00', NULL),"
      "('set', '2024-06-01', 1700000000, '2024-01-01 00:00:00+08:00', NULL),"
      "('badstart', 'someday', 0, '2024-01-01 00:00:00+08:00', NULL),"
      "('gone', '2024-06-01', 0, '2024-01-01 00:00:00+08:00', '2024-02-01 00:00:00+08:00')");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(backfillMissionDeadlineAt(db_).has_value());
  std::string logged = ::testing::internal::GetCapturedStderr();

  // 'zero' gets its start day's 23:59:59, and its updated_at is refreshed.
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'zero'"), Local(2024, 6, 1, 23, 59, 59));
  EXPECT_NE(Text("SELECT updated_at FROM missions WHERE mission_id = 'zero'"), "2024-01-01 00:00:00+08:00");
  // A deadline that is already set is left alone, and so is its updated_at.
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'set'"), 1700000000);
  EXPECT_EQ(Text("SELECT updated_at FROM missions WHERE mission_id = 'set'"), "2024-01-01 00:00:00+08:00");
  // An unparseable start leaves the deadline at 0 and logs a skip.
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'badstart'"), 0);
  // Soft-deleted rows are not backfilled.
  EXPECT_EQ(Int("SELECT mission_deadline_at FROM missions WHERE mission_id = 'gone'"), 0);
  EXPECT_THAT(logged, HasSubstr("skip mission_deadline_at backfill for mission badstart: "));
}

TEST_F(MigrationsTest, SparseRenumberingPerGroupAndRecordedOnce) {
  // Only the two tables this step touches are created.
  ASSERT_TRUE(db_.AutoMigrate<models::OrderItem>().has_value());
  ASSERT_TRUE(db_.AutoMigrate<models::DataMigration>().has_value());
  // Rows that keep this updated_at were not rewritten.
  const std::string old = "'2024-01-01 00:00:00+08:00'";
  // Group (u1, 'p') has live rows c (num 1), a (5) and b (5). Row z is soft-deleted, row x is u2's
  // only row under 'p', and 'top' is alone at the top level.
  Sql("INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, updated_at, deleted_at) VALUES "
      "('b', 'p', 0, 5, 'DONE', 'u1', " +
      old +
      ", NULL),"
      "('a', 'p', 0, 5, 'NOT_DONE', 'u1', " +
      old +
      ", NULL),"
      "('c', 'p', 1, 1, 'NOT_DONE', 'u1', " +
      old +
      ", NULL),"  // the tree flag does not matter
      "('z', 'p', 0, 99, 'NOT_DONE', 'u1', " +
      old + ", " + old +
      "),"  // soft-deleted: left out
      "('x', 'p', 0, 7, 'NOT_DONE', 'u2', " +
      old +
      ", NULL),"  // another user's group
      "('top', '', 0, 1000000, 'NOT_DONE', 'u1', " +
      old + ", NULL)");  // already right
  ASSERT_TRUE(backfillSparseOrderNums(db_).has_value());

  // Worked example: the live rows of (u1, 'p') become 1000000, 2000000 and 3000000 in order: c
  // with the lowest num, then b, then a (the tie at 5 is placed this way). A group of one gets
  // 1000000. z keeps 99.
  const std::map<std::string, int64_t> want = {{"a", 3000000}, {"b", 2000000}, {"c", 1000000},
                                               {"z", 99},      {"x", 1000000}, {"top", 1000000}};
  for (const auto& [id, num] : want) EXPECT_EQ(Int("SELECT num FROM order_items WHERE id = '" + id + "'"), num) << id;
  // Rows the step left alone keep their old updated_at. For 'top' this is because its number was
  // already 1000000.
  for (const char* id : {"z", "top"})
    EXPECT_EQ(Text(std::string("SELECT updated_at FROM order_items WHERE id = '") + id + "'"),
              "2024-01-01 00:00:00+08:00")
        << id;
  // Every renumbered row and the mark share the one time taken.
  EXPECT_EQ(Int("SELECT count(DISTINCT updated_at) FROM order_items WHERE id IN ('a', 'b', 'c', 'x')"), 1);
  EXPECT_EQ(Text("SELECT updated_at FROM order_items WHERE id = 'a'"),
            Text("SELECT applied_at FROM data_migrations WHERE key = 'sparse_order_nums_v1'"));
  // The mark is found by key. Any other key reads as not applied.
  EXPECT_TRUE(dataMigrationApplied(db_, kSparseOrderNumsKey).value_or(false));
  EXPECT_FALSE(dataMigrationApplied(db_, "other_key").value_or(true));

  // 'a' is set back to a dense number.
  Sql("UPDATE order_items SET num = 1 WHERE id = 'a'");
  // Because the mark now exists, this run changes nothing. Unlike the other backfills, this step
  // goes by its mark, not by the data.
  ASSERT_TRUE(backfillSparseOrderNums(db_).has_value());
  EXPECT_EQ(Int("SELECT num FROM order_items WHERE id = 'a'"), 1);
}

TEST_F(MigrationsTest, SparseRenumberingRollsBackOnError) {
  // Only order_items comes from the model. data_migrations is hand-built below.
  ASSERT_TRUE(db_.AutoMigrate<models::OrderItem>().has_value());
  // A data_migrations table whose key rejects the mark.
  Sql("CREATE TABLE data_migrations (key text PRIMARY KEY CHECK (key <> 'sparse_order_nums_v1'), applied_at datetime)");
  // Two dense rows, so the renumbering has work to do before it writes the mark.
  Sql("INSERT INTO order_items (id, parent, num, user_id) VALUES ('a', '', 1, 'u'), ('b', '', 2, 'u')");
  // Fails when the mark is inserted, after the renumbering.
  auto st = backfillSparseOrderNums(db_);
  ASSERT_FALSE(st.has_value());
  // The error names the marking sub-step.
  EXPECT_THAT(st.error().message(), StartsWith("mark sparse order num migration: "));
  // Both numbers are back to their old values, so the renumbering and the mark were rolled back
  // together.
  EXPECT_EQ(Int("SELECT num FROM order_items WHERE id = 'a'"), 1);
  EXPECT_EQ(Int("SELECT num FROM order_items WHERE id = 'b'"), 2);
}

TEST_F(MigrationsTest, CompletionBackfillTakesFirstPresentTime) {
  // The full schema gives missions a completed_at column to fill.
  ASSERT_TRUE(Migrate().has_value());
  // m1 and m2 test the order of sources. m5 is already completed. m6 belongs to another user's
  // item. m7 has no time anywhere. m8 is soft-deleted.
  Sql("INSERT INTO missions (mission_id, user_id, modify_at, created_at, updated_at, completed_at, deleted_at) VALUES "
      "('m1', 'u', NULL, '2024-01-01 00:00:00+08:00', '2024-01-02 00:00:00+08:00', NULL, NULL),"
      "('m2', 'u', '2024-04-01 08:00:00+08:00', '2024-01-01 00:00:00+08:00', NULL, NULL, NULL),"
      "('m3', 'u', NULL, '2024-01-01 00:00:00+08:00', NULL, NULL, NULL),"
      "('m4', 'u', NULL, '2024-01-01 00:00:00+08:00', NULL, NULL, NULL),"
      "('m5', 'u', NULL, '2024-01-01 00:00:00+08:00', NULL, '2023-01-01 00:00:00+08:00', NULL),"
      "('m6', 'u', NULL, '2024-01-01 00:00:00+08:00', NULL, NULL, NULL),"
      "('m7', 'u', NULL, NULL, NULL, NULL, NULL),"
      "('m8', 'u', NULL, '2024-01-01 00:00:00+08:00', NULL, NULL, '2024-02-01 00:00:00+08:00')");
  // m3 is NOT_DONE, and m4 is DONE but has the deleted flag set. Neither gets a completion time.
  Sql("INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) VALUES "
      "('m1', '', 0, 1, 'DONE', 'u', '2024-01-01 00:00:00+08:00', '2024-05-01 10:00:00.5+08:00'),"
      "('m2', '', 0, 1, 'DONE', 'u', '2024-01-01 00:00:00+08:00', NULL),"
      "('m3', '', 0, 1, 'NOT_DONE', 'u', NULL, '2024-05-01 10:00:00+08:00'),"
      "('m4', '', 1, 1, 'DONE', 'u', NULL, '2024-05-01 10:00:00+08:00'),"
      "('m5', '', 0, 1, 'DONE', 'u', NULL, '2024-05-01 10:00:00+08:00'),"
      "('m6', '', 0, 1, 'DONE', 'other', NULL, '2024-05-01 10:00:00+08:00'),"
      "('m7', '', 0, 1, 'DONE', 'u', NULL, NULL),"
      "('m8', '', 0, 1, 'DONE', 'u', NULL, '2024-05-01 10:00:00+08:00')");
  ASSERT_TRUE(backfillMissionCompletedAt(db_).has_value());

  auto completed = [&](const std::string& id) {
    return OptInt("SELECT CAST(strftime('%s', completed_at) AS INTEGER) FROM missions WHERE mission_id = '" + id + "'");
  };
  // The item's 10:00:00.5 ends up as 10:00:00.
  EXPECT_EQ(completed("m1"), Local(2024, 5, 1, 10, 0, 0));  // the order item's update time first
  // m2's item has no updated_at, so the mission's modify_at is used, even though created_at is
  // also present.
  EXPECT_EQ(completed("m2"), Local(2024, 4, 1, 8, 0, 0));   // then the mission's modify time
  EXPECT_EQ(completed("m5"), Local(2023, 1, 1, 0, 0, 0));   // already set: kept
  // No completion time for a NOT_DONE item, a flagged item, another user's item, a row with no
  // times at all, or a soft-deleted mission.
  for (const char* id : {"m3", "m4", "m6", "m7", "m8"}) EXPECT_EQ(completed(id), std::nullopt) << id;
  // Written as a UTC time.
  EXPECT_EQ(Text("SELECT completed_at FROM missions WHERE mission_id = 'm1'"), "2024-05-01 02:00:00+00:00");
}

TEST_F(MigrationsTest, ProviderBackfillsOnLegacySettings) {
  // Legacy configs without the provider, builtin-model, prediction or font_size columns.
  Sql("CREATE TABLE configs (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
      "deleted_at datetime, user_id text, llm_provider text, llm_model text, llm_base_url text, llm_api_key text)");
  // Row 1 has only a padded base URL. Row 2 is blank. Row 3 has only a padded model. Row 4 has
  // only a padded key. Row 5 is already custom. Row 6 is soft-deleted.
  Sql("INSERT INTO configs (id, user_id, llm_provider, llm_model, llm_base_url, llm_api_key, deleted_at) VALUES "
      "(1, 'url', NULL, 'm1', ' http://x ', '', NULL),"
      "(2, 'none', '', '', '', '', NULL),"
      "(3, 'oldmodel', NULL, ' qwen ', NULL, NULL, NULL),"
      "(4, 'keyonly', NULL, '', '', '  k  ', NULL),"
      "(5, 'custom-old', 'custom', 'old', 'http://y', 'kk', NULL),"
      "(6, 'gone', NULL, 'z', NULL, NULL, '2024-01-01 00:00:00+08:00')");
  ASSERT_TRUE(Migrate().has_value()) << logged_;

  // The expected value of each column, where '' stands for NULL or empty.
  struct Want {
    int id;
    std::string provider, builtin, model, pred_url, pred_key;
  };
  // A base URL or key makes the row custom and is copied, trimmed, into the prediction fields. Row
  // 3's model alone moves, trimmed, into the builtin model, and llm_model is cleared. Row 5 keeps
  // its provider and model, and its URL and key are copied.
  const Want want[] = {
      {1, "custom", "gpt-oss:20b-128k", "m1", "http://x", ""},
      {2, "builtin", "gpt-oss:20b-128k", "", "", ""},
      {3, "builtin", "qwen", "", "", ""},
      {4, "custom", "gpt-oss:20b-128k", "", "", "k"},
      {5, "custom", "gpt-oss:20b-128k", "old", "http://y", "kk"},
      {6, "", "", "z", "", ""},  // soft-deleted: untouched
  };
  for (const auto& w : want) {
    // coalesce makes NULL and empty text compare alike.
    auto rs = db_.Raw(
        "SELECT coalesce(llm_provider, ''), coalesce(llm_builtin_model, ''), coalesce(llm_model, ''), "
        "coalesce(prediction_llm_base_url, ''), coalesce(prediction_llm_api_key, '') FROM configs WHERE id = ?",
        w.id);
    // Exactly one row per id. Anything else stops the test.
    ASSERT_TRUE(rs.has_value() && rs->rows.size() == 1) << w.id;
    const auto& r = rs->rows[0];
    EXPECT_EQ(std::get<std::string>(r[0]), w.provider) << w.id;
    EXPECT_EQ(std::get<std::string>(r[1]), w.builtin) << w.id;
    EXPECT_EQ(std::get<std::string>(r[2]), w.model) << w.id;
    EXPECT_EQ(std::get<std::string>(r[3]), w.pred_url) << w.id;
    EXPECT_EQ(std::get<std::string>(r[4]), w.pred_key) << w.id;
  }
  // Added NOT NULL columns arrive with their defaults.
  EXPECT_EQ(Int("SELECT font_size FROM configs WHERE id = 1"), 16);
}

TEST_F(MigrationsTest, FirstActiveBackfill) {
  ASSERT_TRUE(Migrate().has_value());
  // m2 is soft-deleted yet still counts. m5's user is blank. m6 has no created_at. m7 carries a
  // fraction of a second.
  Sql("INSERT INTO missions (mission_id, user_id, created_at, deleted_at) VALUES "
      "('m1', 'u1', '2024-03-01 10:00:00+08:00', NULL),"
      "('m2', 'u1', '2023-12-01 10:00:00+08:00', '2024-01-01 00:00:00+08:00'),"  // soft-deleted rows count
      "('m3', 'u2', '2024-03-05 00:00:00+08:00', NULL),"
      "('m4', 'u3', '2024-03-05 00:00:00+08:00', NULL),"
      "('m5', '  ', '2020-01-01 00:00:00+08:00', NULL),"
      "('m6', 'u5', NULL, NULL),"
      "('m7', 'u6', '2024-03-05 00:00:00.7+08:00', NULL)");
  // u4 appears only here and has no profile, so the backfill must insert one.
  Sql("INSERT INTO order_items (id, user_id, created_at) VALUES ('o1', 'u1', '2024-02-01 10:00:00+08:00'),"
      "('o2', 'u4', '2024-02-02 10:00:00+08:00')");
  // u2's config time, 03-02, is earlier than its mission on 03-05.
  Sql("INSERT INTO configs (user_id, created_at) VALUES ('u2', '2024-03-02 00:00:00+08:00')");
  // u1's stored time is later than its candidates. u2's is in the future. u3's is earlier than any
  // candidate. u6's falls inside its candidate's second.
  Sql("INSERT INTO profile_infos (user_id, first_active_at, created_at, updated_at) VALUES "
      "('u1', '2024-05-01 00:00:00+08:00', '2024-05-01 00:00:00+08:00', '2024-05-01 00:00:00+08:00'),"
      "('u2', '2099-01-01 00:00:00+08:00', '2024-05-01 00:00:00+08:00', '2024-05-01 00:00:00+08:00'),"
      "('u3', '2020-01-01 00:00:00+08:00', '2024-05-01 00:00:00+08:00', '2024-05-01 00:00:00+08:00'),"
      // Stamped when u6 first came, just before its first mission.
      "('u6', '2024-03-05 00:00:00.5+08:00', '2024-03-05 00:00:00.5+08:00', '2024-03-05 00:00:00.5+08:00')");
  ASSERT_TRUE(backfillProfileFirstActiveAt(db_).has_value());

  auto first = [&](const std::string& uid) {
    return OptInt("SELECT CAST(strftime('%s', first_active_at) AS INTEGER) FROM profile_infos WHERE user_id = '" + uid +
                  "'");
  };
  // u1's candidates are 2024-03-01, the soft-deleted 2023-12-01 and 2024-02-01. The earliest
  // replaces the stored 2024-05-01.
  EXPECT_EQ(first("u1"), Local(2023, 12, 1, 10, 0, 0));  // earliest candidate wins
  // u2's future value is not valid, so the earliest candidate, its config's 03-02, replaces it.
  EXPECT_EQ(first("u2"), Local(2024, 3, 2, 0, 0, 0));    // future stored time replaced
  EXPECT_EQ(first("u3"), Local(2020, 1, 1, 0, 0, 0));    // earlier stored time kept
  // Rows that are kept are not rewritten, so updated_at stays as it was.
  EXPECT_EQ(Text("SELECT updated_at FROM profile_infos WHERE user_id = 'u3'"), "2024-05-01 00:00:00+08:00");
  // u6's candidate 00:00:00.7 is taken as the whole second 00:00:00. That is the stored time's own
  // second, so the row is kept.
  EXPECT_EQ(Text("SELECT updated_at FROM profile_infos WHERE user_id = 'u6'"), "2024-03-05 00:00:00.5+08:00");
  EXPECT_EQ(first("u4"), Local(2024, 2, 2, 10, 0, 0));      // inserted
  // The five profiles are u1, u2, u3, u6 and the new u4. The blank user and u5 get none.
  EXPECT_EQ(Int("SELECT count(*) FROM profile_infos"), 5);  // blank and time-less users get none
}

TEST_F(MigrationsTest, FirstActiveCandidatesWithoutSourceTables) {
  // Only profile_infos exists, so there are no source tables.
  ASSERT_TRUE(db_.AutoMigrate<models::ProfileInfo>().has_value());
  // Missing source tables are skipped rather than treated as errors, which gives an empty list.
  auto c = loadFirstActiveCandidates(db_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(c->empty());
  // A hand-made source table with the two columns read.
  Sql("CREATE TABLE collapse_infos (user_id text, created_at datetime)");
  Sql("INSERT INTO collapse_infos VALUES ('u', '2024-01-01 00:00:00+08:00'), ('u', 'garbage'), ('v', 'garbage')");
  c = loadFirstActiveCandidates(db_);
  ASSERT_TRUE(c.has_value());
  // Unparseable times are skipped. v has nothing else, so only u remains.
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].UserID, "u");
  EXPECT_EQ((*c)[0].FirstActiveAt.UnixSeconds(), Local(2024, 1, 1, 0, 0, 0));
  // Candidates are returned in UTC.
  EXPECT_EQ((*c)[0].FirstActiveAt.offset_seconds, 0);
}

TEST_F(MigrationsTest, ErrorsNameTheirStep) {
  // data_migrations does not exist yet.
  auto applied = dataMigrationApplied(db_, kSparseOrderNumsKey);
  ASSERT_FALSE(applied.has_value());
  // The message names the key checked and keeps SQLite's error text.
  EXPECT_THAT(applied.error().message(), StartsWith("check data migration sparse_order_nums_v1: "));
  EXPECT_THAT(applied.error().message(), HasSubstr("no such table"));

  // With db_ closed, the table_info read fails.
  ASSERT_TRUE(db_.Close().has_value());
  auto type = getSQLiteColumnType(db_, "missions", "mission_deadline_at");
  ASSERT_FALSE(type.has_value());
  // The message names the table read.
  EXPECT_THAT(type.error().message(), StartsWith("read table_info for missions: "));
}

TEST(MigrationHelpers, NormalizeDeadlines) {
  struct Case {
    const char* raw;
    const char* start;
    // nullopt means the call must fail.
    std::optional<int64_t> want;  // nullopt: an error
  };
  // The raw text wins when it yields a positive value, even over a start text, and is trimmed
  // first. Empty raw text and "0" fall back to the start text. Both empty gives 0 with no error.
  // An unparseable raw text is an error even when the start text is good.
  const Case cases[] = {
      {"2024-05-01", "", Local(2024, 5, 1, 23, 59, 59)},
      {" 2024-05-01 08:00 ", "2024-06-01", Local(2024, 5, 1, 8, 0, 0)},
      {"", "2024-05-01 10:30", Local(2024, 5, 1, 10, 30, 0)},
      {"0", "2024-05-01", Local(2024, 5, 1, 23, 59, 59)},
      {"1714579199", "2024-06-01", 1714579199},
      {"", "", 0},
      {"bad", "2024-05-01", std::nullopt},  // a bad raw text does not fall back
      {"", "bad", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalizeMissionDeadlineAt(c.raw, c.start);
    // Expected failures are checked only for an error.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.raw << "|" << c.start;
    } else {
      // ASSERT ends the loop at the first failed parse.
      ASSERT_TRUE(got.has_value()) << c.raw << "|" << c.start << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.raw << "|" << c.start;
    }
  }

  // fails means the call must return an error. In that case seconds and ok go unchecked.
  struct Existing {
    const char* raw;
    int64_t seconds;
    bool ok;
    bool fails;
  };
  // Blank text and "0" give ok false without an error. Unparseable text is an error.
  const Existing existing[] = {
      {"   ", 0, false, false},
      {"0", 0, false, false},
      {"2024-05-01", Local(2024, 5, 1, 23, 59, 59), true, false},
      {"bad", 0, false, true},
  };
  for (const auto& e : existing) {
    auto got = parseExistingDeadlineRaw(e.raw);
    ASSERT_EQ(got.has_value(), !e.fails) << e.raw;
    if (!got) continue;
    EXPECT_EQ(got->seconds, e.seconds) << e.raw;
    EXPECT_EQ(got->ok, e.ok) << e.raw;
  }
}

TEST(MigrationHelpers, ChooseFirstActive) {
  // Midnight on January 1 of the given year, in UTC.
  const auto at = [](int y) {
    return timeutil::UTC(absl::FromCivil(absl::CivilSecond(y, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
  };
  const timeutil::Time now = at(2025);
  struct Case {
    const char* name;
    std::optional<timeutil::Time> stored;
    timeutil::Time candidate;
    bool replace;
  };
  // A zero candidate never replaces. An absent, zero or future stored time is always replaced.
  // Otherwise only a strictly earlier second replaces: a stored time 0.5 s into the candidate's
  // own second is kept, and one a second earlier wins.
  const Case cases[] = {
      {"zero candidate", std::nullopt, timeutil::Time{}, false},
      {"absent stored", std::nullopt, at(2024), true},
      {"zero stored", timeutil::Time{}, at(2024), true},
      {"future stored", at(2030), at(2024), true},
      {"earlier candidate", at(2024), at(2023), true},
      {"later candidate", at(2023), at(2024), false},
      {"equal", at(2023), at(2023), false},
      // Candidates are whole seconds; a stored time has its fraction.
      {"the stored time's own second", timeutil::UTC(at(2023).instant + absl::Milliseconds(500)), at(2023), false},
      {"a second before a fraction", timeutil::UTC(at(2023).instant + absl::Milliseconds(500)),
       timeutil::UTC(at(2023).instant - absl::Seconds(1)), true},
  };
  for (const auto& c : cases) {
    auto got = chooseProfileFirstActiveAt(c.stored, c.candidate, now);
    EXPECT_EQ(got.replace, c.replace) << c.name;
    // The returned time is only checked when the choice is to replace.
    if (c.replace) {
      EXPECT_EQ(got.time, c.candidate) << c.name;
    }
  }
  // A time equal to now is valid. Anything after now is not.
  EXPECT_TRUE(isValidProfileFirstActiveAt(now, now));
  EXPECT_FALSE(isValidProfileFirstActiveAt(at(2026), now));
}

// The whole legacy shape at once, then a second InitDB on the same file.
class SecondInitTest : public dbtest::TempDirTest {};

// Builds every legacy table in one file, runs InitDB twice, and requires identical snapshots.
TEST_F(SecondInitTest, ChangesNoRow) {
  {
    // Scoped so this handle is closed before InitDB opens the same file.
    auto legacy = OpenDB(Path("taskwren.db"));
    ASSERT_TRUE(legacy.has_value());
    // Legacy missions, order_items and configs, without any of the later columns.
    for (const char* sql : {
             kLegacyMissions,
             "INSERT INTO missions (mission_id, user_id, mission_start_time, mission_deadline_at, modify_at, "
             "created_at, updated_at) VALUES "
             "('a', 'u', '', '2024-05-01', NULL, '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00'),"
             "('b', 'u', '2024-06-01', '', NULL, '2024-01-02 00:00:00+08:00', '2024-01-02 00:00:00+08:00'),"
             "('c', 'u', '', 'bad', NULL, '2024-01-03 00:00:00+08:00', '2024-01-03 00:00:00+08:00')",
             "CREATE TABLE order_items (id text, parent text, deleted numeric, num integer, item_type text, "
             "user_id text, created_at datetime, updated_at datetime, deleted_at datetime, PRIMARY KEY (id))",
             "INSERT INTO order_items VALUES ('a', '', 0, 5, 'DONE', 'u', '2024-01-01 00:00:00+08:00', "
             "'2024-02-01 00:00:00+08:00', NULL), ('b', '', 0, 5, 'NOT_DONE', 'u', '2024-01-01 00:00:00+08:00', "
             "'2024-02-01 00:00:00+08:00', NULL)",
             "CREATE TABLE configs (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
             "deleted_at datetime, user_id text, llm_model text, llm_base_url text, llm_api_key text)",
             "INSERT INTO configs (user_id, llm_model, llm_base_url, llm_api_key, created_at) VALUES "
             "('u', 'old', '', '', '2023-06-01 00:00:00+08:00'), ('v', '', 'http://x', 'k', NULL)",
         }) {
      auto r = legacy->Exec(sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    }
    ASSERT_TRUE(legacy->Close().has_value());
  }

  ::testing::internal::CaptureStderr();
  // InitDB is given the directory, not the file, and logs the path it uses.
  auto first = InitDB(dir_.string());
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_THAT(logged, HasSubstr("dbpath: " + dir_.string()));
  // Taken right after the first run, for comparison after the second.
  std::vector<std::string> before = Snapshot(*first);
  // The first run did its work.
  ASSERT_FALSE(before.empty());
  // Of the two top-level items tied at 5, b is placed first here as well, so a gets 2000000.
  EXPECT_EQ(first->RawScalar<int64_t>("SELECT num FROM order_items WHERE id = 'a'").value_or(0), 2000000);
  // Only u gets a profile. v's single config row has no created_at.
  EXPECT_EQ(first->RawScalar<int64_t>("SELECT count(*) FROM profile_infos").value_or(0), 1);
  // Only 'a' has a DONE item to take a completion time from.
  EXPECT_EQ(first->RawScalar<int64_t>("SELECT count(*) FROM missions WHERE completed_at IS NOT NULL").value_or(0), 1);

  // Closed before the second InitDB opens the file again.
  ASSERT_TRUE(CloseDB().has_value());
  ::testing::internal::CaptureStderr();
  // stderr is captured only to keep the second run quiet. It is not checked.
  auto second = InitDB(dir_.string());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The second start changed no row.
  EXPECT_EQ(Snapshot(*second), before);
  ASSERT_TRUE(CloseDB().has_value());
}

}  // namespace
}  // namespace taskwren::db
