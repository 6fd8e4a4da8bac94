/*
 * Tests the profile statistics, their HTTP routes and the first-active record against a real
 * SQLite database created in a fresh temporary directory for each test. The local zone is forced
 * to Asia/Shanghai (+08:00) so that local days and years differ from UTC ones. The fixture
 * registers the routes under "/profile" with a service whose clock reads the member now_, so a
 * test moves time by assigning it. Its helpers insert missions with order items, profile rows or
 * raw SQL, and send GET requests carrying a user header. RecordFirstActive adds a row reader, and
 * the last test runs with no database at all.
 */
#include "modules/profile/profile.h"

#include <absl/time/civil_time.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libs/http/router.h"
#include "libs/timeutil/dbtime.h"
#include "modules/db/db.h"
#include "modules/models/models.h"

namespace taskwren::profile {
namespace {

// Local days must differ from UTC days for the day and year bounds to mean
// anything.
[[maybe_unused]] const bool kLocalZoneSet = [] { return ::setenv("TZ", "Asia/Shanghai", 1) == 0; }();

// Turns a wall-clock time in the local zone, plus a sub-second part, into an instant tagged with
// that zone; for example LocalAt(2024, 6, 15, 12, 0, 0, 750ms) is 04:00:00.750 UTC.
timeutil::Time LocalAt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, absl::Duration frac = {}) {
  return timeutil::InZone(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), timeutil::LocalZone()) + frac,
                          timeutil::LocalZone());
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every expected "+08:00" text and every day boundary below depends on the zone that
    // kLocalZoneSet put into the environment.
    ASSERT_EQ(timeutil::LocalZoneName(), "Asia/Shanghai");
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/taskwren_profile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(db::InitDB(dir_).has_value());
    // The clock lambda reads now_ at each call instead of copying it, so later assignments to now_
    // change the time the routes see.
    RegisterHttp(router_.Group("/profile"), NewService([this] { return now_; }));
  }
  void TearDown() override {
    (void)db::CloseDB();
    // Runs after the database is closed, so no open handle still holds the files being removed.
    std::filesystem::remove_all(dir_);
  }

  // A mission with its order item (item_type "" = no order item).
  void AddMission(std::string id, std::string user, std::string item_type, std::optional<timeutil::Time> completed,
                  bool item_deleted = false) {
    // The order item shares the mission's id, which is the key missions and order items are joined
    // on; the mission is created first.
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    models::Mission m;
    m.MissionId = id;
    m.UserId = user;
    m.MissionTitle = "t " + id;
    m.CompletedAt = completed;
    ASSERT_TRUE((*lease)->Create(m).has_value());
    // An empty item type leaves the mission without an order item, which drops it from the
    // overview's current counts but not from its historical count.
    if (item_type.empty()) return;
    models::OrderItem it;
    it.Id = id;
    it.UserId = user;
    it.ItemType = item_type;
    it.Deleted = item_deleted;
    ASSERT_TRUE((*lease)->Create(it).has_value());
  }
  void Exec(std::string_view sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A nullopt time still creates a row, and the service treats that row like no row at all.
  void SetFirstActive(std::string user, std::optional<timeutil::Time> t) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    models::ProfileInfo p;
    p.UserId = user;
    p.FirstActiveAt = t;
    ASSERT_TRUE((*lease)->Create(p).has_value());
  }

  // An empty user sends no X-Zt-User-Id header, which is how the missing-user-id answers are
  // reached.
  http::Response Get(std::string target, std::string user = "u1") {
    http::Request req;
    req.target = std::move(target);
    if (!user.empty()) req.headers.push_back({"X-Zt-User-Id", user});
    return router_.Serve(req);
  }

  std::string dir_;
  http::Router router_;
  // The 750 ms fraction checks that times are written in whole seconds: calculated_at comes out as
  // 12:00:00.
  timeutil::Time now_ = LocalAt(2024, 6, 15, 12, 0, 0, absl::Milliseconds(750));
};

