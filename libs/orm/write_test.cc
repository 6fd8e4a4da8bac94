// Record writes: stamping, create/save, list saves (plain and guarded),
// insert-or-ignore and chunking under the variable limit.
#include <gmock/gmock.h>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using WriteTest = OrmTest;

// Create stamps both times because created_at is zero, then binds null for the zero auto-increment
// id, leaving that column out of the insert, and copies the connection's last rowid back into ID;
// this is the first row, so the id is 1.
TEST_F(WriteTest, CreateStampsBothTimesAndFillsTheId) {
  Note n{.UserId = "u", .Title = "t", .Rank = 7, .Memo = "m"};
  ASSERT_TRUE(db_.Create(n));
  EXPECT_EQ(n.ID, 1);
  EXPECT_EQ(n.CreatedAt, Now());
  EXPECT_EQ(n.UpdatedAt, Now());
  // Time columns are stored as the text FormatDBTime gives, not as numbers, so the raw cell
  // matches the formatted fixture time.
  EXPECT_EQ(Cell("SELECT created_at FROM notes WHERE id = 1"), timeutil::FormatDBTime(Now()));
  EXPECT_EQ(Cell("SELECT deleted_at FROM notes WHERE id = 1"), "<null>");

  // Stamp replaces created_at only when it is zero, so a record that arrives with a time keeps it,
  // while updated_at is always overwritten.
  Time earlier = timeutil::FromUnix(1700000000);
  Note old{.CreatedAt = earlier, .Title = "old"};
  ASSERT_TRUE(db_.Create(old));
  EXPECT_EQ(old.ID, 2);
  auto back = db_.Model<Note>().Where("id = ?", 2).First();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CreatedAt, earlier) << "a record that carries created_at keeps it";
  EXPECT_EQ(back->UpdatedAt, Now());
}

// One record fills every member kind and one leaves them all at their defaults, so the read-back
// checks values both with and without content.
TEST_F(WriteTest, EveryMemberKindRoundTrips) {
  Time done = timeutil::FromUnix(1740000000);
  // Rank of 2^40 is beyond 32 bits, and the title mixes non-ASCII text with quotes; both go
  // through bound parameters rather than SQL text.
  Note n{.UserId = "u", .Title = "标题 \"q\"", .Pinned = true, .Priority = -3, .Score = 2.5, .Rank = int64_t{1} << 40,
         .Memo = "", .DoneAt = done};
  ASSERT_TRUE(db_.Create(n));
  Note empty{.Title = "empty"};
  ASSERT_TRUE(db_.Create(empty));

  auto got = db_.Model<Note>().Where("id = ?", n.ID).First();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, n.Title);
  EXPECT_TRUE(got->Pinned);
  EXPECT_EQ(got->Priority, -3);
  EXPECT_EQ(got->Score, 2.5);
  EXPECT_EQ(got->Rank, int64_t{1} << 40);
  // An empty optional string must come back as present and empty, distinct from the absent Memo of
  // the second record.
  EXPECT_EQ(got->Memo, std::optional<std::string>(""));
  EXPECT_EQ(got->DoneAt, done);
  EXPECT_EQ(Cell("SELECT pinned FROM notes WHERE id = 1"), "1");

  // Absent optionals are bound as null and must read back absent, not as zero values.
  auto none = db_.Model<Note>().Where("id = ?", empty.ID).First();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Pinned);
  EXPECT_FALSE(none->Rank);
  EXPECT_FALSE(none->Memo);
  EXPECT_FALSE(none->DoneAt);
  EXPECT_FALSE(none->DeletedAt);
}

// Rows written with raw SQL bypass the write checks, so the read path alone must reject cells it
// cannot convert.
TEST_F(WriteTest, UnreadableCellsFailTheRead) {
  ASSERT_TRUE(db_.Exec("INSERT INTO notes (title, priority, done_at) VALUES ('x', 0, 'not a time')"));
  auto r = db_.Model<Note>().Find();
  ASSERT_FALSE(r);
  // The error message has to name the offending column.
  EXPECT_NE(r.error().message().find("done_at"), std::string::npos) << r.error().message();
  ASSERT_TRUE(db_.Exec("UPDATE notes SET done_at = NULL, priority = 'high'"));
  EXPECT_FALSE(db_.Model<Note>().Find());
  // 99999999999 is larger than 2147483647, so it does not fit the int member.
  ASSERT_TRUE(db_.Exec("UPDATE notes SET priority = 99999999999"));
  EXPECT_FALSE(db_.Model<Note>().Find()) << "out of range for int";
}

