// The handle: connection pool, transactions, hooks and the statement log.
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "libs/base/blocking.h"
#include "libs/log/log.h"
#include "libs/orm/internal.h"
#include "libs/orm/side.h"

namespace taskwren::orm {
namespace detail {

// Connections --------------------------------------------------------------------

Conn::~Conn() {
  for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
  cache.clear();
  if (db) sqlite3_close_v2(db);
}

void Conn::DropIdleStatements() {
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.in_use) {
      ++it;
    } else {
      cached_bytes -= it->second.bytes;
      sqlite3_finalize(it->second.stmt);
      it = cache.erase(it);
    }
  }
}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  auto c = std::make_unique<Conn>();
  // Once the handle knows its file, a missing one is not made anew: it was
  // deleted or moved.
  int flags = SQLITE_OPEN_READWRITE | (file_id_ ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path_.c_str(), &c->db, flags, nullptr);
  // A file put at the path after the handle's is not this handle's to read
  // or write (nor its -wal).
  auto elsewhere = [&] {
    struct stat st {};
    return ::stat(path_.c_str(), &st) != 0 || FileId{st.st_dev, st.st_ino} != *file_id_;
  };
  if (rc != SQLITE_OK) {
    if (file_id_ && elsewhere()) {
      MarkMoved();
      return std::unexpected(MovedError());
    }
    Error e = SQLiteError(c->db, rc);
    return std::unexpected(e);  // c's destructor closes the failed handle
  }
  sqlite3_extended_result_codes(c->db, 1);
  if (file_id_ && (elsewhere() || HasMoved(*c))) {
    MarkMoved();
    return std::unexpected(MovedError());
  }
  sqlite3_busy_timeout(c->db, busy_ms_);
  if (rc = RegisterFunctions(c->db); rc != SQLITE_OK) return std::unexpected(SQLiteError(c->db, rc));
  if (journal_limit_ >= 0) {
    const std::string pragma = fmt::format("PRAGMA journal_size_limit={}", journal_limit_);
    if (rc = sqlite3_exec(c->db, pragma.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      return std::unexpected(SQLiteError(c->db, rc));
    }
  }
  return c;
}

Error MovedError() {
  return Error("orm: the database file was moved, replaced or deleted while open", std::string(kSQLiteError),
               SQLiteCodes{SQLITE_READONLY, SQLITE_READONLY_DBMOVED, 0});
}

bool HasMoved(Conn& c) {
  int moved = 0;
  return sqlite3_file_control(c.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

Status CheckWriteKept(DBState* db, Conn& c) {
  if (!HasMoved(c)) return {};
  c.unfit = true;
  if (db != nullptr) db->pool.MarkMoved();
  return std::unexpected(MovedError());
}

Result<std::unique_ptr<Conn>> Pool::Get() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return std::unexpected(OrmError("orm: database is closed"));
    if (!idle_.empty()) {
      auto c = std::move(idle_.back().conn);
      idle_.pop_back();
      return c;
    }
    if (open_ < max_open_) {
      ++open_;
      lk.unlock();
      auto c = OpenConn();
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
      }
      return c;
    }
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
}