// Of u1's eight missions, five count in total, because item-deleted (flagged item), no-item (no
// item) and gone (mission soft-deleted) drop out. Done and not done follow the item type as it is
// now, giving 2 and 3. Historical counts the four completed missions that are not soft-deleted,
// item-deleted and no-item included.
TEST_F(ProfileTest, OverviewCountsAndShape) {
  const auto done_at = LocalAt(2024, 5, 1, 9);
  AddMission("done", "u1", "DONE", done_at);
  AddMission("open", "u1", "NOT_DONE", std::nullopt);
  AddMission("reopened", "u1", "NOT_DONE", std::nullopt);  // completion cleared on reopening
  AddMission("open-once-done", "u1", "NOT_DONE", done_at);  // completion time still set
  AddMission("item-deleted", "u1", "DONE", done_at, /*item_deleted=*/true);
  AddMission("no-item", "u1", "", done_at);
  AddMission("gone", "u1", "DONE", done_at);
  AddMission("item-soft-deleted", "u1", "DONE", std::nullopt);
  AddMission("other-user", "u2", "DONE", done_at);
  Exec("UPDATE missions SET deleted_at = '2024-05-02 00:00:00+08:00' WHERE mission_id = 'gone'");
  // The joined item's own soft deletion is not looked at.
  Exec("UPDATE order_items SET deleted_at = '2024-05-02 00:00:00+08:00' WHERE id = 'item-soft-deleted'");
  // From 2024-06-13 11:59:59.999 to now, 2024-06-15 12:00:00.750, is two full days and 0.751 s,
  // which gives usage_days 3; the first-active text drops the milliseconds.
  SetFirstActive("u1", LocalAt(2024, 6, 13, 11, 59, 59, absl::Milliseconds(999)));

  http::Response r = Get("/profile/overview");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"total_count":5,"done_count":2,"not_done_count":3,"historical_done_count":4,)"
            R"("first_active_at":"2024-06-13T11:59:59+08:00","usage_days":3,)"
            R"("calculated_at":"2024-06-15T12:00:00+08:00"})");
}

// Usage days are whole elapsed days plus one, a future time still counts 1 and an unknown time 0.
// For example, 30 hours gives 1 + 1 = 2, exactly 24 hours gives 2, and one second less gives 1.
TEST_F(ProfileTest, UsageDays) {
  struct Case {
    const char* name;
    std::optional<absl::Duration> first_active_ago;  // nullopt: no profile row
    int64_t usage_days;
  };
  const Case cases[] = {
      {"30 hours ago", absl::Hours(30), 2},
      {"10 minutes ago", absl::Minutes(10), 1},
      {"just under a day", absl::Hours(24) - absl::Seconds(1), 1},
      {"exactly a day", absl::Hours(24), 2},
      {"a second in the future", -absl::Seconds(1), 1},
      {"three days in the future", -absl::Hours(72), 1},
      {"no profile row", std::nullopt, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own user, so the profile row one case creates never meets another case.
    std::string user = "user" + std::to_string(i++);
    // The row is written in UTC on purpose, so that the check below proves the read-back converts
    // it to the server's zone.
    if (c.first_active_ago) SetFirstActive(user, timeutil::InZone(now_.instant - *c.first_active_ago, absl::UTCTimeZone()));
    auto got = NewService([this] { return now_; })->GetOverview(models::DeviceKey{user, "d"});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->UsageDays, c.usage_days) << c.name;
    if (c.first_active_ago) {
      // Read back in the server's zone, whatever zone it was written in.
      EXPECT_TRUE(got->FirstActiveAt.ends_with("+08:00")) << c.name << ": " << got->FirstActiveAt;
    } else {
      EXPECT_EQ(got->FirstActiveAt, "") << c.name;
    }
  }

  // A row without a time counts as unknown.
  SetFirstActive("no-time", std::nullopt);
  auto got = NewService([this] { return now_; })->GetOverview(models::DeviceKey{"no-time", "d"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UsageDays, 0);
  EXPECT_EQ(got->FirstActiveAt, "");
}

// Heatmap days and years are local. 23:59:59.999 on 31 December 2023 stays in 2023, while midnight
// on 1 January 2024 opens 2024. Missions of another user, soft-deleted missions and missions never
// completed count nowhere.
TEST_F(ProfileTest, HeatmapYearBoundsAndDays) {
  AddMission("last-second", "u1", "DONE", LocalAt(2023, 12, 31, 23, 59, 59, absl::Milliseconds(999)));
  AddMission("late-evening", "u1", "DONE", LocalAt(2023, 12, 31, 23, 30));
  AddMission("first-second", "u1", "DONE", LocalAt(2024, 1, 1, 0, 0, 0));
  // 07:00 local is the previous day in UTC: the local day counts.
  AddMission("morning-a", "u1", "DONE", LocalAt(2024, 3, 5, 7));
  // The item type is not looked at: a NOT_DONE mission with a completion time still adds to 5
  // March, which gives that day 2.
  AddMission("morning-b", "u1", "NOT_DONE", LocalAt(2024, 3, 5, 20));
  AddMission("open", "u1", "NOT_DONE", std::nullopt);
  AddMission("other-user", "u2", "DONE", LocalAt(2024, 3, 5, 7));
  AddMission("gone", "u1", "DONE", LocalAt(2024, 3, 6, 7));
  Exec("UPDATE missions SET deleted_at = '2024-05-02 00:00:00+08:00' WHERE mission_id = 'gone'");

  http::Response r = Get("/profile/heatmap?year=2023");
  ASSERT_EQ(r.status, 200) << r.body;
  // max_daily_count is the largest bucket, here the single day with 2.
  EXPECT_EQ(r.body, R"({"year":2023,"total_done":2,"max_daily_count":2,"buckets":[{"date":"2023-12-31","count":2}]})");

  r = Get("/profile/heatmap?year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"year":2024,"total_done":3,"max_daily_count":2,"buckets":[{"date":"2024-01-01","count":1},)"
            R"({"date":"2024-03-05","count":2}]})");

  r = Get("/profile/heatmap?year=2025");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"year":2025,"total_done":0,"max_daily_count":0,"buckets":[]})");

  r = Get("/profile/heatmap/years");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"years":[2023,2024],"latest_year":2024})");

  // u3 has no completions, so latest_year falls back to the clock's current year: 2024 here, and
  // 2031 once now_ moves.
  r = Get("/profile/heatmap/years", "u3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"years":[],"latest_year":2024})");
  now_ = LocalAt(2031, 1, 1, 0, 0, 0);
  EXPECT_EQ(Get("/profile/heatmap/years", "u3").body, R"({"years":[],"latest_year":2031})");
}

