// Sync exchanges of the running service over loopback HTTP against the same
// work done bare: rows written with the SQLite C API in one transaction, and
// read back and written as JSON by the service's own JSON writer.
//
//   (a) one exchange uploading 1,000 new missions with their order items
//       (its answer carries them back) vs. bare write + read + JSON;
//   (b) a cover exchange answering 10,000 missions and items vs. bare
//       read + JSON, with the service's peak resident memory during (b);
//   (c) a flat tree of 100,000 items uploaded by one user while another
//       user's small exchanges run beside it: the upload's time and the
//       service's peak memory against the bare write of the same rows, and
//       the bystanders' p99 against their p99 alone (every one must answer
//       200);
//   (d) 1,000 exchanges of 500 to 900 new missions, every count different
//       from the last: the service's resident memory along the run (it
//       must stay flat: no memory kept per batch size).
//
// Not a test. Usage: bench_sync [path/to/taskwren] [rounds]; the binary
// defaults to $TASKWREN_BIN. BENCH_ONLY=abcdegfhkul picks the parts (all by
// default); BENCH_VARY=n sets the exchanges of (d), BENCH_BIG=n the
// missions of (h). Prints medians and
// ratios service / bare.
//
//   (e) one user's small exchanges while another uploads 10,000 missions:
//       their p99 beside it and alone;
//   (g) a cover answer of 100,000 missions and items: time against the
//       bare read + JSON and against the strict baseline (C API and a
//       hand-written writer giving the very same bytes, checked), and the
//       service's peak memory against the answer's size;
//   (f) start-up time (until the first answer) on the file holding the
//       100,000 missions against the empty one;
//   (h) a large first sync on a fresh service: 100,000 new missions with
//       contents of ordinary length (about 150 bytes of text) and their
//       order items (BENCH_PLAIN=1: without deadlines, so that every one
//       is queued for a predicted deadline), while another user's small exchanges run beside it:
//       the upload's time against the bare inserts of the same rows, the
//       service's peak growth (VmHWM against VmRSS before) against body +
//       answer, and the bystanders' p99. The answer must carry every
//       mission back.
//   (k) first syncs of 1,000 and of 100,000 new missions with their order
//       tree (contents of ordinary length), each a fresh user, alternated
//       with the bare C API doing the same inserts, read-back and JSON
//       answer: medians, spread and the ratio, and the service's peak
//       growth against body + answer. Every answer must carry all of its
//       missions and items back and be as long as the bare one. Pin the
//       run (taskset) so both sides share the same cores; BENCH_BULK=n
//       sets the larger size.
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "libs/json/json.h"
#include "libs/timeutil/dbtime.h"
#include "libs/timeutil/time.h"
#include "modules/models/models.h"
#include "tests/e2e/harness.h"

namespace {

using namespace taskwren;
using namespace taskwren::bench;

// Rows ---------------------------------------------------------------------

std::string Title(int i) { return "Mission number " + std::to_string(i) + " to be done soon"; }
std::string Content(int i) {
  return "Some notes for mission " + std::to_string(i) + ": call back, check the draft, bring the documents along.";
}

// Two lines of about 150 bytes, as a user writes them.
std::string OrdinaryContent(int i) {
  return "Call the office about the report for mission " + std::to_string(i) +
         " and ask for the revised figures,\nthen bring the signed forms and last week's receipts to the meeting.";
}

using ContentFn = std::string (*)(int);

// A tree of n items: groups of ten, the first of each group on top.
std::string Parent(const std::string& prefix, int i) { return i % 10 == 0 ? "" : prefix + std::to_string(i - i % 10); }

// `deadlines`: each mission has one; without, every new mission is a
// candidate for a predicted deadline, as a user's plain missions are.
std::string UploadBody(const std::string& prefix, int n, ContentFn content = &Content, bool deadlines = true) {
  json::Writer w(static_cast<size_t>(n) * 500);
  w.BeginObject().Key("diff").BeginObject().Key("update").BeginArray();
  for (int i = 0; i < n; ++i) {
    w.BeginObject()
        .Field("missionId", prefix + std::to_string(i))
        .Field("missionTitle", Title(i))
        .Field("missionContent", content(i))
        .Field("missionDeadlineAt", deadlines ? int64_t{1767225600} + i : int64_t{0})
        .Field("missionPriorityId", int64_t{i % 4 + 1})
        .Field("modifyAt", timeutil::Now())
        .EndObject();
  }
  w.EndArray().Key("orderInfo").BeginObject().Key("order").BeginArray();
  for (int i = 0; i < n; ++i) {
    w.BeginObject()
        .Field("id", prefix + std::to_string(i))
        .Field("parent", Parent(prefix, i))
        .Field("deleted", false)
        .Field("num", int64_t{n - i})
        .Field("itemType", i % 7 == 0 ? "DONE" : "NOT_DONE")
        .EndObject();
  }
  w.EndArray().Field("modifyAt", timeutil::Now()).EndObject().EndObject();
  w.EndObject();
  return w.Take();
}

// A tree of n items all on the top level, no missions.
std::string FlatTreeBody(const std::string& prefix, int n) {
  json::Writer w(static_cast<size_t>(n) * 90);
  w.BeginObject().Key("diff").BeginObject().Key("orderInfo").BeginObject().Key("order").BeginArray();
  for (int i = 0; i < n; ++i) {
    w.BeginObject()
        .Field("id", prefix + std::to_string(i))
        .Field("parent", "")
        .Field("deleted", false)
        .Field("num", int64_t{n - i})
        .Field("itemType", "NOT_DONE")
        .EndObject();
  }
  w.EndArray().Field("modifyAt", timeutil::Now()).EndObject().EndObject();
  w.EndObject();
  return w.Take();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// CPU lists ("2,3" or "2-3") for pinning: the service and the bare side on
// the same cores, the load on others.
std::vector<int> ParseCpus(const char* text) {
  std::vector<int> out;
  if (text == nullptr) return out;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t dash = item.find('-');
    int lo = 0, hi = 0;
    std::from_chars(item.data(), item.data() + (dash == std::string_view::npos ? item.size() : dash), lo);
    hi = lo;
    if (dash != std::string_view::npos) std::from_chars(item.data() + dash + 1, item.data() + item.size(), hi);
    for (int c = lo; c <= hi; ++c) out.push_back(c);
  }
  return out;
}

// Pins a thread (tid; 0: the caller) or, before exec, the process.
void PinTo(pid_t tid, const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(tid, sizeof(set), &set) != 0) Die("sched_setaffinity");
}

// Bare SQLite ----------------------------------------------------------------

// Watches the write lock of a database file from outside: a tight loop of
// BEGIN IMMEDIATE / ROLLBACK that never waits. The longest unbroken run of
// refusals is the longest the lock was held (to the probe's granularity,
// tens of microseconds); back-to-back holds count as one.
class LockProbe {
 public:
  explicit LockProbe(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
    sqlite3_busy_timeout(db_, 0);
    t_ = std::thread([this] { Run(); });
  }
  ~LockProbe() {
    Stop();
    sqlite3_close(db_);
  }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  double LongestMs() const { return longest_; }
  double TotalMs() const { return total_; }

