/*
 * Tests the mission module against the database reached through db::DB: the merge rule, SyncBack's
 * filter, the completion stamps and SyncBackJSON's streamed text. MissionDBTest writes rows by raw
 * SQL, so every row time is exactly the one given, and reads them back through its own leases;
 * Snapshot before and after a call shows that the call wrote nothing. The completion tests run
 * each case through three Stamper entries, so Mark then Clear, both in one call, and both over a
 * list long enough to read the whole tree must all leave the same rows. The JSON tests render
 * SyncBack's records as a reference and require the streamed text to match it byte for byte.
 */
#include "modules/mission/mission.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "libs/timeutil/dbtime.h"
#include "modules/db/db.h"
#include "modules/db/test_util.h"

namespace taskwren::mission {
namespace {

using models::Mission;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// All managers and completion calls are bound to this user; rows of "u2" stand for another user
// whose data must stay untouched.
constexpr const char* kUser = "u1";

// A string that does not parse fails the running test but still yields the zero time, so the test
// goes on and reports every bad case, not just the first.
timeutil::Time T(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time{});
}

// log::Println output lands on stderr, so this is how the tests check what a call logged, or that
// it logged nothing.
std::string CaptureStderrOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Each helper takes a lease of its own from db::DB, so a test that holds a lease releases it
// before it reads rows back through these helpers.
class MissionDBTest : public db::dbtest::TempDBTest {
 protected:

  // A row written by raw SQL, so its row times are exactly the given ones.
  void Insert(const std::string& id, const std::string& user, const std::string& title,
              const timeutil::Time& updated_at, std::optional<timeutil::Time> deleted_at = std::nullopt,
              std::optional<timeutil::Time> completed_at = std::nullopt) {
    // created_at and modify_at get the same value as updated_at; a merge compares against
    // updated_at alone, so that one value fixes the outcome.
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = lease->get().Exec(
        "INSERT INTO missions (mission_id, user_id, mission_title, completed_at, modify_at, created_at, updated_at, "
        "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, user, title, completed_at, updated_at, updated_at, updated_at, deleted_at);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void InsertItem(const std::string& id, const std::string& user, const std::string& type, bool deleted = false,
                  bool soft_deleted = false) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // An item can be excluded in two ways: by the deleted column, or by a soft delete through
    // deleted_at. The completion cases expect a DONE item of either kind to stamp nothing.
    auto r = lease->get().Exec(
        "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at, deleted_at) "
        "VALUES (?, '', ?, 1000000, ?, ?, ?, ?, ?)",
        id, deleted, type, user, T("2024-01-01T00:00:00Z"), T("2024-01-01T00:00:00Z"),
        soft_deleted ? std::optional<timeutil::Time>(T("2024-01-02T00:00:00Z")) : std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void Sql(const std::string& sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = lease->get().Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // The stored row, soft-deleted ones included.
  std::optional<Mission> Row(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    // Unscoped lets a soft-deleted row be read back; a failed Take, such as on no matching row,
    // gives nullopt.
    auto m = lease->get().Model<Mission>().Unscoped().Where("mission_id = ?", id).Take();
    if (!m) return std::nullopt;
    return *m;
  }
  int64_t Count(const std::string& where = "1") {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    // The where text is pasted into the SQL as it stands. A failed count gives -1, which no
    // expected count equals, so a broken query fails the test instead of passing as zero.
    return lease->get().RawScalar<int64_t>("SELECT count(*) FROM missions WHERE " + where).value_or(-1);
  }
  std::vector<std::string> Snapshot() {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    // Two snapshots taken around a call are compared whole, which proves that no row and no row
    // time changed.
    return db::dbtest::Snapshot(lease->get());
  }

  // Only the id, title and ModifyAt are set; UserId, CreatedAt and DeletedAt keep their defaults
  // unless a test sets them.
  static Mission Incoming(const std::string& id, const std::string& title, const timeutil::Time& modify_at) {
    Mission m;
    m.MissionId = id;
    m.MissionTitle = title;
    m.ModifyAt = modify_at;
    return m;
  }
};

// Server clock of the stored row against the client's modifyAt: only a
// strictly later modifyAt wins, to the nanosecond.
TEST_F(MissionDBTest, MergeAcceptsOnlyStrictlyLaterModifyAt) {
  // Stored at 10:00:00.123456789+08:00: "earlier" lies 1 ns before, "equal" is
  // 02:00:00.123456789Z, the same instant written with another offset, and "later" reads
  // .12345679, which is .123456790, 1 ns after. Only the last two may win.
  const timeutil::Time stored = T("2024-05-01T10:00:00.123456789+08:00");
  struct Case {
    const char* name;
    timeutil::Time modify_at;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"earlier", T("2024-05-01T10:00:00.123456788+08:00"), false},
      {"equal", T("2024-05-01T02:00:00.123456789Z"), false},  // same instant, other offset
      {"later", T("2024-05-01T10:00:00.12345679+08:00"), true},
      {"much_later", T("2024-06-01T00:00:00Z"), true},
  };
  std::vector<Mission> batch;
  for (const auto& c : cases) {
    Insert(c.name, kUser, "stored", stored);
    batch.push_back(Incoming(c.name, "incoming", c.modify_at));
  }
  auto mgr = NewManager(kUser);
  // An accepted row gets its updated_at from the server when it is written, so it can only be
  // checked as no earlier than this moment.
  const timeutil::Time before = timeutil::Now();
  ASSERT_TRUE(mgr->Merge(batch).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Row(c.name);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->MissionTitle, c.accepted ? "incoming" : "stored");
    if (c.accepted) {
      EXPECT_GE(row->UpdatedAt, before);
      EXPECT_EQ(row->ModifyAt, c.modify_at);
      EXPECT_EQ(row->CreatedAt, stored);  // created_at survives the update
    } else {
      // A rejected row is not written at all, so even its updated_at keeps the exact stored value.
      EXPECT_EQ(row->UpdatedAt, stored);
    }
  }
}

// A mission with no live row of the user is inserted even with a zero or very old ModifyAt. The
// merge sets its owner, and its created_at is kept when sent or becomes the time of the write when
// absent.
TEST_F(MissionDBTest, MergeInsertsUnknownIdsWhateverTheirTimeAsTheUsers) {
  Insert("known", kUser, "stored", T("2030-01-01T00:00:00Z"));
  Mission zero = Incoming("new_zero", "zero", timeutil::Time{});
  zero.UserId = "someone_else";  // the merge decides the owner
  Mission old = Incoming("new_old", "old", T("2000-01-01T00:00:00Z"));
  old.CreatedAt = T("2001-02-03T04:05:06Z");
  const timeutil::Time before = timeutil::Now();
  ASSERT_TRUE(NewManager(kUser)->Merge(std::vector<Mission>{zero, old}).has_value());

  auto z = Row("new_zero");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->MissionTitle, "zero");
  EXPECT_EQ(z->UserId, kUser);
  EXPECT_GE(z->CreatedAt, before);  // absent: now
  EXPECT_GE(z->UpdatedAt, before);
  auto o = Row("new_old");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->CreatedAt, T("2001-02-03T04:05:06Z"));
  EXPECT_GE(o->UpdatedAt, before);
  // A stored row missing from the batch is neither compared nor changed.
  EXPECT_EQ(Row("known")->MissionTitle, "stored");
}

