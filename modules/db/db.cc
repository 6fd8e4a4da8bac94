// The process-wide handle and its writer-preferring gate.
//
// Two locks, always taken in this order: the gate (shared leases against
// the exclusive side), then the state mutex guarding the handle and the
// path. The gate is hand-made: glibc's rwlock prefers readers, which would
// let a steady stream of requests starve a restore.
#include "modules/db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/cleanup/cleanup.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <absl/cleanup/cleanup.h>

#include "libs/log/log.h"

namespace taskwren::db {
namespace {

// How a lease entered the gate.
enum LeaseKind : int {
  kNone = 0,
  kShared = 1,          // counted among the active readers
  kUnderExclusive = 2,  // taken by the exclusive holder: nothing to release
};

thread_local int t_shared_leases = 0;

class Gate {
 public:
  LeaseKind EnterShared() {
    std::unique_lock lk(mu_);
    if (writer_active_ && writer_ == std::this_thread::get_id()) return kUnderExclusive;
    if (t_shared_leases == 0) {
      readers_cv_.wait(lk, [&] { return !writer_active_ && waiting_writers_ == 0; });
    }
    ++active_readers_;
    ++t_shared_leases;
    return kShared;
  }

  void LeaveShared() {
    std::unique_lock lk(mu_);
    --active_readers_;
    --t_shared_leases;
    if (active_readers_ == 0 && waiting_writers_ > 0) {
      lk.unlock();
      writer_cv_.notify_all();
    }
  }

  void EnterExclusive() {
    std::unique_lock lk(mu_);
    if (writer_active_ && writer_ == std::this_thread::get_id()) {
      ++writer_depth_;
      return;
    }
    if (t_shared_leases > 0) {
      throw GateMisuseError("db: the exclusive side was asked for on a thread that holds a database lease");
    }
    ++waiting_writers_;
    writer_cv_.wait(lk, [&] { return !writer_active_ && active_readers_ == 0; });
    --waiting_writers_;
    writer_active_ = true;
    writer_ = std::this_thread::get_id();
    writer_depth_ = 1;
  }

  void LeaveExclusive() {
    std::unique_lock lk(mu_);
    if (--writer_depth_ > 0) return;
    writer_active_ = false;
    writer_ = std::thread::id();
    bool writers = waiting_writers_ > 0;
    lk.unlock();
    if (writers) {
      writer_cv_.notify_all();
    } else {
      readers_cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writer_cv_;
  int active_readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_active_ = false;
  std::thread::id writer_;
  int writer_depth_ = 0;
};

Gate& TheGate() {
  static Gate g;
  return g;
}

// A full ping at most this often; in between, an open pool is taken as
// healthy (a closed one is always noticed).
constexpr std::chrono::seconds kPingInterval{1};

struct State {
  std::mutex mu;
  std::optional<orm::DB> handle;
  std::string path;
  AfterMigrations after_migrations;
  std::chrono::steady_clock::time_point next_ping{};
  std::map<uint64_t, HandleWatcher> watchers;
  uint64_t next_watcher = 1;
};

// s.mu held.
void TellWatchersLocked(const State& s, const orm::DB& db) {
  for (const auto& [id, fn] : s.watchers) fn(db);
}

std::atomic<uint64_t> g_generation{0};

State& TheState() {
  static State s;
  return s;
}

void ReleaseLease(int kind) {
  if (kind == kShared) TheGate().LeaveShared();
}

// Holds the gate for the current scope until handed to a Lease.
class SharedTicket {
 public:
  SharedTicket() : kind_(TheGate().EnterShared()) {}
  ~SharedTicket() { ReleaseLease(kind_); }
  int Take() {
    int k = kind_;
    kind_ = kNone;
    return k;
  }

 private:
  int kind_;
};

// The exclusive side for InitDB/CloseDB: the caller's, or taken for the call.
class ExclusiveScope {
 public:
  ExclusiveScope() { TheGate().EnterExclusive(); }
  ~ExclusiveScope() { TheGate().LeaveExclusive(); }
  ExclusiveScope(const ExclusiveScope&) = delete;
  ExclusiveScope& operator=(const ExclusiveScope&) = delete;
};

orm::Options HandleOptions(int max_open, int max_idle) {
  orm::Options o;
  o.busy_timeout = std::chrono::milliseconds(5000);
  o.slow_threshold = std::chrono::milliseconds(200);
  o.max_open = max_open;
  o.max_idle = max_idle;
  return o;
}

std::string JoinClean(std::string_view dir, std::string_view file) {
  std::filesystem::path p = std::filesystem::path(std::string(dir)) / std::string(file);
  std::string out = p.lexically_normal().string();
  return out.empty() ? std::string(file) : out;
}

// The database file and its -wal/-shm companions are owner-only. SQLite
// creates the companions with the main file's mode, so making the main
// file 0600 before SQLite sees it covers all three; files left looser by an
// earlier build are tightened. Failures are left to the open that follows.
void MakeOwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) (void)::chmod(p.c_str(), st.st_mode & 0700);
  }
}

Result<orm::DB> ReopenLocked(State& s) {
  log::Println("数据库连接已关闭，尝试重新初始化");
  MakeOwnerOnly(s.path);
  auto db = orm::DB::Open(s.path, HandleOptions(100, 10));
  if (!db) {
    log::Printf("重新初始化数据库失败: {}", db.error().message());
    return Fail(Error::WrapText("db reinitialization failed: " + db.error().message(), db.error()));
  }
  (void)db->Exec("PRAGMA journal_mode=WAL");
  s.handle = *db;
  s.next_ping = std::chrono::steady_clock::now() + kPingInterval;
  TellWatchersLocked(s, *db);
  log::Println("数据库已重新初始化");
  return *db;
}

}  // namespace

