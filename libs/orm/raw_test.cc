// Raw SQL: typed result cells, scans, named parameters, errors and the
// handle itself (pool, connection settings, closing).
#include <fstream>
#include <thread>
#include <tuple>

#include "libs/orm/reaper.h"
#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using RawTest = OrmTest;

struct DeadlineRow {  // a migration's read row: NULL reads as empty text
  std::string MissionID;
  std::string DeadlineRaw;
  std::optional<int64_t> Unix;

  // Column names are matched against result columns in RawScan; result columns with no mapping,
  // like "extra" below, are ignored.
  static const Table<DeadlineRow>& OrmTable() {
    static const Table<DeadlineRow> t = Table<DeadlineRow>("")
                                            .Column(&DeadlineRow::MissionID, "mission_id", "text")
                                            .Column(&DeadlineRow::DeadlineRaw, "deadline_raw", "text")
                                            .Column(&DeadlineRow::Unix, "unix", "integer");
    return t;
  }
};

TEST_F(RawTest, RowsCarryNamesAndTypedCells) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE kinds (i integer, r real, t text, b blob, d datetime, f boolean, n text)"));
  // Binds one value of each kind, including a Blob and a null pointer for NULL.
  ASSERT_TRUE(db_.Exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?)", 42, 1.5, "txt", Blob{"\x01\x02"}, Now(), true,
                       nullptr));
  // Text in a datetime column that is not a time, to check how it reads back.
  ASSERT_TRUE(db_.Exec("INSERT INTO kinds (d) VALUES ('garbage')"));
  auto rs = db_.Raw("SELECT i, r, t, b, d, f, n, i + 1 AS expr FROM kinds ORDER BY rowid");
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_EQ(rs->columns, (std::vector<std::string>{"i", "r", "t", "b", "d", "f", "n", "expr"}));
  ASSERT_EQ(rs->rows.size(), 2u);
  const auto& row = rs->rows[0];
  EXPECT_EQ(row[0], Value(int64_t{42}));
  EXPECT_EQ(row[1], Value(1.5));
  EXPECT_EQ(row[2], Value(std::string("txt")));
  EXPECT_EQ(row[3], Value(Blob{"\x01\x02"}));
  ASSERT_TRUE(std::holds_alternative<Time>(row[4])) << "datetime columns read as times";
  EXPECT_EQ(std::get<Time>(row[4]), Now());
  EXPECT_EQ(row[5], Value(true)) << "boolean columns read as bools";
  EXPECT_TRUE(IsNull(row[6]));
  // An expression column has no declared type and reads as a plain integer.
  EXPECT_EQ(row[7], Value(int64_t{43}));
  EXPECT_EQ(rs->rows[1][4], Value(std::string("garbage"))) << "unparsable time text stays text";

  auto empty = db_.Raw("SELECT i, t FROM kinds WHERE 0");
  ASSERT_TRUE(empty);
  // Column names come from the statement itself, so they are present even when no row is returned.
  EXPECT_EQ(empty->columns, (std::vector<std::string>{"i", "t"})) << "names even without rows";
  EXPECT_TRUE(empty->rows.empty());
}

TEST_F(RawTest, ScansIntoRecordsAndScalars) {
  for (auto [id, raw] : {std::pair{"a", "2024-05-01"}, {"b", ""}}) {
    Task t{.Id = id, .UserId = "u", .Title = raw};
    ASSERT_TRUE(db_.Create(t));
  }
  // Forces a real NULL into the column scanned as DeadlineRaw.
  ASSERT_TRUE(db_.Exec("UPDATE tasks SET title = NULL WHERE id = 'b'"));
  // NULL AS unix scans into an empty optional, and the extra column has no member, so it is
  // skipped.
  auto rows = db_.RawScan<DeadlineRow>(
      "SELECT id AS mission_id, title AS deadline_raw, NULL AS unix, 'ignored' AS extra FROM tasks ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].DeadlineRaw, "2024-05-01");
  EXPECT_EQ((*rows)[1].DeadlineRaw, "") << "NULL reads as empty text";
  EXPECT_FALSE((*rows)[1].Unix);

  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE user_id = ?", "u"), 2);
  // NULL reads as nullopt into an optional target, but as empty text into a plain string.
  EXPECT_EQ(*db_.RawScalar<std::optional<std::string>>("SELECT NULL"), std::nullopt);
  EXPECT_EQ(*db_.RawScalar<std::string>("SELECT NULL"), "");
  EXPECT_EQ(*db_.RawScalar<Time>("SELECT created_at FROM tasks WHERE id = 'a'"), Now());
  // strftime('%s') over stored time text gives Unix seconds.
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT CAST(strftime('%s', created_at) AS INTEGER) FROM tasks WHERE id = 'a'"),
            Now().UnixSeconds());
}