// Stored completion texts in other offsets (older files, backfilled stamps)
// fall in the year and on the day of their instant, and the year list agrees.
TEST_F(ProfileTest, HeatmapComparesInstantsNotTexts) {
  AddMission("utc-new-year", "u1", "DONE", std::nullopt);
  AddMission("ny-new-year", "u1", "DONE", std::nullopt);
  AddMission("utc-old-year", "u1", "DONE", std::nullopt);
  // 1 January 2026 00:30 and 05:00 in Shanghai; 31 December 2025 23:59 in Shanghai.
  Exec("UPDATE missions SET completed_at = '2025-12-31 16:30:00+00:00' WHERE mission_id = 'utc-new-year'");
  // Compared as text this "2025-12-31" stamp would fall in 2025, yet its instant, 21:00 UTC, lies
  // on 1 January 2026 in Shanghai, so 2026 gets 2.
  Exec("UPDATE missions SET completed_at = '2025-12-31 16:00:00-05:00' WHERE mission_id = 'ny-new-year'");
  // The "Z" suffix must be read as UTC too, which keeps this mission in 2025 at 23:59 local.
  Exec("UPDATE missions SET completed_at = '2025-12-31 15:59:00Z' WHERE mission_id = 'utc-old-year'");

  EXPECT_EQ(Get("/profile/heatmap?year=2026").body,
            R"({"year":2026,"total_done":2,"max_daily_count":2,"buckets":[{"date":"2026-01-01","count":2}]})");
  EXPECT_EQ(Get("/profile/heatmap?year=2025").body,
            R"({"year":2025,"total_done":1,"max_daily_count":1,"buckets":[{"date":"2025-12-31","count":1}]})");
  EXPECT_EQ(Get("/profile/heatmap/years").body, R"({"years":[2025,2026],"latest_year":2026})");
}