// Task has a text key and no auto-increment column, so Save takes the upsert path, whose update
// list skips the created-at column.
TEST_F(WriteTest, SaveKeepsCreatedAtAndMovesUpdatedAt) {
  Task t{.Id = "t1", .UserId = "u", .Title = "first"};
  ASSERT_TRUE(db_.Create(t));
  Time created = Now();

  // The fixture clock moves forward so the new updated_at can be told apart from the created time.
  Advance(absl::Minutes(1));
  t.Title = "second";
  t.CreatedAt = timeutil::FromUnix(1);  // ignored for an existing row
  ASSERT_TRUE(db_.Save(t));
  auto got = db_.Model<Task>().Where("id = ?", "t1").First();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "second");
  EXPECT_EQ(got->CreatedAt, created);
  EXPECT_EQ(got->UpdatedAt, Now());

  Advance(absl::Minutes(1));
  ASSERT_TRUE(db_.Model<Task>().Where("id = ?", "t1").Update("title", "third"));
  got = db_.Model<Task>().Where("id = ?", "t1").First();
  EXPECT_EQ(got->UpdatedAt, Now()) << "update by condition stamps too";

  Advance(absl::Minutes(1));
  Time explicit_stamp = timeutil::FromUnix(1750000000);
  // Here the caller sets updated_at itself, and the test expects that value to be kept instead of
  // the clock's.
  ASSERT_TRUE(db_.Model<Task>().Where("id = ?", "t1").Update({{"title", "fourth"}, {"updated_at", explicit_stamp}}));
  EXPECT_EQ(db_.Model<Task>().Where("id = ?", "t1").First()->UpdatedAt, explicit_stamp)
      << "an update that sets updated_at itself keeps its value";

  // Save of a record with a zero auto-increment id creates it.
  Note n{.Title = "new"};
  // With a zero auto-increment id, SaveCore hands off to CreateCore, so the id gets filled exactly
  // as it does for Create.
  ASSERT_TRUE(db_.Save(n));
  EXPECT_EQ(n.ID, 1);
}

// UpdateNonZero is expected to write only the members of `change` that are non-zero, plus the
// updated stamp.
TEST_F(WriteTest, UpdateNonZeroLeavesEmptyFieldsAlone) {
  Note n{.UserId = "u", .Title = "keep", .Memo = "memo"};
  ASSERT_TRUE(db_.Create(n));
  Advance(absl::Seconds(1));
  Note change{.Priority = 5};
  auto r = db_.Model<Note>().Where("user_id = ?", "u").UpdateNonZero(change);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  auto got = db_.Model<Note>().First();
  EXPECT_EQ(got->Title, "keep");
  EXPECT_EQ(got->Memo, "memo");
  EXPECT_EQ(got->Priority, 5);
  EXPECT_EQ(got->UpdatedAt, Now());
  // An all-zero record gives nothing to set, and zero rows are reported.
  EXPECT_EQ(*db_.Model<Note>().Where("user_id = ?", "u").UpdateNonZero(Note{}), 0) << "nothing to change writes nothing";
}

