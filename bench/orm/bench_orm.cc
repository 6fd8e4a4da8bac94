// List save of mission-like rows (15 columns) in one transaction: through
// the table layer against the same insert-or-update on the bare SQLite C
// API, in the same run, on fresh files in the same directory. Each size is
// measured for new rows (inserts) and again for existing rows (updates);
// the median of several rounds is printed with the ratio layer / bare.
// Both sides write the same multi-row statements.
// Usage: bench_orm [rounds]; BENCH_CHUNK=n sets the rows per statement.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/dbtime.h"

namespace {

using namespace taskwren::bench;

using taskwren::timeutil::Time;
namespace orm = taskwren::orm;

// One row of the benchmark table: thirteen data columns plus the two stamps filled in on save,
// fifteen in all. CompletedAt is optional, so a row without it is written as SQL NULL, while the
// empty strings left in the start time, end time and repeat rule are bound as empty text rather
// than NULL.
struct Mission {
  std::string MissionId;
  std::string UserId;
  std::string MissionTitle;
  std::string MissionContent;
  std::string MissionStartTime;
  int64_t MissionDeadlineAt = 0;
  std::string MissionEndTime;
  std::string MissionRepeatRule;
  int64_t MissionRepeatIndex = 0;
  std::optional<Time> CompletedAt;
  bool MissionPinned = false;
  int MissionPriorityId = 0;
  Time ModifyAt;
  Time CreatedAt;
  Time UpdatedAt;

  // Built once as a function-local static and shared by every call. The column order here matches
  // kHead and the bind positions in BareRun, and the bare table is created from the DDL this
  // declaration migrates, so a column added or moved here must be mirrored there.
  static const orm::Table<Mission>& OrmTable() {
    static const orm::Table<Mission> t =
        orm::Table<Mission>("missions")
            .Column(&Mission::MissionId, "mission_id", "text").PrimaryKey()
            .Column(&Mission::UserId, "user_id", "text")
            .Column(&Mission::MissionTitle, "mission_title", "text")
            .Column(&Mission::MissionContent, "mission_content", "text")
            .Column(&Mission::MissionStartTime, "mission_start_time", "text")
            .Column(&Mission::MissionDeadlineAt, "mission_deadline_at", "integer").NotNull().Default("0")
            .Column(&Mission::MissionEndTime, "mission_end_time", "text")
            .Column(&Mission::MissionRepeatRule, "mission_repeat_rule", "text")
            .Column(&Mission::MissionRepeatIndex, "mission_repeat_index", "integer").NotNull().Default("0")
            .Column(&Mission::CompletedAt, "completed_at", "datetime")
            .Column(&Mission::MissionPinned, "mission_pinned", "numeric").NotNull().Default("false")
            .Column(&Mission::MissionPriorityId, "mission_priority_id", "integer")
            .Column(&Mission::ModifyAt, "modify_at", "datetime")
            .CreatedAt(&Mission::CreatedAt)
            .UpdatedAt(&Mission::UpdatedAt);
    return t;
  }
};

// Row ids depend only on i, so the pass-1 rows carry the same keys as pass 0 and their save hits
// ON CONFLICT as updates; pass 1 changes only the title. For example, i=5 gives id suffix
// 100000000005, every fourth row (i=0,4,8…) is completed, rows with i%7==0 are pinned, and
// priority cycles through 1..4.
std::vector<Mission> MakeRows(size_t n, int pass) {
  std::vector<Mission> rows(n);
  Time base = taskwren::timeutil::FromUnix(1740000000);
  for (size_t i = 0; i < n; ++i) {
    Mission& m = rows[i];
    m.MissionId = "8f14e45f-ceea-467f-a0e6-" + std::to_string(100000000000 + i);
    m.UserId = "user-0001";
    m.MissionTitle = "买牛奶和面包 " + std::to_string(i) + (pass ? " (edited)" : "");
    m.MissionContent = "<p>remember the receipt for item " + std::to_string(i) + "</p>";
    m.MissionDeadlineAt = 1740000000 + static_cast<int64_t>(i) * 60;
    m.MissionRepeatIndex = static_cast<int64_t>(i % 3);
    if (i % 4 == 0) m.CompletedAt = base;
    m.MissionPinned = i % 7 == 0;
    m.MissionPriorityId = static_cast<int>(i % 4) + 1;
    m.ModifyAt = Time{base.instant + absl::Seconds(static_cast<int64_t>(i)), 0};
  }
  return rows;
}

// Any failed step ends the process with status 1 at once, so a broken run never prints timings.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_orm: %s failed\n", what);
    std::exit(1);
  }
}

