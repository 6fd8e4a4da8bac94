#pragma once
// Implementation details shared by the orm .cc files (not for other users).
#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/base/adaptive_mutex.h"
#include "libs/base/file_id.h"
#include "libs/base/wake.h"
#include "libs/orm/orm.h"

namespace taskwren::orm::detail {

// Errors ----------------------------------------------------------------------

Error SQLiteError(sqlite3* db, int rc);
Error OrmError(std::string message);

// Makes SQLite's mutexes spin briefly before they sleep (mutex.cc). False
// when SQLite has started already.
bool UseAdaptiveMutexes();
bool AdaptiveMutexesInUse();
// Wraps SQLite's allocator so that AllocationDeadline works
// (allocation_deadline.cc). False when SQLite has started already.
bool WrapSQLiteAllocator();
// Makes the default VFS one that writes a spilled temporary journal in
// pieces the unix VFS can take, and opens every other file through the unix
// VFS untouched (vfs.cc). Starts SQLite: call it after the last
// sqlite3_config.
bool InstallSplitJournalVfs();

// Connections and the pool ----------------------------------------------------

// Adds the SQL functions every connection has (instant_key, see orm.h).
int RegisterFunctions(sqlite3* db);
// The instant instant_key(v) sorts by; nullopt where it gives NULL.
std::optional<absl::Time> InstantOf(sqlite3_value* v);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Conn {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    size_t bytes = 0;  // the statement's own memory when it was cached
  };
  sqlite3* db = nullptr;
  std::unordered_map<std::string, Cached, StringHash, std::equal_to<>> cache;
  size_t cached_bytes = 0;  // sum of the cached statements' bytes
  // Failed in a way that may stay with this connection (it opened the file
  // read-only, or lost it): it is closed, not pooled, when given back.
  bool unfit = false;
  // The failure after which SQLite itself rolled back the transaction open
  // on this connection (cleared at BEGIN): the error of every writer whose
  // work was in it, whatever ran on the connection since.
  std::optional<Error> ended_by;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
  void DropIdleStatements();
};

// A failure after which the connection is not reused: read-only, I/O and
// cannot-open errors may belong to how this connection opened its files,
// and a fresh connection may well succeed.
inline void NoteFailure(Conn& c, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_READONLY || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) c.unfit = true;
  if (!c.ended_by && sqlite3_get_autocommit(c.db) != 0) c.ended_by = SQLiteError(c.db, rc);
}

// Which file a path named when a handle was opened.
using FileId = base::FileId;

// The error of a write into, or a connection onto, a file that is no
// longer the one at the handle's path: what SQLite itself answers a
// rollback-journal write into a moved file.
Error MovedError();
// Asks the engine whether c's file is still the one at its path. False
// where it cannot tell (in-memory databases).
bool HasMoved(Conn& c);

class Pool;

// The shared core of a Reaper (reaper.h): the pools it watches, each with
// the time its oldest surplus connection goes stale.
class ReaperCore {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Whether the thread runs (or is about to): only then do pools register.
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Has the pool looked at from `due` on. False, keeping nothing, when the
  // thread does not run.
  bool Watch(std::weak_ptr<Pool> pool, SteadyTime due);
  // Reaper::Start's, around starting the thread.
  void SetRunning(bool running);
  // The thread's loop, until stop is asked; it then forgets every pool.
  void Run(std::stop_token stop);
  size_t WatchedCount() const;

 private:
  struct Watched {
    std::weak_ptr<Pool> pool;
    SteadyTime due;
  };
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Watched> watched_;
  bool woken_ = false;  // a pool was added since the thread looked
  std::atomic<bool> running_{false};
};

