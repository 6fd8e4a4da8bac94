// The statistics routes of the running service over rows written into its
// database file (WAL lets the sqlite3 tool write while the server runs).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

// Database time text at +08:00 (the server runs in Asia/Shanghai, which has
// no daylight saving) for a Unix time.
std::string DBTimeAt8(int64_t unix_s) {
  // Adding eight hours and formatting as UTC gives the wall time at +08:00 whatever zone the test
  // process runs in; for example, 0 becomes "1970-01-01 08:00:00+08:00".
  std::time_t t = static_cast<std::time_t>(unix_s + 8 * 3600);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The format yields 25 characters plus the terminator, so 40 bytes leave room.
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+08:00", &tm);
  return buf;
}
std::string RFC3339At8(int64_t unix_s) {
  std::string s = DBTimeAt8(unix_s);
  // Index 10 is the blank between date and time in DBTimeAt8's text. Replacing it gives the form
  // the API answers with, such as "2024-05-01T09:00:00+08:00".
  s[10] = 'T';
  return s;
}

// Rows are created a minute ahead: the start-up migrations backfill a user's
// first-active time from the earliest created_at of their rows, and these
// must not move it.
std::string MissionSQL(const std::string& id, const std::string& user, const std::string& item_type,
                       const std::string& completed_at, bool item_deleted = false) {
  // An empty completion time is written as SQL NULL, which is a mission never completed. Any other
  // value is quoted as given, fractional seconds and foreign offsets included.
  std::string completed = completed_at.empty() ? "NULL" : "'" + completed_at + "'";
  const std::string created = DBTimeAt8(std::time(nullptr) + 60);
  // Values are spliced into the SQL unescaped, so every id, user and time passed here must be free
  // of single quotes.
  std::string sql = "INSERT INTO missions (mission_id, user_id, mission_title, completed_at, created_at, updated_at) "
                    "VALUES ('" + id + "', '" + user + "', 't', " + completed +
                    ", '" + created + "', '" + created + "');";
  // With an empty item type only the mission row is written, with no order item. Otherwise both
  // statements go into one string, so a single Sqlite call inserts both.
  if (!item_type.empty()) {
    sql += "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) VALUES ('" +
           id + "', '', " + (item_deleted ? "1" : "0") + ", 1000000, '" + item_type + "', '" + user +
           "', '" + created + "', '" + created + "');";
  }
  return sql;
}

using Headers = std::vector<std::pair<std::string, std::string>>;
// The two identifying headers every profile request here carries; the user id is what the routes
// key on, as the 400 checks below show.
Headers As(const std::string& user) { return {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "d1"}}; }

// Passing a stopped server's dir, as the restart check does, starts the new server on that
// server's files.
ServerOptions InShanghai(std::string dir = {}) {
  ServerOptions o;
  o.env = {{"TZ", "Asia/Shanghai"}};
  o.dir = std::move(dir);
  return o;
}

// Keys must come in exactly this order. The seven groups fill ParseOverview's fields in order.
// calculated_at must be a second-precision +08:00 stamp, while first_active_at may be any
// quote-free text, even empty.
constexpr const char* kOverview =
    R"re(\{"total_count":(\d+),"done_count":(\d+),"not_done_count":(\d+),"historical_done_count":(\d+),)re"
    R"re("first_active_at":"([^"]*)","usage_days":(\d+),"calculated_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)"\})re";

