// query_sql in process, over one user with 100,000 missions beside a second
// user with 100,000, each statement beside the same statement run directly
// on the database file through the SQLite C API in the same run:
//   count   count(*) of the caller's live missions
//   page    a 200-row page of them in mission id order
// Both sides check their answers. Not a test. Usage: bench_query_sql
// [rounds [case]]. Statement logging goes to standard output, which is discarded;
// figures go to stderr.
#include <sqlite3.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "libs/json/json.h"
#include "libs/log/log.h"
#include "modules/db/db.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/query_sql.h"

namespace {

using namespace taskwren;
using namespace taskwren::bench;

// One untimed call warms caches and statements. The median of the timed rounds is element size/2,
// which is the upper middle when the count is even.
double TimeMs(int rounds, const std::function<void()>& fn) {
  fn();  // warm
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

constexpr int kPerUser = 100'000;
constexpr const char* kUsers[] = {"bench-a", "bench-b"};

// This opens a second connection to the same database file. The 10 s busy timeout makes it wait
// for locks held through db::DB() rather than fail.
class Direct {
 public:
  explicit Direct(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Direct() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(sql + ": " + (err ? err : "?"));
  }
  // Runs sql with @uid bound, reading every column of every row; gives the
  // rows and the first column of the first row.
  std::pair<int64_t, std::string> Run(const std::string& sql, const std::string& uid) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sql + ": " + sqlite3_errmsg(db_));
    // The @uid parameter is located by name, so the same SQL text serves both the tool and this
    // path.
    sqlite3_bind_text(st, sqlite3_bind_parameter_index(st, "@uid"), uid.c_str(), -1, SQLITE_TRANSIENT);
    int64_t rows = 0;
    std::string first;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Every column is read as text so that each value is converted, as the tool has to do when
      // it makes JSON. A NULL first cell leaves `first` empty.
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* p = sqlite3_column_text(st, c);
        if (rows == 0 && c == 0 && p) first = reinterpret_cast<const char*>(p);
      }
      ++rows;
    }
    sqlite3_finalize(st);
    return {rows, first};
  }
  // Both users' missions, interleaved by id; every fourth one done, every
  // tenth one's order item marked deleted.
  void Seed() {
    // Both users' 200,000 missions and their order items go in one transaction.
    Exec("BEGIN");
    sqlite3_stmt* m = nullptr;
    sqlite3_stmt* o = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, mission_deadline_at, "
                       "mission_priority_id, created_at, updated_at, modify_at) VALUES (?1,?2,?3,?4,0,2,?5,?5,?5)",
                       -1, &m, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) "
                       "VALUES (?1,'',?2,?3,?4,?5,?6,?6)",
                       -1, &o, nullptr);
    const char* created = "2026-01-01 08:00:00+00:00";
    for (int i = 0; i < kPerUser; ++i) {
      for (int u = 0; u < 2; ++u) {
        char id[32];
        // %06d keeps text order equal to numeric order, so m000000-a sorts first. That row's item
        // is deleted, since 0 % 10 == 0, so the page's first id is m000001-a.
        std::snprintf(id, sizeof id, "m%06d-%c", i, u == 0 ? 'a' : 'b');
        const std::string title = "任务 " + std::to_string(i);
        sqlite3_bind_text(m, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 2, kUsers[u], -1, SQLITE_STATIC);
        sqlite3_bind_text(m, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 4, "内容", -1, SQLITE_STATIC);
        sqlite3_bind_text(m, 5, created, -1, SQLITE_STATIC);
        if (sqlite3_step(m) != SQLITE_DONE) Die(std::string("insert mission: ") + sqlite3_errmsg(db_));
        sqlite3_reset(m);
        sqlite3_bind_text(o, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(o, 2, i % 10 == 0 ? 1 : 0);
        // The product is computed in 64 bits: at i = 0 it is 100,000 × 1,000,000, which is beyond
        // 32-bit range. num falls as i rises.
        sqlite3_bind_int64(o, 3, int64_t{kPerUser - i} * 1'000'000);
        sqlite3_bind_text(o, 4, i % 4 == 0 ? "DONE" : "NOT_DONE", -1, SQLITE_STATIC);
        sqlite3_bind_text(o, 5, kUsers[u], -1, SQLITE_STATIC);
        sqlite3_bind_text(o, 6, created, -1, SQLITE_STATIC);
        if (sqlite3_step(o) != SQLITE_DONE) Die(std::string("insert item: ") + sqlite3_errmsg(db_));
        sqlite3_reset(o);
      }
    }
    sqlite3_finalize(m);
    sqlite3_finalize(o);
    Exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  ::setenv("TZ", "UTC", 1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) Die("stdout");
  log::Named("mcpserver").SetLevel(log::Level::Warn);
  // The directory is named by pid and cleared before use, so a leftover from an earlier run does
  // not disturb this one.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench_query_sql_" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (auto h = db::InitDB(dir); !h) Die(h.error().message());
  // This opens only after InitDB, so the file already exists with its tables.
  Direct direct(db::DBPath());
  direct.Seed();

  auto am = std::make_shared<mcpserver::actionManager>();
  // The tool takes its leases through db::DB, just as in the service.
  am->db = &db::DB;
  const std::string uid = kUsers[0];
  // Every tenth order item per user is deleted: 100,000 − 10,000 = 90,000 live missions. Every
  // item_type is DONE or NOT_DONE, so the count's item_type <> '' removes nothing more.
  const int64_t live = kPerUser - kPerUser / 10;

  const std::string join = " FROM missions m JOIN order_items ON m.mission_id = order_items.id ";
  struct Case {
    const char* name;
    std::string sql;
    int64_t rows;       // rows expected
    std::string first;  // first column of the first row
  };
  const Case cases[] = {
      {"count", "SELECT count(*) AS n" + join +
                    "WHERE m.user_id = @uid AND order_items.deleted = 0 AND order_items.item_type <> ''",
       1, std::to_string(live)},
      {"page of 200", "SELECT m.mission_id, m.mission_title, m.created_at, order_items.item_type" + join +
                          "WHERE m.user_id = @uid AND order_items.deleted = 0 ORDER BY m.mission_id LIMIT 200",
       200, "m000001-a"},
  };
  // If BENCH_PLAN is set, the tool itself runs EXPLAIN QUERY PLAN, and the detail column of each
  // plan row goes to stderr.
  if (std::getenv("BENCH_PLAN")) {
    for (const Case& c : cases) {
      auto r = mcpserver::querySQL(*am, uid, mcpserver::SQLQueryArgs{"EXPLAIN QUERY PLAN " + c.sql, 0});
      if (!r) Die(r.error().message());
      auto rows = json::Parse(r->Rows);
      if (!rows) Die(rows.error().message());
      for (const auto& row : rows->as_array())
        std::fprintf(stderr, "%s: %s\n", c.name, std::string(row.at("detail").as_string()).c_str());
    }
  }
  std::fprintf(stderr, "%-14s %12s %12s %8s\n", "median ms", "query_sql", "direct", "ratio");
  for (const Case& c : cases) {
    // An optional second argument runs only the case with that name. "page of 200" contains spaces
    // and must be quoted.
    if (argc > 2 && std::string(argv[2]) != c.name) continue;
    mcpserver::SQLQueryResult last;
    // Every timed call checks the row count. The last answer is kept and its rows are parsed after
    // timing.
    const double tool = TimeMs(rounds, [&] {
      auto r = mcpserver::querySQL(*am, uid, mcpserver::SQLQueryArgs{c.sql, 0});
      if (!r) Die(std::string(c.name) + ": " + r.error().message());
      if (r->Returned != c.rows) Die(std::string(c.name) + ": rows " + std::to_string(r->Returned));
      last = std::move(*r);
    });
    // The rows come as the answer's JSON; the last one is read back untimed.
    auto rows = json::Parse(last.Rows);
    if (!rows || rows->as_array().empty()) Die(std::string(c.name) + ": rows " + last.Rows.substr(0, 80));
    // The first cell is found by the first column's name. The count comes back as an integer and
    // mission_id as a string, and anything else compares as "?".
    const auto& cell = rows->as_array().front().at(last.Columns.front());
    const std::string first = cell.is_int64()    ? std::to_string(cell.as_int64())
                              : cell.is_string() ? std::string(cell.as_string())
                                                 : std::string("?");
    if (first != c.first) Die(std::string(c.name) + ": first " + first);
    const double bare = TimeMs(rounds, [&] {
      // The direct run must give the same row count and first cell as the tool, or the run ends.
      auto [rows, first] = direct.Run(c.sql, uid);
      if (rows != c.rows || first != c.first) Die(std::string(c.name) + ": direct " + first);
    });
    // The ratio is tool time over direct time, so 2.00x means query_sql took twice as long.
    std::fprintf(stderr, "%-14s %12.3f %12.3f %7.2fx\n", c.name, tool, bare, tool / bare);
  }
  (void)db::CloseDB();
  std::filesystem::remove_all(dir);
  return 0;
}