TEST_F(RawTest, NamedParameters) {
  for (auto [id, user] : {std::pair{"a", "me"}, {"b", "me"}, {"c", "other"}}) {
    Task t{.Id = id, .UserId = user};
    ASSERT_TRUE(db_.Create(t));
  }
  // One Named value fills both @uid uses, and a name given with its ":" prefix still binds; me's
  // tasks are a and b, both kept by the OR, so the count is 2.
  auto n = db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE user_id = @uid AND (id <> :skip OR user_id = @uid)",
                                  Named("uid", "me"), Named(":skip", "a"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // A "$" named parameter mixes with a positional list: of me's tasks, only b is in {b, c}.
  auto mixed = db_.Raw("SELECT id FROM tasks WHERE user_id = $uid AND id IN ? ORDER BY id", Named("uid", "me"),
                       std::vector<std::string>{"b", "c"});
  ASSERT_TRUE(mixed) << mixed.error().message();
  ASSERT_EQ(mixed->rows.size(), 1u);
  EXPECT_EQ(mixed->rows[0][0], Value(std::string("b")));

  // A named parameter with no matching value is an ORM error.
  auto missing = db_.Raw("SELECT * FROM tasks WHERE user_id = @uid", Named("user", "me"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kOrmError));
}

TEST_F(RawTest, ExecRunsSeveralStatementsAndCountsChanges) {
  // Positional arguments are spread across the statements in order, "x" to the first insert and
  // "y" to the second; the result is the total change count, and the trailing comment is accepted.
  auto n = db_.Exec("INSERT INTO tasks (id, user_id) VALUES (?, 'u'); INSERT INTO tasks (id, user_id) VALUES (?, 'u');"
                    " -- trailing comment",
                    "x", "y");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*db_.Exec("UPDATE tasks SET title = 't'"), 2);
  EXPECT_EQ(*db_.Exec("PRAGMA journal_mode=WAL"), 0);
  // Raw refuses a text holding two statements.
  EXPECT_FALSE(db_.Raw("SELECT 1; SELECT 2")) << "queries take one statement";
}

TEST_F(RawTest, SQLiteErrorsCarryTheirCodes) {
  Task t{.Id = "a", .UserId = "u"};
  ASSERT_TRUE(db_.Create(t));
  auto dup = db_.Create(t);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: tasks.id");
  auto dup_codes = SQLiteErrorCodes(dup.error());
  ASSERT_TRUE(dup_codes);
  // The error carries SQLite's primary and extended result codes plus the system errno.
  EXPECT_EQ(std::tuple(dup_codes->code, dup_codes->extended_code, dup_codes->system_errno), std::tuple(19, 1555, 0));
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  // The unique-violation check still recognises the error after it is wrapped in another.
  EXPECT_TRUE(IsUniqueViolation(Error::Wrap("save", dup.error()))) << "seen through wraps";

  auto syntax = db_.Exec("SELEKT 1");
  ASSERT_FALSE(syntax);
  auto codes = SQLiteErrorCodes(syntax.error());
  ASSERT_TRUE(codes);
  EXPECT_EQ(std::tuple(codes->code, codes->extended_code, codes->system_errno), std::tuple(1, 1, 0));

  // The ORM's own refusal of an unconditioned Delete carries no SQLite codes.
  auto own = db_.Model<Task>().Delete();
  ASSERT_FALSE(own);
  EXPECT_FALSE(SQLiteErrorCodes(own.error()));
}