// The user id is checked before the year, so even "year=oops" without a user answers missing user
// id.
TEST_F(ProfileTest, BadRequests) {
  for (const char* target : {"/profile/overview", "/profile/heatmap/years", "/profile/heatmap?year=2024",
                             "/profile/heatmap?year=oops"}) {
    http::Response r = Get(target, "");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"msg":"missing user id"})") << target;
  }
  struct Case {
    const char* query;
    bool ok;
  };
  // Accepted years run from 1970 to 9999. After URL decoding, "%2B2024" is "+2024" and passes, as
  // does the leading zero of "02024". "%202024" becomes " 2024" and fails, as does a number beyond
  // 64 bits.
  const Case cases[] = {
      {"", false},           {"?year=", false},     {"?year=abc", false},   {"?year=1969", false},
      {"?year=10000", false}, {"?year=2024.5", false}, {"?year=%202024", false}, {"?year=-2024", false},
      {"?year=1970", true},  {"?year=9999", true},  {"?year=%2B2024", true}, {"?year=02024", true},
      {"?year=99999999999999999999", false},
  };
  for (const Case& c : cases) {
    http::Response r = Get(std::string("/profile/heatmap") + c.query);
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << c.query << " " << r.body;
    if (!c.ok) {
      EXPECT_EQ(r.body, R"({"msg":"invalid year"})") << c.query;
    }
  }
}

TEST_F(ProfileTest, ServiceErrorsAnswer500) {
  // All three routes read the missions table, so dropping it makes each of them fail inside the
  // service.
  Exec("DROP TABLE missions");
  for (const char* target : {"/profile/overview", "/profile/heatmap/years", "/profile/heatmap?year=2024"}) {
    http::Response r = Get(target);
    EXPECT_EQ(r.status, 500) << target;
    // The body is the database error's own JSON form, not a {"msg"} object.
    EXPECT_EQ(r.body, R"({"Code":1,"ExtendedCode":1,"SystemErrno":0})") << target;
  }
}

