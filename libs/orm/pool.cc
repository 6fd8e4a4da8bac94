// The connection pool: connections opened with the handle's set-up (busy
// time-out, SQL functions, journal size limit) on the handle's own file,
// handed out newest first and taken back unless they may carry a fault of
// their own (an open transaction, a read-only or lost file). Up to max_idle
// rest; those beyond it close once they have sat unused for idle_timeout,
// closed by the process's reaper (reaper.cc), which the pool asks to watch
// it once such ones appear, or, without one, at later returns to the pool.
// A connection onto another file at the path marks the handle moved.
#include <fmt/format.h>
#include <sys/stat.h>

#include "libs/orm/internal.h"

namespace taskwren::orm::detail {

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

std::optional<Pool::SteadyTime> Pool::Reap() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::unique_lock lk(mu_);
  if (!closed_) TakeStaleLocked(std::chrono::steady_clock::now(), drop);
  std::optional<SteadyTime> next;
  if (!closed_ && static_cast<int>(idle_.size()) > max_idle_) {
    next = idle_.front().since + idle_timeout_;  // the oldest goes stale first
  } else {
    watched_ = false;
  }
  if (drop.empty()) return next;
  reaping_ = true;
  lk.unlock();
  drop.clear();  // closes them
  lk.lock();
  reaping_ = false;
  lk.unlock();
  reaped_cv_.notify_all();
  return next;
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
  // Once per surplus: the reaper keeps it until none is left.
  std::optional<SteadyTime> watch;
  if (!watched_ && static_cast<int>(idle_.size()) > max_idle_ && reaper_ && reaper_->running()) {
    watched_ = true;
    watch = idle_.front().since + idle_timeout_;
  }
  const bool wake = waiting_ > 0;
  lk.unlock();
  if (wake) cv_.notify_one();
  // A reaper stopped meanwhile keeps nothing; the surplus then goes at
  // later returns, as without one.
  if (watch) (void)reaper_->Watch(self_, *watch);
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    for (auto& i : idle_) drop.push_back(std::move(i.conn));
    idle_.clear();
    // Once Close returns no idle connection of this pool is open: the
    // file may be moved next.
    reaped_cv_.wait(lk, [&] { return !reaping_; });
  }
  cv_.notify_all();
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

}  // namespace taskwren::orm::detail
