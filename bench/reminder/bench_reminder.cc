// One reminder scan over many deadlines that fall due in the same minute,
// against the fake platform over mutual TLS: users x per_user missions,
// one fake device (its own port) per user.
//
//   (a) the scan: time from its start to its last notification, and the
//       scan's own time (everything but the platform calls);
//   (b) the due query through the scheduler against the same SQL run bare
//       with the SQLite C API on the same file (medians);
//   (c) one mission of a user with 12 devices, each notification taking
//       200 ms, while other work holds every thread of the process's shared
//       pool: the scan's sends on the scheduler's own threads against the
//       same sends handed to the shared pool (refused, so one at a time).
//
// Every side checks its answers: the bare query and the scheduler's must
// find every mission, every deadline must reach its user's device exactly
// once, and a second scan must send nothing.
//
// Not a test. Usage: bench_reminder [users] [missions_per_user] [rounds].
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "libs/exec/executor.h"
#include "modules/db/db.h"
#include "modules/models/models.h"
#include "modules/reminder/scheduler.h"
#include "modules/reminder/sender.h"
#include "tests/fakes/platform/fake_platform.h"
#include "tests/fakes/platform/test_pki.h"

namespace {

using namespace taskwren;
using namespace taskwren::bench;

// Titles are unique per mission and contain the user number between spaces (" 7 号"), which the
// delivery and routing checks below rely on.
std::string User(int u) { return "user-" + std::to_string(u); }
std::string MissionId(int u, int i) { return "m-" + std::to_string(u) + "-" + std::to_string(i); }
std::string Title(int u, int i) { return "提醒 " + std::to_string(u) + " 号用户的第 " + std::to_string(i) + " 件事"; }

// Sums the time spent inside the platform calls.
class TimingSender : public reminder::Sender {
 public:
  explicit TimingSender(std::shared_ptr<reminder::Sender> inner) : inner_(std::move(inner)) {}
  Result<std::vector<reminder::Device>> ListDevices(const reminder::CallContext& ctx, const std::string& u) override {
    auto start = Clock::now();
    auto r = inner_->ListDevices(ctx, u);
    platform_ns_ += (Clock::now() - start).count();
    return r;
  }
  Status Notify(const reminder::CallContext& ctx, const std::string& url, const reminder::Notification& n) override {
    auto start = Clock::now();
    auto r = inner_->Notify(ctx, url, n);
    platform_ns_ += (Clock::now() - start).count();
    // Only failed Notify calls are counted; a failed ListDevices is timed but not counted.
    if (!r) ++failures_;
    return r;
  }
  double PlatformMs() const { return static_cast<double>(platform_ns_.load()) / 1e6; }
  int Failures() const { return failures_.load(); }

