// Text search of the running service over loopback HTTP against the same
// ranking statement run bare through the SQLite C API on the same file, and
// the service's peak memory growth while it relays a large audio upload.
//
//   (a) POST /search for one user with 100,000 missions (Chinese and
//       English titles and contents), a one-word and a three-keyword query,
//       vs. the bare statement with the same nine parameters; both sides'
//       hit ids are compared every round.
//   (b) POST /asr/transcriptions with a 20 MiB file, relayed to a fake
//       speech service in this process; VmHWM of the service minus its
//       VmRSS before, against the upload size.
//
// Not a test. Usage: bench_search [path/to/taskwren] [rounds]; the binary
// defaults to $TASKWREN_BIN. Prints medians and ratios service / bare.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "libs/json/json.h"
#include "modules/rag/rag.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_speech.h"

namespace {

using namespace taskwren;
using namespace taskwren::bench;

// Dies unless rc is one of SQLite's three success codes, so one helper checks open, exec, prepare
// and step alike; the message joins the step's name with db's current error text.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Text -----------------------------------------------------------------------

const std::vector<std::string> kEnglish = {
    "call",    "the",     "client",  "about",  "invoice", "review",  "draft",   "report", "for",    "weekly",
    "team",    "meeting", "buy",     "milk",   "and",     "bread",   "book",    "flight", "to",     "Berlin",
    "renew",   "passport", "fix",    "kitchen", "sink",   "send",    "slides",  "budget", "plan",   "Q3",
    "pick",    "up",      "kids",    "school", "dentist", "appointment", "pay", "rent",   "water",  "plants"};
const std::vector<std::string> kChinese = {
    "明天", "下午", "开会", "讨论", "项目", "进度", "买", "牛奶", "和", "面包", "给", "客户", "打电话",
    "提交", "报告", "周报", "整理", "文件", "预约", "牙医", "交", "房租", "去", "超市", "接", "孩子",
    "放学", "复习", "考试", "准备", "演讲", "稿", "修理", "厨房", "水槽", "续签", "护照", "机票"};

// Joins n words drawn uniformly, with repeats, from one pool: English words get one space between
// them and Chinese words are run together, so n=3 could give "call the budget" or three Chinese
// words with no separator.
std::string Words(std::mt19937& rng, int n, bool chinese) {
  const auto& pool = chinese ? kChinese : kEnglish;
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && !chinese) out += ' ';
    out += pool[pick(rng)];
  }
  return out;
}

// Missions -------------------------------------------------------------------

