// Shared commits: writers queued behind a shared writer get its open
// transaction, each in a savepoint of its own, and one commit holds them
// all; each is told only once that commit is done.
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/orm/internal.h"
#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using namespace std::chrono_literals;

class SharedCommitTest : public OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    // A loaded machine must not end a test's commit early.
    Reopen(std::chrono::minutes(1));
  }
  void Reopen(std::chrono::milliseconds span) {
    (void)db_.Close();
    Options o = Opts();
    o.shared_commit_span = span;
    auto db = DB::Open(dir_ + "/test.db", o);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // Checkpoints would move the -wal's frames into the file.
    ASSERT_TRUE(db_.Exec("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(db_.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  detail::WriterLock& Writer() { return detail::SessionAccess::db(db_)->writer; }
  void AwaitWaiters(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Writer().Waiting() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Writer().Waiting(), n);
  }
  int64_t WalFrames() {
    struct stat st {};
    if (::stat((dir_ + "/test.db-wal").c_str(), &st) != 0 || st.st_size < 32) return 0;
    return (st.st_size - 32) / (4096 + 24);
  }
  bool Stored(const std::string& id) {
    auto n = db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE id = ?", id);
    return n && *n == 1;
  }

  // A holder that begins and writes "h", the writers queued behind it one
  // at a time (so in a known order), then the holder's commit. `work(i, tx)`
  // is writer i's; each writer records its result and whether its row was
  // readable from another connection the moment its commit returned.
  struct Run {
    Status holder;
    std::vector<Status> results;
    std::vector<int> seen_at_return;
  };
  Run QueueBehindAHolder(int writers, TxMode mode, const std::function<Status(int, Tx&)>& work) {
    Run out;
    out.results.resize(static_cast<size_t>(writers));
    out.seen_at_return.assign(static_cast<size_t>(writers), -1);
    auto holder = db_.Begin(mode);
    EXPECT_TRUE(holder);
    if (!holder) return out;
    Task h{.Id = "h", .UserId = "u"};
    EXPECT_TRUE(holder->Create(h));
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        out.results[static_cast<size_t>(i)] = db_.Transaction([&](Tx& tx) { return work(i, tx); }, mode);
        out.seen_at_return[static_cast<size_t>(i)] = Stored("w" + std::to_string(i)) ? 1 : 0;
      });
      AwaitWaiters(static_cast<size_t>(i) + 1);
    }
    out.holder = holder->Commit();
    for (auto& t : threads) t.join();
    return out;
  }
};

Status WriteRow(int i, Tx& tx) {
  Task t{.Id = "w" + std::to_string(i), .UserId = "u"};
  return tx.Create(t);
}

// The same queue commits once when shared and once per writer when not
// (or when the span for joining is over at once); every writer's row is
// there as soon as its commit returns.
TEST_F(SharedCommitTest, QueuedWritersShareOneCommit) {
  constexpr int kWriters = 12;
  struct Case {
    const char* name;
    TxMode mode;
    std::chrono::milliseconds span;
    bool shared;
  };
  for (const Case& c : {Case{"shared", TxMode::Shared, std::chrono::minutes(1), true},
                        Case{"immediate", TxMode::Immediate, std::chrono::minutes(1), false},
                        Case{"shared, no span", TxMode::Shared, 0ms, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Exec("DELETE FROM tasks"));
    Reopen(c.span);
    Run run = QueueBehindAHolder(kWriters, c.mode, WriteRow);
    EXPECT_TRUE(run.holder) << run.holder.error().message();
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_TRUE(run.results[i]) << i << ": " << run.results[i].error().message();
      EXPECT_EQ(run.seen_at_return[i], 1) << "writer " << i << " was answered before its row was committed";
    }
    EXPECT_TRUE(Stored("h"));
    // Each commit writes the table's page (and its index's) anew.
    if (c.shared)
      EXPECT_LE(WalFrames(), 4);
    else
      EXPECT_GE(WalFrames(), kWriters + 1);
    EXPECT_EQ(db_.Stats().in_use, 0);
    EXPECT_TRUE(Writer().Lock(0ms)) << "the lock is free after the last one";
    Writer().Unlock();
  }
}