 private:
  std::shared_ptr<reminder::Sender> inner_;
  std::atomic<int64_t> platform_ns_{0};
  std::atomic<int> failures_{0};
};

// The due rows through the C API: the same statement and bounds.
size_t BareDueQuery(const std::string& path, int64_t from, int64_t to, std::set<std::string>* ids) {
  // Each call opens its own read-only connection and prepares, runs and closes it, so those costs
  // fall inside the caller's timing.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("open " + path);
  sqlite3_stmt* st = nullptr;
  const std::string_view sql = reminder::DueMissionsQuery();
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    Die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  // Binds the same four values the scheduler's query expects: 0 and "DONE" first, then the
  // deadline window in seconds.
  sqlite3_bind_int(st, 1, 0);
  sqlite3_bind_text(st, 2, "DONE", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 3, from);
  sqlite3_bind_int64(st, 4, to);
  size_t n = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* uid = sqlite3_column_text(st, 0);
    const auto* mid = sqlite3_column_text(st, 1);
    const auto* title = sqlite3_column_text(st, 2);
    const int64_t deadline = sqlite3_column_int64(st, 3);
    // Every row must have its text columns set and a deadline inside the inclusive window [from,
    // to].
    if (!uid || !mid || !title || deadline < from || deadline > to) Die("bare query: bad row");
    // Ids are collected only when asked, so the timed rounds do not pay for set insertion.
    if (ids) ids->insert(reinterpret_cast<const char*>(mid));
    ++n;
  }
  if (rc != SQLITE_DONE) Die(std::string("step: ") + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 100;
  const int per_user = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  const int total = users * per_user;
  // atoi turns a non-numeric argument into 0, which this check rejects.
  if (users <= 0 || per_user <= 0 || rounds <= 0) Die("usage: bench_reminder [users] [missions_per_user] [rounds]");

  const std::string dir = fakes::MakeTempDir("taskwren_bench_reminder");
  auto pki = fakes::MakeTestPKI();
  if (!pki) Die(pki.error().message());
  if (auto st = fakes::WriteRunDir(*pki, dir + "/run"); !st) Die(st.error().message());
  auto gw = fakes::FakeGateway::Start("unix:" + dir + "/run/sys/nbk-apis.socket", fakes::MutualTlsServerCredentials(*pki));
  if (!gw) Die(gw.error().message());
  auto device = fakes::FakeDevice::Start(*pki, users);
  if (!device) Die(device.error().message());
  std::map<std::string, int> user_of_authority;
  for (int u = 0; u < users; ++u) {
    (*gw)->SetDevices(User(u), {fakes::OnlineDevice((*device)->URL(static_cast<size_t>(u)))});
    user_of_authority["127.0.0.1:" + std::to_string((*device)->ports()[static_cast<size_t>(u)])] = u;
  }

  std::filesystem::create_directories(dir + "/db");
  if (auto h = db::InitDB(dir + "/db"); !h) Die(h.error().message());
  // Read once; the scheduler's clock is pinned to it below, so deadlines seeded at now-0..now-59
  // all fall in the window [now-60, now].
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  {
    auto lease = db::DB();
    if (!lease) Die(lease.error().message());
    std::vector<models::Mission> missions;
    std::vector<models::OrderItem> items;
    missions.reserve(static_cast<size_t>(total));
    items.reserve(static_cast<size_t>(total));
    for (int u = 0; u < users; ++u) {
      for (int i = 0; i < per_user; ++i) {
        models::Mission m;
        m.MissionId = MissionId(u, i);
        m.UserId = User(u);
        m.MissionTitle = Title(u, i);
        // For example, with per_user 100, u=1 and i=50 give (150)%60 = 30, so the deadline is
        // now-30.
        m.MissionDeadlineAt = now - (u * per_user + i) % 60;  // all within the last minute
        missions.push_back(std::move(m));
        models::OrderItem it;
        // Each mission gets an order item with the same id and user.
        it.Id = MissionId(u, i);
        it.UserId = User(u);
        it.ItemType = "NOT_DONE";
        it.Num = 1'000'000LL * (i + 1);
        items.push_back(std::move(it));
      }
    }
    // Both saves must report exactly total rows.
    if (auto n = (*lease)->ListSave(missions); !n || *n != total) Die("save missions");
    if (auto n = (*lease)->ListSave(items); !n || *n != total) Die("save order items");
  }

  auto timing = std::make_shared<TimingSender>(std::make_shared<reminder::NimbrelSender>(
      reminder::NimbrelSenderOptions{.gateway = gateway::OptionsUnder(dir + "/run")}));
  reminder::SchedulerOptions opts;
  opts.sender = timing;
  opts.now = [now] { return timeutil::FromUnix(now); };
  auto scheduler = reminder::NewScheduler(opts);

  // (b) first, before any claim: the due query both ways.
  std::vector<double> svc_q, bare_q;
  const std::string dbfile = db::DBPath();
  // Runs rounds+1 times: round 0 is a warm-up that is not recorded, and it is the only round that
  // collects ids.
  for (int r = 0; r <= rounds; ++r) {
    auto start = Clock::now();
    auto due = scheduler->findDueMissions(timeutil::FromUnix(now));
    const double s = Ms(Clock::now() - start);
    if (!due || static_cast<int>(due->size()) != total) Die("scheduler query: wrong row count");
    start = Clock::now();
    std::set<std::string> ids;
    const size_t n = BareDueQuery(dbfile, now - 60, now, r == 0 ? &ids : nullptr);
    const double b = Ms(Clock::now() - start);
    if (static_cast<int>(n) != total) Die("bare query: wrong row count");
    if (r == 0) {
      // Equal row count but fewer distinct ids would mean the query returned some mission twice.
      if (static_cast<int>(ids.size()) != total) Die("bare query: duplicate rows");
      continue;  // warm-up
    }
    svc_q.push_back(s);
    bare_q.push_back(b);
  }

  // (a) the scan.
  const auto start = Clock::now();
  // Times the whole scan with the pinned clock; every seeded mission is due.
  auto st = scheduler->RunOnce(reminder::CallContext());
  const double scan_ms = Ms(Clock::now() - start);
  if (!st) Die("scan: " + st.error().message().substr(0, 500));

  auto got = (*device)->Notifications();
  std::map<std::string, int> per_body;
  // Titles are unique per mission, so the count per body is the number of deliveries of that
  // mission.
  for (const auto& n : got) {
    ++per_body[n.body];
    if (n.title != "雾狸清单") Die("wrong title");
  }
  int missed = 0, twice = 0, misrouted = 0;
  for (int u = 0; u < users; ++u) {
    for (int i = 0; i < per_user; ++i) {
      // operator[] yields 0 for a title never received, which counts as missed.
      int c = per_body[Title(u, i)];
      missed += c == 0;
      twice += c > 1;
    }
  }
  for (const auto& n : got) {
    auto it = user_of_authority.find(n.authority);
    // A delivery is misrouted if it came from an unknown port or its body lacks " u 号" for the
    // port's user; the spaces keep user 1 from matching user 11.
    if (it == user_of_authority.end() || n.body.find(" " + std::to_string(it->second) + " 号") == std::string::npos) {
      ++misrouted;
    }
  }
  int bad_rows = 0;
  {
    auto lease = db::DB();
    auto rows = (*lease)->Model<models::MissionReminderAttempt>().Find();
    if (!rows || static_cast<int>(rows->size()) != total) Die("attempt rows: wrong count");
    for (const auto& r : *rows) {
      // Each mission must have one attempt row showing one online device, one success, no failure
      // and no error text.
      bad_rows += !(r.OnlineDeviceCount == 1 && r.SuccessCount == 1 && r.FailureCount == 0 && r.ErrorMessage.empty());
    }
  }
  const size_t before = got.size();
  // The second scan uses the same pinned clock, so any new notification means a mission was sent
  // again.
  if (!scheduler->RunOnce(reminder::CallContext())) Die("second scan failed");
  const size_t resent = (*device)->Notifications().size() - before;

  // Read before the busy-pool part, which reuses the same TimingSender.
  const double platform_ms = timing->PlatformMs();

  // (c) the busy pool. Each side has its own mission, due only at its
  // own "now", so each scan sends exactly one mission.
  constexpr int kBusyDevices = 12;
  constexpr auto kSendDelay = std::chrono::milliseconds(200);
  auto busy_device = fakes::FakeDevice::Start(*pki, kBusyDevices);
  if (!busy_device) Die(busy_device.error().message());
  (*busy_device)->SetNotifyDelay(kSendDelay);
  struct BusySide {
    const char* name;
    bool shared_pool;
    double ms = 0;
    size_t notified = 0;
  };
  std::vector<BusySide> sides = {{"own threads", false}, {"shared pool", true}};
  for (size_t k = 0; k < sides.size(); ++k) {
    const std::string uid = "busy-" + std::to_string(k);
    std::vector<cloud::nimbrel::apis::common::EndDevice> ds;
    for (size_t d = 0; d < kBusyDevices; ++d) ds.push_back(fakes::OnlineDevice((*busy_device)->URL(d)));
    (*gw)->SetDevices(uid, ds);
    // The sides' clocks are 1000 s apart and each deadline lies 30 s before its own side's clock,
    // far from the other side's and from the first scan's.
    const int64_t at = now + 1000 * static_cast<int64_t>(k + 1);
    auto lease = db::DB();
    if (!lease) Die(lease.error().message());
    models::Mission m;
    m.MissionId = "busy-m-" + std::to_string(k);
    m.UserId = uid;
    m.MissionTitle = "busy " + std::to_string(k);
    m.MissionDeadlineAt = at - 30;
    models::OrderItem it;
    it.Id = m.MissionId;
    it.UserId = uid;
    it.ItemType = "NOT_DONE";
    if (!(*lease)->Create(m) || !(*lease)->Create(it)) Die("save busy mission");
  }
  std::mutex hang_mu;
  std::condition_variable hang_cv;
  bool release = false;
  size_t held = 0;
  // Fills the shared pool with tasks that block on hang_cv until release, stopping when TryRun
  // refuses or at 1024 tasks; held counts the blocked tasks.
  while (held < 1024 && exec::SharedPool().TryRun([&] {
    std::unique_lock lk(hang_mu);
    hang_cv.wait(lk, [&] { return release; });
  })) {
    ++held;
  }
  // Each side gets a new scheduler with its own clock; only the shared-pool side hands sends to
  // the busy pool.
  for (size_t k = 0; k < sides.size(); ++k) {
    reminder::SchedulerOptions bo;
    bo.sender = timing;
    const int64_t at = now + 1000 * static_cast<int64_t>(k + 1);
    bo.now = [at] { return timeutil::FromUnix(at); };
    if (sides[k].shared_pool) bo.handOff = exec::SharedHandOff();
    auto s = reminder::NewScheduler(bo);
    const size_t before_busy = (*busy_device)->Notifications().size();
    const auto t0 = Clock::now();
    if (auto bst = s->RunOnce(reminder::CallContext()); !bst) Die("busy scan: " + bst.error().message().substr(0, 500));
    sides[k].ms = Ms(Clock::now() - t0);
    sides[k].notified = (*busy_device)->Notifications().size() - before_busy;
  }
  {
    // release is set under the lock so no blocked task can miss it between its check and its wait.
    std::lock_guard lk(hang_mu);
    release = true;
  }
  hang_cv.notify_all();
  // Waits for the blocked tasks to finish before the database is closed.
  exec::SharedPool().WaitIdle();
  int busy_bad = 0;
  // Each side must reach all twelve devices.
  for (const auto& side : sides) busy_bad += side.notified != kBusyDevices;

  // The platform time summed over threads can exceed the scan's wall time, so this figure is an
  // estimate.
  const double own_ms = scan_ms - platform_ms;
  const double sq = Median(svc_q), bq = Median(bare_q);
  std::printf("reminder bench: %d users x %d missions due in the same minute, one device per user\n", users,
              per_user);
  std::printf("  scan, first start to last notification: %10.1f ms (%d notifications, %.2f ms each)\n", scan_ms,
              static_cast<int>(got.size()), got.empty() ? 0.0 : scan_ms / static_cast<double>(got.size()));
  std::printf("    inside platform calls (TLS, token, notify): %10.1f ms\n", platform_ms);
  std::printf("    the scan's own work (due query, claims, finishes): %10.1f ms\n", own_ms);
  std::printf("  due query, median of %d: scheduler %8.2f ms, bare SQLite %8.2f ms, ratio %.2f\n", rounds, sq, bq,
              sq / bq);
  std::printf("  %d devices at %lld ms a notification, the shared pool's %zu threads held by other work:\n",
              kBusyDevices, static_cast<long long>(kSendDelay.count()), held);
  for (const auto& side : sides) {
    std::printf("    sends on the %-12s %8.1f ms (%zu notified)\n", side.name, side.ms, side.notified);
  }
  // A ratio below 1 means the scheduler's own threads were faster; serial sending would take 12 ×
  // 200 = 2400 ms.
  std::printf("    ratio own / shared pool: %.2f (one at a time: %lld ms)\n", sides[0].ms / sides[1].ms,
              static_cast<long long>(kBusyDevices * kSendDelay.count()));
  std::printf("  checks: missed %d, notified twice %d, misrouted %d, bad attempt rows %d, send failures %d, "
              "sent again by a second scan %zu, busy-pool sides short %d\n",
              missed, twice, misrouted, bad_rows, timing->Failures(), resent, busy_bad);
  (void)db::CloseDB();
  fakes::RemoveTree(dir);
  // Send failures are printed but do not change the exit status; every other check does.
  return (missed || twice || misrouted || bad_rows || resent || busy_bad) ? 1 : 0;
}
