// Shared commits: writers queued behind a shared writer get its open
// transaction, each in a savepoint of its own, and one commit holds them
// all; each is told only once that commit is done.
#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <stdexcept>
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
  void Reopen(std::chrono::milliseconds span, std::chrono::milliseconds busy = 5000ms) {
    (void)db_.Close();
    Options o = Opts();
    o.shared_commit_span = span;
    o.busy_timeout = busy;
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
// file) fails every writer whose work was in it, and none is stored; each
// is told that failure, also when the writer that met it ran further
// statements before it gave up.
TEST_F(SharedCommitTest, AFailureThatEndsTheTransactionFailsEveryone) {
  for (bool more_after : {false, true}) {
    SCOPED_TRACE(more_after ? "a statement after the failure" : "given up at once");
    // Fresh connections: the limit stays with the one that was given it.
    Reopen(std::chrono::minutes(1));
    ASSERT_TRUE(db_.Exec("DELETE FROM tasks"));
    Run run = QueueBehindAHolder(3, TxMode::Shared, [&](int i, Tx& tx) -> Status {
      if (auto st = WriteRow(i, tx); !st) return st;
      if (i != 1) return {};
      auto pages = tx.RawScalar<int64_t>("PRAGMA page_count");
      if (!pages) return Fail(pages.error());
      if (auto r = tx.Exec("PRAGMA max_page_count = " + std::to_string(*pages)); !r) return Fail(r.error());
      Task big{.Id = "big", .UserId = "u", .Title = std::string(64 << 10, 'x')};
      Status st = tx.Create(big);
      if (more_after) {
        if (auto r = tx.Exec("PRAGMA max_page_count = 1073741823"); !r) return Fail(r.error());
      }
      return st;
    });
    ASSERT_FALSE(run.results[1]);
    EXPECT_EQ(SQLiteErrorCodes(run.results[1].error())->code, SQLITE_FULL);
    ASSERT_FALSE(run.holder);
    EXPECT_EQ(SQLiteErrorCodes(run.holder.error())->code, SQLITE_FULL) << run.holder.error().message();
    ASSERT_FALSE(run.results[0]);
    EXPECT_EQ(SQLiteErrorCodes(run.results[0].error())->code, SQLITE_FULL) << run.results[0].error().message();
    // The last one came after the failure: a transaction of its own.
    EXPECT_TRUE(run.results[2]) << run.results[2].error().message();
    for (const char* id : {"h", "w0", "w1", "big"}) EXPECT_FALSE(Stored(id)) << id;
    EXPECT_TRUE(Stored("w2"));
    EXPECT_EQ(db_.Stats().in_use, 0);
  }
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

// Many threads mixing shared, immediate and autocommit writers and readers,
// some of them failing in every way a writer can (an error of its own, a
// failed statement, an exception, a transaction dropped or moved, a nested
// one rolled back, a failure that ends the whole transaction). Afterwards
// every writer told success has all its rows and every one told failure has
// none; a writer that did nothing wrong fails only with the error that
// ended a transaction it shared; no connection is left in use and the lock
// is free.
TEST_F(SharedCommitTest, MixedWritersUnderLoadKeepEveryAnswer) {
  Reopen(2ms);
  enum Kind {
    kShared,
    kSharedFails,
    kSharedThrows,
    kSharedBadStatement,
    kSharedDropped,
    kSharedMoved,
    kSharedNested,
    kSharedEndsAll,
    kImmediate,
    kImmediateFails,
    kAutocommit,
    kRead,
    kKinds
  };
  struct Op {
    Kind kind = kShared;
    std::vector<std::string> ids;    // stored exactly when told success
    std::vector<std::string> never;  // stored in no case
    bool told_ok = false;
    std::optional<Error> error;
  };
  {
    Task dup{.Id = "dup", .UserId = "u"};
    ASSERT_TRUE(db_.Create(dup));
  }
  constexpr int kThreads = 16;
  constexpr int kOpsEach = 40;
  std::vector<std::vector<Op>> ops(kThreads);
  auto write = [](const Session& s, const std::string& id) -> Status {
    Task t{.Id = id, .UserId = "u"};
    return s.Create(t);
  };
  auto run = [&](int thread, int n, Op& op) {
    const std::string base = "t" + std::to_string(thread) + "-" + std::to_string(n);
    const std::string a = base + "a", b = base + "b";
    Status st;
    switch (op.kind) {
      case kShared:
      case kImmediate:
        op.ids = {a, b};
        st = db_.Transaction([&](Tx& tx) -> Status {
          if (auto w = write(tx, a); !w) return w;
          return write(tx, b);
        }, op.kind == kShared ? TxMode::Shared : TxMode::Immediate);
        break;
      case kSharedFails:
      case kImmediateFails:
        op.ids = {a};
        st = db_.Transaction([&](Tx& tx) -> Status {
          if (auto w = write(tx, a); !w) return w;
          return Fail("on purpose");
        }, op.kind == kSharedFails ? TxMode::Shared : TxMode::Immediate);
        break;
      case kSharedThrows:
        op.ids = {a};
        try {
          st = db_.Transaction([&](Tx& tx) -> Status {
            if (auto w = write(tx, a); !w) return w;
            throw std::runtime_error("thrown on purpose");
          }, TxMode::Shared);
        } catch (const std::runtime_error& e) {
          st = Fail(e.what());
        }
        break;
      case kSharedBadStatement:
        op.ids = {a};
        st = db_.Transaction([&](Tx& tx) -> Status {
          if (auto w = write(tx, a); !w) return w;
          return write(tx, "dup");
        }, TxMode::Shared);
        break;
      case kSharedDropped: {
        op.ids = {a};
        auto tx = db_.Begin(TxMode::Shared);
        if (!tx) {
          st = Fail(tx.error());
          break;
        }
        if (auto w = write(*tx, a); !w) {
          st = w;
          break;
        }
        st = Fail("dropped");  // ~Tx rolls back
        break;
      }
      case kSharedMoved: {
        op.ids = {a};
        auto tx = db_.Begin(TxMode::Shared);
        if (!tx) {
          st = Fail(tx.error());
          break;
        }
        Tx moved = std::move(*tx);
        if (auto w = write(moved, a); !w) {
          st = w;
          break;
        }
        st = moved.Commit();
        break;
      }
      case kSharedNested:
        op.ids = {a, b};
        op.never = {base + "gone"};
        st = db_.Transaction([&](Tx& tx) -> Status {
          if (auto w = write(tx, a); !w) return w;
          auto inner = tx.Begin();
          if (!inner) return Fail(inner.error());
          if (auto w = write(*inner, base + "gone"); !w) return w;
          if (auto r = inner->Rollback(); !r) return r;
          return tx.Transaction([&](Tx& kept) { return write(kept, b); });
        }, TxMode::Shared);
        break;
      case kSharedEndsAll:
        // A full file: SQLite rolls back the whole transaction, the other
        // writers' work in it too.
        op.ids = {a, base + "big"};
        st = db_.Transaction([&](Tx& tx) -> Status {
          if (auto w = write(tx, a); !w) return w;
          auto pages = tx.RawScalar<int64_t>("PRAGMA page_count");
          if (!pages) return Fail(pages.error());
          if (auto r = tx.Exec("PRAGMA max_page_count = " + std::to_string(*pages)); !r) return Fail(r.error());
          Task big{.Id = base + "big", .UserId = "u", .Title = std::string(64 << 10, 'x')};
          Status created = tx.Create(big);
          // The limit stays with the connection, which others use next.
          if (auto r = tx.Exec("PRAGMA max_page_count = 1073741823"); !r) return Fail(r.error());
          return created;
        }, TxMode::Shared);
        break;
      case kAutocommit:
        op.ids = {a};
        st = write(db_, a);
        break;
      case kRead:
        st = db_.Transaction([&](Tx& tx) -> Status {
          auto n = tx.RawScalar<int64_t>("SELECT count(*) FROM tasks");
          if (!n) return Fail(n.error());
          return {};
        }, TxMode::Deferred);
        break;
      case kKinds:
        break;
    }
    op.told_ok = st.has_value();
    if (!st) op.error = st.error();
  };
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(t));
        // Mostly well-behaved shared writers, as in the exchanges.
        std::discrete_distribution<int> pick({30, 3, 3, 3, 3, 3, 3, 1, 6, 2, 6, 6});
        for (int n = 0; n < kOpsEach; ++n) {
          Op& op = ops[static_cast<size_t>(t)].emplace_back();
          op.kind = static_cast<Kind>(pick(rng));
          run(t, n, op);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  int shared_ok = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t n = 0; n < ops[static_cast<size_t>(t)].size(); ++n) {
      const Op& op = ops[static_cast<size_t>(t)][n];
      SCOPED_TRACE(::testing::Message() << "thread " << t << " op " << n << " kind " << op.kind << ": "
                                      << (op.error ? op.error->message() : "ok"));
      for (const std::string& id : op.ids) EXPECT_EQ(Stored(id), op.told_ok) << id;
      for (const std::string& id : op.never) EXPECT_FALSE(Stored(id)) << id;
      switch (op.kind) {
        case kSharedFails:
        case kSharedThrows:
        case kSharedBadStatement:
        case kSharedDropped:
        case kImmediateFails:
          EXPECT_FALSE(op.told_ok);
          break;
        case kShared:
        case kSharedMoved:
        case kSharedNested:
          // Only a transaction that ended under it fails it, with the
          // error that ended it.
          if (op.told_ok) {
            ++shared_ok;
          } else {
            auto codes = SQLiteErrorCodes(*op.error);
            EXPECT_TRUE(codes && codes->code == SQLITE_FULL) << op.error->message();
          }
          break;
        case kImmediate:
        case kAutocommit:
        case kRead:
          EXPECT_TRUE(op.told_ok);
          break;
        case kSharedEndsAll:
        case kKinds:
          break;
      }
    }
  }
  EXPECT_GT(shared_ok, 0);
  EXPECT_FALSE(Stored("dupa"));
  EXPECT_EQ(db_.Stats().in_use, 0);
  EXPECT_TRUE(Writer().Lock(0ms)) << "the lock is free after the last writer";
  Writer().Unlock();
  EXPECT_EQ(Writer().Waiting(), 0u);
}