// A writer that fails takes only its own work back: before it, after it
// and beside it the others commit.
TEST_F(SharedCommitTest, AFailingWriterRollsBackAlone) {
  Run run = QueueBehindAHolder(5, TxMode::Shared, [](int i, Tx& tx) -> Status {
    if (auto st = WriteRow(i, tx); !st) return st;
    if (i == 1) return Fail("changed my mind");
    if (i == 3) {
      Task dup{.Id = "h", .UserId = "u"};
      return tx.Create(dup);  // a statement that fails on its own
    }
    return {};
  });
  EXPECT_TRUE(run.holder);
  for (int i : {0, 2, 4}) {
    EXPECT_TRUE(run.results[i]) << i;
    EXPECT_TRUE(Stored("w" + std::to_string(i))) << i;
  }
  ASSERT_FALSE(run.results[1]);
  EXPECT_EQ(run.results[1].error().message(), "changed my mind");
  ASSERT_FALSE(run.results[3]);
  EXPECT_TRUE(IsUniqueViolation(run.results[3].error()));
  EXPECT_FALSE(Stored("w1"));
  EXPECT_FALSE(Stored("w3"));
  EXPECT_TRUE(Stored("h"));
}

// A failure after which SQLite rolls the whole transaction back (a full
// file) fails every writer whose work was in it, and none is stored.
TEST_F(SharedCommitTest, AFailureThatEndsTheTransactionFailsEveryone) {
  Run run = QueueBehindAHolder(3, TxMode::Shared, [](int i, Tx& tx) -> Status {
    if (auto st = WriteRow(i, tx); !st) return st;
    if (i != 1) return {};
    auto pages = tx.RawScalar<int64_t>("PRAGMA page_count");
    if (!pages) return Fail(pages.error());
    if (auto r = tx.Exec("PRAGMA max_page_count = " + std::to_string(*pages)); !r) return Fail(r.error());
    Task big{.Id = "big", .UserId = "u", .Title = std::string(64 << 10, 'x')};
    return tx.Create(big);
  });
  ASSERT_FALSE(run.results[1]);
  EXPECT_EQ(SQLiteErrorCodes(run.results[1].error())->code, SQLITE_FULL);
  ASSERT_FALSE(run.holder);
  ASSERT_FALSE(run.results[0]);
  EXPECT_EQ(SQLiteErrorCodes(run.holder.error())->code, SQLITE_FULL) << run.holder.error().message();
  // The last one came after the failure: a transaction of its own.
  EXPECT_TRUE(run.results[2]) << run.results[2].error().message();
  for (const char* id : {"h", "w0", "w1", "big"}) EXPECT_FALSE(Stored(id)) << id;
  EXPECT_TRUE(Stored("w2"));
  EXPECT_EQ(db_.Stats().in_use, 0);
}

// Sessions kept from a writer's transaction fail once its turn is over:
// the transaction they would write into is another writer's now.
TEST_F(SharedCommitTest, AHandedOnTransactionIsNoLongerTheFormerWriters) {
  std::optional<Session> kept;
  Run run = QueueBehindAHolder(2, TxMode::Shared, [&](int i, Tx& tx) -> Status {
    if (i == 0) kept = tx;
    if (i == 1 && kept) {
      Task t{.Id = "late", .UserId = "u"};
      if (kept->Create(t)) return Fail("wrote through an ended transaction");
    }
    return WriteRow(i, tx);
  });
  EXPECT_TRUE(run.results[0]);
  EXPECT_TRUE(run.results[1]) << run.results[1].error().message();
  EXPECT_FALSE(Stored("late"));
}

}  // namespace
}  // namespace taskwren::orm::testing