// A list save is an insert with ON CONFLICT on the key that sets every other column except
// created_at from the excluded row.
TEST_F(WriteTest, ListSaveOverwritesEverythingButKeyAndCreatedAt) {
  std::vector<Task> first = {{.Id = "a", .UserId = "u", .Title = "A", .DeadlineAt = 5, .CompletedAt = Now()},
                             {.Id = "b", .UserId = "u", .Title = "B"}};
  // No rows exist yet, so both rows are inserted and the statement's change count is 2.
  auto n = db_.ListSave(first);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  Time created = Now();
  EXPECT_EQ(first[0].CreatedAt, created);
  EXPECT_EQ(first[0].UpdatedAt, created);

  Advance(absl::Hours(1));
  Time gone = Now();
  std::vector<Task> second = {
      // Every column replaced, completion cleared, row soft-deleted, and a
      // created_at that must not win.
      {.Id = "a", .UserId = "u", .Title = "", .DeadlineAt = 0, .CreatedAt = timeutil::FromUnix(1), .DeletedAt = gone},
      {.Id = "c", .UserId = "u", .Title = "C", .CreatedAt = timeutil::FromUnix(1700000000)},
  };
  // Row a hits the key conflict and is updated, and row c is inserted; each counts as one change,
  // which gives 2.
  n = db_.ListSave(second);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);

  auto rows = db_.Model<Task>().Unscoped().Order("id").Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const Task& a = (*rows)[0];
  EXPECT_EQ(a.Title, "");
  // The update copies zero and empty values as well, so a list save can clear a column, unlike
  // UpdateNonZero.
  EXPECT_EQ(a.DeadlineAt, 0);
  EXPECT_FALSE(a.CompletedAt);
  EXPECT_EQ(a.DeletedAt, gone);
  EXPECT_EQ(a.CreatedAt, created);
  EXPECT_EQ(a.UpdatedAt, Now());
  // Row b is not in the second list, so it keeps its first title and stamp.
  EXPECT_EQ((*rows)[1].Title, "B") << "rows not in the list are untouched";
  EXPECT_EQ((*rows)[1].UpdatedAt, created);
  EXPECT_EQ((*rows)[2].CreatedAt, timeutil::FromUnix(1700000000)) << "a new row keeps the created_at it carries";

  // A soft-deleted row comes back to life when saved with no deletion time.
  second[0].DeletedAt.reset();
  // A list of one with no deletion time binds null to deleted_at, and the default count then sees
  // all three rows again.
  ASSERT_TRUE(db_.ListSave(std::span<Task>(second.data(), 1)));
  EXPECT_EQ(*db_.Model<Task>().Count(), 3);
}

// A time repeated down a column is formatted once per statement and bound
// again; a different one, an absent one or the next statement's rows must
// still get their own text.
TEST_F(WriteTest, ListSaveWritesEachRowsOwnTimeTexts) {
  // a and b are 1.5 seconds apart, so they format to different texts.
  const Time a = timeutil::FromUnix(1700000000);
  Time b = a;
  b.instant += absl::Milliseconds(1500);
  struct Row {
    std::string id;
    std::optional<Time> completed, deleted;
  };
  // Each time column gets runs of equal, different and absent values; in completed_at with one
  // chunk, r0 formats a, r1 reuses it, r2 formats b, r3 binds null and leaves b cached, and r4
  // differs from b, so a is formatted again.
  const std::vector<Row> rows = {{"r0", a, std::nullopt}, {"r1", a, a},           {"r2", b, std::nullopt},
                                 {"r3", std::nullopt, b}, {"r4", a, std::nullopt}, {"r5", b, b},
                                 {"r6", b, a}};
  std::vector<Task> list;
  for (const Row& r : rows) list.push_back({.Id = r.id, .UserId = "u", .CompletedAt = r.completed, .DeletedAt = r.deleted});
  // The text cache lives for one Bind call and the scratch slots are reused by every chunk; chunk
  // 3 splits the seven rows into 3, 3 and 1, the last one running the remainder statement.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{50}}) {
    SCOPED_TRACE(chunk);
    // The table is emptied first, so each pass inserts all seven rows.
    ASSERT_TRUE(db_.Exec("DELETE FROM tasks"));
    ASSERT_TRUE(db_.ListSave(list, {.chunk_rows = chunk}));
    auto text = [](const std::optional<Time>& t) { return t ? timeutil::FormatDBTime(*t) : std::string("<null>"); };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.id);
      EXPECT_EQ(Cell("SELECT completed_at FROM tasks WHERE id = '" + r.id + "'"), text(r.completed));
      EXPECT_EQ(Cell("SELECT deleted_at FROM tasks WHERE id = '" + r.id + "'"), text(r.deleted));
      // All rows were stamped with the same instant, so updated_at repeats down the column.
      EXPECT_EQ(Cell("SELECT updated_at FROM tasks WHERE id = '" + r.id + "'"), timeutil::FormatDBTime(Now()));
    }
  }
}