// The lock rules: a thread holding an InnerMutex gets no shared
// transaction (others it does, and so does it once the lock is gone); an
// OuterMutex may be held around shared writes, but taking one inside a
// write's work throws, while inside a read's it is fine.
TEST_F(SharedCommitTest, LockKindsAreCheckedOnEveryUse) {
  InnerMutex inner;
  {
    std::lock_guard held(inner);
    auto tx = db_.Begin(TxMode::Shared);
    ASSERT_FALSE(tx);
    EXPECT_THAT(tx.error().message(), ::testing::HasSubstr("InnerMutex"));
    EXPECT_FALSE(db_.Transaction([](Tx& tx) { return WriteRow(1, tx); }, TxMode::Shared));
    EXPECT_FALSE(Stored("w1"));
    EXPECT_TRUE(db_.Transaction([](Tx& tx) { return WriteRow(2, tx); }, TxMode::Immediate));
    EXPECT_TRUE(db_.ReadTransaction([](Tx&) { return Status{}; }));
  }
  EXPECT_TRUE(db_.Transaction([](Tx& tx) { return WriteRow(3, tx); }, TxMode::Shared));
  EXPECT_TRUE(Stored("w3"));

  OuterMutex outer;
  {
    std::lock_guard held(outer);
    EXPECT_TRUE(db_.Transaction([](Tx& tx) { return WriteRow(4, tx); }, TxMode::Shared));
  }
  for (TxMode mode : {TxMode::Shared, TxMode::Immediate}) {
    EXPECT_THROW((void)db_.Transaction(
                     [&](Tx& tx) -> Status {
                       if (auto st = WriteRow(5, tx); !st) return st;
                       std::lock_guard inside(outer);
                       return {};
                     },
                     mode),
                 std::logic_error);
    EXPECT_FALSE(Stored("w5"));
  }
  EXPECT_TRUE(db_.ReadTransaction([&](Tx&) -> Status {
    std::lock_guard inside(outer);
    return {};
  }));
  EXPECT_TRUE(outer.try_lock());
  outer.unlock();
  EXPECT_EQ(db_.Stats().in_use, 0);
}

// A member whose commit is long in coming says, every busy time-out, how
// long it has waited and which thread holds the transaction; it is still
// told the commit's result.
TEST_F(SharedCommitTest, AMembersLongWaitIsLoggedWithItsHolder) {
  Reopen(std::chrono::minutes(1), 50ms);
  auto holder = db_.Begin(TxMode::Shared);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WriteRow(0, *holder));
  Status slow;
  std::thread next([&] {
    pthread_setname_np(pthread_self(), "slow-writer");
    slow = db_.Transaction([](Tx& tx) -> Status {
      std::this_thread::sleep_for(300ms);
      return WriteRow(1, tx);
    }, TxMode::Shared);
  });
  AwaitWaiters(1);
  ClearLog();
  Status held = holder->Commit();
  next.join();
  EXPECT_TRUE(held) << held.error().message();
  EXPECT_TRUE(slow) << slow.error().message();
  EXPECT_TRUE(Stored("w0"));
  EXPECT_TRUE(Stored("w1"));
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::HasSubstr("shared commit: a writer has waited"));
  EXPECT_THAT(log, ::testing::HasSubstr("with thread \"slow-writer\""));
}

}  // namespace
}  // namespace taskwren::orm::testing
