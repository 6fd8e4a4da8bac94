// The handle's data version: which operations change it, that a reader who
// saw a number sees every commit made before it, commits of other handles
// and other processes, and numbers that only grow across handles.
#include <fmt/format.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using DataVersionTest = OrmTest;

uint64_t Version(const DB& db) {
  auto v = db.DataVersion();
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : 0;
}

TEST_F(DataVersionTest, CommitsChangeItAndNothingElseDoes) {
  Task seed{.Id = "seed", .UserId = "u"};
  ASSERT_TRUE(db_.Create(seed));
  struct Case {
    const char* name;
    std::function<void(const DB&)> op;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"raw insert", [](const DB& db) { ASSERT_TRUE(db.Exec("INSERT INTO tasks(id, user_id) VALUES ('r1', 'u')")); },
       true},
      {"record create",
       [](const DB& db) {
         Task t{.Id = "c1", .UserId = "u"};
         ASSERT_TRUE(db.Create(t));
       },
       true},
      {"update by condition",
       [](const DB& db) { ASSERT_TRUE(db.Model<Task>().Where("id = ?", "seed").Update("title", "x")); }, true},
      {"soft delete", [](const DB& db) { ASSERT_TRUE(db.Model<Task>().Where("id = ?", "c1").Delete()); }, true},
      {"hard delete by raw SQL", [](const DB& db) { ASSERT_TRUE(db.Exec("DELETE FROM tasks WHERE id = 'r1'")); },
       true},
      {"transaction",
       [](const DB& db) {
         ASSERT_TRUE(db.Transaction([](Tx& tx) -> Status {
           Task a{.Id = "t1", .UserId = "u"};
           return tx.Create(a);
         }));
       },
       true},
      {"list save",
       [](const DB& db) {
         std::vector<Task> many;
         for (int i = 0; i < 120; ++i) many.push_back(Task{.Id = "l" + std::to_string(i), .UserId = "u"});
         ASSERT_TRUE(db.ListSave(many, ListSaveOptions{.chunk_rows = 50}));
       },
       true},
      {"schema change", [](const DB& db) { ASSERT_TRUE(db.Exec("CREATE TABLE extra(x)")); }, true},
      {"rolled-back transaction",
       [](const DB& db) {
         auto st = db.Transaction([](Tx& tx) -> Status {
           Task a{.Id = "gone", .UserId = "u"};
           if (auto s = tx.Create(a); !s) return s;
           return Fail("give up");
         });
         ASSERT_FALSE(st);
       },
       false},
      {"reads",
       [](const DB& db) {
         ASSERT_TRUE(db.Model<Task>().Count());
         ASSERT_TRUE(db.ReadTransaction([](Tx& tx) -> Status { return tx.Ping(); }));
       },
       false},
  };
  for (const Case& c : cases) {
    const uint64_t before = Version(db_);
    c.op(db_);
    const uint64_t after = Version(db_);
    EXPECT_EQ(after != before, c.changes) << c.name;
    EXPECT_GE(after, before) << c.name;
  }
}

TEST_F(DataVersionTest, SeesCommitsOfAnotherHandleAndAnotherProcess) {
  const std::string path = dir_ + "/test.db";
  auto other = DB::Open(path, Opts());
  ASSERT_TRUE(other);
  uint64_t v = Version(db_);
  ASSERT_TRUE(other->Exec("INSERT INTO tasks(id, user_id) VALUES ('o1', 'u')"));
  EXPECT_NE(Version(db_), v);
  (void)other->Close();

  v = Version(db_);
  const std::string cmd =
      fmt::format("sqlite3 -cmd '.timeout 10000' '{}' \"INSERT INTO tasks(id, user_id) VALUES ('p1', 'u')\"", path);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(Version(db_), v);
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE id = 'p1'"), 1);
}

// A reader that takes the number first and then reads finds every row
// committed before the number was taken; while the number stays, so do the
// rows.
TEST_F(DataVersionTest, AReaderThatSawANumberSeesEveryCommitBeforeIt) {
  constexpr int kRows = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      Task t{.Id = "w" + std::to_string(i), .UserId = "u"};
      EXPECT_TRUE(db_.Create(t));
    }
    done = true;
  });
  int checks = 0;
  while (!done.load() || checks < 10) {
    const uint64_t seen = Version(db_);
    auto first = db_.RawScalar<int64_t>("SELECT count(*) FROM tasks");
    auto last = db_.RawScalar<int64_t>("SELECT count(*) FROM tasks");
    ASSERT_TRUE(first && last);
    // Unchanged number after both reads: nothing may have been committed
    // that the first read missed.
    if (Version(db_) == seen) {
      ASSERT_EQ(*first, *last);
    }
    ++checks;
  }
  writer.join();
}

// Many callers at once share reads of the number: each still gets one
// taken after it asked, so a commit finished before the call is seen.
TEST_F(DataVersionTest, SharedReadsStillSeeEveryCommitFinishedBeforeTheCall) {
  constexpr int kCommits = 200, kReaders = 6;
  std::vector<uint64_t> before(kCommits + 1, 0);  // the number before commit i
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const int c = committed.load(std::memory_order_acquire);
        if (c == 0) continue;
        const uint64_t v = Version(db_);
        ASSERT_GT(v, before[c]) << "commit " << c << " finished before the call";
      }
    });
  }
  for (int i = 1; i <= kCommits; ++i) {
    before[i] = Version(db_);
    Task t{.Id = "s" + std::to_string(i), .UserId = "u"};
    ASSERT_TRUE(db_.Create(t));
    committed.store(i, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
}

TEST_F(DataVersionTest, NumbersGrowAcrossHandlesAndFailOnAClosedOne) {
  const uint64_t first = Version(db_);
  auto other = DB::Open(dir_ + "/test.db", Opts());
  ASSERT_TRUE(other);
  EXPECT_GT(Version(*other), first);
  (void)other->Close();
  EXPECT_FALSE(other->DataVersion());
}

}  // namespace
}  // namespace taskwren::orm::testing