// For "dup", the first entry (2025) alone would beat the stored 2024 row, but the later 2020 entry
// replaces it and loses. For "fresh", which has no stored row, the last entry "two" is inserted,
// leaving two rows in all.
TEST_F(MissionDBTest, MergeConsidersOnlyTheLastEntryOfAnId) {
  const timeutil::Time stored = T("2024-05-01T10:00:00+08:00");
  Insert("dup", kUser, "stored", stored);
  // The first entry alone would win; the later one replaces it and loses.
  std::vector<Mission> batch = {
      Incoming("dup", "first", T("2025-01-01T00:00:00Z")), Incoming("dup", "second", T("2020-01-01T00:00:00Z")),
      Incoming("fresh", "one", T("2020-01-01T00:00:00Z")), Incoming("fresh", "two", T("2019-01-01T00:00:00Z"))};
  ASSERT_TRUE(NewManager(kUser)->Merge(batch).has_value());
  EXPECT_EQ(Row("dup")->MissionTitle, "stored");
  EXPECT_EQ(Row("dup")->UpdatedAt, stored);
  EXPECT_EQ(Row("fresh")->MissionTitle, "two");
  EXPECT_EQ(Count(), 2);
}

// The stored rows used for the comparison are read through the model's default scope, and the test
// expects a soft-deleted row to be overwritten despite its updated_at of 2030. So such a row
// counts as absent, and the incoming mission is written whatever its ModifyAt.
TEST_F(MissionDBTest, MergeRestoresSoftDeletedRowFromNullDeletedAt) {
  // Newer than anything the client sends: a live row would win.
  Insert("gone", kUser, "stored", T("2030-01-01T00:00:00Z"), T("2030-01-02T00:00:00Z"), T("2029-01-01T00:00:00Z"));
  Mission m;
  // Explicit JSON nulls must bind as absent values, which the assert on DeletedAt checks before
  // the merge.
  ASSERT_TRUE(json::Unmarshal(R"({"missionId":"gone","missionTitle":"back","modifyAt":"2000-01-01T00:00:00Z",)"
                              R"("completedAt":null,"DeletedAt":null})",
                              m)
                  .has_value());
  ASSERT_FALSE(m.DeletedAt.has_value());
  ASSERT_TRUE(NewManager(kUser)->Merge(std::vector<Mission>{m}).has_value());
  auto row = Row("gone");
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->DeletedAt.has_value());
  EXPECT_FALSE(row->CompletedAt.has_value());  // overwritten like every column
  EXPECT_EQ(row->MissionTitle, "back");
  EXPECT_EQ(Count("deleted_at IS NULL"), 1);
}