void Pool::TakeStaleLocked(SteadyTime now, std::vector<std::unique_ptr<Conn>>& drop) {
  while (static_cast<int>(idle_.size()) > max_idle_ && now - idle_.front().since >= idle_timeout_) {
    drop.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void Pool::TrimLocked(std::vector<std::unique_ptr<Conn>>& drop) {
  while (static_cast<int>(idle_.size()) > max_idle_) {
    drop.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void Pool::ReaperLoop() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::unique_lock lk(mu_);
  while (!closed_ && static_cast<int>(idle_.size()) > max_idle_) {
    TakeStaleLocked(std::chrono::steady_clock::now(), drop);
    if (!drop.empty()) {
      lk.unlock();
      drop.clear();  // closes them
      lk.lock();
      continue;
    }
    if (static_cast<int>(idle_.size()) <= max_idle_) break;
    // The oldest surplus one goes stale first.
    reaper_cv_.wait_until(lk, idle_.front().since + idle_timeout_);
  }
  reaper_running_ = false;
}

void Pool::Put(std::unique_ptr<Conn> c) {
  if (!c) return;
  // A connection left inside a transaction (raw BEGIN, failed rollback)
  // would hand that transaction to the next borrower. One that opened the
  // file read-only (it was not writable then) stays so: once the file is
  // writable again, the next write must get a fresh connection.
  bool dirty = sqlite3_get_autocommit(c->db) == 0 || c->unfit || sqlite3_db_readonly(c->db, "main") == 1;
  std::vector<std::unique_ptr<Conn>> drop;
  std::unique_lock lk(mu_);
  if (dirty || closed_ || open_ > max_open_) {
    --open_;
    const bool wake = waiting_ > 0;
    lk.unlock();
    if (wake) cv_.notify_one();
    c.reset();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  idle_.push_back(Idle{std::move(c), now});
  TakeStaleLocked(now, drop);
  if (static_cast<int>(idle_.size()) > max_idle_ && !reaper_running_) {
    reaper_running_ = true;
    if (reaper_.joinable()) reaper_.join();  // a finished earlier run
    reaper_ = std::thread([this] { ReaperLoop(); });
  }
  const bool wake = waiting_ > 0;
  lk.unlock();
  if (wake) cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::thread reaper;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    for (auto& i : idle_) drop.push_back(std::move(i.conn));
    idle_.clear();
    reaper.swap(reaper_);
  }
  cv_.notify_all();
  reaper_cv_.notify_all();
  if (reaper.joinable()) reaper.join();
}

bool Pool::closed() const { return closed_.load(std::memory_order_acquire); }

void Pool::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    max_open_ = n > 0 ? n : 1;
    if (max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_open_) {
      drop.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  cv_.notify_all();
  reaper_cv_.notify_all();
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lk(mu_);
  max_idle_ = n < 0 ? 0 : (n > max_open_ ? max_open_ : n);
  TrimLocked(drop);
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  for (const auto& i : idle_) s.cached_statement_bytes += i.conn->cached_bytes;
  return s;
}

// Writer lock ------------------------------------------------------------------

bool WriterLock::Lock(std::chrono::milliseconds patience, HandedTx* join) {
  const auto me = std::this_thread::get_id();
  Waiter w;
  w.join = join;
  {
    std::lock_guard lk(mu_);
    if (held_ && owner_ == me) return false;
    if (!held_) {
      held_ = true;
      owner_ = me;
      return true;
    }
    w.id = me;
    waiters_.push_back(&w);
  }
  BeforeBlocking();
  uint64_t seen = progress_.load(std::memory_order_relaxed);
  for (;;) {
    // Handed over without mu_: Unlock set the owner before the wake.
    if (w.wake.WaitUntil(std::chrono::steady_clock::now() + patience)) return true;
    std::lock_guard lk(mu_);
    if (w.wake.IsSet()) return true;
    const uint64_t now = progress_.load(std::memory_order_relaxed);
    if (patience.count() > 0 && (now != seen || working_.load(std::memory_order_relaxed))) {
      seen = now;
      continue;
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    return false;
  }
}

void WriterLock::Unlock() {
  std::lock_guard lk(mu_);
  working_.store(false, std::memory_order_relaxed);
  if (waiters_.empty()) {
    held_ = false;
    owner_ = {};
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  owner_ = next->id;
  // Under mu_: a waiter whose patience just ran out checks it there, and
  // frees its Waiter only once it has seen it set.
  next->wake.Set();
}

bool WriterLock::HandOver(HandedTx& tx) {
  std::lock_guard lk(mu_);
  if (waiters_.empty() || waiters_.front()->join == nullptr) return false;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  *next->join = std::move(tx);
  owner_ = next->id;
  working_.store(false, std::memory_order_relaxed);
  progress_.fetch_add(1, std::memory_order_relaxed);
  next->wake.Set();
  return true;
}

bool WriterLock::HeldByMe() const {
  std::lock_guard lk(mu_);
  return held_ && owner_ == std::this_thread::get_id();
}

Error WriterBusyError() { return SQLiteError(nullptr, SQLITE_BUSY); }

Status AutocommitWrite::Enter(WriterLock& lock, sqlite3_stmt* s, std::chrono::milliseconds wait) {
  if (s == nullptr || sqlite3_stmt_readonly(s) || sqlite3_get_autocommit(sqlite3_db_handle(s)) == 0) return {};
  if (lock.HeldByMe()) return {};
  if (!lock.Lock(wait)) return std::unexpected(WriterBusyError());
  lock_ = &lock;
  return {};
}

// State ----------------------------------------------------------------------

DBState::DBState(std::string path, Options o)
    : opts(std::move(o)),
      pool(std::move(path), static_cast<int>(opts.busy_timeout.count()), opts.max_open, opts.max_idle,
           opts.idle_timeout, opts.journal_size_limit),
      hooks(std::make_shared<const std::vector<HookEntry>>()) {}

void DBState::Log(std::string_view entry) {
  std::lock_guard lk(log_mu);
  if (opts.log_sink) {
    opts.log_sink(entry);
  } else {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
  }
}

std::shared_ptr<const std::vector<HookEntry>> DBState::Hooks() {
  std::lock_guard lk(hooks_mu);
  return hooks;
}

Result<ConnRef> Acquire(const Session& s) {
  DBState* db = SessionAccess::db(s);
  if (db == nullptr) return std::unexpected(OrmError("orm: no database handle"));
  if (TxState* tx = SessionAccess::tx(s)) {
    if (tx->finished || !tx->conn) return std::unexpected(OrmError("orm: transaction has already been committed or rolled back"));
    return ConnRef(db, tx->conn.get());
  }
  auto c = db->pool.Get();
  if (!c) return std::unexpected(c.error());
  return ConnRef(db, std::move(*c));
}

// Statement log --------------------------------------------------------------------

namespace {
std::string Stamp() {
  std::time_t t = std::time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}
}  // namespace

void StatementLog::Done(std::string_view sql, int64_t rows, const Error* err) const {
  DBState* db = SessionAccess::db(s_);
  if (db == nullptr) return;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  bool failed = err != nullptr && !IsNotFound(*err);
  bool slow = db->opts.slow_threshold.count() > 0 && elapsed >= db->opts.slow_threshold;
  bool all = SessionAccess::debug(s_) || db->opts.log_statements;
  if (!failed && !slow && !all) return;
  std::string entry = "\r\n" + Stamp() + " ";
  if (failed) {
    entry += "[error] " + err->message();
  } else if (slow) {
    entry += fmt::format("[warn] slow statement >= {}ms", db->opts.slow_threshold.count());
  } else {
    entry += "[debug]";
  }
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string shown = rows < 0 ? "-" : std::to_string(rows);
  entry += fmt::format("\n[{:.3f}ms] [rows:{}] {}\n", ms, shown, sql);
  db->Log(entry);
}

// Hooks ------------------------------------------------------------------------------

void RunHooks(const Session& s, HookOp op, const TableDef& t, const void* model, size_t count, bool list,
              int64_t rows) {
  DBState* db = SessionAccess::db(s);
  auto hooks = db->Hooks();
  if (hooks->empty()) return;
  HookEvent ev{op, t.name(), model, t.type(), count, list, rows};
  for (const HookEntry& h : *hooks) {
    if (h.op != op) continue;
    try {
      h.fn(ev);
    } catch (const std::exception& e) {
      log::Println("orm: hook", h.name, "failed:", e.what());
    } catch (...) {
      log::Println("orm: hook", h.name, "failed");
    }
  }
}

}  // namespace detail

using detail::DBState;
using detail::SessionAccess;
using detail::TxState;
using detail::CommitGroup;
using detail::HandedTx;

// Session --------------------------------------------------------------------------

Session Session::Debug() const {
  Session s = *this;
  s.debug_ = true;
  return s;
}

Status Session::Ping() const {
  auto r = detail::Run(*this, "SELECT 1", {});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Tx> Session::Begin(TxMode mode) const {
  if (!db_) return std::unexpected(detail::OrmError("orm: no database handle"));
  if (tx_) {
    if (tx_->finished || !tx_->conn)
      return std::unexpected(detail::OrmError("orm: transaction has already been committed or rolled back"));
    std::string sp = fmt::format("orm_sp_{}", ++tx_->depth);
    auto r = detail::RunOn(*this, *tx_->conn, "SAVEPOINT " + sp, {}, {});
    if (!r) return std::unexpected(r.error());
    return Tx(*this, sp);
  }
  // Writers queue here, before the connection is taken, so a waiting
  // writer holds no pool slot. A thread that holds the lock already (a
  // second writer of its own on another connection) goes on to SQLite,
  // which refuses it after the busy time-out as it always did.
  const bool immediate = mode != TxMode::Deferred;
  bool writer = false;
  detail::HandedTx handed;
  if (immediate && !db_->writer.HeldByMe()) {
    if (!db_->writer.Lock(db_->opts.busy_timeout, mode == TxMode::Shared ? &handed : nullptr))
      return std::unexpected(detail::WriterBusyError());
    writer = true;
  }
  if (handed.conn) return JoinHanded(std::move(handed));
  auto c = db_->pool.Get();
  if (!c) {
    if (writer) db_->writer.Unlock();
    return std::unexpected(c.error());
  }
  auto state = std::make_shared<TxState>();
  state->db = db_;
  state->conn = std::move(*c);
  state->writer = writer;
  Session s = SessionAccess::Make(db_, state, debug_);
  state->shared = mode == TxMode::Shared && writer;
  auto r = detail::RunOn(s, *state->conn, immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}, {});
  state->changes_at_begin = sqlite3_total_changes64(state->conn->db);
  state->conn->ended_by.reset();
  if (!r) {
    state->finished = true;
    db_->pool.Put(std::move(state->conn));
    if (state->writer) {
      state->writer = false;
      db_->writer.Unlock();
    }
    return std::unexpected(r.error());
  }
  state->began = true;
  return Tx(std::move(s), "");
}

Status Session::Transaction(const std::function<Status(Tx&)>& fn, TxMode mode) const {
  auto tx = Begin(mode);
  if (!tx) return std::unexpected(tx.error());
  Status st;
  try {
    st = fn(*tx);
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

// Tx -----------------------------------------------------------------------------------

namespace {
void FinishTx(TxState* tx) {
  tx->finished = true;
  tx->db->pool.Put(std::move(tx->conn));
  if (tx->writer) {
    tx->writer = false;
    tx->db->writer.Unlock();
  }
}

// The savepoint of a shared writer's own work in a handed transaction.
constexpr std::string_view kSaveMember = "SAVEPOINT orm_member";
constexpr std::string_view kReleaseMember = "RELEASE orm_member";
constexpr std::string_view kUndoMember = "ROLLBACK TO orm_member";
// A shared commit takes at most this many writers.
constexpr size_t kMaxSharedWriters = 64;

// The end of a shared writer's turn with the transaction, its own work
// released into it or rolled back. While a shared writer waits and there
// is room, the open transaction goes to it; `member`: the caller's writes
// are in and it waits for the commit that holds them, whose result this
// gives. Otherwise this one commits for everyone (and gives the result
// when a member). A transaction SQLite already rolled back fails them all.
Status EndTurn(const Session& s, TxState* tx, bool member) {
  sqlite3* db = tx->conn->db;
  const bool open = sqlite3_get_autocommit(db) == 0;
  const size_t waiting = tx->group ? tx->group->members.size() : 0;
  const bool in_time =
      !tx->group || std::chrono::steady_clock::now() - tx->group->started < tx->db->opts.shared_commit_span;
  if (open && waiting + 1 < kMaxSharedWriters && in_time) {
    // Allocated before anything moves, so running out of memory here
    // leaves the transaction with this writer, to commit.
    if (!tx->group) {
      tx->group = std::make_shared<CommitGroup>();
      tx->group->members.reserve(kMaxSharedWriters);
    }
    HandedTx handed{std::move(tx->conn), std::move(tx->group), tx->changes_at_begin};
    CommitGroup::Member me;
    if (member) handed.group->members.push_back(&me);
    // Ended before the hand-over publishes it: the next writer may at once
    // reach this state through a session kept from it.
    const bool writer = tx->writer;
    tx->finished = true;
    tx->writer = false;
    if (tx->db->writer.HandOver(handed)) {
      if (!member) return {};
      BeforeBlocking();
      me.wake.WaitUntil(std::chrono::steady_clock::time_point::max());
      return me.result;
    }
    tx->finished = false;
    tx->writer = writer;
    if (member) handed.group->members.pop_back();
    tx->conn = std::move(handed.conn);
    tx->group = std::move(handed.group);
  }
  Status result;
  if (open) {
    auto r = detail::RunOn(s, *tx->conn, "COMMIT", {}, {});
    if (!r) {
      if (sqlite3_get_autocommit(db) == 0) (void)detail::RunOn(s, *tx->conn, "ROLLBACK", {}, {});
      result = std::unexpected(r.error());
    } else if (sqlite3_total_changes64(db) != tx->changes_at_begin) {
      result = detail::CheckWriteKept(tx->db.get(), *tx->conn);
    }
  } else {
    // Rolled back by SQLite after a failed statement, whose error it is
    // (statements run since, outside any transaction, may have replaced
    // the connection's last one).
    result = std::unexpected(tx->conn->ended_by ? *tx->conn->ended_by
                                                : detail::SQLiteError(db, sqlite3_extended_errcode(db)));
  }
  std::shared_ptr<CommitGroup> group = std::move(tx->group);
  FinishTx(tx);
  if (group) {
    for (CommitGroup::Member* m : group->members) {
      m->result = result;
      m->wake.Set();  // m may be gone once this is seen
    }
  }
  return member ? result : Status{};
}
}  // namespace

Result<Tx> Session::JoinHanded(detail::HandedTx&& handed) const {
  auto state = std::make_shared<TxState>();
  state->db = db_;
  state->conn = std::move(handed.conn);
  state->group = std::move(handed.group);
  state->changes_at_begin = handed.changes_at_begin;
  state->writer = true;
  state->began = true;
  state->shared = true;
  state->joined = true;
  Session s = SessionAccess::Make(db_, state, debug_);
  auto r = detail::RunOn(s, *state->conn, kSaveMember, {}, {});
  if (!r) {
    (void)EndTurn(s, state.get(), /*member=*/false);
    return std::unexpected(r.error());
  }
  return Tx(std::move(s), "");
}

Tx::Tx(Tx&& other) noexcept : Session(std::move(other)), savepoint_(std::move(other.savepoint_)), done_(other.done_) {
  other.done_ = true;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (!done_) (void)Rollback();
    Session::operator=(std::move(other));
    savepoint_ = std::move(other.savepoint_);
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Status Tx::Commit() {
  if (done_ || !tx_ || tx_->finished)
    return std::unexpected(detail::OrmError("orm: transaction has already been committed or rolled back"));
  done_ = true;
  if (savepoint_.empty() && tx_->shared) {
    if (tx_->joined) {
      auto r = detail::RunOn(*this, *tx_->conn, kReleaseMember, {}, {});
      if (!r) {
        if (sqlite3_get_autocommit(tx_->conn->db) == 0) {
          (void)detail::RunOn(*this, *tx_->conn, kUndoMember, {}, {});
          (void)detail::RunOn(*this, *tx_->conn, kReleaseMember, {}, {});
        }
        (void)EndTurn(*this, tx_.get(), /*member=*/false);
        return std::unexpected(r.error());
      }
    }
    return EndTurn(*this, tx_.get(), /*member=*/true);
  }
  if (savepoint_.empty()) {
    auto r = detail::RunOn(*this, *tx_->conn, "COMMIT", {}, {});
    if (!r) {
      if (sqlite3_get_autocommit(tx_->conn->db) == 0) (void)detail::RunOn(*this, *tx_->conn, "ROLLBACK", {}, {});
      FinishTx(tx_.get());
      return std::unexpected(r.error());
    }
    Status kept;
    if (sqlite3_total_changes64(tx_->conn->db) != tx_->changes_at_begin) {
      kept = detail::CheckWriteKept(db_.get(), *tx_->conn);
    }
    FinishTx(tx_.get());
    return kept;
  }
  auto r = detail::RunOn(*this, *tx_->conn, "RELEASE " + savepoint_, {}, {});
  if (!r) {
    (void)detail::RunOn(*this, *tx_->conn, "ROLLBACK TO " + savepoint_, {}, {});
    (void)detail::RunOn(*this, *tx_->conn, "RELEASE " + savepoint_, {}, {});
    return std::unexpected(r.error());
  }
  return {};
}

Status Tx::Rollback() {
  if (done_ || !tx_ || tx_->finished)
    return std::unexpected(detail::OrmError("orm: transaction has already been committed or rolled back"));
  done_ = true;
  if (savepoint_.empty() && tx_->joined) {
    // Only this one's work goes; the transaction holds others' too.
    Status st;
    if (sqlite3_get_autocommit(tx_->conn->db) == 0) {
      auto r = detail::RunOn(*this, *tx_->conn, kUndoMember, {}, {});
      (void)detail::RunOn(*this, *tx_->conn, kReleaseMember, {}, {});
      if (!r) st = std::unexpected(r.error());
    }
    (void)EndTurn(*this, tx_.get(), /*member=*/false);
    return st;
  }
  if (savepoint_.empty()) {
    // SQLite rolls back by itself after some errors; nothing is left then.
    Status st;
    if (sqlite3_get_autocommit(tx_->conn->db) == 0) {
      auto r = detail::RunOn(*this, *tx_->conn, "ROLLBACK", {}, {});
      if (!r) st = std::unexpected(r.error());
    }
    FinishTx(tx_.get());
    return st;
  }
  auto r = detail::RunOn(*this, *tx_->conn, "ROLLBACK TO " + savepoint_, {}, {});
  (void)detail::RunOn(*this, *tx_->conn, "RELEASE " + savepoint_, {}, {});
  if (!r) return std::unexpected(r.error());
  return {};
}

// DB ---------------------------------------------------------------------------------

namespace {
// SQLite's own allocator, wrapped so that a deadline can refuse large
// allocations on the thread it is set for.
sqlite3_mem_methods g_sqlite_malloc{};
thread_local const std::chrono::steady_clock::time_point* t_alloc_deadline = nullptr;
thread_local bool t_alloc_refused = false;
constexpr int kLargeAllocation = 64 << 10;

bool RefuseAllocation(int n) {
  if (t_alloc_deadline == nullptr || n < kLargeAllocation) return false;
  if (std::chrono::steady_clock::now() < *t_alloc_deadline) return false;
  t_alloc_refused = true;
  return true;
}
void* DeadlineMalloc(int n) { return RefuseAllocation(n) ? nullptr : g_sqlite_malloc.xMalloc(n); }
void* DeadlineRealloc(void* p, int n) { return RefuseAllocation(n) ? nullptr : g_sqlite_malloc.xRealloc(p, n); }

// Also the size of each block the journal takes in memory, so under the
// process's mmap threshold (allocator.cc): a mapped block costs a page
// fault per page.
constexpr int kStatementJournalInMemory = 2 << 20;

bool WrapSQLiteAllocator() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_malloc) != SQLITE_OK || g_sqlite_malloc.xMalloc == nullptr)
    return false;
  sqlite3_mem_methods wrapped = g_sqlite_malloc;
  wrapped.xMalloc = &DeadlineMalloc;
  wrapped.xRealloc = &DeadlineRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
}

}  // namespace

AllocationDeadline::AllocationDeadline(std::chrono::steady_clock::time_point deadline) {
  thread_local std::chrono::steady_clock::time_point slot;
  slot = deadline;
  t_alloc_deadline = &slot;
  t_alloc_refused = false;
}
AllocationDeadline::~AllocationDeadline() { t_alloc_deadline = nullptr; }
bool AllocationDeadline::refused() const { return t_alloc_refused; }

Result<DB> DB::Open(const std::string& path, Options opts) {
  // Connections move between threads; a single-thread SQLite build can't.
  if (sqlite3_threadsafe() == 0) return std::unexpected(detail::OrmError("orm: SQLite was built without thread support"));
  // Memory statistics put every allocation of every connection behind one
  // process-wide mutex. They can only be turned off before SQLite starts.
  static std::once_flag memstatus_once;
  std::call_once(memstatus_once, [] {
    if (!detail::UseAdaptiveMutexes())
      log::Println("orm: SQLite started before the first database; its own mutexes stay");
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
      log::Println("orm: SQLite started before the first database; its memory statistics stay on");
    // A statement journal (multi-row writes inside a transaction, savepoints)
    // stays in memory up to this size instead of going through a temporary
    // file a page at a time. Only a write transaction opens one, and the
    // writers of a file take turns.
    if (sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) != SQLITE_OK)
      log::Println("orm: SQLite started before the first database; statement journals go to files");
    if (!WrapSQLiteAllocator())
      log::Println("orm: SQLite started before the first database; allocation deadlines do nothing");
    // Past its room in memory a journal goes to its file in blocks of that
    // size, larger than the unix VFS writes in one call. Only a missing
    // default VFS can fail this, and then no file opens at all.
    if (!detail::UseSplitJournalWrites())
      log::Println("ERROR orm: the journal VFS could not be registered; large statement journals will fail");
  });
  bool log_all = opts.log_statements;
  auto state = std::make_shared<DBState>(path, std::move(opts));
  auto c = state->pool.Get();
  if (!c) return std::unexpected(c.error());
  // Reading the schema touches the file, so a path that is not a database
  // fails here rather than at the first query.
  Session probe = SessionAccess::Make(state, nullptr, false);
  auto r = detail::RunOn(probe, **c, "SELECT count(*) FROM sqlite_master", {}, {});
  if (!r) {
    c->reset();
    state->pool.Close();
    return std::unexpected(r.error());
  }
  // From now on every connection must be on this very file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !detail::HasMoved(**c)) state->pool.SetFileId({st.st_dev, st.st_ino});
  state->pool.Put(std::move(*c));
  DB db;
  db.db_ = std::move(state);
  db.debug_ = log_all;
  return db;
}

Status DB::Close() const {
  if (!db_) return {};
  db_->pool.Close();
  for (auto& w : db_->watchers) {
    std::lock_guard lk(w.mu);
    w.conn.reset();
  }
  std::vector<std::unique_ptr<detail::SideConn, detail::SideConnDeleter>> drop;
  std::lock_guard lk(db_->side_mu);
  drop.swap(db_->side_idle);
  return {};
}

namespace {
// Bumped by a watcher that sees its connection's data version move (or
// reads it for the first time): every commit moves every watcher's, so the
// first watcher to look after a commit bumps it, before anyone can be
// handed a number read after that look. Process-wide, so numbers only grow
// across handles.
std::atomic<uint64_t> g_data_epoch{0};

thread_local const size_t t_watch_shard = [] {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % detail::kWatchShards;
}();
}  // namespace

// Each thread asks the watcher of its shard, so callers do not queue
// behind one connection. A number read before a commit was seen by any
// watcher is below every number handed out after it.
Result<uint64_t> DB::DataVersion() const {
  if (!db_) return std::unexpected(detail::OrmError("orm: no database handle"));
  detail::DBState::Watcher& w = db_->watchers[t_watch_shard];
  std::lock_guard lk(w.mu);
  if (db_->pool.closed()) return std::unexpected(detail::OrmError("orm: database is closed"));
  if (!w.conn) {
    auto c = db_->pool.OpenUnpooled();
    if (!c) return std::unexpected(c.error());
    w.conn = std::move(*c);
    w.seen.reset();
  }
  auto st = detail::Prepare(*w.conn, "PRAGMA data_version");
  if (!st) return std::unexpected(st.error());
  int rc = sqlite3_step(st->get());
  if (rc != SQLITE_ROW) {
    Error e = detail::SQLiteError(w.conn->db, rc);
    *st = detail::Stmt();
    w.conn.reset();  // the next call starts afresh
    return std::unexpected(e);
  }
  const int64_t version = sqlite3_column_int64(st->get(), 0);
  if (w.seen != version) {
    w.seen = version;
    return g_data_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  return g_data_epoch.load(std::memory_order_acquire);
}

bool DB::closed() const { return !db_ || db_->pool.closed(); }

bool DB::moved() const { return db_ && db_->pool.moved(); }

Status DB::CheckFile() const {
  if (!db_) return std::unexpected(detail::OrmError("orm: no database handle"));
  if (db_->pool.moved()) return std::unexpected(detail::MovedError());
  auto c = db_->pool.Get();
  if (!c) return std::unexpected(c.error());
  const bool moved = detail::HasMoved(**c);
  db_->pool.Put(std::move(*c));
  if (!moved) return {};
  db_->pool.MarkMoved();
  return std::unexpected(detail::MovedError());
}

const std::string& DB::path() const {
  static const std::string empty;
  return db_ ? db_->pool.path() : empty;
}

void DB::SetMaxOpenConns(int n) const {
  if (db_) db_->pool.SetMaxOpen(n);
}
void DB::SetMaxIdleConns(int n) const {
  if (db_) db_->pool.SetMaxIdle(n);
}
PoolStats DB::Stats() const { return db_ ? db_->pool.Stats() : PoolStats{}; }

DB DB::Debug() const {
  DB d = *this;
  d.debug_ = true;
  return d;
}

void DB::AddHook(HookOp op, std::string name, Hook fn) const {
  if (!db_) return;
  std::lock_guard lk(db_->hooks_mu);
  auto next = std::make_shared<std::vector<detail::HookEntry>>(*db_->hooks);
  bool replaced = false;
  for (auto& h : *next) {
    if (h.op == op && h.name == name) {
      h.fn = fn;
      replaced = true;
    }
  }
  if (!replaced) next->push_back(detail::HookEntry{op, std::move(name), std::move(fn)});
  db_->hooks = std::move(next);
}

void DB::RemoveHook(HookOp op, std::string_view name) const {
  if (!db_) return;
  std::lock_guard lk(db_->hooks_mu);
  auto next = std::make_shared<std::vector<detail::HookEntry>>();
  for (const auto& h : *db_->hooks)
    if (!(h.op == op && h.name == name)) next->push_back(h);
  db_->hooks = std::move(next);
}

}  // namespace taskwren::orm