// Idle connections: up to max_open stay while the load needs them; those
// beyond max_idle are closed once they have sat unused for idle_timeout, so
// the pool never reopens (and re-reads the schema) under load and shrinks
// back at rest. The reaper closes them when they go stale; without one (or
// once it has stopped) they go at later returns to the pool.
class Pool {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  Pool(std::string path, int busy_ms, int max_open, int max_idle,
       std::chrono::milliseconds idle_timeout = std::chrono::seconds(60), int64_t journal_limit = -1,
       std::shared_ptr<ReaperCore> reaper = nullptr)
      : path_(std::move(path)),
        busy_ms_(busy_ms),
        journal_limit_(journal_limit),
        idle_timeout_(idle_timeout),
        max_open_(max_open),
        max_idle_(max_idle),
        reaper_(std::move(reaper)) {}
  ~Pool();
  // What the reaper is to hold of this pool (an alias of its owner); set
  // before the pool is shared.
  void SetSelf(std::weak_ptr<Pool> self) { self_ = std::move(self); }
  Result<std::unique_ptr<Conn>> Get();
  void Put(std::unique_ptr<Conn> c);
  // The reaper's turn: closes the stale surplus (outside the lock) and
  // gives when the oldest of what remains goes stale; nullopt when no
  // surplus is left (the pool registers again once one appears).
  std::optional<SteadyTime> Reap();
  // A connection of the same set-up that the pool neither counts nor keeps.
  Result<std::unique_ptr<Conn>> OpenUnpooled() { return OpenConn(); }
  void Close();
  bool closed() const;
  // The file every connection must be on (DB::Open sets it before the
  // handle is shared). A connection opened onto another is refused.
  void SetFileId(FileId id) { file_id_ = id; }
  // Set once a use found the file gone from the path, or another at it;
  // never cleared.
  void MarkMoved() { moved_.store(true, std::memory_order_release); }
  bool moved() const { return moved_.load(std::memory_order_acquire); }
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  PoolStats Stats() const;
  const std::string& path() const { return path_; }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    SteadyTime since;
  };
  Result<std::unique_ptr<Conn>> OpenConn();
  // Moves the surplus idle connections unused since before `now -
  // idle_timeout_` into `drop` (closed by the caller outside the lock).
  void TakeStaleLocked(SteadyTime now, std::vector<std::unique_ptr<Conn>>& drop);
  void TrimLocked(std::vector<std::unique_ptr<Conn>>& drop);
  std::string path_;
  int busy_ms_;
  int64_t journal_limit_;
  std::chrono::milliseconds idle_timeout_;
  // Taken twice by every statement outside a transaction, for a push or
  // a pop: spins rather than sleeps.
  mutable AdaptiveMutex mu_;
  // Notified only while someone waits: condition_variable_any takes a
  // mutex of its own on every notify.
  std::condition_variable_any cv_;
  int waiting_ = 0;  // in Get, for a connection
  std::condition_variable_any reaped_cv_;  // a reap's closing is done (Close waits for it)
  std::vector<Idle> idle_;  // oldest first; Get takes the newest
  int open_ = 0;
  int max_open_, max_idle_;
  // Set under mu_; read without it by closed() on every lease, so it has a
  // line of its own, away from the busy mutex.
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> moved_{false};  // beside closed_: read on every lease too
  std::optional<FileId> file_id_;
  const std::shared_ptr<ReaperCore> reaper_;
  std::weak_ptr<Pool> self_;
  bool watched_ = false;  // registered with the reaper, for a surplus
  bool reaping_ = false;  // the reaper is closing connections it took
};

// The process's queue of writers on one handle: taken before BEGIN
// IMMEDIATE (and around a write outside a transaction), so writers wait
// here in arrival order instead of in SQLite's busy handler, whose sleeps
// overshoot the moment the lock frees. Owned by one thread at a time; an
// unlock hands it to the first waiter and wakes that one alone.
//
// A waiter gives up only after `patience` in which the lock's holders made
// no progress: no statement of theirs inside a write transaction that holds
// the file ran or ended, and no BEGIN IMMEDIATE or write outside a
// transaction went through. A holder busy with a long exchange keeps its
// waiters queued however long it takes; one stalled between statements,
// or stuck behind another process, lets them fail as SQLite's busy
// handler would.
class CommitGroup;
// An open write transaction on its way from one shared writer to the next
// (TxMode::Shared), with what its last holder needs to commit it. Move-only:
// the transaction and its group have one holder at a time.
struct HandedTx {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<CommitGroup> group;
  int64_t changes_at_begin = 0;
};
// The shared writers whose work is in a handed transaction and who wait
// for its commit. It travels with the transaction, so only the holder of
// the moment can reach it; a member keeps only its own Member, which the
// group's Settle sets once.
class CommitGroup {
 public:
  struct Member {
    Wake wake;
    Status result;
  };
  static constexpr size_t kMaxMembers = 64;
  CommitGroup() { members_.reserve(kMaxMembers); }
  size_t size() const { return members_.size(); }
  // When the first of them began to wait.
  std::chrono::steady_clock::time_point started() const { return started_; }
  // Room was reserved up front: these never allocate.
  void Add(Member& m) { members_.push_back(&m); }
  void DropLast() { members_.pop_back(); }
  // The group's end: every member gets `result` and is woken (and may be
  // gone once woken). Takes the group, so nobody touches it after.
  static void Settle(std::unique_ptr<CommitGroup> group, const Status& result);