// A deleted_at sent by the client is stored like any other column, and SyncBack from the zero time
// then leaves the row out.
TEST_F(MissionDBTest, MergeSoftDeletesWhenTheClientSendsDeletedAt) {
  Insert("m", kUser, "stored", T("2024-01-01T00:00:00Z"));
  Mission m = Incoming("m", "stored", T("2024-02-01T00:00:00Z"));
  m.DeletedAt = T("2024-02-01T00:00:00Z");
  ASSERT_TRUE(NewManager(kUser)->Merge(std::vector<Mission>{m}).has_value());
  EXPECT_EQ(Row("m")->DeletedAt, T("2024-02-01T00:00:00Z"));
  EXPECT_TRUE(NewManager(kUser)->SyncBack(timeutil::Time{}).value().empty());
}

// Rows of "u2" are not among the user's stored rows, so their ids go to the write as new ones; the
// user_id guard column is what keeps the write from changing them.
TEST_F(MissionDBTest, MergeLeavesAnotherUsersRowUnchanged) {
  Insert("theirs", "u2", "their title", T("2024-01-01T00:00:00Z"));
  Insert("theirs_deleted", "u2", "their old", T("2024-01-01T00:00:00Z"), T("2024-01-02T00:00:00Z"));
  const auto before = Snapshot();
  std::vector<Mission> batch = {Incoming("theirs", "hijack", T("2030-01-01T00:00:00Z")),
                                Incoming("theirs_deleted", "hijack", T("2030-01-01T00:00:00Z"))};
  ASSERT_TRUE(NewManager(kUser)->Merge(batch).has_value());
  EXPECT_EQ(Snapshot(), before);

  // Mixed with missions of the user, those are still written.
  batch.push_back(Incoming("mine", "mine", T("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(NewManager(kUser)->Merge(batch).has_value());
  EXPECT_EQ(Row("theirs")->MissionTitle, "their title");
  EXPECT_EQ(Row("theirs")->UserId, "u2");
  EXPECT_EQ(Row("theirs_deleted")->MissionTitle, "their old");
  EXPECT_EQ(Row("mine")->UserId, kUser);
}

// Both an empty list and a list whose only mission loses must return success without writing.
TEST_F(MissionDBTest, MergeOfNothingAcceptedWritesNothing) {
  Insert("a", kUser, "stored", T("2030-01-01T00:00:00Z"));
  const auto before = Snapshot();
  auto mgr = NewManager(kUser);
  ASSERT_TRUE(mgr->Merge(std::vector<Mission>{}).has_value());
  ASSERT_TRUE(mgr->Merge(std::vector<Mission>{Incoming("a", "x", T("2029-01-01T00:00:00Z"))}).has_value());
  EXPECT_EQ(Snapshot(), before);
}

// The two nulls are skipped before any decision; the count of one shows that neither became a row
// with an empty id.
TEST_F(MissionDBTest, MergeIgnoresNullEntries) {
  std::vector<std::optional<Mission>> wire;
  ASSERT_TRUE(json::Unmarshal(R"([null,{"missionId":"a","missionTitle":"t"},null])", wire).has_value());
  ASSERT_EQ(wire.size(), 3u);
  ASSERT_TRUE(NewManager(kUser)->Merge(wire).has_value());
  EXPECT_EQ(Count(), 1);  // no row with an empty id
  EXPECT_EQ(Row("a")->MissionTitle, "t");
}

// More rows than one statement can bind: all in one transaction, so a
// failure on the last one leaves nothing behind.
TEST_F(MissionDBTest, LargeMergeIsOneTransaction) {
  // 4000 rows is more than one statement of kMergeChunkRows takes: 62 statements of 64 rows and
  // one of 32, all inside the one transaction.
  constexpr int kN = 4000;
  std::vector<Mission> batch;
  for (int i = 0; i < kN; ++i) batch.push_back(Incoming(fmt::format("m{:05d}", i), "t", T("2024-01-01T00:00:00Z")));
  // The trigger aborts only the insert of the last id, m03999, after every earlier statement has
  // run, so a count of zero shows that the whole transaction was rolled back.
  Sql(
      fmt::format("CREATE TRIGGER boom BEFORE INSERT ON missions WHEN NEW.mission_id = 'm{:05d}' "
                  "BEGIN SELECT RAISE(ABORT, 'boom'); END",
                  kN - 1));
  Status st;
  ::testing::internal::CaptureStdout();  // the table layer's failed-statement entry
  std::string logged = CaptureStderrOf([&] { st = NewManager(kUser)->Merge(batch); });
  const std::string statements = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(statements, HasSubstr("INSERT INTO \"missions\""));
  EXPECT_THAT(st.error().message(), HasSubstr("boom"));
  EXPECT_THAT(logged, HasSubstr("ERROR: save needupd "));
  EXPECT_EQ(Count(), 0);

  // With the trigger gone, the same batch must now insert every row.
  Sql("DROP TRIGGER boom");
  ASSERT_TRUE(NewManager(kUser)->Merge(batch).has_value());
  EXPECT_EQ(Count(), kN);
}

// Renaming the table makes the read of stored rows fail, so the merge must fail and log it before
// any write is planned.
TEST_F(MissionDBTest, MergeFailsWithoutWritingWhenStoredMissionsCannotBeRead) {
  Sql("ALTER TABLE missions RENAME TO missions_away");
  Status st;
  std::string logged =
      CaptureStderrOf([&] { st = NewManager(kUser)->Merge(std::vector<Mission>{Incoming("a", "t", {})}); });
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(logged, HasSubstr("find old missions "));
  EXPECT_THAT(logged, HasSubstr("missions"));
}

// "at" equals since and is left out, because SyncBack needs a strictly later time; "after" is only
// 1 ns later and is kept. The soft-deleted row and the other user's row never appear, even from
// the zero time.
TEST_F(MissionDBTest, SyncBackGivesLiveMissionsOfTheUserAfterSince) {
  const timeutil::Time t0 = T("2024-05-01T10:00:00+08:00");
  Insert("before", kUser, "", T("2024-05-01T09:00:00+08:00"));
  Insert("at", kUser, "", t0);
  Insert("after", kUser, "", T("2024-05-01T10:00:00.000000001+08:00"));
  Insert("deleted", kUser, "", T("2024-06-01T00:00:00Z"), T("2024-06-02T00:00:00Z"));
  Insert("other", "u2", "", T("2024-06-01T00:00:00Z"));
  auto ids = [](const std::vector<Mission>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.MissionId);
    return out;
  };
  auto mgr = NewManager(kUser);
  EXPECT_THAT(ids(mgr->SyncBack(timeutil::Time{}).value()), UnorderedElementsAre("before", "at", "after"));
  auto tried = mgr->SyncBack(t0);
  ASSERT_TRUE(tried.has_value()) << tried.error().message();
  EXPECT_THAT(ids(*tried), UnorderedElementsAre("after"));
}

// Stamps of other offsets (older files, a zone change) compare as instants.
TEST_F(MissionDBTest, SyncBackComparesInstantsNotTexts) {
  // since is 02:00:00Z. "later" becomes 02:00:00.5Z, half a second after it, and "earlier" becomes
  // 11:59:59+10:00, which is 01:59:59Z, a second before it.
  const timeutil::Time since = T("2024-05-01T10:00:00+08:00");
  Insert("later", kUser, "", since);
  Insert("earlier", kUser, "", since);
  Sql("UPDATE missions SET updated_at = '2024-05-01 02:00:00.5+00:00' WHERE mission_id = 'later'");
  Sql("UPDATE missions SET updated_at = '2024-05-01 11:59:59+10:00' WHERE mission_id = 'earlier'");
  const auto rows = NewManager(kUser)->SyncBack(since);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& m : *rows) got.push_back(m.MissionId);
  EXPECT_THAT(got, UnorderedElementsAre("later"));
}

// A failure is handed back, and the logging left to the caller.
TEST_F(MissionDBTest, SyncBackHandsTheFailureBack) {
  Sql("ALTER TABLE missions RENAME TO missions_away");
  Result<std::vector<Mission>> tried;
  std::string logged = CaptureStderrOf([&] { tried = NewManager(kUser)->SyncBack(timeutil::Time{}); });
  EXPECT_FALSE(tried.has_value());
  EXPECT_EQ(logged, "");
}

// Completion stamps --------------------------------------------------------

class CompletionTest : public MissionDBTest {
 protected:
  // Dereferences the row without a check, so it is only called for ids that were inserted.
  std::optional<timeutil::Time> Completed(const std::string& id) { return Row(id)->CompletedAt; }
};

// Mark then Clear, or both in one: the same rows change. The long list
// takes the path that reads the user's whole tree.
struct Stamper {
  const char* name;
  // The callable receives the session, ids and time; each entry fixes the user to kUser.
  std::function<Status(const orm::Session&, const std::vector<std::string>&, const timeutil::Time&)> stamp;
  friend void PrintTo(const Stamper& s, std::ostream* os) { *os << s.name; }
};
// Adds kCompletionKeyLookupMaxIds + 1 ids (1001) that match no item, so the distinct ids exceed
// the limit whatever the test passes, and the whole-tree path is taken.
std::vector<std::string> Padded(std::vector<std::string> ids) {
  for (size_t i = 0; i <= kCompletionKeyLookupMaxIds; ++i) ids.push_back(fmt::format("absent{}", i));
  return ids;
}
// The three entries must give identical results. Mark then Clear reads twice and commits twice,
// while the others read once and update in one transaction.
const Stamper kStampers[] = {
    {"MarkThenClear",
     [](const orm::Session& db, const std::vector<std::string>& ids, const timeutil::Time& at) -> Status {
       // A failed mark stops the sequence before the clear runs.
       if (auto st = MarkCompletedAtForDoneMissions(db, kUser, ids, at); !st) return st;
       return ClearCompletedAtForNotDoneMissions(db, kUser, ids);
     }},
    {"BothInOne",
     [](const orm::Session& db, const std::vector<std::string>& ids, const timeutil::Time& at) {
       return FollowItemsWithCompletion(db, kUser, ids, at);
     }},
    {"BothInOneOverALongList",
     [](const orm::Session& db, const std::vector<std::string>& ids, const timeutil::Time& at) {
       return FollowItemsWithCompletion(db, kUser, Padded(ids), at);
     }},
};

class CompletionStampTest : public CompletionTest, public ::testing::WithParamInterface<Stamper> {};

// The name generator turns each Stamper's name into the test name, so a failure shows which way it
// came through.
INSTANTIATE_TEST_SUITE_P(Ways, CompletionStampTest, ::testing::ValuesIn(kStampers),
                         [](const auto& info) { return std::string(info.param.name); });

// Each case isolates one condition of the item-to-mission join: the item's type and its two kinds
// of deletion, a missing item, the mission's owner, a kept first stamp, and whether the id was
// listed. On the long-list path, ids that are not listed are read but then filtered out by the
// sent set.
TEST_P(CompletionStampTest, StampsFollowTheDoneStateOfLiveItems) {
  const auto& stamp_all = GetParam().stamp;
  const timeutil::Time old_done = T("2023-01-01T00:00:00Z");
  const timeutil::Time stamp = T("2024-05-01T12:00:00+08:00");
  const timeutil::Time row_time = T("2024-01-01T00:00:00Z");
  struct Case {
    const char* id;
    // An item present but marked deleted, or soft-deleted, must change nothing.
    const char* item_type;  // nullptr: no order item
    bool deleted_flag;
    bool item_soft_deleted;
    const char* mission_user;
    std::optional<timeutil::Time> completed_before;
    // Expected completion after either way of stamping; the clear never touches a DONE mission, so
    // one value fits both.
    std::optional<timeutil::Time> after_mark;  // after Mark then Clear
    bool listed = true;
  };
  const std::vector<Case> cases = {
      {"done_new", "DONE", false, false, kUser, std::nullopt, stamp},
      {"done_kept", "DONE", false, false, kUser, old_done, old_done},
      {"notdone_cleared", "NOT_DONE", false, false, kUser, old_done, std::nullopt},
      {"notdone_plain", "NOT_DONE", false, false, kUser, std::nullopt, std::nullopt},
      {"done_deleted_flag", "DONE", true, false, kUser, std::nullopt, std::nullopt},
      {"notdone_deleted_flag", "NOT_DONE", true, false, kUser, old_done, old_done},
      {"done_item_soft_deleted", "DONE", false, true, kUser, std::nullopt, std::nullopt},
      {"no_item", nullptr, false, false, kUser, old_done, old_done},
      {"other_users_mission", "DONE", false, false, "u2", std::nullopt, std::nullopt},
      {"done_not_listed", "DONE", false, false, kUser, std::nullopt, std::nullopt, false},
      {"notdone_not_listed", "NOT_DONE", false, false, kUser, old_done, old_done, false},
  };
  // The empty id and the duplicate "done_new" at both ends check that DistinctIds drops them
  // without changing the result.
  std::vector<std::string> ids = {"", "done_new"};  // empty and repeated ids are dropped
  for (const auto& c : cases) {
    // Every item belongs to kUser, even for "other_users_mission", so only the mission's owner
    // differs in that case.
    Insert(c.id, c.mission_user, "", row_time, std::nullopt, c.completed_before);
    if (c.item_type) InsertItem(c.id, kUser, c.item_type, c.deleted_flag, c.item_soft_deleted);
    if (c.listed) ids.push_back(c.id);
  }
  ids.push_back("done_new");
  ids.push_back("");

  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(stamp_all(lease->get(), ids, stamp).has_value());
  // The lease is released before Row takes its own.
  lease->Release();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto row = Row(c.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->CompletedAt, c.after_mark);
    // Only rows whose completion time changed were written.
    if (row->CompletedAt == c.completed_before)
      EXPECT_EQ(row->UpdatedAt, row_time);
    else
      EXPECT_GT(row->UpdatedAt, row_time);
  }

  // A second run finds nothing more to do.
  const auto snap = Snapshot();
  // On the second run, stamped rows already have a completed_at and cleared rows already lack one,
  // so the IS NULL and IS NOT NULL conditions match nothing; the later stamp must not replace the
  // first one.
  lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(stamp_all(lease->get(), ids, T("2025-01-01T00:00:00Z")).has_value());
  lease->Release();
  EXPECT_EQ(Snapshot(), snap);
}

