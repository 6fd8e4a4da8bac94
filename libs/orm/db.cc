// The handle: opening the file and starting SQLite's process-wide set-up,
// sessions and the connection each operation runs on, closing, the checks
// that the file is still the one at the path, and the data version.
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "libs/log/log.h"
#include "libs/orm/internal.h"

namespace taskwren::orm {
namespace detail {

DBState::DBState(std::string path, Options o)
    : opts(std::move(o)),
      pool(std::move(path), static_cast<int>(opts.busy_timeout.count()), opts.max_open, opts.max_idle,
           opts.idle_timeout, opts.journal_size_limit, opts.reaper),
      hooks(std::make_shared<const std::vector<HookEntry>>()) {}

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

}  // namespace detail

using detail::DBState;
using detail::SessionAccess;

namespace {
// Also the size of each block the journal takes in memory, so under the
// process's mmap threshold (libs/alloc): a mapped block costs a page
// fault per page.
constexpr int kStatementJournalInMemory = 2 << 20;
}  // namespace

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
    if (!detail::WrapSQLiteAllocator())
      log::Println("orm: SQLite started before the first database; allocation deadlines do nothing");
    // Past its room in memory a journal goes to its file in blocks of that
    // size, larger than the unix VFS writes in one call. Only a missing
    // default VFS can fail this, and then no file opens at all.
    if (!detail::InstallSplitJournalVfs())
      log::Println("ERROR orm: the journal VFS could not be registered; large statement journals will fail");
  });
  bool log_all = opts.log_statements;
  auto state = std::make_shared<DBState>(path, std::move(opts));
  state->pool.SetSelf(std::shared_ptr<detail::Pool>(state, &state->pool));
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

}  // namespace taskwren::orm
