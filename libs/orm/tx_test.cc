// Transactions pinned to one connection: commit, rollback on error and on
// exception, savepoints, ended handles, and concurrent writers.
#include <sqlite3.h>

#include <stdexcept>
#include <thread>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using TxTest = OrmTest;

int64_t CountTasks(const DB& db) { return *db.RawScalar<int64_t>("SELECT count(*) FROM tasks"); }

TEST_F(TxTest, CommitsOnSuccess) {
  auto st = db_.Transaction([](Tx& tx) -> Status {
    Task t{.Id = "a", .UserId = "u"};
    if (auto s = tx.Create(t); !s) return s;
    // Reads inside see the uncommitted row; other connections do not yet.
    auto n = tx.Model<Task>().Count();
    if (!n || *n != 1) return Fail("row not visible inside the transaction");
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(CountTasks(db_), 1);
}

TEST_F(TxTest, RollsBackWhenTheWorkFails) {
  auto st = db_.Transaction([](Tx& tx) -> Status {
    Task t{.Id = "a", .UserId = "u"};
    if (auto s = tx.Create(t); !s) return s;
    Task dup{.Id = "a", .UserId = "u"};
    return tx.Create(dup);  // primary key clash
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueViolation(st.error()));
  EXPECT_EQ(CountTasks(db_), 0);

  st = db_.Transaction([](Tx& tx) -> Status {
    Task t{.Id = "b", .UserId = "u"};
    if (auto s = tx.Create(t); !s) return s;
    return Fail("changed my mind");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changed my mind");
  EXPECT_EQ(CountTasks(db_), 0);
}

TEST_F(TxTest, RollsBackAndRethrowsOnException) {
  EXPECT_THROW((void)db_.Transaction([](Tx& tx) -> Status {
                 Task t{.Id = "a", .UserId = "u"};
                 (void)tx.Create(t);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(CountTasks(db_), 0);
  EXPECT_EQ(db_.Stats().in_use, 0) << "the pinned connection went back";
  // The pool still works and the next writer is not blocked.
  Task t{.Id = "b", .UserId = "u"};
  EXPECT_TRUE(db_.Create(t));
}

TEST_F(TxTest, NestedTransactionsUseSavepoints) {
  auto st = db_.Transaction([](Tx& tx) -> Status {
    Task outer{.Id = "outer", .UserId = "u"};
    if (auto s = tx.Create(outer); !s) return s;
    auto inner = tx.Transaction([](Tx& sp) -> Status {
      Task t{.Id = "inner", .UserId = "u"};
      if (auto s = sp.Create(t); !s) return s;
      return Fail("inner fails");
    });
    if (inner) return Fail("inner should have failed");
    return tx.Transaction([](Tx& sp) -> Status {
      Task t{.Id = "kept", .UserId = "u"};
      return sp.Create(t);
    });
  });
  ASSERT_TRUE(st) << st.error().message();
  auto ids = db_.Model<Task>().Order("id").Pluck<std::string>("id");
  EXPECT_EQ(*ids, (std::vector<std::string>{"kept", "outer"}));
}

TEST_F(TxTest, AnEndedTransactionRefusesWork) {
  auto tx = db_.Begin();
  ASSERT_TRUE(tx);
  auto q = tx->Model<Task>();
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->Commit());
  EXPECT_FALSE(q.Find()) << "a query made from the transaction fails once it ended";
  Task t{.Id = "late", .UserId = "u"};
  EXPECT_FALSE(tx->Create(t));

  {
    auto dropped = db_.Begin();
    ASSERT_TRUE(dropped);
    Task d{.Id = "dropped", .UserId = "u"};
    ASSERT_TRUE(dropped->Create(d));
  }  // destroyed without commit: rolled back
  EXPECT_EQ(CountTasks(db_), 0);
}

TEST_F(TxTest, ReadTransactionSeesOneSnapshot) {
  Task t{.Id = "a", .UserId = "u"};
  ASSERT_TRUE(db_.Create(t));
  auto st = db_.ReadTransaction([&](Tx& tx) -> Status {
    auto before = tx.Model<Task>().Count();
    Task other{.Id = "b", .UserId = "u"};
    if (auto s = db_.Create(other); !s) return s;  // another connection writes meanwhile
    auto after = tx.Model<Task>().Count();
    if (!before || !after) return Fail("count failed");
    if (*before != *after) return Fail("snapshot moved");
    return {};
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(CountTasks(db_), 2);
}

TEST_F(TxTest, ConcurrentWritersWaitForEachOther) {
  Note counter{.Title = "counter"};
  ASSERT_TRUE(db_.Create(counter));
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto st = db_.Transaction([](Tx& tx) -> Status {
          auto n = tx.Model<Note>().Where("title = ?", "counter").First();
          if (!n) return std::unexpected(n.error());
          auto u = tx.Model<Note>().Where("id = ?", n->ID).Update("priority", n->Priority + 1);
          if (!u) return std::unexpected(u.error());
          return {};
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_.Model<Note>().First()->Priority, kThreads * kRounds) << "no lost update";
  EXPECT_LE(db_.Stats().idle, 10);
}

// Writers queue in the process: a writer behind a long transaction starts
// as soon as it ends (SQLite's busy handler sleeps in growing steps and
// would wake up to 100 ms late), writes outside a transaction queue the same
// way, a wait past the busy time-out behind a holder that keeps writing
// still succeeds, one behind a holder that sits idle past it fails as
// SQLite's busy error does, and a thread that holds the lock and opens a
// second writer of its own gets that error instead of waiting for itself.
TEST_F(TxTest, WritersQueueInTheProcess) {
  Options o = Opts();
  o.busy_timeout = std::chrono::milliseconds(600);
  auto opened = DB::Open(dir_ + "/queue.db", o);
  ASSERT_TRUE(opened) << opened.error().message();
  DB db = *opened;
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db.AutoMigrate<Task>());
  using Clock = std::chrono::steady_clock;

  struct Case {
    const char* name;
    int hold_ms;
    bool autocommit;  // the waiter writes outside a transaction
    bool working;     // the holder writes all through its hold
    bool succeeds;
  };
  const Case cases[] = {
      {"transaction behind a transaction", 250, false, false, true},
      {"autocommit write behind a transaction", 250, true, false, true},
      {"wait past the busy time-out behind an idle holder", 900, false, false, false},
      {"wait past the busy time-out behind a working holder", 1000, false, true, true},
      {"autocommit write past the busy time-out behind a working holder", 1000, true, true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> holding{false};
    Clock::time_point released;
    std::thread holder([&] {
      auto st = db.Transaction([&](Tx& tx) -> Status {
        Task t{.Id = "h" + std::to_string(round), .UserId = "u"};
        if (auto s = tx.Create(t); !s) return s;
        holding = true;
        if (!c.working) {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
          return {};
        }
        const auto until = Clock::now() + std::chrono::milliseconds(c.hold_ms);
        for (int i = 0; Clock::now() < until; ++i) {
          if (auto n = tx.Model<Task>().Where("id = ?", t.Id).Update("title", std::to_string(i)); !n)
            return std::unexpected(n.error());
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
      });
      released = Clock::now();
      EXPECT_TRUE(st);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Status st;
    if (c.autocommit) {
      auto n = db.Exec("UPDATE tasks SET title = 'w'");
      if (!n) st = std::unexpected(n.error());
    } else {
      st = db.Transaction([&](Tx& tx) -> Status {
        Task t{.Id = "w" + std::to_string(round), .UserId = "u"};
        return tx.Create(t);
      });
    }
    auto done = Clock::now();
    holder.join();
    ++round;
    if (c.succeeds) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_LT(done - released, std::chrono::milliseconds(100)) << "started late after the lock freed";
    } else {
      ASSERT_FALSE(st);
      auto codes = SQLiteErrorCodes(st.error());
      ASSERT_TRUE(codes);
      EXPECT_EQ(codes->code, 5);
    }
  }

  auto begin = Clock::now();
  auto st = db.Transaction([&](Tx&) -> Status {
    auto inner = db.Transaction([](Tx& tx) -> Status {
      Task t{.Id = "self", .UserId = "u"};
      return tx.Create(t);
    });
    if (inner) return Fail("a second writer of the same thread got in");
    return {};
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  ASSERT_TRUE(db.Close());
}

// Another connection outside the process's queue (another process, the
// sqlite3 shell) holding the file's write lock: a write fails with the
// engine's own error once the busy time-out passes, and a writer queued
// behind it in the process gives up too rather than wait its turn behind
// every one in front; once the file is free writes go through again.
TEST_F(TxTest, WritesFailBehindAnotherConnectionPastTheBusyTimeout) {
  Options o = Opts();
  o.busy_timeout = std::chrono::milliseconds(300);
  const std::string path = dir_ + "/outside.db";
  auto opened = DB::Open(path, o);
  ASSERT_TRUE(opened) << opened.error().message();
  DB db = *opened;
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db.AutoMigrate<Task>());
  using Clock = std::chrono::steady_clock;

  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Outcome {
    Status st;
    Clock::duration took{};
  };
  auto write = [&](const std::string& id) {
    const auto t0 = Clock::now();
    Outcome out;
    out.st = db.Transaction([&](Tx& tx) -> Status {
      Task t{.Id = id, .UserId = "u"};
      return tx.Create(t);
    });
    out.took = Clock::now() - t0;
    return out;
  };
  Outcome first, queued;
  std::thread a([&] { first = write("a"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread b([&] { queued = write("b"); });
  a.join();
  b.join();
  for (const Outcome* out : {&first, &queued}) {
    ASSERT_FALSE(out->st);
    EXPECT_EQ(out->st.error().message(), "database is locked");
    auto codes = SQLiteErrorCodes(out->st.error());
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->code, SQLITE_BUSY);
    EXPECT_LT(out->took, std::chrono::seconds(3));
  }
  EXPECT_GE(first.took, std::chrono::milliseconds(250)) << "gave up before the busy time-out";

  ASSERT_EQ(sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  Outcome after = write("c");
  EXPECT_TRUE(after.st) << after.st.error().message();
  EXPECT_EQ(CountTasks(db), 1);
  ASSERT_TRUE(db.Close());
}

}  // namespace
}  // namespace taskwren::orm::testing