// More changes than one IN list holds: every one is made.
TEST_P(CompletionStampTest, MoreChangesThanOneStatementTakes) {
  // 1100 DONE ids plus 30 NOT_DONE ids make 1130 distinct ids, above the limit, so every way reads
  // the whole tree; the DONE update then needs two IN lists of kIdChunk, 1000 ids and then 100.
  const size_t done = kCompletionKeyLookupMaxIds + 100, not_done = 30;
  std::vector<std::string> ids;
  for (size_t i = 0; i < done + not_done; ++i) {
    const std::string id = fmt::format("m{:05d}", i);
    const bool is_done = i < done;
    Insert(id, kUser, "", T("2024-01-01T00:00:00Z"), std::nullopt,
           is_done ? std::nullopt : std::optional<timeutil::Time>(T("2023-01-01T00:00:00Z")));
    InsertItem(id, kUser, is_done ? "DONE" : "NOT_DONE");
    ids.push_back(id);
  }
  const timeutil::Time stamp = T("2024-05-01T00:00:00Z");
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(GetParam().stamp(lease->get(), ids, stamp).has_value());
  lease->Release();
  // Checks every 97th id; the two checks below cover the last DONE id, which is in the second
  // chunk, and the last NOT_DONE id.
  for (size_t i = 0; i < ids.size(); i += 97) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(Completed(ids[i]), i < done ? std::optional<timeutil::Time>(stamp) : std::nullopt);
  }
  EXPECT_EQ(Completed(ids[done - 1]), stamp);
  EXPECT_EQ(Completed(ids.back()), std::nullopt);
}