 private:
  void Run() {
    std::optional<Clock::time_point> busy_since;
    while (!stop_) {
      const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      const auto now = Clock::now();
      if (rc == SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (busy_since) {
          const double held = Ms(now - *busy_since);
          longest_ = std::max(longest_, held);
          total_ += held;
          busy_since.reset();
        }
      } else if (!busy_since) {
        busy_since = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  sqlite3* db_ = nullptr;
  std::atomic<bool> stop_{false};
  double longest_ = 0, total_ = 0;
  std::thread t_;
};

class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
    Exec("PRAGMA journal_mode=WAL");
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Bare() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(sql + ": " + (err ? err : "?"));
  }
  // The schema of another file (tables and indexes).
  void CopySchemaFrom(const std::string& path) {
    Bare src(path);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(src.db_,
                       "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY type DESC",
                       -1, &st, nullptr);
    std::vector<std::string> ddl;
    while (sqlite3_step(st) == SQLITE_ROW) ddl.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& s : ddl) Exec(s);
  }

  // n missions and their items for the user, in one transaction, the way
  // the service stores them (times as database text).
  void Write(const std::string& user, const std::string& prefix, int n, ContentFn content_of = &Content,
             bool deadlines = true) {
    const std::string now = timeutil::FormatDBTime(timeutil::Now());
    Exec("BEGIN");
    sqlite3_stmt* m = Prepare(
        "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, mission_start_time, "
        "mission_deadline_at, mission_end_time, mission_repeat_rule, mission_repeat_series_id, "
        "mission_repeat_generated_from_id, mission_repeat_index, completed_at, mission_pinned, mission_priority_id, "
        "modify_at, created_at, updated_at, deleted_at) VALUES (?,?,?,?,'',?,'','','','',0,NULL,0,?,?,?,?,NULL)");
    sqlite3_stmt* o = Prepare(
        "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at, deleted_at) "
        "VALUES (?,?,0,?,?,?,?,?,NULL)");
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      const std::string title = Title(i), content = content_of(i), parent = Parent(prefix, i);
      sqlite3_bind_text(m, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 2, user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 4, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(m, 5, deadlines ? 1767225600 + i : 0);
      sqlite3_bind_int64(m, 6, i % 4 + 1);
      for (int c = 7; c <= 9; ++c) sqlite3_bind_text(m, c, now.c_str(), -1, SQLITE_TRANSIENT);
      Step(m);
      sqlite3_bind_text(o, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(o, 3, static_cast<int64_t>(n - i) * 1000000);
      sqlite3_bind_text(o, 4, i % 7 == 0 ? "DONE" : "NOT_DONE", -1, SQLITE_STATIC);
      sqlite3_bind_text(o, 5, user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 6, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 7, now.c_str(), -1, SQLITE_TRANSIENT);
      Step(o);
    }
    sqlite3_finalize(m);
    sqlite3_finalize(o);
    Exec("COMMIT");
  }

  // n top-level items for the user in one transaction.
  void WriteFlat(const std::string& user, const std::string& prefix, int n) {
    const std::string now = timeutil::FormatDBTime(timeutil::Now());
    Exec("BEGIN");
    sqlite3_stmt* o = Prepare(
        "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at, deleted_at) "
        "VALUES (?,'',0,?,'NOT_DONE',?,?,?,NULL)");
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      sqlite3_bind_text(o, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(o, 2, static_cast<int64_t>(n - i) * 1000000);
      sqlite3_bind_text(o, 3, user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 4, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(o, 5, now.c_str(), -1, SQLITE_TRANSIENT);
      Step(o);
    }
    sqlite3_finalize(o);
    Exec("COMMIT");
  }

  // The user's live missions and items read into the records and written
  // as an answer, with the same JSON writer the service uses.
  std::string ReadAsJSON(const std::string& user) {
    std::vector<models::Mission> missions;
    sqlite3_stmt* m = Prepare(
        "SELECT mission_id, user_id, mission_title, mission_content, mission_start_time, mission_deadline_at, "
        "mission_end_time, mission_repeat_rule, mission_repeat_series_id, mission_repeat_generated_from_id, "
        "mission_repeat_index, completed_at, mission_pinned, mission_priority_id, modify_at, created_at, updated_at, "
        "deleted_at FROM missions WHERE user_id = ? AND updated_at > ? AND deleted_at IS NULL");
    const std::string zero = timeutil::FormatDBTime(timeutil::Time{});
    sqlite3_bind_text(m, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 2, zero.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(m) == SQLITE_ROW) {
      models::Mission r;
      r.MissionId = Text(m, 0);
      r.UserId = Text(m, 1);
      r.MissionTitle = Text(m, 2);
      r.MissionContent = Text(m, 3);
      r.MissionStartTime = Text(m, 4);
      r.MissionDeadlineAt = sqlite3_column_int64(m, 5);
      r.MissionEndTime = Text(m, 6);
      r.MissionRepeatRule = Text(m, 7);
      r.MissionRepeatSeriesId = Text(m, 8);
      r.MissionRepeatGeneratedFromId = Text(m, 9);
      r.MissionRepeatIndex = sqlite3_column_int64(m, 10);
      if (sqlite3_column_type(m, 11) != SQLITE_NULL) r.CompletedAt = TimeAt(m, 11);
      r.MissionPinned = sqlite3_column_int64(m, 12) != 0;
      r.MissionPriorityId = sqlite3_column_int64(m, 13);
      r.ModifyAt = TimeAt(m, 14);
      r.CreatedAt = TimeAt(m, 15);
      r.UpdatedAt = TimeAt(m, 16);
      missions.push_back(std::move(r));
    }
    sqlite3_finalize(m);
    std::vector<models::OrderItem> items;
    sqlite3_stmt* o = Prepare(
        "SELECT id, parent, deleted, num, item_type, user_id, created_at, updated_at FROM order_items "
        "WHERE updated_at > ? AND user_id = ? AND deleted_at IS NULL");
    sqlite3_bind_text(o, 1, zero.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(o, 2, user.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(o) == SQLITE_ROW) {
      models::OrderItem r;
      r.Id = Text(o, 0);
      r.Parent = Text(o, 1);
      r.Deleted = sqlite3_column_int64(o, 2) != 0;
      r.Num = sqlite3_column_int64(o, 3);
      r.ItemType = Text(o, 4);
      r.UserId = Text(o, 5);
      r.CreatedAt = TimeAt(o, 6);
      r.UpdatedAt = TimeAt(o, 7);
      items.push_back(std::move(r));
    }
    sqlite3_finalize(o);
    timeutil::Time newest;
    for (const auto& it : items) newest = std::max(newest, it.UpdatedAt);
    json::Writer w(missions.size() * 600 + items.size() * 120);
    w.BeginObject().Key("diff").BeginObject().Field("update", missions);
    w.Key("orderInfo").BeginObject().Field("order", items).Field("modifyAt", newest).EndObject();
    w.EndObject().Field("syncAt", timeutil::Now()).Field("cover", true).EndObject();
    return w.Take();
  }

  // The strict baseline: the same answer written by hand straight from the
  // C API's column texts into one buffer, with no records, no parsed times
  // and no JSON library. `sync_at` is the answer's own "syncAt" text, so the
  // bytes can be compared whole.
  std::string ReadAsStrictJSON(const std::string& user, std::string_view sync_at) {
    std::string out;
    out.reserve(64 << 20);
    out += R"({"diff":{"update":[)";
    sqlite3_stmt* m = Prepare(
        "SELECT mission_id, user_id, mission_title, mission_content, mission_start_time, mission_deadline_at, "
        "mission_end_time, mission_repeat_rule, mission_repeat_series_id, mission_repeat_generated_from_id, "
        "mission_repeat_index, completed_at, mission_pinned, mission_priority_id, modify_at, created_at, updated_at "
        "FROM missions WHERE user_id = ? AND deleted_at IS NULL");
    sqlite3_bind_text(m, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    bool first = true;
    while (sqlite3_step(m) == SQLITE_ROW) {
      if (!first) out += ',';
      first = false;
      StrictText(out, R"({"missionId":)", m, 0);
      StrictText(out, R"(,"userId":)", m, 1);
      StrictText(out, R"(,"missionTitle":)", m, 2);
      StrictText(out, R"(,"missionContent":)", m, 3);
      StrictText(out, R"(,"missionStartTime":)", m, 4);
      StrictInt(out, R"(,"missionDeadlineAt":)", m, 5);
      StrictText(out, R"(,"missionEndTime":)", m, 6);
      StrictText(out, R"(,"missionRepeatRule":)", m, 7);
      StrictText(out, R"(,"missionRepeatSeriesId":)", m, 8);
      StrictText(out, R"(,"missionRepeatGeneratedFromId":)", m, 9);
      StrictInt(out, R"(,"missionRepeatIndex":)", m, 10);
      if (sqlite3_column_type(m, 11) != SQLITE_NULL) StrictTime(out, R"(,"completedAt":)", m, 11);
      out += sqlite3_column_int64(m, 12) != 0 ? R"(,"missionPinned":true)" : R"(,"missionPinned":false)";
      StrictInt(out, R"(,"missionPriorityId":)", m, 13);
      StrictTime(out, R"(,"modifyAt":)", m, 14);
      StrictTime(out, R"(,"CreatedAt":)", m, 15);
      StrictTime(out, R"(,"UpdatedAt":)", m, 16);
      out += R"(,"DeletedAt":null})";
    }
    sqlite3_finalize(m);
    out += R"(],"orderInfo":{"order":[)";
    sqlite3_stmt* o = Prepare(
        "SELECT id, parent, deleted, num, item_type, user_id, updated_at FROM order_items "
        "WHERE user_id = ? AND deleted_at IS NULL");
    sqlite3_bind_text(o, 1, user.c_str(), -1, SQLITE_TRANSIENT);
    std::string newest;
    first = true;
    while (sqlite3_step(o) == SQLITE_ROW) {
      if (!first) out += ',';
      first = false;
      StrictText(out, R"({"id":)", o, 0);
      StrictText(out, R"(,"parent":)", o, 1);
      out += sqlite3_column_int64(o, 2) != 0 ? R"(,"deleted":true)" : R"(,"deleted":false)";
      StrictInt(out, R"(,"num":)", o, 3);
      StrictText(out, R"(,"itemType":)", o, 4);
      StrictText(out, R"(,"userId":)", o, 5);
      out += '}';
      // The bench writes every stamp in one offset: texts order as instants.
      std::string_view u = ColumnView(o, 6);
      if (u > newest) newest = u;
    }
    sqlite3_finalize(o);
    out += R"(],"modifyAt":)";
    AppendTime(out, newest);
    out += R"(}},"syncAt":")";
    out += sync_at;
    out += R"(","cover":true})";
    return out;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) Die(std::string(sql) + ": " + sqlite3_errmsg(db_));
    return st;
  }
  void Step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }
  static std::string Text(sqlite3_stmt* st, int c) {
    const unsigned char* p = sqlite3_column_text(st, c);
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  static std::string_view ColumnView(sqlite3_stmt* st, int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, c))) : std::string_view();
  }
  // A JSON string, HTML-safe the way the service writes it.
  static void AppendQuotedText(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(s[i]);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += static_cast<char>(ch);
      } else if (ch < 0x20 || ch == '<' || ch == '>' || ch == '&') {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else {
          out += "\\u00";
          out += kHex[ch >> 4];
          out += kHex[ch & 15];
        }
      } else if (ch == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += static_cast<char>(ch);
      }
    }
    out += '"';
  }
  static void StrictText(std::string& out, const char* key, sqlite3_stmt* st, int c) {
    out += key;
    AppendQuotedText(out, ColumnView(st, c));
  }
  static void StrictInt(std::string& out, const char* key, sqlite3_stmt* st, int c) {
    out += key;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), sqlite3_column_int64(st, c));
    out.append(buf, end);
  }
  // A stored "YYYY-MM-DD hh:mm:ss[.fffffffff]+hh:mm" as RFC 3339 with the
  // fraction's trailing zeros dropped and UTC as "Z".
  static void AppendTime(std::string& out, std::string_view t) {
    out += '"';
    size_t zone = t.find_first_of("+-Z", 19);
    if (zone == std::string_view::npos) zone = t.size();
    std::string_view clock = t.substr(0, zone), offset = t.substr(zone);
    if (clock.size() > 19) {
      while (!clock.empty() && clock.back() == '0') clock.remove_suffix(1);
      if (clock.back() == '.') clock.remove_suffix(1);
    }
    const size_t at = out.size();
    out += clock;
    if (out.size() > at + 10) out[at + 10] = 'T';
    out += (offset == "+00:00" || offset.empty()) ? std::string_view("Z") : offset;
    out += '"';
  }
  static void StrictTime(std::string& out, const char* key, sqlite3_stmt* st, int c) {
    out += key;
    AppendTime(out, ColumnView(st, c));
  }
  static timeutil::Time TimeAt(sqlite3_stmt* st, int c) {
    return timeutil::ParseDBTime(Text(st, c)).value_or(timeutil::Time{});
  }

  sqlite3* db_ = nullptr;
};

