// The handle and its file: a file moved away from the path under the
// handle, connections that failed read-only, and the journal size limit.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "libs/orm/test_fixture.h"
#include "tests/e2e/harness.h"

namespace taskwren::orm::testing {
namespace {

namespace fs = std::filesystem;

void ExpectMovedCodes(const Error& e) {
  auto codes = SQLiteErrorCodes(e);
  ASSERT_TRUE(codes.has_value()) << e.message();
  EXPECT_EQ(codes->code, SQLITE_READONLY_DBMOVED & 0xff);
  EXPECT_EQ(codes->extended_code, SQLITE_READONLY_DBMOVED);
}

struct Move {
  const char* name;
  std::function<void(const std::string& db, const std::string& dir)> act;
};

const Move kMoves[] = {
    {"Deleted", [](const std::string& db, const std::string&) { fs::remove(db); }},
    {"RenamedAway", [](const std::string& db, const std::string& dir) { fs::rename(db, dir + "/away.db"); }},
    {"AnotherFileMovedOverIt",
     [](const std::string& db, const std::string& dir) {
       auto other = DB::Open(dir + "/other.db");
       ASSERT_TRUE(other);
       ASSERT_TRUE(other->Exec("CREATE TABLE marker (x text)"));
       ASSERT_TRUE(other->Close());
       fs::rename(dir + "/other.db", db);
     }},
};

class MovedFileTest : public OrmTest, public ::testing::WithParamInterface<Move> {};

TEST_P(MovedFileTest, WritesFailOnceTheFileHasLeftThePath) {
  const std::string path = dir_ + "/test.db";
  Task before{.Id = "t0", .Title = "before"};
  ASSERT_TRUE(db_.Create(before));
  EXPECT_TRUE(db_.CheckFile());
  EXPECT_FALSE(db_.moved());

  GetParam().act(path, dir_);

  // Reads of the old file still work; nothing written is kept.
  auto read = db_.Model<Task>().Find();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 1u);

  Task t{.Id = "t1", .Title = "after"};
  auto created = db_.Create(t);
  ASSERT_FALSE(created) << "a write into a file that left the path was reported kept";
  ExpectMovedCodes(created.error());
  EXPECT_TRUE(db_.moved());

  auto committed = db_.Transaction([&](Tx& tx) -> Status {
    Task u{.Id = "t2", .Title = "in a transaction"};
    return tx.Create(u);
  });
  ASSERT_FALSE(committed);
  ExpectMovedCodes(committed.error());

  auto checked = db_.CheckFile();
  ASSERT_FALSE(checked);
  ExpectMovedCodes(checked.error());

  ASSERT_TRUE(db_.Close());
  if (fs::exists(path)) {
    // The old file's -wal and -shm are still at the path, for the owner to
    // remove before it opens the file now there.
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    auto other = DB::Open(path);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other->HasTable("tasks")) << "the handle wrote into the file moved in";
    EXPECT_TRUE(*other->HasTable("marker"));
    ASSERT_TRUE(other->Close());
  }
}

TEST_P(MovedFileTest, NewConnectionsOntoTheFileAtThePathAreRefused) {
  // One connection stays pinned, so the next statement needs another.
  auto tx = db_.Begin(TxMode::Deferred);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Model<Task>().Count());
  GetParam().act(dir_ + "/test.db", dir_);
  auto count = db_.Model<Task>().Count();
  ASSERT_FALSE(count);
  ExpectMovedCodes(count.error());
  EXPECT_TRUE(db_.moved());
  EXPECT_TRUE(tx->Model<Task>().Count()) << "the pinned connection still reads its file";
  EXPECT_EQ(fs::exists(dir_ + "/test.db"), std::string(GetParam().name) == "AnotherFileMovedOverIt")
      << "a missing file was made anew";
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedFileTest, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

using FileTest = OrmTest;