// 40002 ids are too many for any one statement. Above the key-lookup limit they are matched in
// memory against the user's two items, so only the two found ids reach an update.
TEST_F(CompletionTest, IdListsLongerThanTheVariableLimitWork) {
  Insert("late_done", kUser, "", T("2024-01-01T00:00:00Z"));
  InsertItem("late_done", kUser, "DONE");
  Insert("late_notdone", kUser, "", T("2024-01-01T00:00:00Z"), std::nullopt, T("2023-01-01T00:00:00Z"));
  InsertItem("late_notdone", kUser, "NOT_DONE");
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back(fmt::format("absent{}", i));
  ids.push_back("late_done");
  ids.push_back("late_notdone");
  const timeutil::Time stamp = T("2024-05-01T00:00:00Z");
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  auto mark = MarkCompletedAtForDoneMissions(lease->get(), kUser, ids, stamp);
  ASSERT_TRUE(mark.has_value()) << mark.error().message();
  auto clear = ClearCompletedAtForNotDoneMissions(lease->get(), kUser, ids);
  ASSERT_TRUE(clear.has_value()) << clear.error().message();
  lease->Release();
  EXPECT_EQ(Completed("late_done"), stamp);
  EXPECT_EQ(Completed("late_notdone"), std::nullopt);
}

