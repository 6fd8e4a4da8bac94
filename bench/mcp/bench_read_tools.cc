// The read tools in process over one user's missions, each beside the bare
// SQL statements it runs through the SQLite C API in the same run, at
// 10,000 and 100,000 missions (the growth should be linear), under the
// service's allocation policy.
//   query_missions   a text condition and a deadline range, first page of 100
//   get_mission_statistics   four counts and the priority groups
//   find_duplicate_missions  every open mission read and grouped
// Not a test. Usage: bench_read_tools [rounds]. Statement logging of the
// tools goes to standard output, which is discarded; figures go to stderr.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libs/alloc/allocator.h"
#include "bench/bench_util.h"
#include "libs/json/json.h"
#include "libs/log/log.h"
#include "modules/db/db.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/duplicates.h"
#include "modules/mcpserver/query_missions.h"
#include "modules/mcpserver/statistics.h"

namespace {

using namespace taskwren;
using namespace taskwren::bench;

// One untimed call warms up, then the median of the timed rounds is returned.
double TimeMs(int rounds, const std::function<void()>& fn) {
  fn();  // warm
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Median(ms);
}

constexpr int64_t kBase = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr const char* kUser = "bench";

class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Bare() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(sql + ": " + (err ? err : "?"));
  }
  // Runs a statement with text and integer arguments, reading every column
  // of every row; gives the number of rows.
  int64_t Run(const std::string& sql, const std::vector<std::string>& texts, const std::vector<int64_t>& ints = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sql + ": " + sqlite3_errmsg(db_));
    int idx = 1;
    for (const auto& t : texts) sqlite3_bind_text(st, idx++, t.c_str(), -1, SQLITE_TRANSIENT);
    for (int64_t v : ints) sqlite3_bind_int64(st, idx++, v);
    int64_t rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* p = sqlite3_column_text(st, c);
        if (p) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
      }
    }
    sqlite3_finalize(st);
    // The byte sum is read here so that the text reads above count as used.
    if (bytes == static_cast<size_t>(-1)) Die("impossible");
    return rows;
  }

  // The first column of the first row as an integer.
  int64_t Scalar(const std::string& sql, const std::vector<std::string>& texts, const std::vector<int64_t>& ints) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sql + ": " + sqlite3_errmsg(db_));
    int idx = 1;
    for (const auto& t : texts) sqlite3_bind_text(st, idx++, t.c_str(), -1, SQLITE_TRANSIENT);
    for (int64_t v : ints) sqlite3_bind_int64(st, idx++, v);
    const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }

  // It seeds n missions for one user, each with a live order item, in one transaction.
  void Seed(int n) {
    Exec("BEGIN");
    sqlite3_stmt* m = nullptr;
    sqlite3_stmt* o = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, mission_deadline_at, "
                       "mission_priority_id, created_at, updated_at, modify_at) VALUES (?,?,?,?,?,?,?,?,?)",
                       -1, &m, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) "
                       "VALUES (?,?,0,?,?,?,?,?)",
                       -1, &o, nullptr);
    for (int i = 0; i < n; ++i) {
      // Every 50th mission repeats the one before it: a duplicate pair.
      const int k = i % 50 == 1 ? i - 1 : i;
      const std::string id = "m" + std::to_string(i);
      // Titles with k a multiple of ten end in "报告", which the query's text condition looks for.
      const std::string title = k % 10 == 0 ? "任务 " + std::to_string(k) + " 报告" : "任务 " + std::to_string(k);
      const std::string content = "内容 " + std::to_string(k) + "：记得带上文件";
      // Even k gets a deadline k minutes after kBase, and odd k gets 0. Even at k = 100,000 that
      // is 6,000,000 s, well inside the year the query covers.
      const int64_t deadline = k % 2 == 0 ? kBase + int64_t{k} * 60 : 0;
      char created[40];
      // created treats i as seconds. i = 3661 gives "2026-01-01 01:01:01+00:00", and 86,400 moves
      // to January 2. The result is distinct for each i below 28 days of seconds.
      std::snprintf(created, sizeof created, "2026-01-%02d %02d:%02d:%02d+00:00", 1 + i / 86400 % 28, i / 3600 % 24,
                    i / 60 % 60, i % 60);
      sqlite3_bind_text(m, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 2, kUser, -1, SQLITE_STATIC);
      sqlite3_bind_text(m, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 4, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(m, 5, deadline);
      // Priorities cycle through 0 to 4.
      sqlite3_bind_int64(m, 6, i % 5);
      for (int c = 7; c <= 9; ++c) sqlite3_bind_text(m, c, created, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(m) != SQLITE_DONE) Die(std::string("insert mission: ") + sqlite3_errmsg(db_));
      sqlite3_reset(m);
      sqlite3_bind_text(o, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 2, "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(o, 3, int64_t{n - i} * 1'000'000);
      // Every third mission, counting from i = 0, is DONE.
      sqlite3_bind_text(o, 4, i % 3 == 0 ? "DONE" : "NOT_DONE", -1, SQLITE_STATIC);
      sqlite3_bind_text(o, 5, kUser, -1, SQLITE_STATIC);
      sqlite3_bind_text(o, 6, created, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 7, created, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(o) != SQLITE_DONE) Die(std::string("insert item: ") + sqlite3_errmsg(db_));
      sqlite3_reset(o);
    }
    sqlite3_finalize(m);
    sqlite3_finalize(o);
    Exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

constexpr const char* kJoin = " FROM missions LEFT JOIN order_items ON missions.mission_id = order_items.id ";
const std::string kLeaf = "(missions.mission_title LIKE ? OR missions.mission_content LIKE ?)";

struct Figures {
  double query_tool, query_bare, stats_tool, stats_bare, dup_tool, dup_bare;
};

// Each size gets its own directory and a fresh database. InitDB and CloseDB bracket the work, so
// Measure can run again for the next size.
Figures Measure(int n, int rounds) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("bench_read_tools_" + std::to_string(::getpid()) +
                                                                      "_" + std::to_string(n)))
                              .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (auto h = db::InitDB(dir); !h) Die(h.error().message());
  Bare bare(db::DBPath());
  bare.Seed(n);

  auto am = std::make_shared<mcpserver::actionManager>();
  am->db = &db::DB;
  Figures f{};

  // query_missions
  mcpserver::QueryMissionsArgs q;
  // The text expression asks for "报告" and not "999". The bare statement below expresses it as
  // patterns ?2 to ?5.
  q.TextExpr = json::Parse(R"({"op":"and","items":[{"contains":"报告"},{"op":"not","item":{"contains":"999"}}]})").value();
  q.StartTime = "2026-01-01";
  q.EndTime = "2026-12-31";
  q.Limit = 100;
  q.RequestTimezone = "UTC";
  int64_t tool_total = 0;
  f.query_tool = TimeMs(rounds, [&] {
    auto r = queryMissions(*am, kUser, q);
    // The page must hold exactly 100 rows. The tool's Total is kept so the bare count can be
    // checked against it.
    if (!r || r->Returned != 100) Die("query_missions: " + (r ? std::to_string(r->Returned) : r.error().message()));
    tool_total = r->Total;
  });
  // The statements the tool runs, arguments numbered: user, four patterns,
  // the two deadline bounds.
  const std::string from_where = std::string(kJoin) +
                                 "WHERE missions.user_id = ?1 AND missions.mission_deadline_at > 0 AND "
                                 "missions.mission_deadline_at >= ?6 AND missions.mission_deadline_at > 0 AND "
                                 "missions.mission_deadline_at <= ?7 AND ((missions.mission_title LIKE ?2 OR "
                                 "missions.mission_content LIKE ?3) AND (NOT (missions.mission_title LIKE ?4 OR "
                                 "missions.mission_content LIKE ?5))) AND order_items.deleted = 0 AND "
                                 "missions.deleted_at IS NULL";
  const std::vector<std::string> patterns = {kUser, "%报告%", "%报告%", "%999%", "%999%"};
  // The bounds run from 2026-01-01 00:00:00 to kBase + 31,536,000 − 1, which is 2026-12-31
  // 23:59:59 UTC. That matches the request's dates read in UTC, with the end day included.
  const std::vector<int64_t> bounds = {kBase, kBase + 365 * 86400 - 1};
  f.query_bare = TimeMs(rounds, [&] {
    const int64_t counted = bare.Scalar("SELECT count(*)" + from_where, patterns, bounds);
    const int64_t page = bare.Run(
        "SELECT missions.*" + from_where + " ORDER BY missions.mission_deadline_at ASC LIMIT 100", patterns, bounds);
    // The third statement reads the order items of the fixed ids m0, m10, up to m990.
    std::string in = "SELECT * FROM order_items WHERE id IN (";
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      in += i ? ",?" : "?";
      ids.push_back("m" + std::to_string(i * 10));
    }
    in += ") AND order_items.deleted_at IS NULL";
    bare.Run(in, ids);
    // The bare count must equal the tool's Total, and the page must hold 100 rows.
    if (counted != tool_total || page != 100) Die("bare query: " + std::to_string(counted));
  });
  (void)tool_total;

  // get_mission_statistics
  mcpserver::GetMissionStatisticsArgs s;
  s.RequestTimezone = "UTC";
  f.stats_tool = TimeMs(rounds, [&] {
    auto r = getMissionStatistics(*am, kUser, s);
    // Seed deletes no order items, so the live total must be n.
    if (!r || r->Total != n) Die("statistics");
  });
  f.stats_bare = TimeMs(rounds, [&] {
    const std::string base = "SELECT count(*)" + std::string(kJoin) + "WHERE missions.user_id = ?1 AND ";
    const std::string tail = " AND missions.deleted_at IS NULL";
    // This runs the statistics as bare statements: the live count, done, not done, deleted, and
    // the priority groups. Only the first is checked.
    if (bare.Scalar(base + "order_items.deleted = 0" + tail, {kUser}, {}) != n) Die("bare statistics");
    bare.Run(base + "order_items.deleted = 0 AND order_items.item_type = ?2" + tail, {kUser, "DONE"});
    bare.Run(base + "order_items.deleted = 0 AND order_items.item_type = ?2" + tail, {kUser, "NOT_DONE"});
    bare.Run(base + "order_items.deleted = 1" + tail, {kUser});
    bare.Run("SELECT mission_priority_id, COUNT(*) as count" + std::string(kJoin) +
                 "WHERE missions.user_id = ?1 AND order_items.deleted = 0" + tail + " GROUP BY mission_priority_id",
             {kUser});
  });

  // find_duplicate_missions: every third mission is done.
  const int64_t open_missions = n - (n + 2) / 3;
  f.dup_tool = TimeMs(rounds, [&] {
    auto r = findDuplicateMissions(*am, kUser, 0, "UTC");
    // The run needs at least one group, which the seeded pairs guarantee.
    if (!r || r->GroupCount == 0) Die("duplicates");
  });
  f.dup_bare = TimeMs(rounds, [&] {
    const int64_t rows = bare.Run(
        "SELECT missions.mission_id, missions.mission_title, missions.mission_content, missions.mission_start_time, "
        "missions.mission_deadline_at, missions.mission_priority_id, missions.created_at, order_items.parent, "
        "order_items.item_type, order_items.deleted FROM missions JOIN order_items ON missions.mission_id = "
        "order_items.id WHERE missions.user_id = ?1 AND order_items.user_id = ?1 AND order_items.deleted = 0 AND "
        "order_items.item_type = ?2 AND missions.deleted_at IS NULL ORDER BY missions.created_at ASC, "
        "missions.mission_id ASC",
        {kUser, "NOT_DONE"});
    // The bare read must return exactly the open missions.
    if (rows != open_missions) Die("bare duplicates: " + std::to_string(rows));
  });

  (void)db::CloseDB();
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The tools run with the service's allocation policy, as in the service.
  taskwren::alloc::SetAllocationPolicy();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ::setenv("TZ", "UTC", 1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) Die("stdout");
  log::Named("mcpserver").SetLevel(log::Level::Warn);
  // The two sizes run one after the other, each on its own database, under the same process and
  // allocation policy.
  const Figures small = Measure(10'000, rounds);
  const Figures large = Measure(100'000, rounds);
  // Each row prints tool and bare times with their ratio at both sizes. The last column is tool
  // time at 100k over 10k, about 10 if the time grows linearly with the tenfold missions.
  auto line = [](const char* name, double t10, double b10, double t100, double b100) {
    std::fprintf(stderr, "%-24s %9.2f %9.2f %6.2fx %9.2f %9.2f %6.2fx %7.2fx\n", name, t10, b10, t10 / b10, t100, b100,
                 t100 / b100, t100 / t10);
  };
  std::fprintf(stderr, "%-24s %9s %9s %7s %9s %9s %7s %8s\n", "median ms", "tool 10k", "bare 10k", "ratio",
               "tool 100k", "bare 100k", "ratio", "growth");
  line("query_missions", small.query_tool, small.query_bare, large.query_tool, large.query_bare);
  line("get_mission_statistics", small.stats_tool, small.stats_bare, large.stats_tool, large.stats_bare);
  line("find_duplicate_missions", small.dup_tool, small.dup_bare, large.dup_tool, large.dup_bare);
  return 0;
}
