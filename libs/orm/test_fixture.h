/*
 * Sets up one database per test: SetUp makes a fresh temporary directory, opens test.db there with
 * Opts(), switches it to WAL, creates the tables for Note, Task, Item and Attempt, then empties
 * the log. Opts() points every database's log sink at the one log_ string and its clock at now_,
 * so a test opening a second database in dir_ shares both. Tests read the log with Log(), count
 * matches with Occurrences(), move time with Advance() and read stored values through Cell().
 * TearDown closes db_ and deletes the directory with everything tests put there.
 */
#pragma once
// Records and a fixture shared by the orm tests: a database file in a fresh
// temporary directory, a log sink that captures entries, and a clock the
// test moves by hand.
#include <absl/time/civil_time.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "libs/orm/orm.h"
#include "libs/timeutil/dbtime.h"

namespace taskwren::orm::testing {

using timeutil::Time;

// Standard model block plus one member of every kind.
struct Note {
  int64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string UserId;
  std::string Title;
  bool Pinned = false;
  int Priority = 0;
  double Score = 0;
  std::optional<int64_t> Rank;
  std::optional<std::string> Memo;
  std::optional<Time> DoneAt;

  static const Table<Note>& OrmTable() {
    // A function-local static, built once on first call; every caller shares the same Table. The
    // Default arguments are SQL text, so "false" and "0" become column defaults rather than C++
    // values.
    static const Table<Note> t = Table<Note>("notes")
                                     .StandardModel(&Note::ID, &Note::CreatedAt, &Note::UpdatedAt, &Note::DeletedAt)
                                     .Column(&Note::UserId, "user_id", "text")
                                     .Column(&Note::Title, "title", "text")
                                     .Column(&Note::Pinned, "pinned", "numeric").NotNull().Default("false")
                                     .Column(&Note::Priority, "priority", "integer").NotNull().Default("0")
                                     .Column(&Note::Score, "score", "real")
                                     .Column(&Note::Rank, "rank", "integer")
                                     .Column(&Note::Memo, "memo", "text")
                                     .Column(&Note::DoneAt, "done_at", "datetime")
                                     .Index("idx_notes_user_title", {"user_id", "title"});
    return t;
  }
};

// A text key declared at table level, row times, deleted_at without index.
struct Task {
  std::string Id;
  std::string UserId;
  std::string Title;
  int64_t DeadlineAt = 0;
  std::optional<Time> CompletedAt;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static const Table<Task>& OrmTable() {
    // The key is a text column the caller must fill, since it has no AutoIncrement; CreatedAt,
    // UpdatedAt and DeletedAt name the row-time members one by one instead of using StandardModel.
    static const Table<Task> t = Table<Task>("tasks")
                                     .Column(&Task::Id, "id", "text").PrimaryKey()
                                     .Column(&Task::UserId, "user_id", "text")
                                     .Column(&Task::Title, "title", "text")
                                     .Column(&Task::DeadlineAt, "deadline_at", "integer").NotNull().Default("0")
                                     .Column(&Task::CompletedAt, "completed_at", "datetime")
                                     .CreatedAt(&Task::CreatedAt)
                                     .UpdatedAt(&Task::UpdatedAt)
                                     .DeletedAt(&Task::DeletedAt, false);
    return t;
  }
};

// The tree node of a task, also soft-deleted, for joins.
struct Item {
  std::string Id;
  std::string UserId;
  bool Deleted = false;
  int64_t Num = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static const Table<Item>& OrmTable() {
    static const Table<Item> t = Table<Item>("items")
                                     .Column(&Item::Id, "id", "text").PrimaryKey()
                                     .Column(&Item::UserId, "user_id", "text")
                                     .Column(&Item::Deleted, "deleted", "numeric")
                                     .Column(&Item::Num, "num", "integer")
                                     .CreatedAt(&Item::CreatedAt)
                                     .UpdatedAt(&Item::UpdatedAt)
                                     .DeletedAt(&Item::DeletedAt, false);
    return t;
  }
};

// No row times, no soft deletion, a unique index over three columns.
struct Attempt {
  int64_t ID = 0;
  std::string UserID;
  std::string MissionID;
  int64_t DeadlineAt = 0;
  Time AttemptedAt;
  int SuccessCount = 0;