TEST_F(CompletionTest, SelectionErrorIsReturnedAsItStands) {
  Insert("a", kUser, "", T("2024-01-01T00:00:00Z"));
  // Renaming order_items makes the join of the items fail before any update is tried.
  Sql("ALTER TABLE order_items RENAME TO order_items_away");
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  std::string logged;
  Status mark, clear;
  logged = CaptureStderrOf([&] {
    mark = MarkCompletedAtForDoneMissions(lease->get(), kUser, {"a"}, T("2024-05-01T00:00:00Z"));
    clear = ClearCompletedAtForNotDoneMissions(lease->get(), kUser, {"a"});
  });
  ASSERT_FALSE(mark.has_value());
  ASSERT_FALSE(clear.has_value());
  // Both in one fail the same way, with one error.
  Status both;
  (void)CaptureStderrOf([&] { both = FollowItemsWithCompletion(lease->get(), kUser, {"a"}, T("2024-05-01T00:00:00Z")); });
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(both.error().message(), HasSubstr("order_items"));
  EXPECT_THAT(mark.error().message(), HasSubstr("order_items"));
  // The error keeps its SQLite codes, so it is handed back as the database gave it, not rewrapped.
  EXPECT_TRUE(orm::SQLiteErrorCodes(mark.error()).has_value());
  EXPECT_EQ(logged, "");
  // Nothing to do never reaches the database.
  EXPECT_TRUE(MarkCompletedAtForDoneMissions(lease->get(), kUser, {"", ""}, T("2024-05-01T00:00:00Z")).has_value());
  EXPECT_TRUE(ClearCompletedAtForNotDoneMissions(lease->get(), kUser, {}).has_value());
}