// A guard column adds "WHERE excluded.user_id = tasks.user_id" to the update, so a key conflict
// with another owner's row changes nothing.
TEST_F(WriteTest, GuardedListSaveNeverOverwritesAnotherOwnersRow) {
  std::vector<Task> mine = {{.Id = "shared", .UserId = "alice", .Title = "alice's"}};
  ASSERT_TRUE(db_.ListSave(mine));

  Advance(absl::Minutes(1));
  std::vector<Task> theirs = {{.Id = "shared", .UserId = "bob", .Title = "bob's"},
                              {.Id = "bob-own", .UserId = "bob", .Title = "new"}};
  auto n = db_.ListSave(theirs, ListSaveOptions{.guard_column = "user_id"});
  ASSERT_TRUE(n) << n.error().message();
  // The shared row's conflict update is filtered out by the guard and counts as no change, leaving
  // only the insert of bob-own.
  EXPECT_EQ(*n, 1) << "only bob's new row is written";
  auto shared = db_.Model<Task>().Where("id = ?", "shared").First();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->UserId, "alice");
  EXPECT_EQ(shared->Title, "alice's");
  // The row was not rewritten, so its updated_at is still the time of alice's save.
  EXPECT_NE(shared->UpdatedAt, Now());
  EXPECT_TRUE(db_.Model<Task>().Where("id = ?", "bob-own").First());

  std::vector<Task> again = {{.Id = "shared", .UserId = "alice", .Title = "edited"}};
  n = db_.ListSave(again, ListSaveOptions{.guard_column = "user_id"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1) << "the owner's own row is updated";
  EXPECT_EQ(db_.Model<Task>().Where("id = ?", "shared").First()->Title, "edited");

  // Without the guard the same call would take the row over.
  ASSERT_TRUE(db_.ListSave(theirs));
  EXPECT_EQ(db_.Model<Task>().Where("id = ?", "shared").First()->UserId, "bob");

  // UpsertClause checks the guard name against the table before any row is bound or any statement
  // runs.
  EXPECT_FALSE(db_.ListSave(again, ListSaveOptions{.guard_column = "no_such"}));
}

// Records held by pointer (here every other one of a list, in reverse) are
// written and stamped where they lie, guarded and chunked as a list is;
// hooks hear each as a list of one.
TEST_F(WriteTest, ListSaveOfPointersWritesTheRecordsWhereTheyLie) {
  std::vector<Task> mine = {{.Id = "shared", .UserId = "alice", .Title = "alice's"}};
  ASSERT_TRUE(db_.ListSave(mine));
  Advance(absl::Minutes(1));

  // The optionals give each Task a fixed address, so the pointers stay valid and stamping writes
  // into these very objects.
  std::vector<std::optional<Task>> held;
  for (int i = 0; i < 7; ++i) held.emplace_back(Task{.Id = "t" + std::to_string(i), .UserId = "bob", .Title = "x"});
  held.emplace_back(Task{.Id = "shared", .UserId = "bob", .Title = "bob's"});
  std::vector<Task*> refs;
  // Walking down from index 7 and keeping the odd ones gives shared, t5, t3, t1: four records, in
  // reverse order.
  for (size_t i = held.size(); i-- > 0;)
    if (i % 2 == 1) refs.push_back(&*held[i]);
  std::vector<std::string> heard;
  db_.AddHook(HookOp::Create, "test:pointers", [&](const HookEvent& ev) {
    for (const Task& t : ev.AsList<Task>()) heard.push_back(t.Id);
  });
  // With two rows per chunk, the four records run as two statements inside one transaction,
  // because n exceeds the chunk.
  auto n = db_.ListSave(refs, ListSaveOptions{.chunk_rows = 2, .guard_column = "user_id"});
  db_.RemoveHook(HookOp::Create, "test:pointers");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3) << "t1, t3 and t5; alice's row stays hers";
  // For records held by pointer, the hook runs once per record in list order, and only the first
  // call carries the change count.
  EXPECT_EQ(heard, (std::vector<std::string>{"shared", "t5", "t3", "t1"}));
  EXPECT_EQ(held[1]->UpdatedAt, Now());
  // Only listed records are stamped, so held[0] keeps its zero time.
  EXPECT_EQ(held[0]->UpdatedAt, Time{}) << "a record not listed is not stamped";
  EXPECT_EQ(Cell("SELECT group_concat(id, ',') FROM (SELECT id FROM tasks WHERE user_id = 'bob' ORDER BY id)"),
            "t1,t3,t5");
  EXPECT_EQ(Cell("SELECT title FROM tasks WHERE id = 'shared'"), "alice's");
  // An empty list returns zero before any table check or statement.
  EXPECT_EQ(*db_.ListSave(std::vector<Task*>{}), 0);
}