// Rows per statement of both sides: the layer's default, or BENCH_CHUNK.
size_t ChunkRows() {
  // The value is capped at 30000/15 = 2000 rows, which keeps one statement at no more than 30000
  // parameters. For example, BENCH_CHUNK=5000 gives 2000, while a non-numeric or zero value parses
  // to 0 and falls back to the default of 50.
  if (const char* k = std::getenv("BENCH_CHUNK"))
    if (size_t n = std::strtoul(k, nullptr, 10); n > 0) return std::min<size_t>(n, 30000 / 15);
  return 50;
}

// The layer: one transaction, one ListSave.
double LayerRun(const orm::DB& db, std::vector<Mission>& rows) {
  // The clock covers the whole transaction, commit included, to match the bare side, which also
  // times its BEGIN and COMMIT.
  auto start = std::chrono::steady_clock::now();
  auto st = db.Transaction([&](orm::Tx& tx) -> taskwren::Status {
    orm::ListSaveOptions o;
    o.chunk_rows = ChunkRows();
    auto n = tx.ListSave(rows, o);
    if (!n) return std::unexpected(n.error());
    return {};
  });
  auto end = std::chrono::steady_clock::now();
  // The layer's error text is printed before Check exits, since Check only names the step.
  if (!st) std::fprintf(stderr, "%s\n", st.error().message().c_str());
  Check(st.has_value(), "layer list save");
  return Ms(end - start);
}