void Populate(const std::string& path, const std::string& user, int n) {
  // Writes n missions and, for each, an order item with the same id straight into the service's
  // file, all inside one transaction so the 2n inserts commit once.
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  // The running service has the same file open, so a lock it holds is waited out for up to ten
  // seconds instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  // IMMEDIATE takes the write lock at the start rather than at the first insert.
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt *m = nullptr, *o = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, modify_at, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &m, nullptr),
        db, "prepare missions");
  Check(sqlite3_prepare_v2(db,
                           "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, "
                           "updated_at) VALUES (?, '', 0, ?, 'NOT_DONE', ?, ?, ?)",
                           -1, &o, nullptr),
        db, "prepare items");
  // A fixed seed makes every run write the same titles and contents, so hit counts repeat from run
  // to run.
  std::mt19937 rng(42);
  // Titles get 3 to 8 words and contents 8 to 40; lang picks the language per mission, so about
  // half the missions are Chinese.
  std::uniform_int_distribution<int> len(3, 8), body(8, 40), lang(0, 1), minute(0, 59), day(1, 28);
  for (int i = 0; i < n; ++i) {
    char id[40];
    // Zero-padded ids keep one width, for example "m-00000042" for i=42.
    std::snprintf(id, sizeof id, "m-%08d", i);
    const bool zh = lang(rng) == 1;
    std::string title = Words(rng, len(rng), zh);
    std::string content = Words(rng, body(rng), zh);
    char when[40];
    // The month is 1 + i % 12 and the hour i % 24, while day and minute are random, so modify_at
    // differs across missions; i=13 gives month 2, hour 13.
    std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d:00+08:00", 1 + i % 12, day(rng), i % 24, minute(rng));
    // created_at and updated_at share this literal, bound SQLITE_STATIC because it outlives every
    // step.
    const char* stamp = "2026-12-01 10:00:00+08:00";
    sqlite3_bind_text(m, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 2, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 5, when, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 6, stamp, -1, SQLITE_STATIC);
    sqlite3_bind_text(m, 7, stamp, -1, SQLITE_STATIC);
    Check(sqlite3_step(m), db, "insert mission");
    // Reset readies the statement for the next row; all seven parameters are bound again on each
    // pass.
    sqlite3_reset(m);
    sqlite3_bind_text(o, 1, id, -1, SQLITE_TRANSIENT);
    // num falls as i rises, in steps of a million: with n=100000, i=0 gets 100,000,000,000 and the
    // last mission 1,000,000, beyond int range, hence int64.
    sqlite3_bind_int64(o, 2, int64_t{n - i} * 1000000);
    sqlite3_bind_text(o, 3, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(o, 4, stamp, -1, SQLITE_STATIC);
    sqlite3_bind_text(o, 5, stamp, -1, SQLITE_STATIC);
    Check(sqlite3_step(o), db, "insert item");
    sqlite3_reset(o);
  }
  sqlite3_finalize(m);
  sqlite3_finalize(o);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// The ranking statement, bare: ids in order.
class Bare {
 public:
  // Opens read-only and prepares the service's own ranking statement once, so every Search reuses
  // it.
  explicit Bare(const std::string& path) {
    Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), db_, "open bare");
    sqlite3_busy_timeout(db_, 5000);
    Check(sqlite3_prepare_v2(db_, std::string(rag::kMissionSearchSQL).c_str(), -1, &st_, nullptr), db_,
          "prepare search");
  }
  ~Bare() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  // Binds the nine parameters (exact text, the pattern twice, the user twice, a zero, the pattern
  // twice more, the limit), steps to the end collecting the first column in ranking order, then
  // resets.
  std::vector<std::string> Search(const std::string& user, const std::string& exact, int64_t limit) {
    // The query text is escaped and wrapped in % on both sides, so LIKE looks for it at any
    // position.
    const std::string pattern = "%" + rag::escapeLikePattern(exact) + "%";
    const std::string* texts[] = {&exact, &pattern, &pattern, &user, &user};
    // SQLITE_TRANSIENT makes SQLite copy each text, so the bindings need nothing from these
    // strings afterwards.
    for (int i = 0; i < 5; ++i) sqlite3_bind_text(st_, i + 1, texts[i]->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st_, 6, 0);
    sqlite3_bind_text(st_, 7, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st_, 8, pattern.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st_, 9, limit);
    std::vector<std::string> ids;
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st_, 0)));
    }
    // The loop stops at the first non-row code; Check passes SQLITE_DONE and dies on an error.
    Check(rc, db_, "search");
    // Resetting ends this run of the statement, so the next call starts again from the first row.
    sqlite3_reset(st_);
    return ids;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// The service ------------------------------------------------------------------

struct Service {
  // Stays -1 until Start forks; Stop only signals a positive pid.
  pid_t pid = -1;
  int port = 0;
  std::string dir;