// The service ------------------------------------------------------------------

struct Service {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  std::vector<int> cpus;  // where the service may run; empty: anywhere

  // Starts the service (on the same directory again when it has one) and
  // gives the time until it first answered.
  double Start(const std::string& bin) {
    if (dir.empty()) {
      dir = e2e::MakeTempDir("taskwren_bench_sync");
      std::filesystem::create_directories(dir + "/db");
      std::filesystem::create_directories(dir + "/static");
    }
    port = e2e::FreePort();
    const auto began = Clock::now();
    pid = ::fork();
    if (pid == 0) {
      if (!cpus.empty()) PinTo(0, cpus);
      ::setenv("TZ", "Asia/Shanghai", 1);
      std::FILE* null = std::freopen("/dev/null", "w", stderr);
      (void)null;
      const std::string p = std::to_string(port), db = dir + "/db/", fs = dir + "/static";
      ::execl(bin.c_str(), bin.c_str(), "-port", p.c_str(), "-dbpath", db.c_str(), "-fspath", fs.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 20000; ++i) {
      if (e2e::Send(port, e2e::Request{"GET", "/ntp", {}, ""}, std::chrono::seconds(1)).status == 200)
        return Ms(Clock::now() - began);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Die("the service did not start");
  }
  void Kill() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  void Stop() {
    Kill();
    std::filesystem::remove_all(dir);
  }
  std::string DBFile() const { return dir + "/db/taskwren.db"; }

  e2e::Response Sync(const std::string& user, const std::string& body) const {
    e2e::Request req{"POST", "/sync", {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "bench"}}, body};
    e2e::Response r = e2e::Send(port, req, std::chrono::seconds(300));
    if (r.status != 200) Die("sync answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
    return r;
  }

  // One exchange that may fail (its status is the caller's to check).
  e2e::Response TrySync(const std::string& user, const std::string& body) const {
    e2e::Request req{"POST", "/sync", {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "bench"}}, body};
    return e2e::Send(port, req, std::chrono::seconds(300));
  }

  // kB from /proc/<pid>/status.
  long Status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
  }
  // Starts peak tracking afresh (VmHWM := VmRSS).
  bool ResetPeak() const {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
  }
};