 private:
  std::vector<Member*> members_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class WriterLock {
 public:
  // False when it could not be had (see above). A thread that holds it
  // already gets false at once (it would wait for itself). With `join`, a
  // holder may hand over its open transaction with the lock: it is then in
  // *join (conn set) when this gives true.
  bool Lock(std::chrono::milliseconds patience, HandedTx* join = nullptr);
  void Unlock();
  // Hands the lock and `tx` to the first waiter when that one takes an open
  // transaction (and moves tx there); false, with nothing moved, otherwise.
  bool HandOver(HandedTx& tx);
  bool HeldByMe() const;
  // Who holds it (the thread's name) and who waits, for a log line.
  std::string Describe() const;
  size_t Waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

  // The holder's statements: `in_file` when it runs inside the holder's
  // write transaction (so it waits for nobody outside the process).
  void StatementBegins(bool in_file) {
    if (in_file) working_.store(true, std::memory_order_relaxed);
  }
  // `progressed`: it ran in the file, or went through.
  void StatementEnded(bool progressed) {
    working_.store(false, std::memory_order_relaxed);
    if (progressed) progress_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  struct Waiter {
    std::thread::id id;
    pthread_t thread{};  // the same thread, for its name
    Wake wake;  // set under mu_ when the lock is handed to this waiter
    HandedTx* join = nullptr;  // where an open transaction may be handed
  };
  mutable AdaptiveMutex mu_;
  std::deque<Waiter*> waiters_;  // first come, first served
  bool held_ = false;            // never false while waiters_ is non-empty
  std::thread::id owner_;
  pthread_t owner_thread_{};
  // Written by the holder, read by waiters whose patience ran out.
  alignas(64) std::atomic<uint64_t> progress_{0};
  std::atomic<bool> working_{false};
};
// One statement of the writer lock's holder (or none), marked on the lock
// for its waiters.
class HolderStatement {
 public:
  HolderStatement(WriterLock* lock, bool in_file) : lock_(lock), in_file_(in_file) {
    if (lock_) lock_->StatementBegins(in_file);
  }
  ~HolderStatement() {
    if (lock_) lock_->StatementEnded(in_file_ || succeeded_);
  }
  HolderStatement(const HolderStatement&) = delete;
  HolderStatement& operator=(const HolderStatement&) = delete;
  void Succeeded() { succeeded_ = true; }

 private:
  WriterLock* lock_;
  bool in_file_;
  bool succeeded_ = false;
};
// Holds the writer lock for one autocommit write, unless the statement only
// reads, a transaction is open on the connection, or this thread holds the
// lock already.
class AutocommitWrite {
 public:
  AutocommitWrite() = default;
  AutocommitWrite(const AutocommitWrite&) = delete;
  AutocommitWrite& operator=(const AutocommitWrite&) = delete;
  ~AutocommitWrite() {
    if (lock_) lock_->Unlock();
  }
  // Error when the lock could not be had in time.
  Status Enter(WriterLock& lock, sqlite3_stmt* s, std::chrono::milliseconds wait);
  WriterLock* held() const { return lock_; }

 private:
  WriterLock* lock_ = nullptr;
};
Error WriterBusyError();

struct HookEntry {
  HookOp op;
  std::string name;
  Hook fn;
};

struct SideConn;  // side.cc
struct SideConnDeleter {
  void operator()(SideConn* c) const;
};

inline constexpr size_t kWatchShards = 8;

struct DBState {
  DBState(std::string path, Options o);
  Options opts;
  Pool pool;
  WriterLock writer;
  // Both taken inside write transactions.
  InnerMutex hooks_mu;
  std::shared_ptr<const std::vector<HookEntry>> hooks;  // copy-on-write
  InnerMutex log_mu;
  // Idle side connections (side.h), closed with the handle.
  std::mutex side_mu;
  std::vector<std::unique_ptr<SideConn, SideConnDeleter>> side_idle;
  // The connections that only ask "PRAGMA data_version" (DB::DataVersion),
  // one per shard of threads, each opened on first use, with the number it
  // read last.
  struct Watcher {
    AdaptiveMutex mu;
    std::unique_ptr<Conn> conn;
    std::optional<int64_t> seen;
  };
  std::array<Watcher, kWatchShards> watchers;

  timeutil::Time Now() const { return opts.clock ? opts.clock() : timeutil::Now(); }
  void Log(std::string_view entry);
  std::shared_ptr<const std::vector<HookEntry>> Hooks();
};

struct TxState {
  std::shared_ptr<DBState> db;
  std::unique_ptr<Conn> conn;  // pinned while the transaction is open
  int64_t changes_at_begin = 0;  // the connection's total changes after BEGIN
  bool finished = false;
  bool writer = false;  // holds db->writer (an outermost immediate transaction)
  bool began = false;   // its BEGIN went through: it holds the file's write lock
  int depth = 0;        // savepoints opened so far (for names)
  // TxMode::Shared: its commit may be shared (see HandedTx).
  bool shared = false;
  // Handed over by another shared writer: its own work is in a savepoint.
  bool joined = false;
  std::unique_ptr<CommitGroup> group;  // those waiting for this one's commit
};

struct SessionAccess {
  static DBState* db(const Session& s) { return s.db_.get(); }
  static const std::shared_ptr<DBState>& db_ptr(const Session& s) { return s.db_; }
  static TxState* tx(const Session& s) { return s.tx_.get(); }
  static bool debug(const Session& s) { return s.debug_; }
  static Session Make(std::shared_ptr<DBState> db, std::shared_ptr<TxState> tx, bool debug) {
    Session s;
    s.db_ = std::move(db);
    s.tx_ = std::move(tx);
    s.debug_ = debug;
    return s;
  }
};

// A connection for one operation: the transaction's pinned one, or one
// borrowed from the pool and given back when this goes away.
class ConnRef {
 public:
  ConnRef(DBState* db, Conn* pinned) : db_(db), conn_(pinned) {}
  ConnRef(DBState* db, std::unique_ptr<Conn> owned) : db_(db), conn_(owned.get()), owned_(std::move(owned)) {}
  ConnRef(ConnRef&&) = default;
  ~ConnRef() {
    if (owned_) db_->pool.Put(std::move(owned_));
  }
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_; }
  bool pooled() const { return owned_ != nullptr; }

 private:
  DBState* db_;
  Conn* conn_;
  std::unique_ptr<Conn> owned_;
};
Result<ConnRef> Acquire(const Session& s);

// Marks a statement run for the writer lock's holder: one of the
// transaction that took the lock, or a write outside a transaction that
// holds it for itself.
inline HolderStatement HolderStatementOf(const Session& s, const AutocommitWrite& w) {
  if (TxState* tx = SessionAccess::tx(s); tx != nullptr && tx->writer) return HolderStatement(&tx->db->writer, tx->began);
  return HolderStatement(w.held(), false);
}

// After a write became durable on c (an autocommit write, a commit): a
// file that has left its path keeps nothing anyone will read again, so the
// write is reported as failed and the handle is marked moved.
Status CheckWriteKept(DBState* db, Conn& c);

// Statements ------------------------------------------------------------------

// A prepared statement, from the connection's cache or made for one use.
// Reset (cached) or finalized when it goes away.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Conn* conn, sqlite3_stmt* s, Conn::Cached* cached) : conn_(conn), s_(s), cached_(cached) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), cached_(o.cached_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();
  sqlite3_stmt* get() const { return s_; }