struct Overview {
  // The -1 defaults stay when the match fails, so every count check after a bad body fails visibly
  // instead of passing on zeros.
  int64_t total = -1, done = -1, not_done = -1, historical = -1, usage_days = -1;
  std::string first_active_at, calculated_at;
};
// EXPECT rather than ASSERT, so a bad body is reported and the caller's own checks still run
// against the defaults.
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
  // The file name is appended straight onto dbpath(), without a separator of its own.
  const std::string db = s.dbpath() + "taskwren.db";

  // The first identified request records the first-active time.
  Overview first = ParseOverview(s.Get("/profile/overview", As("u1")));
  EXPECT_EQ(first.total, 0);
  EXPECT_EQ(first.usage_days, 1);
  EXPECT_TRUE(RE2::FullMatch(first.first_active_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")) << first.first_active_at;
  // Both stamps share one fixed format and offset, so comparing the strings orders the instants.
  EXPECT_LE(first.first_active_at, first.calculated_at);
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM profile_infos WHERE user_id = 'u1';"), "1\n");

  Sqlite(db, MissionSQL("done", "u1", "DONE", "2024-05-01 09:00:00+08:00") + MissionSQL("open", "u1", "NOT_DONE", "") +
                 MissionSQL("reopened-once", "u1", "NOT_DONE", "2024-05-02 09:00:00+08:00") +
                 MissionSQL("item-deleted", "u1", "DONE", "2024-05-03 09:00:00+08:00", true) +
                 MissionSQL("other", "u9", "DONE", "2024-05-03 09:00:00+08:00"));
  Overview counted = ParseOverview(s.Get("/profile/overview", As("u1")));
  // The u1 missions counted are done, open and reopened-once, so total is 3. item-deleted is left
  // out with its deleted order item, and other belongs to u9. The historical count of 3 covers the
  // three u1 rows with a completion time: done, reopened-once and item-deleted.
  EXPECT_EQ(counted.total, 3);
  EXPECT_EQ(counted.done, 1);
  EXPECT_EQ(counted.not_done, 2);
  EXPECT_EQ(counted.historical, 3);
  EXPECT_EQ(counted.first_active_at, first.first_active_at);

  // A user first seen 30 hours ago is on their second day.
  const int64_t now = std::time(nullptr);
  // The row is written directly with a first-active time 30 hours back. That puts it at least one
  // +08:00 calendar day back, which the service counts as day 2.
  Sqlite(db, "INSERT INTO profile_infos (user_id, first_active_at, created_at, updated_at) VALUES ('u2', '" +
                 DBTimeAt8(now - 30 * 3600) + "', '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00');");
  Overview second_day = ParseOverview(s.Get("/profile/overview", As("u2")));
  EXPECT_EQ(second_day.usage_days, 2);
  // The stored database text comes back converted to the RFC 3339 form.
  EXPECT_EQ(second_day.first_active_at, RFC3339At8(now - 30 * 3600));

  // Without a user id: 400 and nothing recorded.
  const std::string rows_before = Sqlite(db, "SELECT count(*) FROM profile_infos;");
  // All three profile routes need the user id header; only the device header is sent here.
  for (const char* target : {"/profile/overview", "/profile/heatmap/years", "/profile/heatmap?year=2024"}) {
    Response r = s.Get(target, {{"X-Zt-Device-Id", "d1"}});
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"msg":"missing user id"})") << target;
  }
  // A row count equal to the one taken before the requests shows that none of the rejected
  // requests created a profile row.
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM profile_infos;"), rows_before);

  // The first-active time survives a restart.
  s.Stop();
  // Reuses the stopped server's directory, so the same database file is reopened.
  Server again(InShanghai(s.dir()));
  ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  EXPECT_EQ(ParseOverview(again.Get("/profile/overview", As("u1"))).first_active_at, first.first_active_at);
}

TEST(ProfileE2E, HeatmapAndYears) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string db = s.dbpath() + "taskwren.db";
  ASSERT_EQ(s.Get("/profile/heatmap/years", As("u3")).status, 200);  // tables exist once the server is up

  // Completions of 23:59:59 on 31 December and 00:00:00 on 1 January fall in different years. Row
  // c is NOT_DONE yet counts on 2024-01-01, because the heatmap goes by completion time. Its
  // fractional seconds still parse. Row e has no completion and never appears.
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

  // Years 1969 and 10000 are out of range and "abc" and "" are not numbers; all are rejected with
  // the same body. Year 1970 is accepted and simply has no buckets.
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
  // A request for u4 is made before the insert, as in the previous test.
  ASSERT_EQ(s.Get("/profile/heatmap/years", As("u4")).status, 200);
  // 1 January 2026 00:30 in Shanghai, written in UTC.
  Sqlite(db, MissionSQL("n", "u4", "DONE", "2025-12-31 16:30:00+00:00"));

  // 16:30 UTC on 31 December plus eight hours is 00:30 on 1 January 2026. The completion therefore
  // lands in 2026 and on 2026-01-01, and 2025 stays empty.
  EXPECT_EQ(s.Get("/profile/heatmap?year=2026", As("u4")).body,
            R"({"year":2026,"total_done":1,"max_daily_count":1,"buckets":[{"date":"2026-01-01","count":1}]})");
  EXPECT_EQ(s.Get("/profile/heatmap?year=2025", As("u4")).body,
            R"({"year":2025,"total_done":0,"max_daily_count":0,"buckets":[]})");
  EXPECT_EQ(s.Get("/profile/heatmap/years", As("u4")).body, R"({"years":[2026],"latest_year":2026})");
}