// Small exchanges and large ones beside them ----------------------------------------
//
//   (u) small exchanges of 1, 8 and 64 distinct users, each changing one
//       mission per exchange as fast as its answers come, against the bare
//       engine doing the same write with as many threads: a process mutex
//       around BEGIN IMMEDIATE, the mission's upsert and its order item's
//       upsert, COMMIT, synchronous FULL (the service's setting). Rates in
//       exchanges (transactions) per second, alternated service / bare,
//       medians of the rounds; every answer must be 200 and carry the
//       mission's new title back, and every bare row must hold its last
//       write. BENCH_CPUS pins the service and the bare threads to the same
//       cores, BENCH_LOAD_CPUS the HTTP clients elsewhere; BENCH_SECONDS
//       sets each side's time per round (default 1).
//   (l) a first sync of about 128 MiB (BENCH_LARGE_MB) on a service pinned
//       to one core (the first of BENCH_CPUS, default 0) while four other
//       users sync small changes every 10 ms: its time, the small ones'
//       failures (goal 0) and p99.

std::string SmallChangeBody(const std::string& mission, const std::string& title) {
  return R"({"diff":{"update":[{"missionId":")" + mission + R"(","missionTitle":")" + title +
         R"(","modifyAt":")" + timeutil::FormatRFC3339Nano(timeutil::Now()) + R"("}]}})";
}

struct SeriesRun {
  double rate = 0;  // per second
  double p50 = 0;   // ms
  double switches = 0;  // the service's context switches per exchange
  int failed = 0;
  std::string first_failure;
};

// Context switches of all of a process's threads so far.
long ContextSwitches(pid_t pid) {
  long sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return sum;
}

// n users' clients for `seconds`; every answer checked.
SeriesRun ServiceRun(const Service& svc, int n, double seconds, const std::vector<int>& load, int round) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(n));
  std::vector<int> failed(static_cast<size_t>(n), 0);
  std::vector<std::string> why(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      PinTo(0, load);
      const std::string user = "small" + std::to_string(n) + "_" + std::to_string(t);
      const std::string mission = "sm_" + user;
      ++ready;
      while (!go) std::this_thread::yield();
      const auto until = Clock::now() + span;
      for (int k = 0; Clock::now() < until; ++k) {
        const std::string title = "r" + std::to_string(round) + " change " + std::to_string(k);
        const auto t0 = Clock::now();
        e2e::Response r = svc.TrySync(user, SmallChangeBody(mission, title));
        lat[t].push_back(Ms(Clock::now() - t0));
        if (r.status != 200 || r.body.find("\"missionTitle\":\"" + title + "\"") == std::string::npos) {
          if (failed[t]++ == 0) why[t] = std::to_string(r.status) + ": " + r.body.substr(0, 200);
        }
      }
    });
  }
  while (ready < n) std::this_thread::yield();
  const long switched = ContextSwitches(svc.pid);
  const auto t0 = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  SeriesRun out;
  std::vector<double> all;
  for (int t = 0; t < n; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    out.failed += failed[t];
    if (out.first_failure.empty()) out.first_failure = why[t];
  }
  out.rate = static_cast<double>(all.size()) / took;
  out.p50 = Percentile(all, 0.5);
  out.switches = static_cast<double>(ContextSwitches(svc.pid) - switched) / static_cast<double>(std::max<size_t>(1, all.size()));
  return out;
}

// The bare engine: n threads, each on its own connection, one process
// mutex around the write transaction.
SeriesRun BareRun(const std::string& path, int n, double seconds, const std::vector<int>& cpus, int round) {
  std::mutex mu;
  std::vector<std::vector<double>> lat(static_cast<size_t>(n));
  std::vector<std::string> last(static_cast<size_t>(n));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      PinTo(0, cpus);
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("open " + path);
      sqlite3_busy_timeout(db, 10000);
      auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(std::string(sql) + ": " + sqlite3_errmsg(db));
      };
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=FULL");
      auto prepare = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Die(std::string(sql) + ": " + sqlite3_errmsg(db));
        return st;
      };
      sqlite3_stmt* m = prepare(
          "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, mission_start_time, "
          "mission_deadline_at, mission_end_time, mission_repeat_rule, mission_repeat_series_id, "
          "mission_repeat_generated_from_id, mission_repeat_index, completed_at, mission_pinned, mission_priority_id, "
          "modify_at, created_at, updated_at, deleted_at) VALUES (?,?,?,'','',0,'','','','',0,NULL,0,0,?,?,?,NULL) "
          "ON CONFLICT(mission_id) DO UPDATE SET mission_title = excluded.mission_title, "
          "modify_at = excluded.modify_at, updated_at = excluded.updated_at");
      sqlite3_stmt* o = prepare(
          "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at, deleted_at) "
          "VALUES (?,'',0,1,'NOT_DONE',?,?,?,NULL) ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at");
      const std::string user = "bare" + std::to_string(n) + "_" + std::to_string(t);
      const std::string mission = "sm_" + user;
      ++ready;
      while (!go) std::this_thread::yield();
      const auto until = Clock::now() + span;
      for (int k = 0; Clock::now() < until; ++k) {
        const std::string title = "r" + std::to_string(round) + " change " + std::to_string(k);
        const auto t0 = Clock::now();
        const std::string now = timeutil::FormatDBTime(timeutil::Now());
        {
          std::lock_guard lk(mu);
          exec("BEGIN IMMEDIATE");
          sqlite3_bind_text(m, 1, mission.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(m, 2, user.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(m, 3, title.c_str(), -1, SQLITE_TRANSIENT);
          for (int c = 4; c <= 6; ++c) sqlite3_bind_text(m, c, now.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(m) != SQLITE_DONE) Die(sqlite3_errmsg(db));
          sqlite3_reset(m);
          sqlite3_bind_text(o, 1, mission.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(o, 2, user.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(o, 3, now.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(o, 4, now.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(o) != SQLITE_DONE) Die(sqlite3_errmsg(db));
          sqlite3_reset(o);
          exec("COMMIT");
        }
        lat[t].push_back(Ms(Clock::now() - t0));
        last[t] = title;
      }
      // Its answer: the row holds the last write.
      sqlite3_stmt* q = prepare("SELECT mission_title FROM missions WHERE mission_id = ?");
      sqlite3_bind_text(q, 1, mission.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) != SQLITE_ROW || reinterpret_cast<const char*>(sqlite3_column_text(q, 0)) != last[t])
        Die("the bare row of " + user + " does not hold its last write");
      sqlite3_finalize(q);
      sqlite3_finalize(m);
      sqlite3_finalize(o);
      sqlite3_close(db);
    });
  }
  while (ready < n) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  SeriesRun out;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  out.rate = static_cast<double>(all.size()) / took;
  out.p50 = Percentile(all, 0.5);
  return out;
}