// Lease ------------------------------------------------------------------------

Lease::Lease(Lease&& other) noexcept : db_(std::move(other.db_)), held_(other.held_), kind_(other.kind_) {
  other.held_ = false;
  other.kind_ = kNone;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = std::move(other.db_);
    held_ = other.held_;
    kind_ = other.kind_;
    other.held_ = false;
    other.kind_ = kNone;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (!held_) return;
  held_ = false;
  db_ = orm::DB();
  ReleaseLease(kind_);
  kind_ = kNone;
}

// Exclusive side -------------------------------------------------------------------

ExclusiveSection& ExclusiveSection::operator=(ExclusiveSection&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void ExclusiveSection::Release() {
  if (!held_) return;
  held_ = false;
  TheGate().LeaveExclusive();
}

ExclusiveSection Exclusive() {
  TheGate().EnterExclusive();
  return ExclusiveSection();
}

// Handle ----------------------------------------------------------------------------

Result<orm::DB> InitDB(std::string_view dir) {
  ExclusiveScope exclusive;
  State& s = TheState();
  std::lock_guard lk(s.mu);
  log::Println("dbpath:", dir);
  s.path = JoinClean(dir, kDBFileName);
  MakeOwnerOnly(s.path);
  auto db = orm::DB::Open(s.path, HandleOptions(100, 10));
  if (!db) return Fail(db.error());
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  // Nobody holds a lease now, so the handle being replaced can go.
  if (s.handle) (void)s.handle->Close();
  s.handle = *db;
  s.next_ping = std::chrono::steady_clock::now() + kPingInterval;
  // Once the migrations are through, or failed and left this handle live.
  absl::Cleanup tell_watchers = [&] { TellWatchersLocked(s, *db); };
  if (auto r = db->Exec("PRAGMA journal_mode=WAL"); !r) return Fail(r.error());
  if (auto st = AutoMigrateEntities(*db); !st) return Fail(st.error());
  if (s.after_migrations) {
    if (auto st = s.after_migrations(*db, s.path); !st) log::Println("ERROR after migrations:", st.error());
  }
  return *db;
}

uint64_t WatchHandles(HandleWatcher fn) {
  State& s = TheState();
  std::lock_guard lk(s.mu);
  const uint64_t id = s.next_watcher++;
  if (fn) s.watchers.emplace(id, std::move(fn));
  return id;
}

void UnwatchHandles(uint64_t id) {
  State& s = TheState();
  std::lock_guard lk(s.mu);
  s.watchers.erase(id);
}

void SetAfterMigrations(AfterMigrations fn) {
  State& s = TheState();
  std::lock_guard lk(s.mu);
  s.after_migrations = std::move(fn);
}

Result<Lease> DB() {
  SharedTicket ticket;
  State& s = TheState();
  std::lock_guard lk(s.mu);
  if (s.handle) {
    bool check = s.handle->closed() || std::chrono::steady_clock::now() >= s.next_ping;
    if (!check) return Lease(*s.handle, ticket.Take());
    if (auto st = s.handle->Ping(); st) {
      s.next_ping = std::chrono::steady_clock::now() + kPingInterval;
      return Lease(*s.handle, ticket.Take());
    } else {
      log::Printf("数据库连接无效: {}，尝试重新初始化", st.error().message());
      // Other leases may still run on it; it closes when the last one ends.
      s.handle.reset();
    }
  } else if (s.path.empty()) {
    throw NotInitializedError();
  }
  auto db = ReopenLocked(s);
  if (!db) return Fail(db.error());
  return Lease(std::move(*db), ticket.Take());
}

Status CloseDB() {
  ExclusiveScope exclusive;
  State& s = TheState();
  std::lock_guard lk(s.mu);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  if (!s.handle) return {};
  Status st = s.handle->Close();
  s.handle.reset();
  return st;
}

Result<orm::DB> OpenDB(const std::string& path) {
  MakeOwnerOnly(path);
  auto db = orm::DB::Open(path, HandleOptions(10, 5));
  if (!db) return Fail(db.error());
  if (auto r = db->Exec("PRAGMA journal_mode=WAL"); !r) {
    (void)db->Close();
    return Fail(r.error());
  }
  return *db;
}

uint64_t Generation() { return g_generation.load(std::memory_order_acquire); }

std::string DBPath() {
  State& s = TheState();
  std::lock_guard lk(s.mu);
  return s.path;
}

}  // namespace taskwren::db
