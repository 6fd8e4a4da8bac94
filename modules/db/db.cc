// The process-wide handle and its writer-preferring gate.
//
// Two mutexes, never held together: the gate's, and the state's guarding
// the handle's replacement, the path and the watchers. The common DB()
// takes neither; they are for waiting, pinging and replacing.
//
// The gate is hand-made: glibc's rwlock prefers readers, which would let a
// steady stream of requests starve a restore; and a mutex per lease was a
// top futex waiter under load. Shared holds are counted in padded shards,
// one fixed per thread, beside one count of waiting or active writers:
//
//   reader enter:  shard += 1; if writers == 0 (or re-entrant): in.
//                  else shard -= 1 (leave, below) and wait for writers == 0.
//   reader leave:  shard -= 1; if it fell to 0 and writers > 0: lock, notify.
//   writer enter:  lock; writers += 1; queue; wait until first in the queue,
//                  no writer is active and every shard reads 0.
//
// Every counter step is seq_cst, so a reader's (shard += 1, read writers)
// against a writer's (writers += 1, read shards) is Dekker's pattern: at
// least one sees the other. Either the reader sees the writer and backs
// off without touching the handle, or the writer sees the reader's shard
// and waits for it. A writer cannot miss the wake-up of the last reader to
// leave: if that reader read writers == 0, its decrement came before the
// writer's increment and the writer's own reading of the shards sees it;
// otherwise it takes the gate's mutex, which orders its notify after the
// writer's check or wakes the writer's wait. The sum is read shard by
// shard, not at one instant; that is enough, since a reader that arrives
// after the writer's increment backs off, and one that came before is seen
// in its shard until it leaves. A thread holding a lease has its own shard
// above 0, so a writer cannot be in while it takes another without
// waiting, and a waiting writer cannot deadlock it. Readers wait for writers
// == 0 under the mutex, where the writers count changes, so they cannot
// miss the last writer's leave either.
//
// The handle: DB() reads an atomic pointer to the live orm::DB and a
// shared lease keeps that pointer, not a copy. A replaced object is freed
// only when no shared lease can still hold it: inside the exclusive side
// (no shared lease exists then), or once every shard has been seen at 0
// after it was unpublished. The proof of the latter: a reader that got the
// old pointer raised its shard before loading it, and its load came before
// the unpublishing store in the seq_cst order, so every later reading of
// that shard counts it until its leave (release); a reading of 0 therefore
// comes after that reader's last use. Shards are seen one at a time, each
// at some moment after the unpublishing: a lease never changes shard.
// Retired handles are looked at when retired, by the lease that empties a
// shard while some are waiting, and on every slow path; so one goes soon
// after the last lease on it. The exclusive holder's own leases do not
// count in the shards; they keep a copy of the orm::DB instead.
#include "modules/db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <absl/cleanup/cleanup.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/file_id.h"
#include "libs/log/log.h"
#include "modules/db/migrations.h"

namespace taskwren::db {

// Makes leases for DB(): a shared one keeps the live pointer, the exclusive
// holder's keeps a copy (its own InitDB/CloseDB free the object at once).
struct LeaseAccess {
  static Lease Shared(const orm::DB* live, int kind) { return Lease(live, kind); }
  static Lease Copy(const orm::DB& db, int kind) { return Lease(db, kind); }
};

namespace {

// Shards of the shared count; threads beyond this many share them.
constexpr int kShards = 64;
// Two cache lines: the adjacent-line prefetcher moves them in pairs.
constexpr size_t kPad = 128;

// How a lease entered the gate: kUnderExclusive, or kShared0 + its shard.
enum LeaseKind : int {
  kNone = 0,
  kUnderExclusive = 1,  // taken by the exclusive holder: nothing to release
  kShared0 = 2,         // counted in shard kind - kShared0
};

thread_local int t_shared_leases = 0;    // shared leases this thread holds
thread_local int t_exclusive_depth = 0;  // > 0: this thread holds the exclusive side
thread_local int t_shard = -1;
thread_local bool t_holds_state = false;  // this thread holds the state mutex

std::atomic<unsigned> g_next_shard{0};

int MyShard() {
  if (t_shard < 0) t_shard = static_cast<int>(g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards);
  return t_shard;
}

class Gate {
 public:
  int EnterShared() {
    if (t_exclusive_depth > 0) return kUnderExclusive;
    const int k = MyShard();
    for (;;) {
      shards_[k].n.fetch_add(1, std::memory_order_seq_cst);
      if (t_shared_leases > 0 || writers_.load(std::memory_order_seq_cst) == 0) break;
      Leave(k);
      std::unique_lock lk(mu_);
      readers_cv_.wait(lk, [&] { return writers_.load(std::memory_order_seq_cst) == 0; });
    }
    ++t_shared_leases;
    return kShared0 + k;
  }