// Gives false when an answer failed.
bool SmallExchangeSeries(const std::string& bin, int rounds) {
  const std::vector<int> cpus = ParseCpus(std::getenv("BENCH_CPUS"));
  const std::vector<int> load = ParseCpus(std::getenv("BENCH_LOAD_CPUS"));
  const double seconds = std::getenv("BENCH_SECONDS") ? std::max(0.2, std::atof(std::getenv("BENCH_SECONDS"))) : 1.0;
  Service svc;
  svc.cpus = cpus;
  svc.Start(bin);
  const std::string bare_path = svc.dir + "/small_bare.db";
  {
    Bare schema(bare_path);
    schema.CopySchemaFrom(svc.DBFile());
  }
  std::printf("(u) small exchanges, one changed mission each, distinct users; %d rounds of %.1f s a side, "
              "service and bare on CPUs %s, clients on %s\n",
              rounds, seconds, std::getenv("BENCH_CPUS") ? std::getenv("BENCH_CPUS") : "any",
              std::getenv("BENCH_LOAD_CPUS") ? std::getenv("BENCH_LOAD_CPUS") : "any");
  std::printf("    users   service/s  (min..max)   bare/s  (min..max)  ratio  p50 ms service / bare  switches/exchange\n");
  bool ok = true;
  double rate1 = 0, rate64 = 0;
  for (int n : {1, 8, 64}) {
    // A warm-up exchange per user first (its first is a cover exchange).
    (void)ServiceRun(svc, n, 0.2, load, -1);
    std::vector<double> sr, br, sp, bp, sw;
    for (int r = 0; r < rounds; ++r) {
      SeriesRun a = ServiceRun(svc, n, seconds, load, r);
      SeriesRun b = BareRun(bare_path, n, seconds, cpus, r);
      if (a.failed > 0) {
        std::fprintf(stderr, "(u) %d of the service's exchanges failed, the first %s\n", a.failed,
                     a.first_failure.c_str());
        ok = false;
      }
      sr.push_back(a.rate);
      br.push_back(b.rate);
      sp.push_back(a.p50);
      bp.push_back(b.p50);
      sw.push_back(a.switches);
    }
    const double s = Median(sr), b = Median(br);
    if (n == 1) rate1 = s;
    if (n == 64) rate64 = s;
    std::printf("    %5d  %9.0f  (%5.0f..%5.0f)  %7.0f  (%5.0f..%5.0f)  %5.2f  %6.2f / %6.2f  %8.1f\n", n, s,
                *std::min_element(sr.begin(), sr.end()), *std::max_element(sr.begin(), sr.end()), b,
                *std::min_element(br.begin(), br.end()), *std::max_element(br.begin(), br.end()), s / b, Median(sp),
                Median(bp), Median(sw));
    std::fflush(stdout);
  }
  std::printf("    service at 64 users / at 1 user %.2f (goal >= 0.8); ratios to bare goal >= 0.75\n", rate64 / rate1);
  svc.Stop();
  return ok;
}

