// Backup, list and restore of a large database (about 200 MB at 300,000
// missions) beside a plain copy of the same file (read, write, fsync) made
// in the same run, while a writer keeps taking the database for one small
// write at a time, as syncs do. Prints each time, its ratio to the copy,
// and the writer's longest wait during each operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "libs/http/router.h"
#include "modules/db/db.h"
#include "modules/manage/manage.h"
#include "modules/models/models.h"

using namespace taskwren;
using namespace taskwren::bench;
namespace fs = std::filesystem;

namespace {

// A plain copy: what `cp` and a flush cost for the same bytes.
double PlainCopy(const std::string& src, const std::string& dst) {
  // The clock covers the opens, the read/write loop, the fsync and the closes. The size check
  // below runs after the clock stops, so it is not counted in the time.
  auto t0 = Clock::now();
  int in = ::open(src.c_str(), O_RDONLY);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) Die("plain copy open");
  // This is a 1 MiB buffer. A short write, where write returns fewer bytes than were read, is
  // treated as a failure and not retried.
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0) {
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) Die("plain copy write");
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
  double ms = Ms(Clock::now() - t0);
  // A read that fails returns -1 and ends the loop as end of file would. Comparing the two sizes
  // is what catches a copy that stopped early.
  if (fs::file_size(src) != fs::file_size(dst)) Die("plain copy size");
  return ms;
}

// The `where` text is appended straight after the table name, so it must begin with a space, as in
// " WHERE user_id <> 'writer'". The empty default counts every row.
int64_t Count(const std::string& where = "") {
  auto lease = db::DB();
  if (!lease) Die("db: " + lease.error().message());
  auto n = lease->get().RawScalar<int64_t>("SELECT COUNT(*) FROM missions" + where);
  if (!n) Die("count: " + n.error().message());
  return *n;
}