  // True when the lease's shard fell to 0.
  bool LeaveShared(int kind) {
    --t_shared_leases;
    return Leave(kind - kShared0);
  }

  void EnterExclusive() {
    if (t_exclusive_depth > 0) {
      ++t_exclusive_depth;
      return;
    }
    if (t_shared_leases > 0) {
      throw GateMisuseError("db: the exclusive side was asked for on a thread that holds a database lease");
    }
    std::unique_lock lk(mu_);
    writers_.fetch_add(1, std::memory_order_seq_cst);
    // First come, first in; each waits on its own wake-up, given to the
    // first in line alone.
    ExclusiveWaiter me;
    exclusive_waiters_.push_back(&me);
    me.cv.wait(lk, [&] { return exclusive_waiters_.front() == &me && !writer_active_ && NoReaders(); });
    exclusive_waiters_.pop_front();
    writer_active_ = true;
    t_exclusive_depth = 1;
  }

  void LeaveExclusive() {
    if (--t_exclusive_depth > 0) return;
    std::lock_guard lk(mu_);
    writer_active_ = false;
    if (writers_.fetch_sub(1, std::memory_order_seq_cst) > 1) {
      WakeFirstWriterLocked();
    } else {
      readers_cv_.notify_all();
    }
  }

  bool ShardEmpty(int k) const { return shards_[k].n.load(std::memory_order_seq_cst) == 0; }

 private:
  bool Leave(int k) {
    const bool emptied = shards_[k].n.fetch_sub(1, std::memory_order_seq_cst) == 1;
    if (emptied && writers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lk(mu_);
      WakeFirstWriterLocked();
    }
    return emptied;
  }

  // mu_ held. Only the first in line can go in next.
  void WakeFirstWriterLocked() {
    if (!exclusive_waiters_.empty()) exclusive_waiters_.front()->cv.notify_one();
  }

  bool NoReaders() const {
    for (int k = 0; k < kShards; ++k) {
      if (!ShardEmpty(k)) return false;
    }
    return true;
  }

  struct alignas(kPad) Shard {
    std::atomic<int64_t> n{0};
  };
  Shard shards_[kShards];
  alignas(kPad) std::atomic<int> writers_{0};  // waiting or active; changed under mu_
  alignas(kPad) std::mutex mu_;
  std::condition_variable readers_cv_;
  struct ExclusiveWaiter {
    std::condition_variable cv;
  };
  std::deque<ExclusiveWaiter*> exclusive_waiters_;  // under mu_, in arrival order
  bool writer_active_ = false;
};

Gate& TheGate() {
  static Gate g;
  return g;
}

constexpr int kSQLiteFull = 13;  // SQLITE_FULL

// A full ping at most this often; in between, an open pool is taken as
// healthy (a closed one is always noticed).
constexpr std::chrono::seconds kPingInterval{1};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t NextPingNs() { return NowNs() + std::chrono::nanoseconds(kPingInterval).count(); }

// A handle taken out of service while shared leases may still hold it.
struct Retired {
  std::unique_ptr<orm::DB> db;
  uint64_t unseen;  // shards not yet seen at 0 since it was unpublished
};
static_assert(kShards <= 64);

struct State {
  // Read by every DB(); written under mu.
  alignas(kPad) std::atomic<orm::DB*> live{nullptr};
  std::atomic<int64_t> next_ping{0};  // steady nanoseconds
  std::atomic<int> retired_count{0};