 private:
  Conn* conn_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  Conn::Cached* cached_ = nullptr;
};
// `tail` (optional) gets the text after the first statement; statements
// with a tail are not cached, nor are those asked not to be (`cache`), nor
// those too big for the cache.
Result<Stmt> Prepare(Conn& c, std::string_view sql, std::string_view* tail = nullptr, bool cache = true);

// SQL text with list arguments expanded, and the values to bind in order.
struct Bound {
  std::string sql;                      // used when `expanded`
  bool expanded = false;
  std::vector<const Value*> positional;  // into the Args given
  std::vector<const Arg*> named;
  std::string_view text(std::string_view original) const { return expanded ? std::string_view(sql) : original; }
};
Result<Bound> BindPlan(std::string_view sql, const Args& args);
// Binds the statement's parameters, taking positional values from *cursor.
Status BindParams(sqlite3_stmt* s, const Bound& b, size_t* cursor);
Status BindValue(sqlite3_stmt* s, int idx, const Value& v);

// Column values ---------------------------------------------------------------

Value ReadValue(sqlite3_stmt* s, int col);
// The length of the text or blob ReadValue would copy, learnt without
// reading it; 0 when it gives something else, or may (a text in a column
// declared as a time).
size_t ValueBytes(sqlite3_stmt* s, int col);
// Reads a column into the member at rec + c.offset.
Status ReadColumn(sqlite3_stmt* s, int col, const ColumnDef& c, void* rec);
// Binds the member at rec + c.offset; times are formatted into `scratch`
// (at least timeutil::kDBTimeMaxLen bytes) and bound without copying, so the
// scratch must live until the statement has run.
int BindColumn(sqlite3_stmt* s, int idx, const ColumnDef& c, const void* rec, char* scratch);
bool IsZeroColumn(const ColumnDef& c, const void* rec);
// Fails when the record's time in column c (of table `table`) cannot be
// stored; other columns pass.
Status CheckStorable(const ColumnDef& c, const void* rec, std::string_view table);
Value ColumnValue(const ColumnDef& c, const void* rec);

