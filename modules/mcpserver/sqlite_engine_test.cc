// The SQLite build as agents' SQL sees it through query_sql: its version,
// the functions that came with it, and work inside one function call that
// the statement's time budget cannot interrupt.
#include <gtest/gtest.h>

#include <chrono>

#include "modules/mcpserver/query_sql.h"
#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

class SqliteEngine : public testing::SeededDBTest {
 protected:
  Result<SQLQueryResult> run(const std::string& sql) const { return querySQL(am(), "alice", SQLQueryArgs{sql, 0}); }
};

TEST_F(SqliteEngine, AgentsSeeTheBuildsVersionAndFunctions) {
  struct Case {
    std::string name, select, rows;
  };
  const std::vector<Case> cases = {
      {"version", "sqlite_version() AS v", R"([{"v":"3.45.1"}])"},
      {"concat", "concat('a', NULL, 'b', 1) AS v", R"([{"v":"ab1"}])"},
      {"concat_ws", "concat_ws('-', 'a', NULL, 'b') AS v", R"([{"v":"a-b"}])"},
      {"unhex", "unhex('414243') AS v, unhex('4x') AS bad", R"([{"bad":null,"v":"ABC"}])"},
      {"octet_length", "octet_length('日') AS v", R"([{"v":3}])"},
      {"timediff", "timediff('2024-03-01', '2024-02-01') AS v", R"([{"v":"+0000-01-00 00:00:00.000"}])"},
      {"string_agg ordered inside", "(SELECT string_agg(value, ',' ORDER BY value DESC) FROM json_each('[1,3,2]')) AS v",
       R"([{"v":"3,2,1"}])"},
      {"jsonb", "json(jsonb('{\"a\":[1,2]}')) AS v, json_valid(jsonb('[1]'), 8) AS ok",
       R"([{"ok":1,"v":"{\"a\":[1,2]}"}])"},
      {"date-time", "strftime('%s', '2024-05-01 00:00:00') AS s, date('2024-02-28', '+1 day') AS d",
       R"([{"d":"2024-02-29","s":"1714521600"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("SELECT " + c.select + " WHERE @uid IS NOT NULL");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Rows, c.rows);
  }
}

// A progress handler is not called inside a function: a call that builds
// one huge value must give up at the connection's length limit (its value
// reads NULL), long before the budget.
TEST_F(SqliteEngine, OneHugeValueEndsWellWithinTheBudget) {
  const std::vector<std::string> cases = {
      "SELECT length(printf('%.*c', 2000000000, 'x')) AS n WHERE @uid IS NOT NULL",
      "SELECT length(printf('%2000000000d', 1)) AS n WHERE @uid IS NOT NULL",
      "SELECT length(printf('%.2000000000f', 1.0)) AS n WHERE @uid IS NOT NULL",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(sql);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(1));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Rows, R"([{"n":null}])");
  }
}

}  // namespace
}  // namespace taskwren::mcpserver