// The overview's figures are remembered between requests; every kind of
// write, by whatever road it reaches the file, shows in the next answer.
TEST_F(ProfileTest, OverviewFollowsEveryWrite) {
  // This is the file InitDB created in dir_; the two cases that bypass the shared handle write to
  // it directly.
  const std::string path = dir_ + "/taskwren.db";
  auto sql = [this](const std::string& q) { Exec(q); };
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* counts;  // total, done, not done, historical
  };
  // Cases share u1's rows, so each count string follows from the writes before it. "record create"
  // leaves one open mission, the raw SQL then marks it done, the table-layer update gives it a
  // completion time, and so on.
  const Case cases[] = {
      {"record create", [&] { AddMission("a", "u1", "NOT_DONE", std::nullopt); }, "1,0,1,0"},
      {"another user's mission", [&] { AddMission("x", "u2", "DONE", std::nullopt); }, "1,0,1,0"},
      {"item done by raw SQL", [&] { sql("UPDATE order_items SET item_type = 'DONE' WHERE id = 'a'"); }, "1,1,0,0"},
      {"completion by the table layer",
       [&] {
         auto lease = db::DB();
         ASSERT_TRUE(lease.has_value());
         ASSERT_TRUE((*lease)->Model<models::Mission>().Where("mission_id = ?", "a").Update(
             "completed_at", LocalAt(2024, 6, 1, 8)));
       },
       "1,1,0,1"},
      {"reopening in one transaction",
       [&] {
         auto lease = db::DB();
         ASSERT_TRUE(lease.has_value());
         // Both updates commit together and take "a" back to open with no completion time, which
         // gives 1,0,1,0.
         ASSERT_TRUE((*lease)->Transaction([](orm::Tx& tx) -> Status {
           if (auto r = tx.Exec("UPDATE missions SET completed_at = NULL WHERE mission_id = 'a'"); !r)
             return std::unexpected(r.error());
           if (auto r = tx.Exec("UPDATE order_items SET item_type = 'NOT_DONE' WHERE id = 'a'"); !r)
             return std::unexpected(r.error());
           return {};
         }));
       },
       "1,0,1,0"},
      {"list save of items",
       [&] {
         // Mission b starts without an item, so it only counts once ListSave creates its DONE
         // item, giving 2,1,1,0.
         AddMission("b", "u1", "", std::nullopt);
         std::vector<models::OrderItem> items(1);
         items[0].Id = "b";
         items[0].UserId = "u1";
         items[0].ItemType = "DONE";
         auto lease = db::DB();
         ASSERT_TRUE(lease.has_value());
         ASSERT_TRUE((*lease)->ListSave(items));
       },
       "2,1,1,0"},
      {"item flagged deleted", [&] { sql("UPDATE order_items SET deleted = 1 WHERE id = 'b'"); }, "1,0,1,0"},
      {"soft delete",
       [&] {
         auto lease = db::DB();
         ASSERT_TRUE(lease.has_value());
         // This deletion removes "a" from the counts; with b's item already flagged, u1 has
         // nothing left to count.
         ASSERT_TRUE((*lease)->Model<models::Mission>().Where("mission_id = ?", "a").Delete());
       },
       "0,0,0,0"},
      {"another handle on the file",
       [&] {
         // A separate connection writes c, so this change does not pass through the handle the
         // service uses.
         auto other = db::OpenDB(path);
         ASSERT_TRUE(other.has_value());
         models::Mission m;
         m.MissionId = "c";
         m.UserId = "u1";
         ASSERT_TRUE(other->Create(m).has_value());
         models::OrderItem it;
         it.Id = "c";
         it.UserId = "u1";
         it.ItemType = "NOT_DONE";
         ASSERT_TRUE(other->Create(it).has_value());
         (void)other->Close();
       },
       "1,0,1,0"},
      {"another process",
       [&] {
         // The sqlite3 command-line tool must be on the path; .timeout lets it wait up to 10 s for
         // a lock held by this process.
         const std::string cmd = "sqlite3 -cmd '.timeout 10000' '" + path +
                                 "' \"UPDATE missions SET completed_at = '2024-06-02 08:00:00+08:00' "
                                 "WHERE mission_id = 'c'\"";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       "1,0,1,1"},
      {"clearing the user's rows", [&] { sql("DELETE FROM missions WHERE user_id = 'u1'"); }, "0,0,0,0"},
      {"a replaced file",
       [&] {
         AddMission("d", "u1", "DONE", std::nullopt);
         ASSERT_TRUE(db::CloseDB().has_value());
         // The file and its WAL and shared-memory files are removed so that InitDB starts an empty
         // database, and d, added just before, must not show.
         for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
         ASSERT_TRUE(db::InitDB(dir_).has_value());
       },
       "0,0,0,0"},
  };
  for (const Case& c : cases) {
    // This request fills the remembered figures before the write, so the request after the write
    // checks that they were refreshed.
    ASSERT_EQ(Get("/profile/overview").status, 200) << c.name;  // remembered now
    c.write();
    const std::string body = Get("/profile/overview").body;
    // -1 marks a field sscanf did not fill; only the first four fields are parsed.
    int64_t total = -1, done = -1, open = -1, historical = -1;
    ASSERT_EQ(std::sscanf(body.c_str(),
                          R"({"total_count":%ld,"done_count":%ld,"not_done_count":%ld,"historical_done_count":%ld)",
                          &total, &done, &open, &historical),
              4)
        << body;
    EXPECT_EQ(fmt::format("{},{},{},{}", total, done, open, historical), c.counts) << c.name << ": " << body;
  }
}

// Remembered figures never hold back the parts that depend on the time of
// the request, nor the first-active time once it is recorded.
TEST_F(ProfileTest, RememberedOverviewFollowsTheClock) {
  // With no profile row, the first-active part is empty and usage_days is 0.
  EXPECT_THAT(Get("/profile/overview").body, ::testing::HasSubstr(R"("first_active_at":"","usage_days":0,)"));
  // Only a profile row is written here, no mission, yet the next answer must show it.
  SetFirstActive("u1", LocalAt(2024, 6, 15, 9));
  EXPECT_THAT(Get("/profile/overview").body,
              ::testing::HasSubstr(R"("first_active_at":"2024-06-15T09:00:00+08:00","usage_days":1,)"
                                   R"("calculated_at":"2024-06-15T12:00:00+08:00"})"));
  // From 09:00 on 15 June to 09:30 on 17 June is two days and half an hour, so usage_days becomes
  // 3 even when the counts are remembered.
  now_ = LocalAt(2024, 6, 17, 9, 30);
  EXPECT_THAT(Get("/profile/overview").body,
              ::testing::HasSubstr(R"("usage_days":3,"calculated_at":"2024-06-17T09:30:00+08:00"})"));
}

