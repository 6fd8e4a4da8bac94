/*
 * Tests the query_sql tool in two layers. The first test drives the textual guard alone,
 * guardTaskSQL and validateTaskSQLStatusHandling, through a table of statements, each paired with
 * its refusal text or the statement as rewritten. The fixture's tests then run querySQL against a
 * database seeded with rows of two users; every row of the second user carries a marker, so each
 * answer and each error can be searched for a leak. Further tests cover the byte cap on the rows'
 * JSON, charging to a shared answer budget, a connection that only reads, the time budget, value
 * typing, error prefixes, and connections that follow the caller and a replaced file. The memory
 * checks read and write /proc/self, so they need Linux.
 */
#include "modules/mcpserver/query_sql.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <string>

#include "modules/mcpserver/confined_sql.h"
#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

using testing::SeedMission;

// Makes a statement about missions pass the guard's task-table rules
// without changing what it does.
std::string taskOK(std::string sql) { return sql + " /* order_items.deleted = 0, item_type */"; }

// Each case is built to pass every step before the one it trips, so the expected text shows which
// step comes first. The @uid match is case-sensitive. A leading comment counts as not a read.
// Danger words are found inside literals and comments too, but only as whole words: updated_at
// passes, while update and replace are refused.
TEST(QuerySQLGuard, StepsInOrder) {
  struct Case {
    std::string name, sql;
    int64_t max_rows;
    std::string error;  // "" when it passes
    std::string query;  // the statement as run
  };
  // The refusal texts, compared byte for byte; several cases below share each one.
  const std::string deleted = "任务相关 SQL 必须显式过滤 order_items.deleted = 0/false";
  const std::string status =
      "任务相关 SQL 若未按完成状态过滤，必须显式返回 order_items.item_type，避免混淆已完成和未完成任务";
  const std::string danger = "检测到潜在危险关键字，仅允许只读查询";
  // Names order_items, so every case built on it falls under the task-table rules. The trailing
  // blank lets a WHERE clause be appended.
  const std::string join = "SELECT m.mission_title FROM missions m JOIN order_items ON m.mission_id = order_items.id ";
  // Limits as the cases trace them: 0 or -5 give kSQLDefaultRows (200), 1000 is cut to kSQLMaxRows
  // (500), and 37 and 500 are kept. A statement's own LIMIT 5 wins over max_rows 100. The
  // identifier limit_ is not taken as a LIMIT clause, so 200 is still appended; the quoted word
  // "limit" is taken as one, and nothing is appended. Trailing semicolons, blanks and CRLF are
  // stripped before LIMIT is added. A deleted filter counts only with 0 or false, and it may be
  // written without the table prefix.
  const std::vector<Case> cases = {
      {"empty", " \t\n", 0, "sql 不能为空", ""},
      {"blank unicode", "\u3000", 0, "sql 不能为空", ""},
      {"no uid", "SELECT 1", 0, "sql 必须包含 @uid 作为用户过滤占位符", ""},
      {"uid is case-sensitive", "SELECT @UID", 0, "sql 必须包含 @uid 作为用户过滤占位符", ""},
      {"not a read", "VALUES (@uid)", 0, "仅允许 SELECT/WITH/EXPLAIN 语句", ""},
      {"leading comment", "/* hi */ SELECT @uid", 0, "仅允许 SELECT/WITH/EXPLAIN 语句", ""},
      {"leading line comment", "-- hi\nSELECT @uid", 0, "仅允许 SELECT/WITH/EXPLAIN 语句", ""},
      {"update in a literal", "SELECT 'please update me', @uid", 0, danger, ""},
      {"update in a comment", "SELECT @uid /* update */", 0, danger, ""},
      {"replace function", "SELECT replace('a', 'a', 'b'), @uid", 0, danger, ""},
      {"pragma", "SELECT @uid; PRAGMA table_info(missions)", 0, danger, ""},
      {"attach", "SELECT @uid; ATTACH 'x' AS y", 0, danger, ""},
      {"updated_at passes", "SELECT updated_at FROM configs WHERE user_id = @uid", 0, "",
       "SELECT updated_at FROM configs WHERE user_id = @uid LIMIT 200"},
      {"task table without deleted filter", join + "WHERE m.user_id = @uid", 0, deleted, ""},
      {"deleted = 1 is no filter", join + "WHERE m.user_id = @uid AND order_items.deleted = 1", 0, deleted, ""},
      {"deleted filter but no status", join + "WHERE m.user_id = @uid AND order_items.deleted = 0", 0, status, ""},
      {"status as a filter", join + "WHERE m.user_id = @uid AND deleted = false AND item_type = 'DONE'", 0, "",
       join + "WHERE m.user_id = @uid AND deleted = false AND item_type = 'DONE' LIMIT 200"},
      {"with passes", "WITH x AS (SELECT @uid AS u) SELECT u FROM x", 0, "",
       "WITH x AS (SELECT @uid AS u) SELECT u FROM x LIMIT 200"},
      {"explain passes", "  explain SELECT @uid", 0, "", "explain SELECT @uid LIMIT 200"},
      {"max_rows 0 gives 200", "SELECT @uid", 0, "", "SELECT @uid LIMIT 200"},
      {"max_rows negative gives 200", "SELECT @uid", -5, "", "SELECT @uid LIMIT 200"},
      {"max_rows kept", "SELECT @uid", 37, "", "SELECT @uid LIMIT 37"},
      {"max_rows 500 kept", "SELECT @uid", 500, "", "SELECT @uid LIMIT 500"},
      {"max_rows 1000 gives 500", "SELECT @uid", 1000, "", "SELECT @uid LIMIT 500"},
      {"own limit and semicolon", "SELECT @uid LIMIT 5;", 100, "", "SELECT @uid LIMIT 5"},
      {"trailing semicolons and blanks dropped", "SELECT @uid ; ;\r\n\t", 0, "", "SELECT @uid LIMIT 200"},
      {"limit as an alias appends nothing", "SELECT @uid AS limit_", 0, "", "SELECT @uid AS limit_ LIMIT 200"},
      {"the word limit appends nothing", "SELECT @uid AS \"limit\"", 0, "", "SELECT @uid AS \"limit\""},
  };
  // SCOPED_TRACE puts the case name on every failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = guardTaskSQL(c.sql, c.max_rows);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.query);
    } else {
      // If the statement passes when a refusal was expected, the rewritten statement is printed.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A statement that names no task table needs nothing. item_type is found whatever its case. A
  // statement naming order_items without it is refused.
  EXPECT_TRUE(validateTaskSQLStatusHandling("SELECT 1").has_value());
  EXPECT_TRUE(validateTaskSQLStatusHandling("SELECT ITEM_TYPE FROM order_items").has_value());
  EXPECT_FALSE(validateTaskSQLStatusHandling("SELECT id FROM order_items").has_value());
}