  static const Table<Attempt>& OrmTable() {
    // The unique index refuses a second row with the same user_id, mission_id and deadline_at.
    static const Table<Attempt> t =
        Table<Attempt>("attempts")
            .Column(&Attempt::ID, "id", "integer").AutoIncrement()
            .Column(&Attempt::UserID, "user_id", "text").NotNull()
            .Column(&Attempt::MissionID, "mission_id", "text").NotNull()
            .Column(&Attempt::DeadlineAt, "deadline_at", "integer").NotNull()
            .Column(&Attempt::AttemptedAt, "attempted_at", "datetime").NotNull()
            .Column(&Attempt::SuccessCount, "success_count", "integer").NotNull().Default("0")
            .UniqueIndex("idx_attempt_event", {"user_id", "mission_id", "deadline_at"});
    return t;
  }
};

// A join row: task columns plus two of its item.
struct TaskWithItem {
  std::string Id;
  std::string Title;
  bool Deleted = false;
  int64_t Num = 0;

  static const Table<TaskWithItem>& OrmTable() {
    // The table name is empty and SetUp migrates no table for this type; only its four columns are
    // declared.
    static const Table<TaskWithItem> t = Table<TaskWithItem>("")
                                             .Column(&TaskWithItem::Id, "id", "text")
                                             .Column(&TaskWithItem::Title, "title", "text")
                                             .Column(&TaskWithItem::Deleted, "deleted", "numeric")
                                             .Column(&TaskWithItem::Num, "num", "integer");
    return t;
  }
};

inline absl::TimeZone LocalZone() { return timeutil::LocalZone(); }

class OrmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in tmpl in place; dir_ copies the result before tmpl leaves
    // scope.
    char tmpl[] = "/tmp/orm_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // 2025-03-01 08:30:00 in the local zone plus 500000000 ns, so the clock starts half a second
    // past the minute and stored times carry a fraction.
    now_ = absl::ToUnixNanos(absl::FromCivil(absl::CivilSecond(2025, 3, 1, 8, 30, 0), LocalZone())) + 500000000;
    // Opts() captures this, so the fixture must outlive every database opened with it.
    auto db = DB::Open(dir_ + "/test.db", Opts());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_.Exec("PRAGMA journal_mode=WAL"));
    // The braced list runs all four migrations first, in order; the loop then stops the test at
    // the first one that failed.
    for (auto st : {db_.AutoMigrate<Note>(), db_.AutoMigrate<Task>(), db_.AutoMigrate<Item>(),
                    db_.AutoMigrate<Attempt>()})
      ASSERT_TRUE(st) << st.error().message();
    // Drops what migration wrote, so tests see only their own entries.
    ClearLog();
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }

  Options Opts() {
    Options o;
    o.log_sink = [this](std::string_view e) {
      // The sink can be called from several threads at once, as the concurrent-writer tests do.
      std::lock_guard lk(log_mu_);
      log_.append(e);
    };
    o.clock = [this] { return Now(); };
    return o;
  }

  // Reads now_ atomically, so a clock call on another thread sees a whole value while Advance
  // runs.
  Time Now() const { return timeutil::InZone(absl::FromUnixNanos(now_.load()), LocalZone()); }
  // Advance(absl::Seconds(2)) adds 2000000000 to now_.
  void Advance(absl::Duration d) { now_ += absl::ToInt64Nanoseconds(d); }

  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lk(log_mu_);
    log_.clear();
  }
  static size_t Occurrences(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    // The next search starts one past the last match, so overlapping matches count: "aaa" holds
    // "aa" twice.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  // The stored text of one cell, by raw SQL.
  std::string Cell(const std::string& sql) {
    auto v = db_.RawScalar<std::optional<std::string>>(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    // A NULL cell and a failed query both return "<null>"; the failure is also recorded by the
    // EXPECT above.
    return v && *v ? **v : "<null>";
  }

  std::string dir_;
  std::atomic<int64_t> now_{0};
  DB db_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace taskwren::orm::testing