// The bare C API with the same multi-row upserts as the layer (full chunks
// share one prepared statement, the remainder has its own), the same
// stamping and the same time text.
double BareRun(sqlite3* db, std::vector<Mission>& rows) {
  // Column order here fixes the parameter order: within each row tuple, parameter 1 is mission_id
  // and parameter 15 is updated_at, as bound below.
  static const char* kHead =
      "INSERT INTO missions (mission_id,user_id,mission_title,mission_content,mission_start_time,"
      "mission_deadline_at,mission_end_time,mission_repeat_rule,mission_repeat_index,completed_at,"
      "mission_pinned,mission_priority_id,modify_at,created_at,updated_at) VALUES ";
  // created_at is left out of the update list, so an update keeps the creation time of the first
  // insert, while updated_at is overwritten.
  static const char* kTail =
      " ON CONFLICT (mission_id) DO UPDATE SET "
      "user_id=excluded.user_id,mission_title=excluded.mission_title,mission_content=excluded.mission_content,"
      "mission_start_time=excluded.mission_start_time,mission_deadline_at=excluded.mission_deadline_at,"
      "mission_end_time=excluded.mission_end_time,mission_repeat_rule=excluded.mission_repeat_rule,"
      "mission_repeat_index=excluded.mission_repeat_index,completed_at=excluded.completed_at,"
      "mission_pinned=excluded.mission_pinned,mission_priority_id=excluded.mission_priority_id,"
      "modify_at=excluded.modify_at,updated_at=excluded.updated_at";
  const size_t chunk = ChunkRows();
  // Builds k row tuples of 15 placeholders each; for example, k=3 yields three tuples and 45
  // parameters. The persistent flag marks the statement for reuse across chunks.
  auto prepare = [&](size_t k) {
    std::string sql = kHead;
    for (size_t r = 0; r < k; ++r) sql += r ? ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sql += kTail;
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                             nullptr) == SQLITE_OK,
          "prepare");
    return s;
  };
  auto start = std::chrono::steady_clock::now();
  // Stamps the rows the same way the layer is expected to: CreatedAt only when still zero, and
  // UpdatedAt always. This happens inside the timed region so both sides pay for it.
  Time now = taskwren::timeutil::Now();
  for (auto& m : rows) {
    if (m.CreatedAt.IsZero()) m.CreatedAt = now;
    m.UpdatedAt = now;
  }
  // IMMEDIATE takes the write lock at the start, so no statement inside the transaction waits to
  // upgrade a read lock.
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  constexpr size_t kT = taskwren::timeutil::kDBTimeMaxLen;
  // Four time slots per row (completed, modify, created, updated), each kT bytes, for a full
  // chunk. Text is bound as SQLITE_STATIC, so each row gets its own region, which must stay
  // unchanged until the step; the buffer is reused by the next chunk only after reset.
  std::vector<char> times(chunk * 4 * kT);
  sqlite3_stmt* full = nullptr;
  for (size_t first = 0; first < rows.size(); first += chunk) {
    const size_t k = std::min(chunk, rows.size() - first);
    // Full chunks share one cached statement, and only a short final chunk is prepared on its own.
    // For example, 1000 rows with chunk 300 give three full steps on one statement plus one
    // 100-row statement.
    sqlite3_stmt* s = k == chunk ? (full ? full : (full = prepare(k))) : prepare(k);
    for (size_t r = 0; r < k; ++r) {
      const Mission& m = rows[first + r];
      // Row r's parameters are o+1 through o+15; row 2, for example, uses 31..45.
      const int o = static_cast<int>(r * 15);
      char* t = times.data() + r * 4 * kT;
      auto text = [&](int i, const std::string& v) {
        // The strings belong to rows, which outlives the step, so SQLITE_STATIC avoids a copy.
        sqlite3_bind_text(s, o + i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      };
      auto time = [&](int i, const Time& v, int slot) {
        char* buf = t + slot * kT;
        sqlite3_bind_text(s, o + i, buf, static_cast<int>(taskwren::timeutil::FormatDBTimeTo(v, buf)), SQLITE_STATIC);
      };
      text(1, m.MissionId);
      text(2, m.UserId);
      text(3, m.MissionTitle);
      text(4, m.MissionContent);
      text(5, m.MissionStartTime);
      sqlite3_bind_int64(s, o + 6, m.MissionDeadlineAt);
      text(7, m.MissionEndTime);
      text(8, m.MissionRepeatRule);
      sqlite3_bind_int64(s, o + 9, m.MissionRepeatIndex);
      // CompletedAt uses slot 0 of this row's time region only when present; otherwise NULL is
      // bound.
      if (m.CompletedAt) time(10, *m.CompletedAt, 0);
      else sqlite3_bind_null(s, o + 10);
      sqlite3_bind_int(s, o + 11, m.MissionPinned ? 1 : 0);
      sqlite3_bind_int64(s, o + 12, m.MissionPriorityId);
      time(13, m.ModifyAt, 1);
      time(14, m.CreatedAt, 2);
      time(15, m.UpdatedAt, 3);
    }
    // One step runs the whole multi-row upsert. Reset makes the shared statement reusable; every
    // placeholder is rebound for the next chunk, so stale bindings never leak across chunks.
    Check(sqlite3_step(s) == SQLITE_DONE, "step");
    sqlite3_reset(s);
    if (s != full) sqlite3_finalize(s);
  }
  // The cached statement is finalized before COMMIT, so no statement of this connection is left
  // open at commit.
  if (full) sqlite3_finalize(full);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  return Ms(std::chrono::steady_clock::now() - start);
}

// Median milliseconds per side and pass for one row count.
struct Result {
  double layer_insert, bare_insert, layer_update, bare_update;
};