  // Makes a fresh temp directory with db and static folders, forks the service on a free port, and
  // returns once GET /ntp answers 200.
  void Start(const std::string& bin, const std::string& asr_url) {
    dir = e2e::MakeTempDir("taskwren_bench_search");
    std::filesystem::create_directories(dir + "/db");
    std::filesystem::create_directories(dir + "/static");
    port = e2e::FreePort();
    pid = ::fork();
    // The environment is set only in the child, before exec; ASR_URL sends the service's speech
    // relay to the fake in this process.
    if (pid == 0) {
      ::setenv("TZ", "Asia/Shanghai", 1);
      ::setenv("ASR_URL", asr_url.c_str(), 1);
      // The service's stderr is always discarded, and its stdout too unless BENCH_STDOUT is set.
      std::FILE* null = std::freopen("/dev/null", "w", stderr);
      if (!std::getenv("BENCH_STDOUT")) null = std::freopen("/dev/null", "w", stdout);
      (void)null;
      const std::string p = std::to_string(port), db = dir + "/db/", fs = dir + "/static";
      ::execl(bin.c_str(), bin.c_str(), "-port", p.c_str(), "-dbpath", db.c_str(), "-fspath", fs.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Gives up after 500 tries 20 ms apart, each try waiting up to a second for an answer.
    for (int i = 0; i < 500; ++i) {
      if (e2e::Send(port, e2e::Request{"GET", "/ntp", {}, ""}, std::chrono::seconds(1)).status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Die("the service did not start");
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // BENCH_KEEP leaves the directory and its database in place after the run.
    if (!std::getenv("BENCH_KEEP")) std::filesystem::remove_all(dir);
  }
  std::string DBFile() const { return dir + "/db/taskwren.db"; }

  // Dies on any status but 200 or a non-object answer; returns the missionId of each results entry
  // in answer order, so the comparison with Bare also checks ranking.
  std::vector<std::string> Search(const std::string& user, const std::string& body) const {
    e2e::Request req{"POST", "/search", {{"X-Zt-User-Id", user}, {"Content-Type", "application/json"}}, body};
    e2e::Response r = e2e::Send(port, req, std::chrono::seconds(60));
    if (r.status != 200) Die("search answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
    auto v = json::Parse(r.body);
    if (!v || !v->is_object()) Die("search answer is not an object");
    std::vector<std::string> ids;
    for (const auto& hit : v->as_object().at("results").as_array()) {
      ids.emplace_back(hit.as_object().at("mission").as_object().at("missionId").as_string());
    }
    return ids;
  }

  // Returns the number after "key:" in /proc/<pid>/status (kB for VmRSS and VmHWM), or -1 when no
  // line starts with that key.
  long Status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
  }
  // Writing 5 to clear_refs resets the peak resident size, so VmHWM restarts from the current
  // VmRSS; false when the write failed, and the report then says "(not reset)".
  bool ResetPeak() const {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
  }
};

// body and exact must stay in step: exact is what Bare searches for, and the hit lists of both
// sides are required to be equal.
struct Query {
  const char* name;
  std::string body;   // the request
  std::string exact;  // what the service searches for, lower-cased
};

}  // namespace

int main(int argc, char** argv) {
  // argv[1] comes first, then $TASKWREN_BIN; an empty result ends the run with the usage text.
  std::string bin = argc > 1 ? argv[1] : (std::getenv("TASKWREN_BIN") ? std::getenv("TASKWREN_BIN") : "");
  if (bin.empty()) Die("usage: bench_search path/to/taskwren [rounds]");
  // At least one round: a non-numeric argument gives atoi 0, which becomes 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  constexpr int kMissions = 100000;
  const std::string user = "bench";

  // The fake is started before the service so its URL can go into ASR_URL.
  fakes::FakeSpeechService speech;
  Service svc;
  svc.Start(bin, speech.BaseURL());
  // Populate writes into the live service's file after Start returned; Bare opens it only once the
  // rows are committed.
  Populate(svc.DBFile(), user, kMissions);
  Bare bare(svc.DBFile());

  // The first query is sent as "Report" and checked against "report"; the third sends a blank
  // query with three keywords, searched bare as the words joined by spaces.
  const Query queries[] = {
      {"one word \"report\"", R"({"query":"Report"})", "report"},
      {"one word \"报告\"", R"({"query":"报告"})", "报告"},
      {"three keywords", R"({"query":" ","keywords":["weekly","team","meeting"]})", "weekly team meeting"},
  };
  std::printf("search bench: %d missions of one user, medians of %d rounds (after one warm-up)\n", kMissions, rounds);
  for (const auto& q : queries) {
    std::vector<double> s, b;
    size_t hits = 0;
    // rounds + 1 passes: pass 0 warms up and is checked for agreement but not timed.
    for (int r = 0; r < rounds + 1; ++r) {
      // Alternate who goes first, so neither side always finds the caches
      // the other just warmed.
      std::vector<std::string> got, want;
      double ts = 0, tb = 0;
      for (int side = 0; side < 2; ++side) {
        auto t0 = Clock::now();
        // Even rounds run the service first, odd rounds the bare statement first: r=0 service then
        // bare, r=1 bare then service.
        if ((side == 0) == (r % 2 == 0)) {
          got = svc.Search(user, q.body);
          ts = Ms(Clock::now() - t0);
        } else {
          want = bare.Search(user, q.exact, rag::kDefaultLimit);
          tb = Ms(Clock::now() - t0);
        }
      }
      // Every round must agree and find at least one hit, so a query matching nothing cannot pass
      // as equal.
      if (got != want) Die(std::string("service and bare statement disagree for ") + q.name);
      if (want.empty()) Die(std::string("no hits for ") + q.name);
      hits = want.size();
      if (r == 0) continue;
      s.push_back(ts);
      b.push_back(tb);
    }
    const double sm = Median(s), bm = Median(b);
    // Minima are printed next to medians, since they are less swayed by the occasional slow round.
    const double smin = *std::min_element(s.begin(), s.end()), bmin = *std::min_element(b.begin(), b.end());
    std::printf("  %-20s %2zu hits: service over HTTP %7.2f ms (min %7.2f), bare statement %7.2f ms (min %7.2f), "
                "ratio %.2f x (of minima %.2f x; goal <= 1.5)\n",
                q.name, hits, sm, smin, bm, bmin, sm / bm, smin / bmin);
  }

  // (b) ------------------------------------------------------------------------
  constexpr size_t kAudio = size_t{20} << 20;
  // Random bytes from a fixed seed; the copy the fake receives is compared with them byte for
  // byte.
  std::string audio(kAudio, '\0');
  std::mt19937 rng(7);
  for (auto& c : audio) c = static_cast<char>(rng());
  const std::string boundary = "benchBoundary0123456789";
  // One form part named "file", typed audio/webm, followed by the closing boundary.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice.webm\"\r\n"
                     "Content-Type: audio/webm\r\n\r\n";
  body += audio;
  body += "\r\n--" + boundary + "--\r\n";
  // The request is built once and sent again in each of the three rounds.
  e2e::Request req{"POST",
                   "/asr/transcriptions",
                   {{"X-Zt-User-Id", user}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   std::move(body)};
  std::printf("speech relay: %zu MiB upload\n", kAudio >> 20);
  for (int r = 0; r < 3; ++r) {
    // Clearing the fake's record makes Uploads show only this round's request.
    speech.http().ClearRequests();
    // VmRSS is read before the reset; growth is VmHWM after the upload minus this value.
    const long before = svc.Status("VmRSS");
    const bool reset = svc.ResetPeak();
    auto t0 = Clock::now();
    e2e::Response resp = e2e::Send(svc.port, req, std::chrono::seconds(120));
    auto t1 = Clock::now();
    const long peak = svc.Status("VmHWM");
    if (resp.status != 200 || resp.body != R"({"text":"ok"})") Die("transcription answered " + std::to_string(resp.status));
    auto uploads = speech.Uploads();
    if (uploads.size() != 1 || uploads[0].empty() || uploads[0][0].data != audio) Die("the fake got other bytes");
    // kB to bytes: before 30000 kB and peak 55000 kB give 25,600,000 bytes, about 24.4 MiB, or
    // 1.22 x the 20 MiB upload.
    const double growth = static_cast<double>(peak - before) * 1024.0;
    std::printf("  round %d: %.1f ms, VmRSS before %ld kB, peak VmHWM %ld kB%s, growth %.1f MiB = %.2f x the upload "
                "(goal < 2)\n",
                r, Ms(t1 - t0), before, peak, reset ? "" : " (not reset)", growth / (1 << 20),
                growth / static_cast<double>(kAudio));
  }
  // Stops the service and deletes its directory; the fake goes when main returns.
  svc.Stop();
  return 0;
}