// Adds a reader for a user's profile rows; Unscoped includes soft-deleted ones, so every stored
// row is counted.
class RecordFirstActive : public ProfileTest {
 protected:
  std::vector<models::ProfileInfo> Rows(std::string user) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto rows = (*lease)->Model<models::ProfileInfo>().Unscoped().Where("user_id = ?", user).Find();
    EXPECT_TRUE(rows.has_value());
    // On failure it reports through EXPECT and returns no rows.
    return rows.value_or(std::vector<models::ProfileInfo>{});
  }
};

TEST_F(RecordFirstActive, ConcurrentFirstRequestsLeaveOneRow) {
  // Several rounds, so that creates really collide on the unique user id.
  constexpr int kRounds = 10;
  constexpr int kThreads = 16;
  for (int round = 0; round < kRounds; ++round) {
    const std::string user = "new-user-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread waits until all 16 have started, so their calls begin together and race on the
      // same new user id.
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Uses the default database and the real clock, not the fixture's now_.
        if (!RecordFirstActiveAt(user)) failures.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << user;
    auto rows = Rows(user);
    ASSERT_EQ(rows.size(), 1u) << user;
    EXPECT_TRUE(rows[0].FirstActiveAt.has_value()) << user;
  }
}

TEST_F(RecordFirstActive, FillsAMissingTimeAndKeepsARecordedOne) {
  const timeutil::Time old = LocalAt(2020, 2, 2, 2, 2, 2);
  SetFirstActive("has-time", old);
  SetFirstActive("no-time", std::nullopt);
  // This is taken from the real clock because RecordFirstActiveAt defaults to timeutil::Now, so
  // the filled time cannot be earlier than it.
  timeutil::Time before = timeutil::Now();
  ASSERT_TRUE(RecordFirstActiveAt("has-time").has_value());
  ASSERT_TRUE(RecordFirstActiveAt("no-time").has_value());
  // An empty id returns success without writing a row, which Rows("") checks below.
  ASSERT_TRUE(RecordFirstActiveAt("").has_value());

  auto kept = Rows("has-time");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].FirstActiveAt, old);
  auto filled = Rows("no-time");
  ASSERT_EQ(filled.size(), 1u);
  ASSERT_TRUE(filled[0].FirstActiveAt.has_value());
  EXPECT_LE(before, *filled[0].FirstActiveAt);
  EXPECT_EQ(Rows("").size(), 0u);
}

TEST_F(RecordFirstActive, ReadFailureIsReturned) {
  // With the table gone, the call cannot read the user's row, and that error comes back to the
  // caller.
  Exec("DROP TABLE profile_infos");
  EXPECT_FALSE(RecordFirstActiveAt("u1").has_value());
}

// The statistics and the first-active record use the database and the
// clock they were given; an empty user id needs neither.
TEST(ProfileDatabase, UsesTheGivenDatabaseAndClock) {
  int calls = 0;
  db::DatabaseFn down = [&]() -> Result<db::Lease> {
    ++calls;
    return Fail("database down");
  };
  // The overview passes the database function's error through with its message unchanged.
  auto got = NewService([] { return timeutil::FromUnix(0); }, down)->GetOverview(models::DeviceKey{"u1", "d"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "database down");
  const int after_overview = calls;
  EXPECT_GE(after_overview, 1);

  bool clock_read = false;
  Clock clock = [&] {
    clock_read = true;
    return timeutil::FromUnix(0);
  };
  // An empty user id touches neither the database nor the clock. For "u1", exactly one database
  // call fails and returns before any time is read.
  EXPECT_TRUE(RecordFirstActiveAt("", down, clock).has_value());
  EXPECT_EQ(calls, after_overview);
  auto st = RecordFirstActiveAt("u1", down, clock);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "database down");
  EXPECT_EQ(calls, after_overview + 1);
  EXPECT_FALSE(clock_read) << "no time is taken without a database";
}

}  // namespace
}  // namespace taskwren::profile
