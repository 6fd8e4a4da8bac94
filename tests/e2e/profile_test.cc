// The statistics routes of the running service over rows written into its
// database file (WAL lets the sqlite3 tool write while the server runs).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

// Database time text at +08:00 (the server runs in Asia/Shanghai, which has
// no daylight saving) for a Unix time.
std::string DBTimeAt8(int64_t unix_s) {
  std::time_t t = static_cast<std::time_t>(unix_s + 8 * 3600);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+08:00", &tm);
  return buf;
}
std::string RFC3339At8(int64_t unix_s) {
  std::string s = DBTimeAt8(unix_s);
  s[10] = 'T';
  return s;
}

// Rows are created a minute ahead: the start-up migrations backfill a user's
// first-active time from the earliest created_at of their rows, and these
// must not move it.
std::string MissionSQL(const std::string& id, const std::string& user, const std::string& item_type,
                       const std::string& completed_at, bool item_deleted = false) {
  std::string completed = completed_at.empty() ? "NULL" : "'" + completed_at + "'";
  const std::string created = DBTimeAt8(std::time(nullptr) + 60);
  std::string sql = "INSERT INTO missions (mission_id, user_id, mission_title, completed_at, created_at, updated_at) "
                    "VALUES ('" + id + "', '" + user + "', 't', " + completed +
                    ", '" + created + "', '" + created + "');";
  if (!item_type.empty()) {
    sql += "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) VALUES ('" +
           id + "', '', " + (item_deleted ? "1" : "0") + ", 1000000, '" + item_type + "', '" + user +
           "', '" + created + "', '" + created + "');";
  }
  return sql;
}

using Headers = std::vector<std::pair<std::string, std::string>>;
Headers As(const std::string& user) { return {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "d1"}}; }

ServerOptions InShanghai(std::string dir = {}) {
  ServerOptions o;
  o.env = {{"TZ", "Asia/Shanghai"}};
  o.dir = std::move(dir);
  return o;
}

constexpr const char* kOverview =
    R"re(\{"total_count":(\d+),"done_count":(\d+),"not_done_count":(\d+),"historical_done_count":(\d+),)re"
    R"re("first_active_at":"([^"]*)","usage_days":(\d+),"calculated_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)"\})re";

struct Overview {
  int64_t total = -1, done = -1, not_done = -1, historical = -1, usage_days = -1;
  std::string first_active_at, calculated_at;
};
Overview ParseOverview(const Response& r) {
  Overview o;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(RE2::FullMatch(r.body, kOverview, &o.total, &o.done, &o.not_done, &o.historical, &o.first_active_at,
                             &o.usage_days, &o.calculated_at))
      << r.body;
  return o;
}

TEST(ProfileE2E, OverviewFirstActiveAndCounts) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string db = s.dbpath() + "taskwren.db";

  // The first identified request records the first-active time.
  Overview first = ParseOverview(s.Get("/profile/overview", As("u1")));
  EXPECT_EQ(first.total, 0);
  EXPECT_EQ(first.usage_days, 1);
  EXPECT_TRUE(RE2::FullMatch(first.first_active_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")) << first.first_active_at;
  EXPECT_LE(first.first_active_at, first.calculated_at);
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM profile_infos WHERE user_id = 'u1';"), "1\n");

  Sqlite(db, MissionSQL("done", "u1", "DONE", "2024-05-01 09:00:00+08:00") + MissionSQL("open", "u1", "NOT_DONE", "") +
                 MissionSQL("reopened-once", "u1", "NOT_DONE", "2024-05-02 09:00:00+08:00") +
                 MissionSQL("item-deleted", "u1", "DONE", "2024-05-03 09:00:00+08:00", true) +
                 MissionSQL("other", "u9", "DONE", "2024-05-03 09:00:00+08:00"));
  Overview counted = ParseOverview(s.Get("/profile/overview", As("u1")));
  EXPECT_EQ(counted.total, 3);
  EXPECT_EQ(counted.done, 1);
  EXPECT_EQ(counted.not_done, 2);
  EXPECT_EQ(counted.historical, 3);
  EXPECT_EQ(counted.first_active_at, first.first_active_at);

  // A user first seen 30 hours ago is on their second day.
  const int64_t now = std::time(nullptr);
  Sqlite(db, "INSERT INTO profile_infos (user_id, first_active_at, created_at, updated_at) VALUES ('u2', '" +
                 DBTimeAt8(now - 30 * 3600) + "', '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00');");
  Overview second_day = ParseOverview(s.Get("/profile/overview", As("u2")));
  EXPECT_EQ(second_day.usage_days, 2);
  EXPECT_EQ(second_day.first_active_at, RFC3339At8(now - 30 * 3600));

  // Without a user id: 400 and nothing recorded.
  const std::string rows_before = Sqlite(db, "SELECT count(*) FROM profile_infos;");
  for (const char* target : {"/profile/overview", "/profile/heatmap/years", "/profile/heatmap?year=2024"}) {
    Response r = s.Get(target, {{"X-Zt-Device-Id", "d1"}});
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"msg":"missing user id"})") << target;
  }
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM profile_infos;"), rows_before);

  // The first-active time survives a restart.
  s.Stop();
  Server again(InShanghai(s.dir()));
  ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  EXPECT_EQ(ParseOverview(again.Get("/profile/overview", As("u1"))).first_active_at, first.first_active_at);
}