  alignas(kPad) std::mutex mu;
  std::string path;
  // The live file left the path (deleted, renamed, replaced): the next
  // opening gives the file now there what a first opening gives it.
  bool file_moved = false;
  // The live file's -wal and -shm as last seen at the path while the file
  // was in place, so that once it has moved they are not taken for the
  // companions of the file now there.
  std::optional<base::FileId> wal, shm;
  // A companion was put right while connections that may have opened it
  // read-only were open: the handle is renewed, with the gate drained, at a
  // ping (see RenewDrained). Stays set until that renew is done.
  bool renew_due = false;
  AfterMigrations after_migrations;
  OpenOptions open_options;
  std::map<uint64_t, HandleWatcher> watchers;
  uint64_t next_watcher = 1;
  std::vector<Retired> retired;
};

State& TheState() {
  static State s;
  return s;
}

// The state mutex, marking the thread as its holder.
class StateLock {
 public:
  explicit StateLock(State& s) : lk_(s.mu) { t_holds_state = true; }
  ~StateLock() { t_holds_state = false; }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
};

using Drop = std::vector<std::unique_ptr<orm::DB>>;

// s.mu held. Moves the retired handles no shared lease can hold into drop
// (freed by the caller after unlocking).
void CollectLocked(State& s, Drop& drop) {
  const Gate& g = TheGate();
  for (auto it = s.retired.begin(); it != s.retired.end();) {
    for (int k = 0; k < kShards; ++k) {
      if ((it->unseen >> k & 1) != 0 && g.ShardEmpty(k)) it->unseen &= ~(uint64_t{1} << k);
    }
    if (it->unseen == 0) {
      drop.push_back(std::move(it->db));
      it = s.retired.erase(it);
    } else {
      ++it;
    }
  }
  s.retired_count.store(static_cast<int>(s.retired.size()), std::memory_order_seq_cst);
}

// s.mu held; `old` was unpublished already. Other leases may still run on
// it, and it closes when the last copy of it goes. The count is raised
// before the shards are read, so that a lease that empties its shard
// after that reading sees it and collects (Dekker again, against
// ReleaseLease).
void RetireLocked(State& s, orm::DB* old, Drop& drop) {
  if (old == nullptr) return;
  s.retired.push_back(Retired{std::unique_ptr<orm::DB>(old), ~uint64_t{0} >> (64 - kShards)});
  s.retired_count.store(static_cast<int>(s.retired.size()), std::memory_order_seq_cst);
  CollectLocked(s, drop);
}

// s.mu held, inside the exclusive side: no shared lease exists, so every
// retired handle can go.
void DropAllRetiredLocked(State& s, Drop& drop) {
  for (auto& r : s.retired) drop.push_back(std::move(r.db));
  s.retired.clear();
  s.retired_count.store(0, std::memory_order_seq_cst);
}

// s.mu held. Publishes a new live handle (none is live).
const orm::DB* PublishLocked(State& s, const orm::DB& db, Drop& drop) {
  auto* h = new orm::DB(db);
  RetireLocked(s, s.live.exchange(h, std::memory_order_seq_cst), drop);
  s.next_ping.store(NextPingNs(), std::memory_order_relaxed);
  return h;
}

// Frees what the last shared leases on retired handles left behind.
void CollectAfterLeave() {
  if (t_holds_state) return;
  Drop drop;
  State& s = TheState();
  StateLock lk(s);
  CollectLocked(s, drop);
}

// s.mu held.
void TellWatchersLocked(const State& s, const orm::DB& db) {
  for (const auto& [id, fn] : s.watchers) fn(db);
}

std::atomic<uint64_t> g_generation{0};

void ReleaseLease(int kind) {
  if (kind < kShared0) return;
  if (TheGate().LeaveShared(kind) && TheState().retired_count.load(std::memory_order_seq_cst) > 0) {
    CollectAfterLeave();
  }
}

// Holds the gate for the current scope until handed to a Lease.
class SharedTicket {
 public:
  SharedTicket() : kind_(TheGate().EnterShared()) {}
  ~SharedTicket() { ReleaseLease(kind_); }
  SharedTicket(const SharedTicket&) = delete;
  SharedTicket& operator=(const SharedTicket&) = delete;
  Lease Take(const orm::DB* db) {
    int k = kind_;
    kind_ = kNone;
    return k == kUnderExclusive ? LeaseAccess::Copy(*db, k) : LeaseAccess::Shared(db, k);
  }
  // This thread could wait for the exclusive side once it has let go of
  // the ticket: the ticket is its only lease, and it is not the holder.
  bool Drainable() const { return kind_ >= kShared0 && t_shared_leases == 1; }
  void Release() { ReleaseLease(std::exchange(kind_, kNone)); }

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

// What the -wal is cut back to after a checkpoint: SQLite's automatic
// checkpoint runs at 1000 pages (about 4 MB), so an everyday -wal never
// grows past it and is never cut; one large exchange leaves no more.
constexpr int64_t kJournalSizeLimit = 4 << 20;

orm::Options HandleOptions(const OpenOptions& given, int max_open, int max_idle) {
  orm::Options o;
  o.reaper = given.reaper;
  o.busy_timeout = std::chrono::milliseconds(5000);
  o.slow_threshold = std::chrono::milliseconds(200);
  o.max_open = max_open;
  o.max_idle = max_idle;
  o.journal_size_limit = kJournalSizeLimit;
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

// The -wal and -shm are the service's, 0600 whatever the main file's mode.
// SQLite gives a companion it creates the main file's mode, so one made
// while the main file was read-only stays read-only after the main file is
// writable again, and every connection then opens it read-only: writes
// would fail until a restart. True when one lacked the owner's read or
// write and was put right.
bool PutCompanionsRight(const std::string& path) {
  bool fixed = false;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string p = path + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 07777) == 0600 || ::chmod(p.c_str(), 0600) != 0) continue;
    if ((st.st_mode & 0600) != 0600) fixed = true;
  }
  return fixed;
}

// s.mu held. Puts the companions right; connections may have one that was
// wrong open read-only, so the handle is to be renewed. True when one was.
bool PutCompanionsRightLocked(State& s) {
  const bool fixed = PutCompanionsRight(s.path);
  if (fixed) s.renew_due = true;
  return fixed;
}

// s.mu held, the file in place. True when a companion had to be made
// writable again (see PutCompanionsRight).
bool RecordCompanionsLocked(State& s) {
  const bool fixed = PutCompanionsRightLocked(s);
  s.wal = base::FileId::Of(s.path + "-wal");
  s.shm = base::FileId::Of(s.path + "-shm");
  return fixed;
}

// s.mu held, the live file gone from the path. Its -wal would be replayed
// into whatever file is at the path now, and its -shm, still mapped by the
// old connections, would be reset under them; the old connections keep
// using them through their open descriptors.
void DropStaleCompanionsLocked(State& s) {
  for (auto [suffix, seen] : {std::pair{"-wal", s.wal}, std::pair{"-shm", s.shm}}) {
    const std::string p = s.path + suffix;
    if (seen && base::FileId::Of(p) == seen && ::unlink(p.c_str()) == 0) {
      log::Println("db: removed", p, "left by the database file that was moved away");
    }
  }
  s.wal.reset();
  s.shm.reset();
}

// Below this much room for the service the disk counts as full.
constexpr uint64_t kFullBelow = 64 << 10;

// One plain line when the file system of dir is full: the start serves
// what is stored, and writes answer 500 until there is room.
void NoteFullDisk(std::string_view dir) {
  struct statvfs v {};
  if (::statvfs(std::string(dir).c_str(), &v) != 0) return;
  if (static_cast<uint64_t>(v.f_bavail) * v.f_frsize >= kFullBelow) return;
  log::Println("db: the disk holding", dir, "is full: what is stored is served, writes fail until there is room");
}

Error ReopenError(const Error& cause) {
  log::Printf("重新初始化数据库失败: {}", cause.message());
  return Error::WrapText("db reinitialization failed: " + cause.message(), cause);
}

// drained: no connection to the file is open (RenewDrained), so nothing
// can have a companion put right here open read-only.
Result<const orm::DB*> ReopenLocked(State& s, Drop& drop, bool drained = false) {
  log::Println("数据库连接已关闭，尝试重新初始化");
  if (s.file_moved) DropStaleCompanionsLocked(s);
  MakeOwnerOnly(s.path);
  if (drained) {
    (void)PutCompanionsRight(s.path);
  } else {
    (void)PutCompanionsRightLocked(s);
  }
  auto db = orm::DB::Open(s.path, HandleOptions(s.open_options, 100, 10));
  if (!db) return Fail(ReopenError(db.error()));
  (void)db->Exec("PRAGMA journal_mode=WAL");
  if (s.file_moved) {
    // A new file, or another one, is at the path: it gets what InitDB gives
    // a file, and memories of the old one's content are stale.
    Status st = AutoMigrateEntities(*db);
    if (!st) {
      (void)db->Close();
      return Fail(ReopenError(st.error()));
    }
    if (s.after_migrations) {
      if (auto after = s.after_migrations(*db, s.path); !after) log::Println("ERROR after migrations:", after.error());
    }
    s.file_moved = false;
    g_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  (void)RecordCompanionsLocked(s);
  const orm::DB* live = PublishLocked(s, *db, drop);
  TellWatchersLocked(s, *live);
  log::Println("数据库已重新初始化");
  return live;
}

// DB() when the handle is missing, closed or due for its ping. Sets
// renew (and gives an empty lease) when the caller is to let go of its
// ticket and renew the handle with RenewDrained.
Result<Lease> SlowDB(State& s, SharedTicket& ticket, bool ping_claimed, bool& renew) {
  Drop drop;  // freed after the lock
  StateLock lk(s);
  if (const orm::DB* h = s.live.load(std::memory_order_relaxed)) {
    // Another thread may have reopened or pinged meanwhile.
    bool check = ping_claimed || h->closed() || h->moved() ||
                 NowNs() >= s.next_ping.load(std::memory_order_relaxed);
    if (!check) return ticket.Take(h);
    // A ping passes on a file that has lost its name: ask the engine too.
    Status st = h->Ping();
    if (st) st = h->CheckFile();
    if (st) {
      s.next_ping.store(NextPingNs(), std::memory_order_relaxed);
      if (RecordCompanionsLocked(s)) {
        log::Println("db: the database's -wal or -shm was read-only; made it 0600, reopening once work in flight is done");
      }
      // Otherwise a later ping, on a thread that holds no other lease.
      if (s.renew_due && ticket.Drainable()) {
        renew = true;
        return Lease();
      }
      CollectLocked(s, drop);
      return ticket.Take(h);
    }
    log::Printf("数据库连接无效: {}，尝试重新初始化", st.error().message());
    orm::DB* old = s.live.exchange(nullptr, std::memory_order_seq_cst);
    if (old->moved()) {
      // Nothing more goes through the old file: idle connections close now,
      // busy ones when they come back.
      s.file_moved = true;
      (void)old->Close();
    }
    RetireLocked(s, old, drop);
  } else if (s.path.empty()) {
    throw NotInitializedError();
  }
  auto live = ReopenLocked(s, drop);
  if (!live) return Fail(live.error());
  return ticket.Take(*live);
}

// Renews the live handle once the leases in flight are done: every
// connection to the file closes before the new handle opens one. SQLite
// keeps one -shm mapping per file for all of a process's connections, so a
// new connection opened beside an old one still in use would join its
// mapping, read-only if the old one opened the -shm read-only, and the new
// pool's idle connections would keep it so: every write refused until a
// restart.
void RenewDrained(State& s) {
  ExclusiveScope exclusive;
  Drop drop;
  StateLock lk(s);
  if (!s.renew_due) return;  // another thread renewed meanwhile
  // No shared lease exists: every connection is idle, and Close ends them
  // all (copies of a handle kept elsewhere share its pool).
  DropAllRetiredLocked(s, drop);
  if (orm::DB* old = s.live.exchange(nullptr, std::memory_order_seq_cst)) drop.emplace_back(old);
  for (const auto& h : drop) (void)h->Close();
  s.renew_due = false;
  // A failed reopen leaves no live handle; the next DB() tries again.
  (void)ReopenLocked(s, drop, /*drained=*/true);
}

}  // namespace

// Lease ------------------------------------------------------------------------

Lease::Lease(Lease&& other) noexcept
    : ref_(other.ref_), own_(std::move(other.own_)), kind_(other.kind_) {
  other.ref_ = nullptr;
  other.kind_ = kNone;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    ref_ = other.ref_;
    own_ = std::move(other.own_);
    kind_ = other.kind_;
    other.ref_ = nullptr;
    other.kind_ = kNone;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (kind_ == kNone) return;
  const int kind = kind_;
  kind_ = kNone;
  ref_ = nullptr;
  own_ = orm::DB();
  ReleaseLease(kind);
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
  Drop drop;
  State& s = TheState();
  StateLock lk(s);
  log::Println("dbpath:", dir);
  const std::string path = JoinClean(dir, kDBFileName);
  // The live file left the path: its -wal must not be taken up below.
  if (const orm::DB* live = s.live.load(std::memory_order_relaxed);
      live != nullptr && path == s.path && !live->CheckFile() && live->moved()) {
    (void)live->Close();
    DropStaleCompanionsLocked(s);
  }
  s.path = path;
  // Nothing is open after a CloseDB: nothing can hold a companion read-only.
  if (s.live.load(std::memory_order_relaxed) == nullptr && s.retired.empty()) s.renew_due = false;
  MakeOwnerOnly(s.path);
  (void)PutCompanionsRightLocked(s);
  auto db = orm::DB::Open(s.path, HandleOptions(s.open_options, 100, 10));
  if (!db) return Fail(NamedIfFull("opening the database (its -shm, to recover the -wal)", db.error()));
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  // Nobody holds a shared lease now, so the handle being replaced can go.
  if (orm::DB* old = s.live.exchange(nullptr, std::memory_order_seq_cst)) {
    (void)old->Close();
    drop.emplace_back(old);
  }
  DropAllRetiredLocked(s, drop);
  s.file_moved = false;
  PublishLocked(s, *db, drop);
  // Once the migrations are through, or failed and left this handle live.
  absl::Cleanup tell_watchers = [&] { TellWatchersLocked(s, *db); };
  if (auto r = db->Exec("PRAGMA journal_mode=WAL"); !r) return Fail(NamedIfFull("turning on WAL", r.error()));
  // Made by this opening with the main file's mode, which may be read-only.
  (void)PutCompanionsRightLocked(s);
  if (auto st = AutoMigrateEntities(*db); !st) return Fail(st.error());
  if (s.after_migrations) {
    if (auto st = s.after_migrations(*db, s.path); !st) log::Println("ERROR after migrations:", st.error());
  }
  (void)RecordCompanionsLocked(s);
  NoteFullDisk(dir);
  return *db;
}

uint64_t WatchHandles(HandleWatcher fn) {
  State& s = TheState();
  StateLock lk(s);
  const uint64_t id = s.next_watcher++;
  if (fn) s.watchers.emplace(id, std::move(fn));
  return id;
}

void UnwatchHandles(uint64_t id) {
  State& s = TheState();
  StateLock lk(s);
  s.watchers.erase(id);
}

void SetOpenOptions(OpenOptions opts) {
  State& s = TheState();
  StateLock lk(s);
  s.open_options = std::move(opts);
}

void SetAfterMigrations(AfterMigrations fn) {
  State& s = TheState();
  StateLock lk(s);
  s.after_migrations = std::move(fn);
}

namespace {
Result<Lease> SlowOrRenewed(State& s, SharedTicket& ticket, bool ping_claimed) {
  bool renew = false;
  Result<Lease> lease = SlowDB(s, ticket, ping_claimed, renew);
  if (!renew) return lease;
  ticket.Release();
  RenewDrained(s);
  return DB();
}
}  // namespace

Result<Lease> DB() {
  SharedTicket ticket;
  State& s = TheState();
  // seq_cst: this load must come before a concurrent unpublishing in the
  // order the retired-handle proof above relies on.
  // The file check costs no system call here: a handle that found its file
  // moved takes the slow way, and the ping looks once a second.
  if (const orm::DB* h = s.live.load(std::memory_order_seq_cst);
      h != nullptr && !h->closed() && !h->moved()) {
    const int64_t now = NowNs();
    int64_t due = s.next_ping.load(std::memory_order_relaxed);
    // When the ping is due one thread claims it; the others go on.
    if (now < due || !s.next_ping.compare_exchange_strong(due, now + std::chrono::nanoseconds(kPingInterval).count(),
                                                          std::memory_order_relaxed)) {
      return ticket.Take(h);
    }
    return SlowOrRenewed(s, ticket, true);
  }
  return SlowOrRenewed(s, ticket, false);
}

Status CloseDB() {
  ExclusiveScope exclusive;
  Drop drop;
  State& s = TheState();
  StateLock lk(s);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  DropAllRetiredLocked(s, drop);
  orm::DB* old = s.live.exchange(nullptr, std::memory_order_seq_cst);
  if (old == nullptr) return {};
  drop.emplace_back(old);
  // Asked before closing (it needs a connection): what is done with the
  // path next, a copy or an opening, must not take up the old file's -wal.
  const bool moved = !old->CheckFile() && old->moved();
  Status st = old->Close();
  if (moved) {
    s.file_moved = true;
    DropStaleCompanionsLocked(s);
  }
  return st;
}

Result<orm::DB> OpenDB(const std::string& path) {
  MakeOwnerOnly(path);
  // Short-lived and closed by its caller: no reaper needed.
  auto db = orm::DB::Open(path, HandleOptions(OpenOptions{}, 10, 5));
  if (!db) return Fail(db.error());
  if (auto r = db->Exec("PRAGMA journal_mode=WAL"); !r) {
    (void)db->Close();
    return Fail(r.error());
  }
  return *db;
}

bool IsDiskFull(const Error& e) {
  const auto codes = orm::SQLiteErrorCodes(e);
  return codes && (codes->code == kSQLiteFull || codes->system_errno == ENOSPC);
}

uint64_t Generation() { return g_generation.load(std::memory_order_acquire); }

std::string DBPath() {
  State& s = TheState();
  StateLock lk(s);
  return s.path;
}

}  // namespace taskwren::db