// The overview's figures are remembered between requests; a write by every
// road of the service, by another process and by a restore shows in the
// next answer.
TEST(ProfileE2E, OverviewFollowsWritesOfEveryRoad) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string db = s.dbpath() + "taskwren.db";
  const Headers alice = As("alice");
  // Every POST goes out as alice with a JSON content type, any extra headers after it, and a
  // 60-second limit.
  auto post = [&](const std::string& target, const std::string& body, Headers extra = {}) {
    Request r{"POST", target, alice, body};
    r.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return Send(s.port(), r, std::chrono::seconds(60));
  };
  // One device: its time-key cookie and last "syncAt"; each order tree it
  // sends is newer than the server's and the last.
  std::string cookie, sync_at;
  int trees = 0;
  // Sends one diff with the last syncAt, if there is one, and the stored cookie. It then keeps any
  // new timeKey cookie and syncAt, and reports whether the answer was a cover answer.
  auto exchange = [&](const std::string& diff) {
    std::string body = R"({"diff":)" + diff + (sync_at.empty() ? "" : R"(,"syncAt":")" + sync_at + "\"") + "}";
    Response r = post("/sync", body, cookie.empty() ? Headers{} : Headers{{"Cookie", "timeKey=" + cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    for (const std::string& set : r.HeaderValues("Set-Cookie"))
      if (set.rfind("timeKey=", 0) == 0) cookie = set.substr(8, set.find(';') - 8);
    const std::string key = R"("syncAt":")";
    // syncAt is cut out by string search, up to the next quote after the key, rather than by
    // parsing the JSON.
    if (size_t at = r.body.find(key); at != std::string::npos)
      sync_at = r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
    return r.body.find(R"("cover":true)") != std::string::npos;
  };
  // ++trees gives each order tree a modifyAt one second later than the one before it. A cover
  // answer here fails the step.
  auto sync = [&](const std::string& missions, const std::string& items) {
    ASSERT_FALSE(exchange(R"({"update":[)" + missions + R"(],"orderInfo":{"order":[)" + items +
                          R"(],"modifyAt":")" + RFC3339At8(std::time(nullptr) + ++trees) + R"("}})"));
  };
  // Until the service knows the device (a new one gets cover answers first).
  for (int i = 0; i < 4 && exchange(R"({"update":[]})"); ++i) {
  }
  // Every mission shares one fixed, old modifyAt; only the order items carry the item types that
  // the counts depend on.
  auto mission = [](const std::string& id) {
    return R"({"missionId":")" + id + R"(","missionTitle":"t )" + id + R"(","modifyAt":"2024-01-01T00:00:00+08:00"})";
  };
  auto item = [](const std::string& id, const std::string& type, bool deleted = false) {
    return R"({"id":")" + id + R"(","parent":"","deleted":)" + (deleted ? "true" : "false") +
           R"(,"num":1,"itemType":")" + type + R"("})";
  };
  // The tool server, as an MCP client speaks to it.
  std::string session;
  // The session id is added only once initialize has returned one, so the initialize call itself
  // goes without it.
  auto mcp = [&](const std::string& body) {
    Headers h = {{"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.push_back({"Mcp-Session-Id", session});
    return post("/mcp", body, h);
  };
  // Gives the mission id of the call's first item.
  auto tool = [&](const std::string& name, const std::string& args) {
    Response r = mcp(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + name +
                     R"(","arguments":)" + args + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
    // Each tool call must report no failed items, or the following counts would measure a partial
    // write.
    EXPECT_NE(r.body.find(R"("failure_count":0,)"), std::string::npos) << r.body;
    std::string id;
    // Takes the first mission_id in the body, which is the call's first item.
    EXPECT_TRUE(RE2::PartialMatch(r.body, R"re("mission_id":"([^"\\]+)")re", &id)) << r.body;
    return id;
  };
  std::string agent_id;
  // The initialize request, then the initialized notification, must come before tools/call; the
  // notification is answered with 202 and no body.
  Response init = mcp(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  session = init.Header("Mcp-Session-Id");
  ASSERT_FALSE(session.empty()) << init.body;
  ASSERT_EQ(mcp(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  std::string backup;

  struct Case {
    const char* name;
    std::function<void()> write;
    const char* counts;  // total, done, not done, historical
  };
  // Cases run in order, each on the state the last one left. For example, after "sync reopening
  // one" both m1 and m2 are open, so the counts are 2,0,2,0. Once the tool's mission is added they
  // become 3,0,3,0.
  const Case cases[] = {
      {"sync of two missions",
       [&] { sync(mission("m1") + "," + mission("m2"), item("m1", "DONE") + "," + item("m2", "NOT_DONE")); },
       "2,1,1,1"},
      {"sync reopening one", [&] { sync("", item("m1", "NOT_DONE")); }, "2,0,2,0"},
      {"tool creates a mission", [&] { agent_id = tool("create_missions", R"({"items":[{"title":"agent"}]})"); },
       "3,0,3,0"},
      {"tool completes it",
       [&] { tool("update_missions", R"({"items":[{"mission_id":")" + agent_id + R"(","status":"done"}]})"); },
       "3,1,2,1"},
      {"tool reopens it",
       [&] { tool("update_missions", R"({"items":[{"mission_id":")" + agent_id + R"(","status":"not_done"}]})"); },
       "3,0,3,0"},
      {"sync deletes an item", [&] { sync("", item("m2", "NOT_DONE", true)); }, "2,0,2,0"},
      {"another process", [&] { Sqlite(db, "UPDATE order_items SET item_type = 'DONE' WHERE id = 'm1';"); }, "2,1,1,0"},
      // The backup reopens the file, and the reopen's backfills give the
      // mission the other process marked done its completion time.
      {"a backup, whose reopen stamps that completion",
       [&] {
         Response r = post("/manage/backup-db", "");
         ASSERT_EQ(r.status, 200) << r.body;
         const std::string key = R"("backup_file":")";
         const size_t at = r.body.find(key);
         ASSERT_NE(at, std::string::npos) << r.body;
         // The backup path is kept for the restore case, which runs later.
         backup = r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
       },
       "2,1,1,1"},
      {"clear-my-data", [&] { ASSERT_EQ(post("/manage/clear-my-data", "").status, 200); }, "0,0,0,0"},
      {"restore", [&] {
         Response r = post("/manage/restore-db", R"({"backup_path":")" + backup + R"("})");
         ASSERT_EQ(r.status, 200) << r.body;
       },
       "2,1,1,1"},
      {"repair claims a mission without a user",
       [&] {
         // A mission row whose user id is empty, with an open order item; alice's counts go up
         // only once the claim below gives it to her.
         Sqlite(db, MissionSQL("lost", "", "NOT_DONE", ""));
         ASSERT_EQ(s.Get("/profile/overview", alice).status, 200);  // remembered again
         Response r = post("/manage/claim-empty-user-id-data", R"({"mission_ids":["lost"]})");
         ASSERT_EQ(r.status, 200) << r.body;
       },
       "3,1,2,1"},
  };
  // The overview is fetched before each write so its figures are remembered; an answer that kept
  // those figures would show the previous case's counts.
  for (const Case& c : cases) {
    ASSERT_EQ(s.Get("/profile/overview", alice).status, 200) << c.name;  // remembered now
    c.write();
    Overview o = ParseOverview(s.Get("/profile/overview", alice));
    // The four counts are joined in the same order as Case::counts: total, done, not done,
    // historical.
    EXPECT_EQ(std::to_string(o.total) + "," + std::to_string(o.done) + "," + std::to_string(o.not_done) + "," +
                  std::to_string(o.historical),
              c.counts)
        << c.name;
  }
}

}  // namespace
}  // namespace taskwren::e2e