// The answer's missions written straight from the rows ----------------------

// Rows of every shape a file can hold, written by raw SQL: the streamed text
// must be the very bytes the records give, and skip and fail the same rows.
class SyncBackJSONTest : public MissionDBTest {
 protected:
  // Values are raw SQL in the fixed column order of the INSERT, so a test can store any storage
  // class or text it likes in any column.
  void AddRow(std::string_view values) {
    Sql(fmt::format(
        "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, mission_start_time, "
        "mission_deadline_at, mission_end_time, mission_repeat_rule, mission_repeat_series_id, "
        "mission_repeat_generated_from_id, mission_repeat_index, completed_at, mission_pinned, mission_priority_id, "
        "modify_at, created_at, updated_at, deleted_at) VALUES ({})",
        values));
  }
  // The reference rendering: SyncBack's records, each written through Writer::Value inside one
  // array.
  static Result<std::string> FromRecords(const timeutil::Time& since) {
    auto rows = NewManager(kUser)->SyncBack(since);
    if (!rows) return Fail(rows.error());
    json::Writer w;
    w.BeginArray();
    for (const Mission& m : *rows) w.Value(m);
    w.EndArray();
    return w.Take();
  }
  // Wraps SyncBackJSON in the same array, so that the two texts are comparable byte for byte.
  static Result<std::string> Streamed(const timeutil::Time& since) {
    json::Writer w;
    w.BeginArray();
    if (auto st = NewManager(kUser)->SyncBackJSON(since, w); !st) return Fail(st.error());
    w.EndArray();
    return w.Take();
  }
};

