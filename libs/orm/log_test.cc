// The statement log and the hooks after writes.
#include <regex>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using LogTest = OrmTest;

// Both failures bind values containing "secret", so the last check fails if any bound value
// reaches the log; the successful first Create must leave the log empty.
TEST_F(LogTest, FailedStatementsShowPlaceholdersNeverValues) {
  Task t{.Id = "secret-id-4711", .UserId = "secret-user-0815"};
  ASSERT_TRUE(db_.Create(t));
  EXPECT_EQ(Log(), "") << "fast successful statements are not logged";
  ASSERT_FALSE(db_.Create(t));
  ASSERT_FALSE(db_.Exec("UPDATE tasks SET no_such = ? WHERE id = ?", "secret-value", "secret-id-4711"));
  std::string log = Log();
  // An entry starts with "\r\n" and a timestamp, then the level and SQLite's message, then a line
  // with the elapsed milliseconds, "[rows:-]" for a failed statement, and the SQL.
  EXPECT_TRUE(std::regex_search(log, std::regex("^\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[error\\] UNIQUE "
                                                "constraint failed: tasks.id\n\\[[0-9.]+ms\\] \\[rows:-\\] INSERT INTO "
                                                "\"tasks\" \\(")))
      << log;
  // The Task insert shows all eight of its bound columns only as "?".
  EXPECT_NE(log.find("VALUES (?,?,?,?,?,?,?,?)"), std::string::npos) << log;
  EXPECT_NE(log.find("[error] no such column: no_such\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UPDATE tasks SET no_such = ? WHERE id = ?"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(LogTest, SlowStatementsAreLoggedAsWarnings) {
  Options o = Opts();
  // The recursive count to 3000000 runs well over 1ms, so this handle must report it as slow.
  o.slow_threshold = std::chrono::milliseconds(1);
  auto slow = DB::Open(dir_ + "/test.db", o);
  ASSERT_TRUE(slow);
  auto n = slow->RawScalar<int64_t>(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT count(*) FROM c", 3000000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3000000);
  std::string log = Log();
  EXPECT_NE(log.find("[warn] slow statement >= 1ms\n"), std::string::npos) << log;
  // A slow statement that succeeded logs its row count, here the single row of count(*).
  EXPECT_NE(log.find("[rows:1] WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?)"),
            std::string::npos)
      << log;
  // Neither the bound limit nor the equal result may appear in the log.
  EXPECT_EQ(log.find("3000000"), std::string::npos);
  (void)slow->Close();
}

TEST_F(LogTest, StatementLoggingModeLogsEverything) {
  DB debug = db_.Debug();
  Task t{.Id = "a", .UserId = "u"};
  ASSERT_TRUE(debug.Create(t));
  EXPECT_FALSE(debug.Model<Task>().Where("id = ?", "zzz").First());
  std::string log = Log();
  // Exactly two entries: the insert, and the First that matches no row.
  EXPECT_EQ(Occurrences(log, "[debug]"), 2u) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos) << "not found is no failure";
  // First adds the soft-deletion scope and orders by the primary key with LIMIT 1.
  EXPECT_NE(log.find("WHERE (id = ?) AND \"tasks\".\"deleted_at\" IS NULL ORDER BY \"tasks\".\"id\" LIMIT 1"),
            std::string::npos)
      << log;

  // Clearing the log first leaves only what db_ itself logs.
  ClearLog();
  ASSERT_TRUE(db_.Model<Task>().Find());
  EXPECT_EQ(Log(), "") << "the original handle stays quiet";
}

// Collects every hook event under mu_, since hooks run on whichever thread wrote.
class HookTest : public OrmTest {
 protected:
  struct Seen {
    HookOp op;
    std::string table;
    size_t count;
    bool list;
    int64_t rows;
    std::string first_id;  // of a Task, when the model is one
    bool bare;             // an empty record naming the table
  };
  void SetUp() override {
    OrmTest::SetUp();
    for (HookOp op : {HookOp::Create, HookOp::Update, HookOp::Delete}) {
      db_.AddHook(op, "test", [this](const HookEvent& ev) {
        Seen s{ev.op, std::string(ev.table), ev.count, ev.is_list, ev.rows_affected, "", false};
        // Single-record writes give the record itself; an update or delete by condition gives a
        // default record, seen here as an empty Id; list writes fall through to AsList.
        if (const Task* t = ev.As<Task>()) {
          s.first_id = t->Id;
          s.bare = t->Id.empty();
        } else if (auto list = ev.AsList<Task>(); !list.empty()) {
          s.first_id = list[0].Id;
        }
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      });
    }
  }
  // Swapping the list out means each check sees only the events since the previous Take.
  std::vector<Seen> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(HookTest, RunAfterSuccessfulWritesOnly) {
  Task t{.Id = "a", .UserId = "u"};
  ASSERT_TRUE(db_.Create(t));
  auto seen = Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, HookOp::Create);
  EXPECT_EQ(seen[0].table, "tasks");
  EXPECT_EQ(seen[0].first_id, "a");
  EXPECT_FALSE(seen[0].list);

  // A duplicate key and a missing column make all three writes fail before any hook runs.
  EXPECT_FALSE(db_.Create(t)) << "duplicate key";
  EXPECT_FALSE(db_.Model<Task>().Where("nope = 1").Update("title", "x"));
  EXPECT_FALSE(db_.Model<Task>().Where("nope = 1").Delete());
  EXPECT_TRUE(Take().empty()) << "failed writes run no hook";

  ASSERT_TRUE(db_.Model<Task>().Where("id = ?", "a").Update("title", "x"));
  // Deleting an id that is absent still succeeds, so its hook runs with rows 0.
  ASSERT_TRUE(db_.Model<Task>().Where("id = ?", "none").Delete());
  std::vector<Task> list = {{.Id = "b", .UserId = "u"}, {.Id = "c", .UserId = "u"}};
  // The two records arrive as one Create event, a list of count 2.
  ASSERT_TRUE(db_.ListSave(list));
  // t already exists, so this Save is reported as an Update of "a".
  ASSERT_TRUE(db_.Save(t));
  seen = Take();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].op, HookOp::Update);
  EXPECT_TRUE(seen[0].bare);
  EXPECT_EQ(seen[0].rows, 1);
  EXPECT_EQ(seen[1].op, HookOp::Delete);
  EXPECT_TRUE(seen[1].bare);
  EXPECT_EQ(seen[1].rows, 0);
  EXPECT_EQ(seen[2].op, HookOp::Create);
  EXPECT_TRUE(seen[2].list);
  EXPECT_EQ(seen[2].count, 2u);
  EXPECT_EQ(seen[2].first_id, "b");
  EXPECT_EQ(seen[3].op, HookOp::Update);
  EXPECT_EQ(seen[3].first_id, "a");

  ASSERT_TRUE(db_.Exec("UPDATE tasks SET title = 'raw'"));
  EXPECT_TRUE(Take().empty()) << "raw SQL runs no hook";

  // Writes inside a transaction run them too, on the handle they came from.
  ASSERT_TRUE(db_.Transaction([](Tx& tx) -> Status {
    auto n = tx.Model<Task>().Where("id = ?", "b").Delete();
    if (!n) return std::unexpected(n.error());
    return {};
  }));
  seen = Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, HookOp::Delete);

  // Only the Delete hook is removed, so deleting "c" afterwards records nothing.
  db_.RemoveHook(HookOp::Delete, "test");
  ASSERT_TRUE(db_.Model<Task>().Where("id = ?", "c").Delete());
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace taskwren::orm::testing