bool LargeBesideSmall(const std::string& bin) {
  const std::vector<int> cpus = ParseCpus(std::getenv("BENCH_CPUS"));
  const std::vector<int> load = ParseCpus(std::getenv("BENCH_LOAD_CPUS"));
  const double mb = std::getenv("BENCH_LARGE_MB") ? std::max(1.0, std::atof(std::getenv("BENCH_LARGE_MB"))) : 127.5;
  Service svc;
  svc.cpus = {cpus.empty() ? 0 : cpus.front()};
  svc.Start(bin);
  // As many missions as fill the size (the service takes 128 MiB at most).
  const size_t want = static_cast<size_t>(mb * 1024 * 1024);
  int count = static_cast<int>(want / (UploadBody("l_", 1000, &OrdinaryContent).size() / 1000));
  std::string body = UploadBody("l_", count, &OrdinaryContent);
  while (body.size() > want) {  // longer ids at this count: scale down by the overshoot
    count = static_cast<int>(static_cast<double>(count) * static_cast<double>(want) / static_cast<double>(body.size()) * 0.999);
    body = UploadBody("l_", count, &OrdinaryContent);
  }
  constexpr int kSmallUsers = 4;
  std::vector<std::vector<double>> lat(kSmallUsers);
  std::vector<int> failed(kSmallUsers, 0);
  std::vector<std::string> why(kSmallUsers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> small;
  for (int u = 0; u < kSmallUsers; ++u) {
    small.emplace_back([&, u] {
      PinTo(0, load);
      const std::string user = "beside" + std::to_string(u);
      for (int k = 0; !stop; ++k) {
        const std::string title = "change " + std::to_string(k);
        const auto t0 = Clock::now();
        e2e::Response r = svc.TrySync(user, SmallChangeBody("lb_" + user, title));
        lat[u].push_back(Ms(Clock::now() - t0));
        if (r.status != 200 || r.body.find("\"missionTitle\":\"" + title + "\"") == std::string::npos) {
          if (failed[u]++ == 0) why[u] = std::to_string(r.status) + ": " + r.body.substr(0, 200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  e2e::Response resp = svc.TrySync("large", body);
  const double took = Ms(Clock::now() - t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : small) t.join();
  size_t carried = 0;
  for (size_t at = resp.body.find("\"missionContent\":\"Call the office"); at != std::string::npos;
       at = resp.body.find("\"missionContent\":\"Call the office", at + 1))
    ++carried;
  std::vector<double> all;
  int failures = 0, exchanges = 0;
  for (int u = 0; u < kSmallUsers; ++u) {
    all.insert(all.end(), lat[u].begin(), lat[u].end());
    failures += failed[u];
    exchanges += static_cast<int>(lat[u].size());
    if (failed[u] > 0) std::fprintf(stderr, "(l) a small exchange answered %s\n", why[u].c_str());
  }
  std::printf("(l) first sync of %d missions + items (%.1f MiB) on a service pinned to CPU %d: answered %d in "
              "%.0f ms, %zu missions back\n",
              count, static_cast<double>(body.size()) / (1024.0 * 1024.0), svc.cpus.front(), resp.status, took,
              carried);
  std::printf("    beside it: %d small exchanges of %d users, %d failed (goal 0), p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms\n",
              exchanges, kSmallUsers, failures, Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0));
  std::fflush(stdout);
  svc.Stop();
  return failures == 0 && resp.status == 200 && carried == static_cast<size_t>(count);
}

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// (k): one size of the bulk series.
void BulkUpload(const std::string& bin, int n, int rounds) {
  Service svc;
  svc.Start(bin);
  Bare bare(svc.dir + "/bare.db");
  bare.Exec("PRAGMA synchronous=FULL");  // as the service commits
  bare.CopySchemaFrom(svc.DBFile());
  // Warm both sides' paths with a small first sync.
  svc.Sync("warm", UploadBody("w_", 100, &OrdinaryContent));
  bare.Write("warm", "w_", 100, &OrdinaryContent);
  (void)bare.ReadAsJSON("warm");
  std::vector<double> svc_ms, bare_ms, growth;
  size_t body_bytes = 0, answer_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string user = "bulk" + std::to_string(r), prefix = "k" + std::to_string(r) + "_";
    const std::string body = UploadBody(prefix, n, &OrdinaryContent);
    // Alternate which side goes first, so neither always runs on a warmer
    // or cooler machine.
    auto service_side = [&] {
      svc.ResetPeak();
      const long before = svc.Status("VmRSS");
      auto t0 = Clock::now();
      e2e::Response resp = svc.Sync(user, body);
      svc_ms.push_back(Ms(Clock::now() - t0));
      const long peak = svc.Status("VmHWM");
      if (Occurrences(resp.body, "\"missionContent\":\"Call the office") != static_cast<size_t>(n) ||
          Occurrences(resp.body, "\"itemType\":") != static_cast<size_t>(n))
        Die("(k) the service's answer does not carry every mission and item back");
      body_bytes = body.size();
      answer_bytes = resp.body.size();
      growth.push_back(static_cast<double>(peak - before) * 1024.0 / static_cast<double>(body.size() + resp.body.size()));
    };
    size_t bare_bytes = 0;
    auto bare_side = [&] {
      auto t0 = Clock::now();
      bare.Write(user, prefix, n, &OrdinaryContent);
      std::string json = bare.ReadAsJSON(user);
      bare_ms.push_back(Ms(Clock::now() - t0));
      if (Occurrences(json, "\"missionContent\":\"Call the office") != static_cast<size_t>(n))
        Die("(k) the bare answer lacks missions");
      bare_bytes = json.size();
    };
    if (r % 2 == 0) {
      service_side();
      bare_side();
    } else {
      bare_side();
      service_side();
    }
    // The same texts but for the digits of the times (five to a mission,
    // each up to nine fraction digits).
    const size_t diff = answer_bytes > bare_bytes ? answer_bytes - bare_bytes : bare_bytes - answer_bytes;
    if (diff > 64 + static_cast<size_t>(n) * 40)
      Die("(k) answer of " + std::to_string(answer_bytes) + " bytes against the bare " + std::to_string(bare_bytes));
  }
  const auto [smin, smax] = std::minmax_element(svc_ms.begin(), svc_ms.end());
  const auto [bmin, bmax] = std::minmax_element(bare_ms.begin(), bare_ms.end());
  std::printf("(k) first sync of %d missions + items (request %zu bytes, answer %zu bytes), %d rounds alternated\n", n,
              body_bytes, answer_bytes, rounds);
  std::printf("    service over HTTP   %9.2f ms (%.2f..%.2f)\n", Median(svc_ms), *smin, *smax);
  std::printf("    bare write+read+JSON%9.2f ms (%.2f..%.2f)\n", Median(bare_ms), *bmin, *bmax);
  std::printf("    ratio               %9.2f x (goal <= 1.5)\n", Median(svc_ms) / Median(bare_ms));
  std::printf("    service peak growth %9.2f x body + answer (median; goal <= 2.5)\n", Median(growth));
  std::fflush(stdout);
  svc.Stop();
}

void BulkUploadSeries(const std::string& bin, int rounds) {
  const int big = std::getenv("BENCH_BULK") ? std::max(1000, std::atoi(std::getenv("BENCH_BULK"))) : 100000;
  // Tens of milliseconds a side swing by a third on a busy machine: enough
  // rounds for the median to settle.
  BulkUpload(bin, 1000, std::max(rounds, 21));
  BulkUpload(bin, big, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : (std::getenv("TASKWREN_BIN") ? std::getenv("TASKWREN_BIN") : "");
  if (bin.empty()) Die("usage: bench_sync path/to/taskwren [rounds]");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  ::setenv("TZ", "Asia/Shanghai", 1);
  constexpr int kUpload = 1000, kCover = 10000;
  const std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "abcdegfhkul";
  auto part = [&](char c) { return only.find(c) != std::string::npos; };
  if (part('k')) {
    BulkUploadSeries(bin, rounds);
    if (only == "k") return 0;
  }

  Service svc;
  const double start_empty = svc.Start(bin);
  const std::string bare_path = svc.dir + "/bare.db";
  Bare bare(bare_path);
  bare.CopySchemaFrom(svc.DBFile());

  // (a) ------------------------------------------------------------------------
  std::vector<double> svc_a, bare_a;
  size_t answer_a = 0;
  for (int r = 0; part('a') && r < rounds + 1; ++r) {  // round 0 warms up
    const std::string user = "up" + std::to_string(r), prefix = "u" + std::to_string(r) + "_";
    const std::string body = UploadBody(prefix, kUpload);
    auto t0 = Clock::now();
    e2e::Response resp = svc.Sync(user, body);
    auto t1 = Clock::now();
    answer_a = resp.body.size();
    bare.Write(user, prefix, kUpload);
    std::string json = bare.ReadAsJSON(user);
    auto t2 = Clock::now();
    if (r == 0) continue;
    svc_a.push_back(Ms(t1 - t0));
    bare_a.push_back(Ms(t2 - t1));
  }

  // (b) ------------------------------------------------------------------------
  if (part('b')) {
    Bare into(svc.DBFile());
    into.Write("cover", "c_", kCover);
  }
  if (part('b')) bare.Write("cover", "c_", kCover);
  const std::string cover_body = R"({"diff":{},"cover":true})";
  std::vector<double> svc_b, bare_b;
  size_t answer_b = 0, bare_json_b = 0;
  const long rss_before = svc.Status("VmRSS");
  const bool reset = svc.ResetPeak();
  long peak_first = 0, peak = 0;
  for (int r = 0; part('b') && r < rounds + 1; ++r) {
    auto t0 = Clock::now();
    e2e::Response resp = svc.Sync("cover", cover_body);
    auto t1 = Clock::now();
    peak = std::max(peak, svc.Status("VmHWM"));
    if (r == 0) peak_first = peak;
    if (std::getenv("BENCH_VERBOSE"))
      std::printf("    (b) round %d: %.2f ms, VmRSS %ld kB, VmHWM %ld kB\n", r, Ms(t1 - t0), svc.Status("VmRSS"),
                  svc.Status("VmHWM"));
    answer_b = resp.body.size();
    std::string json = bare.ReadAsJSON("cover");
    auto t2 = Clock::now();
    bare_json_b = json.size();
    if (r == 0) continue;
    svc_b.push_back(Ms(t1 - t0));
    bare_b.push_back(Ms(t2 - t1));
  }

  std::printf("sync bench: medians of %d rounds (after one warm-up)\n", rounds);
  if (part('a')) {
  const double sa = Median(svc_a), ba = Median(bare_a);
  std::printf("(a) upload %d missions + %d items, answer %zu bytes\n", kUpload, kUpload, answer_a);
  std::printf("    service over HTTP   %9.2f ms\n", sa);
  std::printf("    bare write+read+JSON%9.2f ms\n", ba);
  std::printf("    ratio               %9.2f x (goal <= 3)\n", sa / ba);
  }
  if (part('b')) {
  const double sb = Median(svc_b), bb = Median(bare_b);
  std::printf("(b) cover answer %d missions + %d items, answer %zu bytes (bare JSON %zu)\n", kCover, kCover, answer_b,
              bare_json_b);
  std::printf("    service over HTTP   %9.2f ms\n", sb);
  std::printf("    bare read+JSON      %9.2f ms\n", bb);
  std::printf("    ratio               %9.2f x (goal <= 3)\n", sb / bb);
  std::printf("    service VmRSS before (b) %ld kB; peak VmHWM during the first (b) exchange %ld kB, during all %d "
              "%ld kB%s\n",
              rss_before, peak_first, rounds + 1, peak, reset ? "" : " (peak not reset: since start)");
  }
  std::fflush(stdout);

  const std::string small_body = R"({"diff":{"update":[{"missionId":"by_1","missionTitle":"small","modifyAt":")" +
                                 timeutil::FormatRFC3339Nano(timeutil::Now()) + R"("}]}})";
  auto bystander = [&](std::atomic<bool>& stop, std::vector<double>& lat, int& failed, int& after_stop) {
    while (!stop || after_stop < 3) {
      if (stop) ++after_stop;
      auto t0 = Clock::now();
      e2e::Response r = svc.TrySync("bystander", small_body);
      lat.push_back(Ms(Clock::now() - t0));
      if (r.status != 200) {
        if (failed == 0) std::fprintf(stderr, "bystander answered %d: %s\n", r.status, r.body.substr(0, 200).c_str());
        ++failed;
      }
    }
  };

  // (c) ------------------------------------------------------------------------
  if (part('c')) {
    constexpr int kFlat = 100000;
    // The bystanders alone first.
    std::vector<double> alone;
    {
      std::atomic<bool> stop{false};
      int failed = 0, after = 0;
      std::thread t([&] { bystander(stop, alone, failed, after); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
      t.join();
      if (failed) Die("bystanders failed alone");
    }
    const std::string body = FlatTreeBody("f_", kFlat);
    const bool reset_c = svc.ResetPeak();
    const long rss_c = svc.Status("VmRSS");
    std::vector<double> beside;
    std::atomic<bool> stop{false};
    int failed = 0, after = 0;
    std::thread t([&] { bystander(stop, beside, failed, after); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    e2e::Response resp = svc.TrySync("flat", body);
    auto t1 = Clock::now();
    stop = true;
    t.join();
    const long peak_c = svc.Status("VmHWM");
    if (resp.status != 200) Die("the flat tree answered " + std::to_string(resp.status) + ": " + resp.body.substr(0, 200));
    auto b0 = Clock::now();
    bare.WriteFlat("flat", "f_", kFlat);
    auto b1 = Clock::now();
    std::printf("(c) flat tree of %d items uploaded (request %zu bytes, answer %zu bytes)\n", kFlat, body.size(),
                resp.body.size());
    std::printf("    service over HTTP   %9.2f ms\n", Ms(t1 - t0));
    std::printf("    bare write          %9.2f ms\n", Ms(b1 - b0));
    std::printf("    ratio               %9.2f x\n", Ms(t1 - t0) / Ms(b1 - b0));
    std::printf("    service VmRSS before %ld kB, peak VmHWM during %ld kB%s\n", rss_c, peak_c,
                reset_c ? "" : " (peak not reset: since start)");
    std::printf("    bystanders: %zu small exchanges beside it, %d not 200; p99 %.2f ms (alone: %zu, p99 %.2f ms)\n",
                beside.size(), failed, Percentile(beside, 0.99), alone.size(), Percentile(alone, 0.99));
    std::fflush(stdout);
    if (failed) Die(std::to_string(failed) + " bystander exchanges failed");
  }

  // (d) ------------------------------------------------------------------------
  if (part('d')) {
    const int exchanges = std::getenv("BENCH_VARY") ? std::max(10, std::atoi(std::getenv("BENCH_VARY"))) : 1000;
    std::printf("(d) %d exchanges of 500..900 new missions, every count different from the last\n", exchanges);
    std::printf("    exchange  missions  VmRSS kB\n");
    long first = 0, last = 0, most = 0;
    for (int i = 0; i < exchanges; ++i) {
      const int n = 500 + (i * 397) % 401;
      const std::string user = "vary" + std::to_string(i % 20);
      svc.Sync(user, UploadBody("v" + std::to_string(i) + "_", n));
      if ((i + 1) % std::max(1, exchanges / 10) == 0) {
        long rss = svc.Status("VmRSS");
        if (first == 0) first = rss;
        last = rss;
        most = std::max(most, rss);
        std::printf("    %8d  %8d  %8ld\n", i + 1, n, rss);
        std::fflush(stdout);
      }
    }
    std::printf("    VmRSS after the first tenth %ld kB, at the end %ld kB, highest %ld kB\n", first, last, most);
    std::fflush(stdout);
  }

  // (e) ------------------------------------------------------------------------
  if (part('e')) {
    constexpr int kBig = 10000;
    std::vector<double> alone, beside;
    int failed = 0;
    {
      std::atomic<bool> stop{false};
      int after = 0;
      std::thread t([&] { bystander(stop, alone, failed, after); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
      t.join();
    }
    const std::string body = UploadBody("e_", kBig);
    std::atomic<bool> stop{false};
    int after = 0;
    std::thread t([&] { bystander(stop, beside, failed, after); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LockProbe probe(svc.DBFile());
    auto t0 = Clock::now();
    e2e::Response resp = svc.TrySync("uploader", body);
    auto t1 = Clock::now();
    probe.Stop();
    stop = true;
    t.join();
    if (resp.status != 200) Die("the 10,000-mission upload answered " + std::to_string(resp.status));
    std::printf("(e) small exchanges of one user while another uploads %d missions + items (%.2f ms)\n", kBig,
                Ms(t1 - t0));
    std::printf("    write lock held at most %.2f ms at a stretch, %.2f ms in all during the upload (goal <= 150 ms)\n",
                probe.LongestMs(), probe.TotalMs());
    std::printf("    beside it: %zu exchanges, p99 %.2f ms; alone: %zu, p99 %.2f ms; %d not 200 (goal p99 <= 200 ms)\n",
                beside.size(), Percentile(beside, 0.99), alone.size(), Percentile(alone, 0.99), failed);
    std::fflush(stdout);
    if (failed) Die(std::to_string(failed) + " small exchanges failed");
  }

  // (g) ------------------------------------------------------------------------
  if (part('g') || part('f')) {
    constexpr int kHuge = 100000;
    {
      Bare into(svc.DBFile());
      into.Write("huge", "h_", kHuge);
    }
    if (part('g')) {
      bare.Write("huge", "h_", kHuge);
      const bool reset_g = svc.ResetPeak();
      auto t0 = Clock::now();
      e2e::Response resp = svc.Sync("huge", cover_body);
      auto t1 = Clock::now();
      const long peak_g = svc.Status("VmHWM");
      std::string json = bare.ReadAsJSON("huge");
      auto t2 = Clock::now();
      std::printf("(g) cover answer %d missions + %d items, answer %zu bytes (bare JSON %zu)\n", kHuge, kHuge,
                  resp.body.size(), json.size());
      std::printf("    service over HTTP   %9.2f ms\n", Ms(t1 - t0));
      std::printf("    bare read+JSON      %9.2f ms\n", Ms(t2 - t1));
      std::printf("    ratio               %9.2f x (goal <= 1.5 against a bare writer)\n", Ms(t1 - t0) / Ms(t2 - t1));
      std::printf("    service peak VmHWM %ld kB = %.2f x the answer (goal <= 2)%s\n", peak_g,
                  static_cast<double>(peak_g) * 1024.0 / static_cast<double>(resp.body.size()),
                  reset_g ? "" : " (peak not reset: since start)");
      {
        // The strict baseline reads the service's own file (warm, as it just
        // answered from it) and must produce the answer's very bytes.
        const std::string key = R"("syncAt":")";
        const size_t at = resp.body.rfind(key);
        if (at == std::string::npos) Die("the cover answer has no syncAt");
        const size_t from = at + key.size(), to = resp.body.find('"', from);
        const std::string sync_at = resp.body.substr(from, to - from);
        Bare strict(svc.DBFile());
        std::vector<double> runs;
        std::string mine;
        for (int r = 0; r < 3; ++r) {
          auto s0 = Clock::now();
          mine = strict.ReadAsStrictJSON("huge", sync_at);
          runs.push_back(Ms(Clock::now() - s0));
        }
        if (mine != resp.body) {
          size_t i = 0;
          while (i < mine.size() && i < resp.body.size() && mine[i] == resp.body[i]) ++i;
          const size_t lo = i > 80 ? i - 80 : 0;
          Die("the strict baseline differs from the answer at byte " + std::to_string(i) + ":\n  answer: " +
              resp.body.substr(lo, 160) + "\n  strict: " + mine.substr(lo, 160));
        }
        const double strict_ms = Median(runs);
        std::printf("    strict C API + hand-written writer %9.2f ms (same %zu bytes)\n", strict_ms, mine.size());
        std::printf("    ratio to strict     %9.2f x (goal <= 1.5)\n", Ms(t1 - t0) / strict_ms);
      }
      std::fflush(stdout);
    }
  }

  // (f) ------------------------------------------------------------------------
  if (part('f')) {
    svc.Kill();
    const double start_full = svc.Start(bin);
    svc.Kill();
    const double start_again = svc.Start(bin);
    std::printf("(f) start-up until the first answer: empty file %.2f ms; with 100,000 more missions %.2f ms, "
                "again %.2f ms; ratio %.2f x (goal <= 3)\n",
                start_empty, start_full, start_again, std::min(start_full, start_again) / start_empty);
  }
  svc.Stop();

  // (h) ------------------------------------------------------------------------
  if (part('h')) {
    // BENCH_BIG=n sets the missions (a server whose sync takes 32 MiB at
    // most only takes about 75,000).
    const int kBig = std::getenv("BENCH_BIG") ? std::max(1000, std::atoi(std::getenv("BENCH_BIG"))) : 100000;
    Service big;
    big.Start(bin);
    Bare bare_h(big.dir + "/bare.db");
    bare_h.CopySchemaFrom(big.DBFile());
    // Warm the service's paths with a small exchange first, so the figures
    // are the large one's own.
    // BENCH_PLAIN=1: missions without deadlines, each a candidate for a
    // predicted deadline (queued in the background).
    const bool plain = std::getenv("BENCH_PLAIN") != nullptr;
    big.Sync("warm", UploadBody("w_", 100, &OrdinaryContent, !plain));
    const std::string by_body = R"({"diff":{"update":[{"missionId":"hb_1","missionTitle":"small","modifyAt":")" +
                                timeutil::FormatRFC3339Nano(timeutil::Now()) + R"("}]}})";
    auto beside_big = [&](std::atomic<bool>& stop, std::vector<double>& lat, int& failed) {
      int after_stop = 0;
      while (!stop || after_stop < 3) {
        if (stop) ++after_stop;
        auto t0 = Clock::now();
        e2e::Response r = big.TrySync("bystander_h", by_body);
        lat.push_back(Ms(Clock::now() - t0));
        if (r.status != 200) ++failed;
        // Other users' devices at a brisk pace, not a flood.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    std::vector<double> alone, beside;
    int failed = 0;
    {
      std::atomic<bool> stop{false};
      std::thread t([&] { beside_big(stop, alone, failed); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
      t.join();
    }
    const std::string body = UploadBody("b_", kBig, &OrdinaryContent, !plain);
    const bool reset_h = big.ResetPeak();
    const long rss_h = big.Status("VmRSS");
    std::atomic<bool> stop{false};
    std::thread t([&] { beside_big(stop, beside, failed); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    e2e::Response resp = big.TrySync("big", body);
    auto t1 = Clock::now();
    stop = true;
    t.join();
    const long peak_h = big.Status("VmHWM");
    if (resp.status != 200)
      Die("the large first sync answered " + std::to_string(resp.status) + ": " + resp.body.substr(0, 200));
    // Every mission comes back (a first sync is a cover exchange).
    size_t carried = 0;
    for (size_t at = resp.body.find("\"missionContent\":\"Call the office"); at != std::string::npos;
         at = resp.body.find("\"missionContent\":\"Call the office", at + 1))
      ++carried;
    if (carried != static_cast<size_t>(kBig)) Die("the large first sync carried back " + std::to_string(carried) + " missions");
    if (failed) Die(std::to_string(failed) + " small exchanges beside the large sync failed");
    auto b0 = Clock::now();
    bare_h.Write("big", "b_", kBig, &OrdinaryContent, !plain);
    auto b1 = Clock::now();
    const double carried_mb = static_cast<double>(body.size() + resp.body.size()) / 1e6;
    const double growth_mb = static_cast<double>(peak_h - rss_h) * 1024.0 / 1e6;
    std::printf("(h) large first sync: %d missions of ordinary length%s + items (request %zu bytes, answer %zu "
                "bytes)\n",
                kBig, plain ? " without deadlines" : "", body.size(), resp.body.size());
    std::printf("    service over HTTP   %9.2f ms\n", Ms(t1 - t0));
    std::printf("    bare inserts        %9.2f ms\n", Ms(b1 - b0));
    std::printf("    ratio               %9.2f x (goal <= 1.5)\n", Ms(t1 - t0) / Ms(b1 - b0));
    std::printf("    service VmRSS before %ld kB, peak VmHWM during %ld kB: growth %.1f MB = %.2f x body + answer "
                "(%.1f MB; goal <= 2.5)%s\n",
                rss_h, peak_h, growth_mb, growth_mb / carried_mb, carried_mb,
                reset_h ? "" : " (peak not reset: since start)");
    std::printf("    bystanders: %zu small exchanges beside it, p99 %.2f ms (alone: %zu, p99 %.2f ms; goal <= 200 ms)\n",
                beside.size(), Percentile(beside, 0.99), alone.size(), Percentile(alone, 0.99));
    std::fflush(stdout);
    big.Stop();
  }

  bool ok = true;
  if (part('u')) ok = SmallExchangeSeries(bin, rounds) && ok;
  if (part('l')) ok = LargeBesideSmall(bin) && ok;
  return ok ? 0 : 1;
}