TEST_F(FileTest, AFileInPlaceIsNotMoved) {
  const std::string path = dir_ + "/test.db";
  // Written in place (the same file), as a copy back over it does.
  auto other = DB::Open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("CREATE TABLE beside (x text)"));
  ASSERT_TRUE(other->Close());
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(db_.CheckFile());
  Task t{.Id = "t1"};
  EXPECT_TRUE(db_.Create(t));
  EXPECT_FALSE(db_.moved());
}

// Read-only connections --------------------------------------------------------

TEST_F(FileTest, AConnectionThatFailedReadOnlyIsNotReused) {
  db_.SetMaxOpenConns(1);
  // The one connection now refuses writes, as one that opened the file
  // while it was not writable does.
  ASSERT_TRUE(db_.Exec("PRAGMA query_only = 1"));
  Task t{.Id = "t1"};
  auto refused = db_.Create(t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(SQLiteErrorCodes(refused.error())->code, SQLITE_READONLY);
  EXPECT_EQ(db_.Stats().open, 0) << "the failed connection went back to the pool";
  EXPECT_TRUE(db_.Create(t)) << "the next write did not get a fresh connection";
}

TEST_F(FileTest, ConnectionsThatOpenedReadOnlyAreNotPooled) {
  auto ro = DB::Open("file:" + dir_ + "/test.db?mode=ro", Opts());
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_TRUE(ro->Model<Task>().Count());
  EXPECT_EQ(ro->Stats().idle, 0);
  EXPECT_EQ(ro->Stats().open, 0);
  Task t{.Id = "t1"};
  auto refused = ro->Create(t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(SQLiteErrorCodes(refused.error())->code, SQLITE_READONLY);
  ASSERT_TRUE(ro->Close());
}

// Journal size limit -------------------------------------------------------------

struct Limit {
  const char* name;
  int64_t limit;
  bool cut;  // the -wal is back at or under the limit after the checkpoint
};

class JournalLimitTest : public OrmTest, public ::testing::WithParamInterface<Limit> {};

TEST_P(JournalLimitTest, WalAfterACheckpoint) {
  const Limit& l = GetParam();
  Options o = Opts();
  o.journal_size_limit = l.limit;
  const std::string path = dir_ + "/limited.db";
  auto db = DB::Open(path, o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db->AutoMigrate<Task>());
  {
    // Every connection has the limit: one pinned, one beside it.
    auto tx = db->Begin(TxMode::Deferred);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->RawScalar<int64_t>("PRAGMA journal_size_limit").value_or(0), l.limit);
    EXPECT_EQ(db->RawScalar<int64_t>("PRAGMA journal_size_limit").value_or(0), l.limit);
  }
  const std::string filler(4000, 'x');
  ASSERT_TRUE(db->Transaction([&](Tx& tx) -> Status {
    for (int i = 0; i < 300; ++i) {
      Task t{.Id = "big" + std::to_string(i), .Title = filler};
      if (auto st = tx.Create(t); !st) return st;
    }
    return {};
  }));
  const std::string wal = path + "-wal";
  ASSERT_GT(fs::file_size(wal), 1u << 20);
  ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(PASSIVE)"));
  Task small{.Id = "small"};
  ASSERT_TRUE(db->Create(small));  // restarts the -wal from its start
  if (l.cut) {
    EXPECT_LE(fs::file_size(wal), static_cast<uintmax_t>(l.limit));
  } else {
    EXPECT_GT(fs::file_size(wal), 1u << 20);
  }
  ASSERT_TRUE(db->Close());
}

INSTANTIATE_TEST_SUITE_P(Limits, JournalLimitTest,
                         ::testing::Values(Limit{"None", -1, false}, Limit{"SixtyFourKiB", 64 << 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Statement journals -------------------------------------------------------------

// A statement inside a savepoint journals every page it changes. Past its
// room in memory the journal goes on in a temporary file, and a statement
// that fails there must still put every row back.
class StatementJournalTest : public OrmTest, public ::testing::WithParamInterface<int> {};

TEST_P(StatementJournalTest, AFailedStatementPutsEveryRowBack) {
  const int rows = GetParam();
  const std::string filler(3000, 'x');
  ASSERT_TRUE(db_.Transaction([&](Tx& tx) -> Status {
    for (int i = 0; i < rows; ++i) {
      Task t{.Id = "r" + std::to_string(i), .Title = filler};
      if (auto st = tx.Create(t); !st) return st;
    }
    return {};
  }));
  const std::string last = "r" + std::to_string(rows - 1);
  ASSERT_TRUE(db_.Transaction([&](Tx& tx) -> Status {
    auto sp = tx.Begin();
    if (!sp) return std::unexpected(sp.error());
    // Fails on the last row written, after all the others changed.
    auto failed = sp->Exec("UPDATE tasks SET title = 'changed', deadline_at = CASE WHEN id = ? THEN NULL ELSE 1 END",
                           last);
    EXPECT_FALSE(failed);
    if (failed) return {};
    auto codes = SQLiteErrorCodes(failed.error());
    EXPECT_TRUE(codes && codes->code == SQLITE_CONSTRAINT) << failed.error().message();
    auto n = sp->Exec("UPDATE tasks SET deadline_at = 2");
    if (!n) return std::unexpected(n.error());
    EXPECT_EQ(*n, rows);
    return sp->Commit();
  }));
  EXPECT_EQ(db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE title = ? AND deadline_at = 2", filler).value_or(-1),
            rows);
  EXPECT_EQ(db_.RawScalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

// The journal is the statement's safety copy: with no room on disk for it
// to spill, the statement fails and every row stays as it was.
TEST_F(StatementJournalTest, ASpillWithNoRoomChangesNothing) {
  e2e::SmallDisk disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const std::string filler(3000, 'x');
  ASSERT_TRUE(db_.Transaction([&](Tx& tx) -> Status {
    for (int i = 0; i < 2000; ++i) {
      Task t{.Id = "r" + std::to_string(i), .Title = filler};
      if (auto st = tx.Create(t); !st) return st;
    }
    return {};
  }));
  // Temporary files of this process go to the small disk meanwhile.
  sqlite3_temp_directory = sqlite3_mprintf("%s", disk.dir().c_str());
  Status st = db_.Transaction([&](Tx& tx) -> Status {
    auto sp = tx.Begin();
    if (!sp) return std::unexpected(sp.error());
    auto n = sp->Exec("UPDATE tasks SET title = 'changed'");
    if (!n) return std::unexpected(n.error());
    return sp->Commit();
  });
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = nullptr;
  ASSERT_FALSE(st.has_value());
  auto codes = SQLiteErrorCodes(st.error());
  EXPECT_TRUE(codes && codes->code == SQLITE_FULL) << st.error().message();
  EXPECT_EQ(db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE title = ?", filler).value_or(-1), 2000);
  EXPECT_EQ(db_.RawScalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

// A temporary database journals its pages the same way, past the same room.
TEST_F(StatementJournalTest, ATemporaryTableWritesPastItsJournalsRoom) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/test.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err != nullptr ? err : "";
    sqlite3_free(err);
    return rc == SQLITE_OK ? std::string() : msg.empty() ? "error" : msg;
  };
  EXPECT_EQ(exec("CREATE TABLE temp.t (id INTEGER PRIMARY KEY, x TEXT NOT NULL); "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                 "INSERT INTO temp.t SELECT i, printf('%.3000c', 'x') FROM n"),
            "");
  EXPECT_EQ(exec("BEGIN; UPDATE temp.t SET x = 'y'; COMMIT"), "");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM temp.t WHERE x = 'y'", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2000);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// A few pages (in memory) and a few megabytes (spilled to a file).
INSTANTIATE_TEST_SUITE_P(Sizes, StatementJournalTest, ::testing::Values(8, 2000),
                         [](const auto& info) { return "Rows" + std::to_string(info.param); });

}  // namespace
}  // namespace taskwren::orm::testing