TEST_F(RawTest, ConnectionsGetBusyTimeoutAndNoForeignKeys) {
  // Hold one connection in a transaction so the next read opens another.
  auto tx = db_.Begin(TxMode::Deferred);
  ASSERT_TRUE(tx);
  // The busy timeout of 5000 ms is set on each connection, the held one and the newly opened one
  // alike.
  EXPECT_EQ(*tx->RawScalar<int64_t>("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(*db_.RawScalar<int64_t>("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(*db_.RawScalar<int64_t>("PRAGMA foreign_keys"), 0);
  EXPECT_EQ(*db_.RawScalar<std::string>("PRAGMA journal_mode"), "wal");
  // The open transaction keeps its connection, so the reads above needed a second one.
  EXPECT_EQ(db_.Stats().open, 2);
}

TEST_F(RawTest, PoolKeepsToItsLimits) {
  db_.SetMaxOpenConns(3);
  db_.SetMaxIdleConns(2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::atomic<int> peak{0};
  // Twelve threads each run twenty reads against a pool capped at three open connections, sampling
  // the open count after each read.
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < 20; ++r) {
        if (!db_.RawScalar<int64_t>("SELECT count(*) FROM tasks")) ++failures;
        int open = db_.Stats().open;
        int p = peak.load();
        // Raises the recorded peak only while this sample is higher; on a failed exchange p is
        // reloaded with the current peak and the check runs again.
        while (open > p && !peak.compare_exchange_weak(p, open)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(db_.Stats().idle, 3);
  // Once every thread has joined, no connection is still checked out.
  EXPECT_EQ(db_.Stats().in_use, 0);
}

// Under load the pool keeps what it opened (no reopening per request); the
// surplus over the idle count closes only after sitting unused.
TEST_F(RawTest, SurplusIdleConnectionsCloseOnlyWhenUnused) {
  Reaper reaper;
  ASSERT_TRUE(reaper.Start());
  Options o = Opts();
  // Registers the pool with the reaper, which closes idle connections beyond max_idle once they
  // pass idle_timeout.
  o.reaper = reaper.link();
  o.max_open = 8;
  o.max_idle = 2;
  o.idle_timeout = std::chrono::milliseconds(300);
  auto db = DB::Open(dir_ + "/pool.db", o);
  ASSERT_TRUE(db) << db.error().message();
  // Holds six transactions at once, so six connections are open together, then commits them all,
  // returning all six to idle.
  auto burst = [&] {
    std::vector<Tx> held;
    for (int i = 0; i < 6; ++i) {
      auto tx = db->Begin(TxMode::Deferred);
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(tx->RawScalar<int64_t>("SELECT count(*) FROM sqlite_master"));
      held.push_back(std::move(*tx));
    }
    for (auto& tx : held) ASSERT_TRUE(tx.Commit());
  };
  burst();
  // Right after a burst all six sit idle, beyond max_idle of 2, because the surplus is only closed
  // after it goes stale.
  EXPECT_EQ(db->Stats().idle, 6);
  EXPECT_EQ(db->Stats().open, 6);
  // Reused, not reopened, while in use within the time-out.
  for (int r = 0; r < 3; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    burst();
    EXPECT_EQ(db->Stats().open, 6);
  }
  // Polls for up to five seconds until the reaper has closed the surplus, leaving the two allowed
  // idle connections.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (db->Stats().open > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(db->Stats().open, 2);
  EXPECT_EQ(db->Stats().idle, 2);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(db->Stats().open, 0);
}

// Multi-row statements of ever new sizes do not pile up in the statement
// cache: its memory stays bounded whatever the sizes were.
TEST_F(RawTest, StatementCacheStaysBoundedOverManySizes) {
  // With a single connection every statement goes through one statement cache.
  db_.SetMaxOpenConns(1);
  size_t most = 0;
  // n grows by 7 up to 3000; each list length expands to a different placeholder count and so to a
  // different statement text.
  for (int n = 1; n <= 3000; n += 7) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(i);
    ASSERT_TRUE(db_.RawScalar<int64_t>("SELECT count(*) FROM tasks WHERE id IN ?", ids));
    most = std::max(most, db_.Stats().cached_statement_bytes);
  }
  EXPECT_GT(most, 0u);
  // The bound is 2 << 20 bytes, which is 2 MiB.
  EXPECT_LE(most, size_t{2} << 20) << "over " << (3000 / 7) << " statement sizes";
}

TEST_F(RawTest, OpenAndClose) {
  // A file in a missing directory cannot be created, which is reported as a SQLite error.
  auto missing_dir = DB::Open(dir_ + "/no/such/dir/x.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().Is(kSQLiteError));

  // Writes 4096 bytes of 'x' so the file exists but has no valid database header.
  std::ofstream(dir_ + "/garbage.db") << std::string(4096, 'x');
  auto garbage = DB::Open(dir_ + "/garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "file is not a database");

  // The copy shares the handle with db_, so closing one closes both.
  DB copy = db_;
  ASSERT_TRUE(db_.Ping());
  ASSERT_TRUE(db_.Close());
  EXPECT_TRUE(db_.Close()) << "closing twice is fine";
  EXPECT_TRUE(copy.closed()) << "copies share the handle";
  EXPECT_FALSE(copy.Ping());
  // Queries on a closed handle fail with an ORM message, not a SQLite error.
  auto after = copy.Model<Task>().Find();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "orm: database is closed");

  // The file opens again through a new handle.
  auto again = DB::Open(dir_ + "/test.db", Opts());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again->HasTable("tasks"));
  db_ = *again;
}

}  // namespace
}  // namespace taskwren::orm::testing

namespace taskwren::orm::testing {
namespace {

// Times of different offsets order by instant through instant_key, where
// their texts do not.
TEST_F(RawTest, InstantKeyOrdersTimesByInstant) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE stamps (id text, at datetime)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO stamps VALUES "
                       "('a', '2025-12-31 16:30:00+00:00'),"             // 2026-01-01 00:30 +08:00
                       "('b', '2026-01-01 00:10:00+08:00'),"             // earlier than a
                       "('c', '2026-01-01 00:30:00.000000001+08:00'),"   // a plus 1 ns
                       "('d', '2025-12-31 11:30:00-05:00'),"             // equal to a
                       "('e', 1767198600),"                              // Unix seconds of a
                       "('f', 'garbage'), ('g', NULL)"));
  // Concatenates matching ids in id order, for example "acde".
  auto ids = [&](const std::string& where, auto... args) {
    auto rs = db_.Raw("SELECT id FROM stamps WHERE " + where + " ORDER BY id", args...);
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().message());
    std::string out;
    if (rs)
      for (const auto& r : rs->rows) out += std::get<std::string>(r[0]);
    return out;
  };
  // Against 00:20 +08:00: b at 00:10 is earlier, while a, d and e are the same 00:30 instant and c
  // is 1 ns later; the unparsable text and the NULL have no key, leaving "acde".
  EXPECT_EQ(ids("instant_key(at) > instant_key('2026-01-01 00:20:00+08:00')"), "acde");
  // c misses equality by its single nanosecond.
  EXPECT_EQ(ids("instant_key(at) = instant_key('2025-12-31 16:30:00+00:00')"), "ade");
  EXPECT_EQ(ids("instant_key(at) < instant_key(?)", Now()), "") << "all after 2025-03-01";
  // A bound bound as a time value, in another offset than the rows.
  Time bound{absl::FromCivil(absl::CivilSecond(2025, 12, 31, 16, 30, 0), absl::UTCTimeZone()), 0};
  // Only c lies strictly after a's instant.
  EXPECT_EQ(ids("instant_key(at) > instant_key(?)", bound), "c");
  // b lies before the bound, and a, d and e are equal to it.
  EXPECT_EQ(ids("instant_key(at) <= instant_key(?)", bound), "abde");
  // Both the unparsable text and the NULL give a NULL key.
  EXPECT_EQ(ids("instant_key(at) IS NULL"), "fg");
  // Plain text comparison gets these wrong, which is why the function exists.
  EXPECT_EQ(ids("at > '2026-01-01 00:20:00+08:00'"), "cf");
}

}  // namespace
}  // namespace taskwren::orm::testing