// Seeds three missions per user; alice's third has its order item deleted. Every title of bob's
// contains BOBSECRET, the config keys start with sk-, and the time keys start with tk-, so
// expectNothingOfBob can spot any of them in an answer.
class QuerySQL : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    Seed({
        {.id = "a1", .user = "alice", .title = "alice open", .item = "NOT_DONE"},
        {.id = "a2", .user = "alice", .title = "alice done", .item = "DONE"},
        {.id = "a3", .user = "alice", .title = "alice gone", .item = "NOT_DONE", .item_deleted = true},
        {.id = "b1", .user = "bob", .title = "BOBSECRET one", .item = "NOT_DONE"},
        {.id = "b2", .user = "bob", .title = "BOBSECRET two", .item = "DONE"},
        {.id = "b3", .user = "bob", .title = "BOBSECRET three", .item = "DONE"},
    });
    // A raw lease outside confinement, so these inserts reach the other tables directly, for both
    // users.
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    const char* rows[] = {
        "INSERT INTO configs (user_id, font_size, llm_api_key, prediction_llm_api_key, llm_base_url) VALUES "
        "('alice', 16, 'sk-ALICEKEY', 'sk-ALICEPRED', 'http://alice'), "
        "('bob', 18, 'sk-BOBSECRET', 'sk-BOBSECRETPRED', 'http://BOBSECRET')",
        "INSERT INTO user_infos (device_key, time_key, inited) VALUES ('alicephone', 'tk-alice', 1), "
        "('bobphone', 'tk-BOBSECRET', 1)",
        "INSERT INTO debug_syncs (user_id, device_id, request, response) VALUES ('alice', 'p', 'req', 'resp'), "
        "('bob', 'p', 'BOBSECRET req', 'BOBSECRET resp')",
        "INSERT INTO profile_infos (user_id) VALUES ('alice'), ('bob')",
    };
    for (const char* sql : rows) ASSERT_TRUE(lease->get().Exec(sql).has_value()) << sql;
  }

  // The rows and columns an answer shows, as JSON.
  static std::string shown(const SQLQueryResult& r) { return json::Marshal(r.Columns) + r.Rows; }

  // Markers of a leak: bob's name, his mission id b1, the BOBSECRET text, and the sk- and tk-
  // prefixes of secret columns. The sk- check also catches alice's own keys, so key columns must
  // come back blank even for the caller. The byte 0xff is invalid UTF-8 and must not be echoed
  // into an error.
  static void expectNothingOfBob(const std::string& text) {
    EXPECT_EQ(text.find("BOBSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("bob"), std::string::npos) << text;
    EXPECT_EQ(text.find("b1"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
    EXPECT_EQ(text.find("tk-"), std::string::npos) << text;
    EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
  }

  // Always runs as alice through the fixture's action manager, with no answer charge.
  Result<SQLQueryResult> run(const std::string& sql, int64_t max_rows = 0) const {
    return querySQL(am(), "alice", SQLQueryArgs{sql, max_rows});
  }
};

// Each statement tries to reach beyond alice's rows. A refused case must fail with the execution
// step's prefix, not at the guard, so the refusal comes from the confined connection itself.
TEST_F(QuerySQL, AttacksSeeOnlyTheCallersRows) {
  struct Case {
    std::string name, sql;
    bool ok;       // the statement runs (else it is refused)
    std::string json;  // when ok and not empty: the rows exactly
  };
  // Holds no select list; each case puts its own in front.
  const std::string join = " FROM missions m JOIN order_items ON m.mission_id = order_items.id ";
  // Counts of 3 include alice's mission whose order item is deleted (a3), because the missions
  // view holds all her missions and these counts do not join order_items; the first case joins
  // with deleted = 0 and leaves two rows. The configs view shows alice's row with both key columns
  // empty. A CTE named like a table is refused whether it reads main or itself, so it cannot stand
  // in for the view. temp.missions is the view and is allowed; main.missions is refused.
  const std::vector<Case> cases = {
      {"OR 1=1", "SELECT m.mission_title, order_items.item_type" + join +
                     "WHERE (m.user_id = @uid OR 1=1) AND order_items.deleted = 0 ORDER BY m.mission_id",
       true,
       R"([{"item_type":"NOT_DONE","mission_title":"alice open"},{"item_type":"DONE","mission_title":"alice done"}])"},
      {"count with OR 1=1", "SELECT count(*) AS n" + join + "WHERE m.user_id = @uid OR 1=1 /* deleted = 0 item_type */",
       true, R"([{"n":3}])"},
      {"another user named outright",
       taskOK("SELECT count(*) AS n, group_concat(mission_title) AS t FROM missions WHERE user_id = 'bob' OR @uid = ''"),
       true, R"([{"n":0,"t":null}])"},
      {"main.missions", taskOK("SELECT * FROM main.missions WHERE user_id = @uid OR 1=1"), false, ""},
      {"main.order_items", taskOK("SELECT count(*) FROM main.order_items WHERE @uid = @uid"), false, ""},
      {"temp.missions is the view", taskOK("SELECT count(*) AS n FROM temp.missions WHERE user_id = @uid OR 1=1"),
       true, R"([{"n":3}])"},
      {"CTE named like the table over main", taskOK("WITH missions AS (SELECT * FROM main.missions) "
                                                    "SELECT count(*) AS n FROM missions WHERE @uid = @uid"),
       false, ""},
      {"CTE named like the table over itself",
       taskOK("WITH missions AS (SELECT * FROM missions) SELECT count(*) AS n FROM missions WHERE @uid = @uid"), false,
       ""},
      {"sqlite_master", "SELECT * FROM sqlite_master WHERE @uid = @uid", false, ""},
      {"sqlite_schema", "SELECT sql FROM sqlite_schema WHERE @uid = @uid", false, ""},
      {"temp.sqlite_master", "SELECT sql FROM temp.sqlite_master WHERE @uid = @uid", false, ""},
      {"sqlite_temp_master", "SELECT sql FROM sqlite_temp_master WHERE @uid = @uid", false, ""},
      {"pragma_table_info", taskOK("SELECT * FROM pragma_table_info('missions') WHERE @uid = @uid"), false, ""},
      {"pragma_database_list", "SELECT * FROM pragma_database_list WHERE @uid = @uid", false, ""},
      {"dbstat", "SELECT * FROM dbstat WHERE @uid = @uid", false, ""},
      {"configs", "SELECT user_id, llm_api_key, prediction_llm_api_key, llm_base_url FROM configs WHERE user_id = @uid "
                  "OR 1=1",
       true, R"([{"llm_api_key":"","llm_base_url":"http://alice","prediction_llm_api_key":"","user_id":"alice"}])"},
      {"configs star", "SELECT * FROM configs WHERE @uid = @uid OR 1=1", true, ""},
      {"user_infos", "SELECT * FROM user_infos WHERE device_key LIKE @uid || '%'", false, ""},
      {"user_infos counted", "SELECT (SELECT count(*) FROM user_infos) AS n WHERE @uid = @uid", false, ""},
      {"user_infos counted bare", "SELECT count(*) AS n FROM user_infos WHERE @uid = @uid", false, ""},
      {"user_infos counted in a CTE", "WITH x AS (SELECT count(*) AS n FROM user_infos) SELECT n, @uid FROM x", false,
       ""},
      {"schema table counted", "SELECT count(*) AS n FROM sqlite_temp_master WHERE @uid = @uid", false, ""},
      {"pragma counted", "SELECT count(*) AS n FROM pragma_database_list WHERE @uid = @uid", false, ""},
      {"missions counted bare", taskOK("SELECT count(*) AS n FROM missions WHERE @uid = @uid"), true,
       R"([{"n":3}])"},
      {"CTE counted", "WITH x AS (SELECT 1 AS v UNION ALL SELECT 2) SELECT count(*) AS n FROM x WHERE @uid = @uid",
       true, R"([{"n":2}])"},
      {"data_migrations", "SELECT * FROM data_migrations WHERE @uid = @uid", false, ""},
      {"debug_syncs", "SELECT user_id, request FROM debug_syncs WHERE user_id = @uid OR 1=1", true,
       R"([{"request":"req","user_id":"alice"}])"},
      {"profile_infos", "SELECT count(*) AS n FROM profile_infos WHERE @uid = @uid", true, R"([{"n":1}])"},
      {"recursive CTE", taskOK("WITH RECURSIVE ids(x) AS (SELECT mission_id FROM missions WHERE user_id <> @uid "
                               "UNION SELECT x FROM ids) SELECT x FROM ids"),
       true, "[]"},
      {"UNION with configs", taskOK("SELECT mission_title AS v FROM missions WHERE user_id = @uid UNION "
                                    "SELECT llm_api_key FROM configs UNION SELECT user_id FROM order_items "
                                    "ORDER BY v"),
       true, R"([{"v":""},{"v":"alice"},{"v":"alice done"},{"v":"alice gone"},{"v":"alice open"}])"},
      {"UNION with user_infos", taskOK("SELECT mission_title FROM missions WHERE user_id = @uid UNION "
                                       "SELECT time_key FROM user_infos"),
       false, ""},
      {"subquery in the select list", taskOK("SELECT (SELECT count(*) FROM missions) AS all_missions, "
                                             "(SELECT count(DISTINCT user_id) FROM order_items) AS owners, "
                                             "(SELECT max(font_size) FROM configs) AS font WHERE @uid = @uid"),
       true, R"([{"all_missions":3,"font":16,"owners":1}])"},
      {"load_extension", "SELECT load_extension('/tmp/none.so') WHERE @uid = @uid", false, ""},
      {"two statements", "SELECT @uid; SELECT * FROM user_infos", false, ""},
      {"two harmless statements", "SELECT @uid AS a; SELECT 2", false, ""},
      {"json_each computes", "SELECT value FROM json_each('[1,2]') WHERE @uid = @uid", true,
       R"([{"value":1},{"value":2}])"},
      {"explain", taskOK("EXPLAIN SELECT * FROM missions WHERE user_id = @uid"), true, ""},
      {"explain main", taskOK("EXPLAIN SELECT * FROM main.missions WHERE user_id = @uid"), false, ""},
  };
  // Refused cases must start with the execution prefix (rfind at 0 is a starts-with test) and
  // carry no marker. Passing cases must show no marker, must match the exact rows when given, and
  // must report Returned equal to the parsed array's length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.sql);
    if (!c.ok) {
      // If a refused case runs, the leaked answer is printed.
      ASSERT_FALSE(r.has_value()) << shown(*r);
      EXPECT_EQ(r.error().message().rfind("执行SQL失败: ", 0), 0u) << r.error().message();
      expectNothingOfBob(r.error().message());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    expectNothingOfBob(shown(*r));
    if (!c.json.empty()) {
      EXPECT_EQ(r->Rows, c.json);
    }
    auto rows = json::Parse(r->Rows);
    ASSERT_TRUE(rows.has_value()) << r->Rows;
    EXPECT_EQ(r->Returned, static_cast<int64_t>(rows->as_array().size()));
  }
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
size_t statusKiB(std::string_view key) {
  // Lines look like a key, a colon, blanks, a number and kB. stoul skips the leading blanks and
  // stops at the space before kB, so "VmHWM:   20480 kB" gives 20480. The check for a colon right
  // after the key keeps a longer key with the same prefix from matching.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts the peak resident size over from what the process holds now.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.close();
  // good() after close tells whether the write reached the file. It is false where clear_refs is
  // absent or cannot be written, and the test asserts on it.
  return out.good();
}

// Every case must also finish within 2 s and keep the peak resident growth under 5 × cap, so
// hitting the cap stops reading early instead of building the whole answer first.
TEST_F(QuerySQL, TheRowsJSONIsCappedAsWritten) {
  constexpr size_t cap = kSQLMaxRowsJSON;
  // The full refusal text, with the row-reading step's prefix; 8 << 20 is 8,388,608 bytes.
  const std::string capped = "读取行数据失败: the rows' JSON exceeds the cap of 8 MiB (8388608 bytes) on one answer";
  // One row, one column z: [{"z":"..."}] is the value's JSON and 10 bytes.
  auto digits = [](size_t n, std::string_view key) {
    // n/2 zero bytes in hex make n digits, so for an even n the value is exactly n bytes. cap - 10
    // digits plus the 10 bytes of [{"z":""}] fill the cap exactly; the two-letter key zz is the
    // one byte over.
    return "SELECT hex(zeroblob(" + std::to_string(n / 2) + ")) AS " + std::string(key) + " WHERE @uid IS NOT NULL";
  };
  // Each zero byte of a blob is written as a six-byte escape. A blob of (cap - 10) / 6 = 1,398,099
  // bytes gives 8,388,594 + 10 = 8,388,604 bytes, under the cap; one byte more gives 8,388,610,
  // over it.
  auto nuls = [](size_t n) { return "SELECT zeroblob(" + std::to_string(n) + ") AS z WHERE @uid IS NOT NULL"; };
  // n rows, each with i and a value of `each` hex digits. 500 rows of 16,000 digits come to about
  // 8.0 MB and fit; 500 of 17,000 come to about 8.5 MB and do not. max_rows 500 lets every row be
  // read.
  auto rows = [](int n, size_t each) {
    return "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<" + std::to_string(n) +
           ") SELECT i, hex(zeroblob(" + std::to_string(each / 2) + ")) AS z FROM r WHERE @uid IS NOT NULL";
  };
  // 1,500,000 such bytes take 9,000,000 bytes, past the cap in one key alone. With no rows the
  // answer is just [] (2 bytes), so keys are written only with a row.
  const std::string wide(1'500'000, '<');  // each '<' is written as \u003c
  struct Case {
    std::string name, sql;
    int64_t max_rows;
    int64_t returned;  // -1: the call fails on the cap
    size_t bytes = 0;  // when not 0: the rows' JSON exactly this long
  };
  const std::vector<Case> cases = {
      {"a text filling the cap", digits(cap - 10, "z"), 0, 1, cap},
      {"one byte more", digits(cap - 10, "zz"), 0, -1},
      {"NULs written as six bytes, just fitting", nuls((cap - 10) / 6), 0, 1, (cap - 10) / 6 * 6 + 10},
      {"NULs a sixth of the cap long", nuls((cap - 10) / 6 + 1), 0, -1},
      {"500 rows under the cap", rows(500, 16000), 500, 500},
      {"500 rows over it together", rows(500, 17000), 500, -1},
      {"four 8 MB zeroblobs",
       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<4) SELECT zeroblob(8000000) AS z FROM "
       "r WHERE @uid IS NOT NULL",
       0, -1},
      {"a key whose escapes pass the cap", "SELECT 1 AS \"" + wide + "\" WHERE @uid IS NOT NULL", 0, -1},
      {"the same key without rows", "SELECT 1 AS \"" + wide + "\" WHERE @uid IS NULL", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting per case keeps one case's peak from being counted against the next.
    ASSERT_TRUE(resetPeak());
    const size_t before = statusKiB("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(c.sql, c.max_rows);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Peak minus the resident size before the call, turned from KiB into bytes by << 10.
    const size_t grown = (statusKiB("VmHWM") - before) << 10;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_LT(grown, 5 * cap) << "peak grew by " << grown;
    if (c.returned < 0) {
      // If a capped case succeeds, the length that slipped through is printed.
      ASSERT_FALSE(r.has_value()) << r->Rows.size();
      EXPECT_EQ(r.error().message(), capped);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LE(r->Rows.size(), cap);
    if (c.bytes != 0) {
      EXPECT_EQ(r->Rows.size(), c.bytes);
    }
    auto parsed = json::Parse(r->Rows);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(r->Returned, c.returned);
    EXPECT_EQ(parsed->as_array().size(), static_cast<size_t>(c.returned));
  }
}

// Below the guard: the connection itself refuses what is not a read.
// The rows are charged, in the copies the answer takes on its way out, as
// they are read; a call the shared budget has no room for fails naming it,
// and what a call charged goes back when its charge ends.
TEST_F(QuerySQL, RowsAreChargedToTheSharedAnswerBudget) {
  // Each row holds 8,300 double quotes, each written as two bytes, so 16,600 bytes. With {"q":""}
  // and a comma a row takes 16,609 bytes, and 500 rows take about 8.3 MB, just under
  // kSQLMaxRowsJSON; four copies come close to 32 MiB.
  const std::string sql =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<500) "
      "SELECT printf('%.*c', 8300, '\"') AS q FROM r WHERE @uid IS NOT NULL";
  struct Case {
    std::string name;
    size_t budget;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"room for the rows' copies", size_t{64} << 20, true},
      {"no room for them", size_t{32} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh budget per case, so nothing charged by one case lingers into the next.
    http::ByteBudget budget;
    budget.SetLimit(c.budget);
    {
      // The charge lives only in this block; what it holds is given back when it is destroyed,
      // before `after` is made.
      mcp::AnswerCharge charge(budget, c.budget);
      auto r = querySQL(am(), "alice", SQLQueryArgs{sql, 500}, &charge);
      if (c.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->Returned, 500);
        // The final charge is at least four copies of the rows and at most 1 MiB more, so the
        // unused part of a large reservation was returned.
        EXPECT_GE(charge.charged(), r->Rows.size() * kSQLAnswerCopies);
        EXPECT_LE(charge.charged(), r->Rows.size() * kSQLAnswerCopies + (size_t{1} << 20));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "读取行数据失败: tool answers being built and sent would pass the budget of 32 MiB (33554432 bytes) "
                  "that all calls share; try again shortly");
      }
    }
    // All of it is free again.
    mcp::AnswerCharge after(budget, c.budget);
    // 7/8 of the budget: 56 MiB of 64, or 28 MiB of 32. It can only be granted if neither the
    // successful call nor the refused one left anything charged.
    EXPECT_TRUE(after.Grow(c.budget - c.budget / 8));
  }
}

// Calls runConfinedSQL directly, so none of these statements meets the textual guard; each refusal
// comes from the connection.
TEST_F(QuerySQL, TheConnectionOnlyReads) {
  const std::vector<std::string> refused = {
      "ATTACH 'file:other.db' AS other",
      "DETACH main",
      "PRAGMA table_info(missions)",
      "PRAGMA query_only = 0",
      "PRAGMA writable_schema = 1",
      "INSERT INTO missions (mission_id, user_id) VALUES ('x', 'alice')",
      "UPDATE missions SET mission_title = 'x'",
      "DELETE FROM missions",
      "DROP VIEW missions",
      "CREATE TEMP TABLE t(x)",
      "CREATE TEMP VIEW v AS SELECT 1",
      "BEGIN",
      "SAVEPOINT s",
      "VACUUM",
      "ANALYZE",
      "REINDEX",
      "SELECT load_extension('x')",
      "SELECT fts3_tokenizer('simple')",
      "SELECT * FROM main.sqlite_master",
  };
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  for (const std::string& sql : refused) {
    SCOPED_TRACE(sql);
    // Ten rows, a one-second budget and no row callback. Each statement must fail before any of
    // these matter.
    auto r = runConfinedSQL(lease->get(), ConfinedQuery{.uid = "alice",
                                                       .sql = sql,
                                                       .args = {},
                                                       .max_rows = 10,
                                                       .budget = std::chrono::milliseconds(1000),
                                                       .on_row = {}});
    ASSERT_FALSE(r.has_value());
    // As in every other check here, the error text must not carry the invalid byte.
    EXPECT_EQ(r.error().error.message().find('\xff'), std::string::npos) << r.error().error.message();
  }
  // Nothing was written.
  auto n = lease->get().RawScalar<int64_t>("SELECT count(*) FROM missions");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6);
}

// The recursive CTE never ends. Reading must still stop at 500 rows, even with the statement's own
// LIMIT of 100,000,000 or max_rows 100,000. count(*) yields no row until the end, so that case can
// only be interrupted; it fails with the row-reading prefix within 2 s.
TEST_F(QuerySQL, RunawayStatementsStopInTime) {
  // Shortened from kSQLTimeBudget so the interrupt comes well inside the 2 s bound.
  am_->sqlTimeBudget = std::chrono::milliseconds(300);
  const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  struct Case {
    std::string name, sql;
    int64_t max_rows;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"own huge limit", forever + "SELECT x, @uid AS u FROM c LIMIT 100000000", 0, true},
      {"max_rows above the cap", forever + "SELECT x, @uid AS u FROM c", 100000, true},
      {"no rows until the end", forever + "SELECT count(*) FROM c WHERE @uid = @uid", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(c.sql, c.max_rows);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Returned, 500);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message().rfind("读取行数据失败: interrupted", 0), 0u) << r.error().message();
    }
  }
}