// Each round opens fresh files tagged with the size and round, so no round sees rows from an
// earlier one; both sides use WAL and an identical schema.
Result Measure(const std::string& dir, size_t n, int rounds) {
  std::vector<double> li, bi, lu, bu;
  for (int r = 0; r < rounds; ++r) {
    std::string tag = std::to_string(n) + "_" + std::to_string(r);
    std::string lpath = dir + "/layer_" + tag + ".db";
    std::string bpath = dir + "/bare_" + tag + ".db";
    orm::Options opts;
    auto db = orm::DB::Open(lpath, opts);
    Check(db.has_value(), "open");
    Check(db->Exec("PRAGMA journal_mode=WAL").has_value(), "wal");
    Check(db->AutoMigrate<Mission>().has_value(), "migrate");

    sqlite3* bare = nullptr;
    // NOMUTEX is used because this connection is only touched from this thread.
    Check(sqlite3_open_v2(bpath.c_str(), &bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "bare open");
    sqlite3_busy_timeout(bare, 5000);
    Check(sqlite3_exec(bare, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK, "bare wal");
    // The bare table is created from the exact DDL the layer's migration produced, so both files
    // have the same columns, defaults and key.
    auto ddl = db->RawScalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'missions'");
    Check(ddl.has_value(), "ddl");
    Check(sqlite3_exec(bare, ddl->c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "bare ddl");

    // Alternate which side goes first so neither gets a warmer cache.
    auto run = [&](bool layer_first) {
      // Each side gets its own fresh vectors because both sides stamp CreatedAt and UpdatedAt into
      // the rows they save.
      auto a = MakeRows(n, 0), b = MakeRows(n, 0);
      if (layer_first) {
        li.push_back(LayerRun(*db, a));
        bi.push_back(BareRun(bare, b));
      } else {
        bi.push_back(BareRun(bare, b));
        li.push_back(LayerRun(*db, a));
      }
      auto c = MakeRows(n, 1), d = MakeRows(n, 1);
      if (layer_first) {
        lu.push_back(LayerRun(*db, c));
        bu.push_back(BareRun(bare, d));
      } else {
        bu.push_back(BareRun(bare, d));
        lu.push_back(LayerRun(*db, c));
      }
    };
    // Even rounds run the layer first and odd rounds run the bare side first.
    run(r % 2 == 0);
    // After the insert and update passes the layer file must still hold exactly n rows, which
    // shows the second pass updated rows instead of adding new ones.
    auto count = db->RawScalar<int64_t>("SELECT count(*) FROM missions");
    Check(count && *count == static_cast<int64_t>(n), "row count");
    sqlite3_close(bare);
    (void)db->Close();
  }
  // Each list holds one sample per round.
  return Result{Median(li), Median(bi), Median(lu), Median(bu)};
}

}  // namespace

int main(int argc, char** argv) {
  // The round count is at least 1; a non-numeric argument parses to 0 and becomes 1, and the
  // default is 7.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/bench_orm_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::printf("list save of mission-like rows (15 columns), one transaction, median of %d rounds\n", rounds);
  std::printf("%8s %-7s %12s %12s %8s\n", "rows", "pass", "layer ms", "bare ms", "ratio");
  // The same two sizes are measured in each run, each over all rounds.
  for (size_t n : {size_t{1000}, size_t{10000}}) {
    Result r = Measure(dir, n, rounds);
    // A ratio above 1 means the layer was slower than the bare C API.
    std::printf("%8zu %-7s %12.2f %12.2f %8.2f\n", n, "insert", r.layer_insert, r.bare_insert,
                r.layer_insert / r.bare_insert);
    std::printf("%8zu %-7s %12.2f %12.2f %8.2f\n", n, "update", r.layer_update, r.bare_update,
                r.layer_update / r.bare_update);
  }
  // Every round's database files live under this directory, so one removal clears them all.
  std::filesystem::remove_all(dir);
  return 0;
}