TEST_F(SyncBackJSONTest, StreamedTextEqualsTheRecordsOverEdgeRows) {
  // The literal keeps its SQL quotes, so it can be pasted into a VALUES list as it stands.
  const std::string t = "'2025-03-01 08:30:00.5+08:00'";
  // id, user, title, content, start, deadline, end, rule, series, from, index, completed, pinned, priority,
  // modify, created, updated, deleted
  AddRow("'plain','u1','Title','Body','9:00',1767225600,'18:00','{\"freq\":\"daily\"}','s1','g1',3,NULL,0,1," + t + "," +
      t + "," + t + ",NULL");
  AddRow("'nulls','u1',NULL,NULL,NULL,0,NULL,NULL,NULL,NULL,0,NULL,0,NULL,NULL,NULL," + t + ",NULL");
  // Times with -03:30, +05:45 and -00:00 offsets, and a nanosecond fraction; both renderings must
  // give the same instant and text.
  AddRow("'offsets','u1','','','',0,'','','','',0,'2025-01-02 03:04:05-00:00',1,2,"
      "'2024-12-31 23:59:59.123456789-03:30','2025-01-01 00:00:00+00:00','2025-06-01 12:00:00.000+05:45',NULL");
  // Non-ASCII text, quotes, a backslash, control characters and a cast byte sequence; the escaping
  // in the streamed text must match the records'.
  AddRow("'text','u1','任务 ✓ 😀 ' || char(34) || 'q' || char(34) || char(92) || ' <b>&amp;</b>',"
      "'line' || char(10) || 'next' || char(9) || char(1) || char(8232) || CAST(X'FF61C3' AS TEXT),'',0,'','','','',0,NULL,0,0," +
      t + "," + t + "," + t + ",NULL");
  // The int64 extremes, and a real value in an integer column.
  AddRow("'numbers','u1','','','',9223372036854775807,'','','','',-9223372036854775808,NULL,2,4.0," + t + "," + t +
      "," + t + ",NULL");
  // Each column here holds a storage class other than the one it is declared with: a blob, an
  // integer, a real, a text number and a text flag.
  AddRow("'types','u1',X'6869',42,1.5,'17',NULL,'','','',0,NULL,'true',NULL," + t + "," + t + "," + t + ",NULL");
  // Older time formats: a bare date, a T separator with Z, minutes only, and an integer
  // updated_at.
  AddRow("'legacy','u1','','','',0,'','','','',0,'2025-03-01','0',0,'2025-03-01T08:30:00Z','2025-03-01 08:30',"
      "1700000000,NULL");
  // A ten-digit fraction, an offset without a colon, and a leap day.
  AddRow("'fraction','u1','','','',0,'','','','',0,'2025-03-01 08:30:00.1234567891+08:00',0,0,"
      "'2025-03-01 08:30:00.000000001+08:00','2025-02-28 23:00:00+0800','2024-02-29 12:00:00+08:00',NULL");
  // Years at the far ends of the range in completion, modify, created and updated times.
  AddRow("'ends','u1','','','',0,'','','','',0,'0001-01-01 08:05:00+08:05',0,0,'0000-06-01 00:00:00+00:00',"
      "'9999-12-31 23:59:59+00:00','9998-01-01 00:00:00+00:00',NULL");
  // One nanosecond after year 1's first instant, so this row is strictly after the zero time and
  // is answered.
  AddRow("'epoch','u1','','','',0,'','','','',0,NULL,0,0," + t + "," + t + ",'0001-01-01 00:00:00.000000001+00:00',NULL");
  // Never answered: year 1's first instant, no readable time, soft-deleted,
  // another user's.
  AddRow("'zero','u1','','','',0,'','','','',0,NULL,0,0," + t + "," + t + ",'0001-01-01 00:00:00+00:00',NULL");
  // 08:05 at +08:05 is the same instant as "zero", so it is left out for the same reason.
  AddRow("'zero-local','u1','','','',0,'','','','',0,NULL,0,0," + t + "," + t + ",'0001-01-01 08:05:00+08:05',NULL");
  AddRow("'unreadable','u1','','','',0,'','','','',0,NULL,0,0,'bad','bad','not a time',NULL");
  AddRow("'no-stamp','u1','','','',0,'','','','',0,NULL,0,0,'bad','bad',NULL,NULL");
  AddRow("'gone','u1','','','',0,'','','','',0,NULL,0,0," + t + "," + t + "," + t + "," + t);
  AddRow("'theirs','u2','','','',0,'','','','',0,NULL,0,0," + t + "," + t + "," + t + ",NULL");

  // The third since equals t, so every row stamped t drops out, and both renderings must agree on
  // that strict boundary.
  for (const timeutil::Time& since : {timeutil::Time{}, T("2025-01-01T00:00:00Z"), T("2025-03-01T08:30:00.5+08:00")}) {
    SCOPED_TRACE(timeutil::FormatRFC3339Nano(since));
    auto want = FromRecords(since);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    auto got = Streamed(since);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *want);
  }
  // The rows above did reach the answer.
  auto all = Streamed(timeutil::Time{});
  // Proves that the rows got into the answer, so the equality above was not between two arrays
  // that both left them out.
  for (const char* id : {"plain", "nulls", "offsets", "text", "numbers", "types", "legacy", "fraction", "ends",
                         "epoch"})
    EXPECT_THAT(*all, HasSubstr(fmt::format("\"missionId\":\"{}\"", id)));
  for (const char* id : {"zero", "zero-local", "unreadable", "no-stamp", "gone", "theirs"})
    EXPECT_THAT(*all, Not(HasSubstr(fmt::format("\"missionId\":\"{}\"", id))));
}

// A row the records cannot be read from fails both the same way.
TEST_F(SyncBackJSONTest, AnUnreadableRowFailsBothAlike) {
  // Each case stores one row with one unreadable value: a modify time, a completion time with
  // month 13, an integer column holding text, and a flag holding text.
  const std::string t = "'2025-03-01 08:30:00+08:00'";
  struct Case {
    const char* name;
    std::string values;
  } cases[] = {
      {"time", "'m','u1','','','',0,'','','','',0,NULL,0,0,'garbage'," + t + "," + t + ",NULL"},
      {"completion", "'m','u1','','','',0,'','','','',0,'2025-13-01 00:00:00+00:00',0,0," + t + "," + t + "," + t +
                         ",NULL"},
      {"integer", "'m','u1','','','',0,'','','','',0,NULL,0,'high'," + t + "," + t + "," + t + ",NULL"},
      {"flag", "'m','u1','','','',0,'','','','',0,NULL,'maybe',0," + t + "," + t + "," + t + ",NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied first so that only this case's row can cause the failure.
    Sql("DELETE FROM missions");
    AddRow(c.values);
    auto want = FromRecords(timeutil::Time{});
    auto got = Streamed(timeutil::Time{});
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    // Both renderings must fail with the very same message, not merely both fail.
    EXPECT_EQ(got.error().message(), want.error().message());
  }
}

}  // namespace
}  // namespace taskwren::mission