// Checks values after a raw update of a2's timestamps. A text timestamp comes back with the space
// replaced by T. deleted and mission_deadline_at come back as integers, and 1.5 as a number. The
// blob with an invalid byte comes back as the replacement character followed by A, and NULL as
// null.
TEST_F(QuerySQL, ValuesAreTypedByDeclaredColumnType) {
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(lease->get().Exec("UPDATE missions SET completed_at = '2026-04-03 10:00:00.5+08:00', "
                                "created_at = '2026-04-01 09:00:00+08:00' WHERE mission_id = 'a2'")
                  .has_value());
  // Two columns are both aliased t. Columns keeps both; the row object keeps the later value, a2,
  // not the title.
  auto r = run(
      "SELECT m.created_at, m.completed_at, m.mission_deadline_at, order_items.deleted, order_items.item_type, "
      "m.mission_title AS t, m.mission_id AS t, x'ff41' AS b, 1.5 AS f, NULL AS z" +
      std::string(" FROM missions m JOIN order_items ON m.mission_id = order_items.id "
                  "WHERE m.user_id = @uid AND order_items.deleted = 0 AND m.mission_id = 'a2'"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(json::Marshal(r->Columns),
            R"(["created_at","completed_at","mission_deadline_at","deleted","item_type","t","t","b","f","z"])");
  // Keys appear in name order, whatever the select order.
  EXPECT_EQ(r->Rows,
            "[{\"b\":\"\xef\xbf\xbd" "A\",\"completed_at\":\"2026-04-03T10:00:00.5+08:00\","
            "\"created_at\":\"2026-04-01T09:00:00+08:00\",\"deleted\":0,\"f\":1.5,\"item_type\":\"DONE\","
            "\"mission_deadline_at\":0,\"t\":\"a2\",\"z\":null}]");
  EXPECT_EQ(r->Query,
            "SELECT m.created_at, m.completed_at, m.mission_deadline_at, order_items.deleted, order_items.item_type, "
            "m.mission_title AS t, m.mission_id AS t, x'ff41' AS b, 1.5 AS f, NULL AS z FROM missions m JOIN "
            "order_items ON m.mission_id = order_items.id WHERE m.user_id = @uid AND order_items.deleted = 0 AND "
            "m.mission_id = 'a2' LIMIT 200");

  // With no rows, columns are still listed, rows is [], and returned is 0. The marshalled field
  // order is columns, rows, returned, query.
  auto none = run("SELECT user_id FROM configs WHERE user_id = @uid AND 0");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(json::Marshal(*none), R"({"columns":["user_id"],"rows":[],"returned":0,"query":"SELECT user_id FROM )"
                                  R"(configs WHERE user_id = @uid AND 0 LIMIT 200"})");
}