// InsertOrIgnore builds "ON CONFLICT (user_id,mission_id,deadline_at) DO NOTHING", and a single
// record that inserts one row gets its zero id filled.
TEST_F(WriteTest, InsertOrIgnoreCountsOnlyInsertedRows) {
  Attempt first{.UserID = "u", .MissionID = "m", .DeadlineAt = 100, .AttemptedAt = Now()};
  auto n = db_.InsertOrIgnore(first, {"user_id", "mission_id", "deadline_at"});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(first.ID, 1);

  Attempt dup{.UserID = "u", .MissionID = "m", .DeadlineAt = 100, .AttemptedAt = Now(), .SuccessCount = 9};
  // The duplicate is skipped, and with zero changes the id is not filled.
  n = db_.InsertOrIgnore(dup, {"user_id", "mission_id", "deadline_at"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(dup.ID, 0) << "nothing inserted, no id";

  std::vector<Attempt> batch = {{.UserID = "u", .MissionID = "m", .DeadlineAt = 100},
                                {.UserID = "u", .MissionID = "m", .DeadlineAt = 200},
                                {.UserID = "v", .MissionID = "m", .DeadlineAt = 100}};
  // With no columns named, the clause is a bare ON CONFLICT DO NOTHING, which covers any
  // uniqueness conflict; the first row duplicates the stored one, so 2 are written.
  n = db_.InsertOrIgnore(std::span<Attempt>(batch));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // The stored row keeps the values from the first insert, not the 9 the skipped duplicate
  // carried.
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT success_count FROM attempts WHERE deadline_at = 100 AND user_id = 'u'"), 0);

  // Naming columns that are not the conflict turns the conflict into an error.
  Attempt clash{.UserID = "u", .MissionID = "m", .DeadlineAt = 200};
  // The zero id is bound as null, so the only clash is on the three columns, which are not the
  // named target, and SQLite reports a unique violation instead of skipping the row.
  auto err = db_.InsertOrIgnore(clash, {"id"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsUniqueViolation(err.error()));
}

// Fifteen columns, like a mission row.
struct Wide {
  std::string Id;
  std::string UserId;
  std::string Title;
  std::string Content;
  std::string StartText;
  int64_t DeadlineAt = 0;
  std::string EndText;
  std::string Rule;
  int64_t RepeatIndex = 0;
  std::optional<Time> CompletedAt;
  bool Pinned = false;
  int Priority = 0;
  Time ModifyAt;
  Time CreatedAt;
  Time UpdatedAt;

  // With fifteen columns, ChunkRows caps a statement at 30000 / 15 = 2000 rows.
  static const Table<Wide>& OrmTable() {
    static const Table<Wide> t = Table<Wide>("wides")
                                     .Column(&Wide::Id, "id", "text").PrimaryKey()
                                     .Column(&Wide::UserId, "user_id", "text")
                                     .Column(&Wide::Title, "title", "text")
                                     .Column(&Wide::Content, "content", "text")
                                     .Column(&Wide::StartText, "start_text", "text")
                                     .Column(&Wide::DeadlineAt, "deadline_at", "integer").NotNull().Default("0")
                                     .Column(&Wide::EndText, "end_text", "text").NotNull().Default("''")
                                     .Column(&Wide::Rule, "rule", "text")
                                     .Column(&Wide::RepeatIndex, "repeat_index", "integer")
                                     .Column(&Wide::CompletedAt, "completed_at", "datetime")
                                     .Column(&Wide::Pinned, "pinned", "numeric")
                                     .Column(&Wide::Priority, "priority", "integer")
                                     .Column(&Wide::ModifyAt, "modify_at", "datetime")
                                     .CreatedAt(&Wide::CreatedAt)
                                     .UpdatedAt(&Wide::UpdatedAt);
    return t;
  }
};

// Each row gets its own modify_at, so the time text cache misses on every row.
std::vector<Wide> WideRows(size_t n) {
  std::vector<Wide> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].Id = "id-" + std::to_string(i);
    rows[i].UserId = "u";
    rows[i].Title = "title " + std::to_string(i);
    rows[i].DeadlineAt = static_cast<int64_t>(i);
    rows[i].Priority = static_cast<int>(i % 4);
    rows[i].ModifyAt = timeutil::FromUnix(1700000000 + static_cast<int64_t>(i));
  }
  return rows;
}

TEST_F(WriteTest, ListSaveChunksUnderTheVariableLimitInOneTransaction) {
  ASSERT_TRUE(db_.AutoMigrate<Wide>());
  DB logged = db_.Debug();
  auto rows = WideRows(5000);  // 75,000 values, more than one statement may hold
  ClearLog();
  // At the default 50 rows per statement, 5000 rows take 100 inserts, and since 5000 is more than
  // 50, they run in one transaction.
  auto n = logged.ListSave(rows);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5000);
  std::string log = Log();
  EXPECT_EQ(Occurrences(log, "INSERT INTO \"wides\""), 100u) << "statements of 50 rows";
  EXPECT_EQ(Occurrences(log, "BEGIN IMMEDIATE"), 1u);
  EXPECT_EQ(Occurrences(log, "COMMIT"), 1u);
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM wides"), 5000);
  auto last = db_.Model<Wide>().Where("id = ?", "id-4999").First();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->DeadlineAt, 4999);
  EXPECT_EQ(last->ModifyAt, timeutil::FromUnix(1700004999));

  // A larger chunk request is capped so a statement stays under the limit.
  ClearLog();
  // The 5000 asked for is capped to 2000; the 1000-row remainder has a shape of its own, which is
  // prepared but not kept in the cache.
  ASSERT_TRUE(logged.ListSave(rows, ListSaveOptions{.chunk_rows = 5000}));
  EXPECT_EQ(Occurrences(Log(), "INSERT INTO \"wides\""), 3u) << "2000 + 2000 + 1000";

  // The order-tree merge writes chunks of 1000 items.
  ClearLog();
  auto few = WideRows(2500);
  // 2500 rows at 1000 per chunk run as 1000, 1000 and 500.
  ASSERT_TRUE(logged.ListSave(few, ListSaveOptions{.chunk_rows = 1000}));
  EXPECT_EQ(Occurrences(Log(), "INSERT INTO \"wides\""), 3u);
}