inline void* Field(void* rec, const ColumnDef& c) { return static_cast<char*>(rec) + c.offset; }
inline const void* Field(const void* rec, const ColumnDef& c) { return static_cast<const char*>(rec) + c.offset; }

// Running and logging -----------------------------------------------------------

// Lock rules (orm.h, lock_rules.cc) ---------------------------------------------

// Whether this thread holds an InnerMutex.
bool HoldsInnerLock();
// While one lives, this thread runs work inside a write transaction.
class InWriteWork {
 public:
  InWriteWork();
  ~InWriteWork();
  InWriteWork(const InWriteWork&) = delete;
  InWriteWork& operator=(const InWriteWork&) = delete;
};

// The time at the head of a log entry: "YYYY/MM/DD HH:MM:SS", local.
std::string LogStamp();

// Times one statement and writes the log entries it calls for.
class StatementLog {
 public:
  explicit StatementLog(const Session& s) : s_(s), start_(std::chrono::steady_clock::now()) {}
  // rows < 0: unknown. err null: success.
  void Done(std::string_view sql, int64_t rows, const Error* err) const;

 private:
  const Session& s_;
  std::chrono::steady_clock::time_point start_;
};

// Prepares, binds and steps one statement (or several, when `multi`),
// handing each row to on_row. Gives the rows changed (writes) or rows read.
struct RowFn {
  void* ctx = nullptr;
  Status (*fn)(void* ctx, sqlite3_stmt* s) = nullptr;
};
struct RunResult {
  int64_t changes = 0;
  int64_t rows = 0;
};
Result<RunResult> RunOn(const Session& s, Conn& c, std::string_view sql, const Args& args, RowFn on_row,
                        bool multi = false, bool not_found_when_empty = false);
Result<RunResult> Run(const Session& s, std::string_view sql, const Args& args, RowFn on_row = {},
                      bool multi = false, bool not_found_when_empty = false);

// Reads rows into records through a sink, mapping result columns to the
// descriptor's columns by name (once per statement). A descriptor whose only
// column has an empty name takes result column 0 (scalars).
class Scanner {
 public:
  Scanner(const TableDef& into, RowSink sink) : into_(into), sink_(sink) {}
  RowFn fn() { return RowFn{this, &Scanner::Row}; }

 private:
  static Status Row(void* self, sqlite3_stmt* s);
  const TableDef& into_;
  RowSink sink_;
  bool mapped_ = false;
  std::vector<std::pair<int, const ColumnDef*>> map_;
};

void RunHooks(const Session& s, HookOp op, const TableDef& t, const void* model, size_t count, bool list,
              int64_t rows);

// SQL text helpers ---------------------------------------------------------------

void AppendIdent(std::string& out, std::string_view name);
std::string Ident(std::string_view name);
void AppendQualified(std::string& out, std::string_view table, std::string_view column);

}  // namespace taskwren::orm::detail