// Small writes in a loop; the longest time one waited to get the database.
class Writer {
 public:
  // The wait is timed from the request to the moment db::DB() returns, so failed attempts are
  // measured too.
  void Start() {
    thread_ = std::thread([this] {
      for (int64_t i = 0; !stop_.load(); ++i) {
        auto t0 = Clock::now();
        auto lease = db::DB();
        double waited = Ms(Clock::now() - t0);
        // This raises max_wait_ only when this wait is longer. On failure compare_exchange_weak
        // reloads cur, so the loop ends once our value is stored or a larger one is already there,
        // for example after TakeMaxWait has reset it concurrently.
        double cur = max_wait_.load();
        while (waited > cur && !max_wait_.compare_exchange_weak(cur, waited)) {
        }
        // A failed lease counts as a failure and is retried at once, without the 2 ms pause.
        if (!lease) {
          ++failed_;
          continue;
        }
        // INSERT OR REPLACE over the ids w0 to w999 keeps the writer at no more than 1000 rows.
        // Those ids never meet the fill's m-prefixed ids, and the final count excludes them by
        // user_id 'writer'.
        auto r = lease->get().Exec(
            "INSERT OR REPLACE INTO missions (mission_id, user_id, mission_title, created_at, updated_at) VALUES "
            "(?, 'writer', 'w', '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00')",
            "w" + std::to_string(i % 1000));
        if (!r) ++failed_;
        // Release is called before the sleep, so the 2 ms pause is not spent holding the lease.
        lease.value().Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // This returns the longest wait since the previous call and resets it to zero. Each figure
  // therefore covers the waits recorded between two calls. A wait that begins before a reset and
  // ends after it is counted in the later window.
  double TakeMaxWait() { return max_wait_.exchange(0); }
  // The loop checks stop_ once per iteration, so join may wait for one more write and its 2 ms
  // sleep.
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  int failed() const { return failed_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> max_wait_{0};
  // This counts lease failures and failed inserts together.
  std::atomic<int> failed_{0};
};

// Every request carries user u0. That is the user whose backup count the list answer is checked
// against.
http::Response Call(http::Router& router, const std::string& method, const std::string& target,
                    const std::string& body) {
  http::Request req;
  req.method = method;
  req.target = target;
  req.headers = {{"X-Zt-User-Id", "u0"}, {"X-Zt-Device-Id", "bench"}};
  req.body = body;
  return router.Serve(std::move(req));
}

}  // namespace

int main(int argc, char** argv) {
  // The optional argument is the number of missions. atoll turns text that is not a number into 0.
  const int64_t missions = argc > 1 ? std::atoll(argv[1]) : 300000;
  // mkdtemp fills in the XXXXXX in place, so tmpl afterwards names the directory it created.
  char tmpl[] = "/var/tmp/bench_backup_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl;
  if (auto h = db::InitDB(dir); !h) Die("init: " + h.error().message());

  {
    auto t0 = Clock::now();
    auto lease = db::DB();
    // Each mission carries 560 bytes of content, which is what makes the file large.
    const std::string content(560, 'c');
    // All inserts run in one transaction, and the first failed insert aborts it. Users cycle
    // through u0 to u9, so u0 owns every mission whose index is a multiple of ten.
    auto st = lease->get().Transaction([&](orm::Tx& tx) -> Status {
      for (int64_t i = 0; i < missions; ++i) {
        auto r = tx.Exec(
            "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00')",
            "m" + std::to_string(i), "u" + std::to_string(i % 10), "title " + std::to_string(i), content);
        if (!r) return Fail(r.error());
      }
      return {};
    });
    if (!st) Die("fill: " + st.error().message());
    (void)lease->get().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("filled %lld missions in %.0f ms\n", static_cast<long long>(missions), Ms(Clock::now() - t0));
  }
  const std::string db_file = db::DBPath();
  std::printf("database file: %.1f MB\n", static_cast<double>(fs::file_size(db_file)) / 1e6);

  Writer writer;
  writer.Start();
  http::Router router;
  manage::RegisterHttp(router.Group("/manage"), {});
  manage::Manager manager;

  // The writer gets 200 ms to start, and the startup waits are then discarded, so the first window
  // covers only the plain copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writer.TakeMaxWait();
  const double copy_ms = PlainCopy(db_file, dir + "/plain-copy.db");
  const double copy_wait = writer.TakeMaxWait();
  fs::remove(dir + "/plain-copy.db");
  // The same bytes through the module's own copy (the kernel's copy, fsync).
  auto k0 = Clock::now();
  // A failed CopyFile or a size mismatch ends the run. The clock stops after the size check, so
  // the kernel copy's time includes two stat calls.
  if (auto st = manage::CopyFile(db_file, dir + "/kernel-copy.db"); !st || fs::file_size(dir + "/kernel-copy.db") != fs::file_size(db_file)) {
    Die("kernel copy");
  }
  const double kernel_ms = Ms(Clock::now() - k0);
  const double kernel_wait = writer.TakeMaxWait();
  fs::remove(dir + "/kernel-copy.db");

  auto t0 = Clock::now();
  // The time is measured before the result is checked, so a failed backup still ends the run
  // before any figures are printed.
  auto backup = manager.BackupDatabase(manage::kPrefixBackup);
  const double backup_ms = Ms(Clock::now() - t0);
  const double backup_wait = writer.TakeMaxWait();
  if (!backup) Die("backup: " + backup.error().message());
  auto counts = manager.getBackupMissionCount(*backup, "u0");
  // total may also include the writer's rows, so it is compared with at least, not equal to, the
  // filled count.
  if (!counts || counts->total < missions) Die("backup holds too few missions");

  t0 = Clock::now();
  auto list = Call(router, "GET", "/manage/backup-db-list", "");
  const double list_ms = Ms(Clock::now() - t0);
  const double list_wait = writer.TakeMaxWait();
  // The list must report u0's mission count exactly as getBackupMissionCount found it in the same
  // backup.
  if (list.status != 200 || list.body.find("\"mission_count\":" + std::to_string(counts->user)) == std::string::npos) {
    Die("list: " + list.body.substr(0, 300));
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the safety backup gets its own name
  t0 = Clock::now();
  // The restore names the backup made above by the path BackupDatabase returned.
  auto restored = Call(router, "POST", "/manage/restore-db", R"({"backup_path":")" + *backup + R"("})");
  const double restore_ms = Ms(Clock::now() - t0);
  const double restore_wait = writer.TakeMaxWait();
  if (restored.status != 200) Die("restore: " + restored.body);
  writer.Stop();
  // This runs after Stop, so no write races the count. Without the writer's rows, exactly the
  // filled missions must remain.
  if (Count(" WHERE user_id <> 'writer'") != missions) Die("restored database lost missions");
  // A single failure in any phase, from the fill onward, voids all the figures.
  if (writer.failed() != 0) Die("the writer saw failures: " + std::to_string(writer.failed()));

  std::printf("%-26s %10s %8s %18s\n", "operation", "ms", "x copy", "writer max wait ms");
  // The ratio column divides each time by copy_ms, so the plain copy's own row is 1.
  std::printf("%-26s %10.0f %8.2f %18.1f\n", "plain copy (+fsync)", copy_ms, 1.0, copy_wait);
  std::printf("%-26s %10.0f %8.2f %18.1f\n", "kernel copy (+fsync)", kernel_ms, kernel_ms / copy_ms, kernel_wait);
  std::printf("%-26s %10.0f %8.2f %18.1f\n", "backup", backup_ms, backup_ms / copy_ms, backup_wait);
  std::printf("%-26s %10.0f %8.2f %18.1f\n", "list (1 backup, counted)", list_ms, list_ms / copy_ms, list_wait);
  std::printf("%-26s %10.0f %8.2f %18.1f\n", "restore (with safety)", restore_ms, restore_ms / copy_ms,
              restore_wait);
  (void)db::CloseDB();
  // The directory is removed only after CloseDB.
  fs::remove_all(dir);
  return 0;
}
