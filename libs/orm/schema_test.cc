// Schema migration from descriptors and schema inspection.
#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using SchemaTest = OrmTest;

// Returns the CREATE statement SQLite stored for the table, or an empty string when the lookup
// fails.
std::string TableSQL(const DB& db, const char* table) {
  auto sql = db.RawScalar<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  return sql ? *sql : "";
}

TEST_F(SchemaTest, CreatesTablesWithKeysDefaultsAndIndexes) {
  // The expected text is CreateTableDDL's exact output. Notes has an auto-increment id, so its key
  // is inline. Tasks has none, so its key comes as a trailing PRIMARY KEY clause.
  EXPECT_EQ(TableSQL(db_, "notes"),
            "CREATE TABLE \"notes\" (\"id\" integer PRIMARY KEY AUTOINCREMENT,\"created_at\" datetime,"
            "\"updated_at\" datetime,\"deleted_at\" datetime,\"user_id\" text,\"title\" text,"
            "\"pinned\" numeric NOT NULL DEFAULT false,\"priority\" integer NOT NULL DEFAULT 0,\"score\" real,"
            "\"rank\" integer,\"memo\" text,\"done_at\" datetime)");
  EXPECT_EQ(TableSQL(db_, "tasks"),
            "CREATE TABLE \"tasks\" (\"id\" text,\"user_id\" text,\"title\" text,"
            "\"deadline_at\" integer NOT NULL DEFAULT 0,\"completed_at\" datetime,\"created_at\" datetime,"
            "\"updated_at\" datetime,\"deleted_at\" datetime,PRIMARY KEY (\"id\"))");
  EXPECT_TRUE(*db_.HasIndex("notes", "idx_notes_deleted_at"));
  EXPECT_TRUE(*db_.HasIndex("notes", "idx_notes_user_title"));
  EXPECT_FALSE(*db_.HasIndex("tasks", "idx_tasks_deleted_at")) << "declared without index";
  auto unique = db_.RawScalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'idx_attempt_event'");
  ASSERT_TRUE(unique);
  // SQLite stores the index statement without IF NOT EXISTS, so the stored text differs from what
  // IndexDDL sends.
  EXPECT_EQ(*unique, "CREATE UNIQUE INDEX \"idx_attempt_event\" ON \"attempts\"(\"user_id\",\"mission_id\",\"deadline_at\")");

  auto info = db_.TableInfo("tasks");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 8u);
  EXPECT_EQ((*info)[0].name, "id");
  EXPECT_EQ((*info)[0].pk, 1);
  EXPECT_EQ((*info)[3].type, "INTEGER") << "as SQLite reports it";
  EXPECT_TRUE((*info)[3].not_null);
  // default_sql holds the default's SQL text, not a parsed value.
  EXPECT_EQ((*info)[3].default_sql, "0");

  // A new row without a deadline holds 0, not NULL.
  ASSERT_TRUE(db_.Exec("INSERT INTO tasks (id) VALUES ('raw')"));
  EXPECT_EQ(Cell("SELECT deadline_at FROM tasks WHERE id = 'raw'"), "0");
}

TEST_F(SchemaTest, AddsMissingColumnsAndIndexesAndLeavesTheRestAlone) {
  // An old notes table: fewer columns, no indexes, one column we no longer
  // declare, a different declared type, and data.
  ASSERT_TRUE(db_.Exec("DROP TABLE notes"));
  ASSERT_TRUE(db_.Exec("CREATE TABLE notes (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
                       "updated_at datetime, deleted_at datetime, user_id varchar(64), title text, legacy text);"
                       "INSERT INTO notes (user_id, title, legacy) VALUES ('u', 'old', 'keep me')"));
  // Migration must add the six missing declared columns, keep legacy and its data, and leave
  // user_id as varchar(64).
  ASSERT_TRUE(db_.AutoMigrate<Note>());

  for (const char* col : {"pinned", "priority", "score", "rank", "memo", "done_at", "legacy"})
    EXPECT_TRUE(*db_.HasColumn("notes", col)) << col;
  EXPECT_EQ(*db_.ColumnType("notes", "user_id"), "varchar(64)") << "never retyped";
  EXPECT_EQ(*db_.ColumnType("notes", "PRIORITY"), "INTEGER") << "names match without letter case";
  EXPECT_EQ(*db_.ColumnType("notes", "absent"), "");
  EXPECT_EQ(*db_.ColumnType("no_table", "x"), "");
  EXPECT_TRUE(*db_.HasIndex("notes", "idx_notes_deleted_at"));
  EXPECT_TRUE(*db_.HasIndex("notes", "idx_notes_user_title"));
  EXPECT_EQ(Cell("SELECT legacy FROM notes"), "keep me");
  EXPECT_EQ(Cell("SELECT priority FROM notes"), "0") << "added NOT NULL column took its default";

  // Reading the old row through the model shows it still maps onto the current record type after
  // columns were added.
  auto old = db_.Model<Note>().First();
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Title, "old");

  // Running again changes nothing.
  auto before = db_.Raw("SELECT name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(db_.AutoMigrate<Note>());
  auto after = db_.Raw("SELECT name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->rows, after->rows);
}

TEST_F(SchemaTest, NotNullColumnsWithoutDefaultGetTheZeroValueWhenAdded) {
  // Attempts is rebuilt with only id and user_id plus one row, so migration must add the remaining
  // declared columns to a table that already has data.
  ASSERT_TRUE(db_.Exec("DROP TABLE attempts"));
  ASSERT_TRUE(db_.Exec("CREATE TABLE attempts (id integer PRIMARY KEY AUTOINCREMENT, user_id text NOT NULL);"
                       "INSERT INTO attempts (user_id) VALUES ('u')"));
  ASSERT_TRUE(db_.AutoMigrate<Attempt>());
  auto a = db_.Model<Attempt>().First();
  ASSERT_TRUE(a) << a.error().message();
  // These values follow ZeroDefault: '' for a string, 0 for a number, and the zero time text for a
  // time.
  EXPECT_EQ(a->MissionID, "");
  EXPECT_EQ(a->DeadlineAt, 0);
  EXPECT_TRUE(a->AttemptedAt.IsZero());
}

TEST_F(SchemaTest, InspectionOfAbsentThings) {
  EXPECT_FALSE(*db_.HasTable("nope"));
  EXPECT_TRUE(*db_.HasTable("tasks"));
  EXPECT_FALSE(*db_.HasColumn("nope", "id"));
  EXPECT_FALSE(*db_.HasIndex("tasks", "nope"));
  // An absent table gives an empty list rather than an error. HasColumn depends on this to answer
  // false.
  EXPECT_TRUE(db_.TableInfo("nope")->empty());
}

}  // namespace
}  // namespace taskwren::orm::testing