// A time that does not parse fails the test and yields the zero time, so the remaining cases still
// run.
Time Rfc(std::string_view text) {
  auto t = timeutil::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

TEST(StorableTime, FourDigitYearsInEveryZoneAndTheZeroTime) {
  struct Case {
    const char* time;
    bool storable;
  };
  // Instants that some server zone would write with a five-digit or
  // negative year are refused; the zero time and the edges are kept.
  const Case cases[] = {
      {"9999-12-31T23:00:00Z", false},
      {"0000-12-31T23:00:00-08:00", false},
      {"0001-01-01T00:00:00Z", true},
      {"0001-01-01T08:00:00+08:00", true},
      {"0001-01-01T12:00:00Z", false},
      {"0001-01-02T00:00:00Z", true},
      {"9999-12-30T23:59:59Z", true},
      {"9999-12-31T00:00:00Z", false},
      {"2024-05-01T10:00:00+08:00", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStorableTime(Rfc(c.time)), c.storable) << c.time;
}

// CheckStorable runs while the rows are bound, before any step, so a refused time fails the write
// without touching the table.
TEST_F(WriteTest, EveryWriteRefusesAnUnstorableTimeAndWritesNothing) {
  const Time bad = Rfc("9999-12-31T23:00:00Z");
  const std::string kRefused = "orm: time 9999-12-31T23:00:00+00:00 cannot be stored";
  auto refused = [&](const Error& e, std::string_view where) {
    EXPECT_TRUE(e.Is(kOrmError)) << e.message();
    EXPECT_THAT(e.message(), ::testing::StartsWith(kRefused)) << e.message();
    EXPECT_THAT(e.message(), ::testing::HasSubstr(where)) << e.message();
  };
  auto count = [&](const char* table) { return *db_.RawScalar<int64_t>(std::string("SELECT count(*) FROM ") + table); };

  Note n{.Title = "n", .DoneAt = bad};
  auto created = db_.Create(n);
  ASSERT_FALSE(created);
  refused(created.error(), "notes.done_at");
  // SetRowid runs only after a successful step, so the id stays zero.
  EXPECT_EQ(n.ID, 0);
  EXPECT_EQ(count("notes"), 0);

  // Stamp leaves a nonzero created_at as it is, so the bad time reaches binding through Save's
  // upsert.
  Task t{.Id = "t1", .Title = "t", .CreatedAt = bad};
  auto saved = db_.Save(t);
  ASSERT_FALSE(saved);
  refused(saved.error(), "tasks.created_at");
  EXPECT_EQ(count("tasks"), 0);

  // One bad row in the last of several chunks: the whole list is undone.
  std::vector<Task> list;
  for (int i = 0; i < 30; ++i) list.push_back(Task{.Id = "l" + std::to_string(i), .Title = "l"});
  list.back().CompletedAt = bad;
  // Thirty rows at 7 per chunk run as 7, 7, 7, 7 and 2; the bad row is in the fifth statement, and
  // rolling back the surrounding transaction undoes the first four.
  auto listed = db_.ListSave(list, ListSaveOptions{.chunk_rows = 7});
  ASSERT_FALSE(listed);
  refused(listed.error(), "tasks.completed_at");
  // InsertOrIgnore uses the default chunk, so all thirty rows are bound in one statement and
  // refused before it runs.
  auto ignored = db_.InsertOrIgnore(std::span<Task>(list));
  ASSERT_FALSE(ignored);
  refused(ignored.error(), "tasks.completed_at");
  EXPECT_EQ(count("tasks"), 0);

  // Statement arguments of writes: updates by condition and raw SQL.
  Note ok{.Title = "ok"};
  ASSERT_TRUE(db_.Create(ok));
  auto updated = db_.Model<Note>().Where("id = ?", ok.ID).Update("done_at", bad);
  ASSERT_FALSE(updated);
  refused(updated.error(), "outside the years 1 to 9999");
  Note changes{.DoneAt = bad};
  ASSERT_FALSE(db_.Model<Note>().Where("id = ?", ok.ID).UpdateNonZero(changes));
  auto raw = db_.Exec("INSERT INTO notes (title, priority, done_at) VALUES ('raw', 0, ?)", bad);
  ASSERT_FALSE(raw);
  refused(raw.error(), "outside the years 1 to 9999");
  // Only the record created with no bad time is in the table, and its done_at is still null.
  EXPECT_EQ(count("notes"), 1);
  EXPECT_EQ(Cell("SELECT done_at FROM notes"), "<null>");

  // Reads may still compare with any instant.
  auto found = db_.Model<Note>().Where("instant_key(created_at) < instant_key(?)", bad).Find();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 1u);
}

// Row id-3200 is in the 65th statement of 50 rows, so 64 chunks have already run inside the
// transaction when the trigger aborts.
TEST_F(WriteTest, AFailingChunkRollsBackTheWholeListSave) {
  ASSERT_TRUE(db_.AutoMigrate<Wide>());
  auto rows = WideRows(3500);
  ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse BEFORE INSERT ON wides WHEN NEW.id = 'id-3200' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto n = db_.ListSave(rows);
  ASSERT_FALSE(n);
  // The trigger's message comes back unchanged, and the rollback leaves the table empty.
  EXPECT_EQ(n.error().message(), "refused");
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM wides"), 0);
}

}  // namespace
}  // namespace taskwren::orm::testing