TEST(ProfileE2E, HeatmapAndYears) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string db = s.dbpath() + "taskwren.db";
  ASSERT_EQ(s.Get("/profile/heatmap/years", As("u3")).status, 200);  // tables exist once the server is up

  Sqlite(db, MissionSQL("a", "u3", "DONE", "2023-12-31 23:59:59+08:00") +
                 MissionSQL("b", "u3", "DONE", "2024-01-01 00:00:00+08:00") +
                 MissionSQL("c", "u3", "NOT_DONE", "2024-01-01 08:00:00.5+08:00") +
                 MissionSQL("d", "u3", "DONE", "2024-07-09 07:30:00+08:00") + MissionSQL("e", "u3", "NOT_DONE", ""));

  Response r = s.Get("/profile/heatmap?year=2023", As("u3"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"year":2023,"total_done":1,"max_daily_count":1,"buckets":[{"date":"2023-12-31","count":1}]})");

  r = s.Get("/profile/heatmap?year=2024", As("u3"));
  EXPECT_EQ(r.body,
            R"({"year":2024,"total_done":3,"max_daily_count":2,"buckets":[{"date":"2024-01-01","count":2},)"
            R"({"date":"2024-07-09","count":1}]})");

  r = s.Get("/profile/heatmap/years", As("u3"));
  EXPECT_EQ(r.body, R"({"years":[2023,2024],"latest_year":2024})");

  for (const char* year : {"1969", "10000", "abc", ""}) {
    r = s.Get(std::string("/profile/heatmap?year=") + year, As("u3"));
    EXPECT_EQ(r.status, 400) << year;
    EXPECT_EQ(r.body, R"({"msg":"invalid year"})") << year;
  }
  EXPECT_EQ(s.Get("/profile/heatmap?year=1970", As("u3")).body,
            R"({"year":1970,"total_done":0,"max_daily_count":0,"buckets":[]})");
}

// A completion stored with another offset (older files, backfilled stamps)
// counts in the year and on the day of its instant, in the heatmap and the
// year list alike.
TEST(ProfileE2E, HeatmapComparesInstants) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string db = s.dbpath() + "taskwren.db";
  ASSERT_EQ(s.Get("/profile/heatmap/years", As("u4")).status, 200);
  // 1 January 2026 00:30 in Shanghai, written in UTC.
  Sqlite(db, MissionSQL("n", "u4", "DONE", "2025-12-31 16:30:00+00:00"));

  EXPECT_EQ(s.Get("/profile/heatmap?year=2026", As("u4")).body,
            R"({"year":2026,"total_done":1,"max_daily_count":1,"buckets":[{"date":"2026-01-01","count":1}]})");
  EXPECT_EQ(s.Get("/profile/heatmap?year=2025", As("u4")).body,
            R"({"year":2025,"total_done":0,"max_daily_count":0,"buckets":[]})");
  EXPECT_EQ(s.Get("/profile/heatmap/years", As("u4")).body, R"({"years":[2026],"latest_year":2026})");
}

}  // namespace
}  // namespace taskwren::e2e