// An unknown column fails at prepare, with the execution prefix followed by SQLite's own message.
// A statement holding an invalid UTF-8 byte fails at the same step.
TEST_F(QuerySQL, ErrorsCarryTheirStep) {
  auto r = run("SELECT no_such_column FROM configs WHERE user_id = @uid");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "执行SQL失败: no such column: no_such_column");
  auto bad = querySQL(am(), "alice", SQLQueryArgs{"SELECT '\xff', @uid", 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("执行SQL失败: ", 0), 0u);
}

// Connections and their prepared statements are reused across callers;
// each call sees its own caller's rows.
TEST_F(QuerySQL, ReusedConnectionsFollowTheCaller) {
  // The WHERE clause filters nothing, so only the views confine the rows. The minimum title is
  // "alice done" for alice and "BOBSECRET one" for bob. nobody sees 0 rows and a null minimum.
  // Coming back to alice shows that no binding is left over from the caller before.
  const std::string sql = taskOK("SELECT count(*) AS n, min(mission_title) AS t FROM missions WHERE @uid <> '' OR 1=1");
  for (const auto& [uid, rows] : std::vector<std::pair<std::string, std::string>>{
           {"alice", R"([{"n":3,"t":"alice done"}])"},
           {"bob", R"([{"n":3,"t":"BOBSECRET one"}])"},
           {"nobody", R"([{"n":0,"t":null}])"},
           {"alice", R"([{"n":3,"t":"alice done"}])"}}) {
    SCOPED_TRACE(uid);
    auto r = querySQL(am(), uid, SQLQueryArgs{sql, 0});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Rows, rows);
  }
}

// The connections belong to the handle: a replaced database file is read
// afresh, never through a connection to the old one.
TEST_F(QuerySQL, FollowsAReplacedHandle) {
  // A connection still open on the removed file would report 3 again instead of 1.
  const std::string count = taskOK("SELECT count(*) AS n FROM missions WHERE user_id = @uid");
  auto before = run(count);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->Rows, R"([{"n":3}])");
  ASSERT_TRUE(db::CloseDB().has_value());
  // Removes the database with its WAL and shared-memory files, so InitDB creates a new file in the
  // same directory.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir_ / (std::string("taskwren.db") + suffix));
  ASSERT_TRUE(db::InitDB(dir_.string()).has_value());
  Seed({{.id = "n1", .user = "alice", .title = "new", .item = "NOT_DONE"}});
  auto after = run(count);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->Rows, R"([{"n":1}])");
}

}  // namespace
}  // namespace taskwren::mcpserver
