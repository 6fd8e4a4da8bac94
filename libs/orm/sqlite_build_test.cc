// The SQLite the binaries are built on: its version, threading mode, the
// modules compiled in and the engine defaults the service relies on.
#include <sqlite3.h>

#include <string>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using SqliteBuildTest = OrmTest;

TEST_F(SqliteBuildTest, VersionAndThreading) {
  EXPECT_STREQ(sqlite3_libversion(), "3.45.1");
  // The header macro and the linked library must agree. sqlite3_threadsafe returning 1 means
  // serialized mode.
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION) << "header and library differ";
  EXPECT_EQ(sqlite3_threadsafe(), 1) << "access serialised per connection";
}

TEST_F(SqliteBuildTest, EngineDefaults) {
  struct Case {
    std::string pragma;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"page_size", 4096}, {"foreign_keys", 0}}) {
    SCOPED_TRACE(c.pragma);
    auto v = db_.RawScalar<int64_t>("PRAGMA " + c.pragma);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST_F(SqliteBuildTest, ModulesBuiltIn) {
  struct Case {
    std::string name, create, fill, count;
    int64_t want;
  };
  // The json and date-time cases use "SELECT 1" for create and fill, so one loop checks both
  // modules and scalar functions. fts4 gives 2 because MATCH on the table name searches every
  // column: 'report' is in the first row's body and the second row's title. Only box 1 contains
  // the point (5,5).
  const std::vector<Case> cases = {
      {"fts3", "CREATE VIRTUAL TABLE d3 USING fts3(body)", "INSERT INTO d3 VALUES ('weekly report'), ('groceries')",
       "SELECT count(*) FROM d3 WHERE d3 MATCH 'report'", 1},
      {"fts4", "CREATE VIRTUAL TABLE d4 USING fts4(title, body)",
       "INSERT INTO d4 VALUES ('plan', 'weekly report'), ('report', 'draft')",
       "SELECT count(*) FROM d4 WHERE d4 MATCH 'report'", 2},
      {"rtree", "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1, y0, y1)",
       "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30)",
       "SELECT count(*) FROM boxes WHERE x0 <= 5 AND x1 >= 5 AND y0 <= 5 AND y1 >= 5", 1},
      {"json", "SELECT 1", "SELECT 1", "SELECT json_extract('{\"a\":[1,2,3]}', '$.a[2]')", 3},
      {"date-time", "SELECT 1", "SELECT 1", "SELECT CAST(strftime('%s', '2024-05-01 08:00:00', '+1 day') AS integer)", 1714636800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Exec(c.create)) << c.create;
    ASSERT_TRUE(db_.Exec(c.fill)) << c.fill;
    auto n = db_.RawScalar<int64_t>(c.count);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
}

// Statistics would put every allocation of every connection behind one
// process-wide mutex; with them off SQLite counts nothing.
TEST_F(SqliteBuildTest, MemoryStatisticsOff) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE filler (t text)"));
  // json_each over eight elements gives 8 rows, each the hex of 1000 zero bytes (2000 characters),
  // so real allocations happen before the status is read.
  ASSERT_TRUE(db_.Exec("INSERT INTO filler SELECT hex(zeroblob(1000)) FROM json_each('[1,2,3,4,5,6,7,8]')"));
  // The -1 starting values show whether the call wrote them at all.
  sqlite3_int64 used = -1, peak = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(peak, 0);
}

}  // namespace
}  // namespace taskwren::orm::testing
