#pragma once
// The table layer over SQLite: a connection pool, chained queries with the
// soft-deletion scope, row-time stamping, list saves (insert-or-update by
// primary key), insert-or-ignore, transactions pinned to one connection,
// raw SQL, schema migration and inspection, hooks after writes, and the
// statement log (failed and slow statements; every one in debug mode).
//
// A DB is a cheap, copyable handle onto shared state; a Tx is a Session
// pinned to one connection. Both offer the same operations through Session,
// so helpers that take `const orm::Session&` work inside or outside a
// transaction. A Session (and the Query made from it) is safe to use from
// several threads when it is a DB; a Tx belongs to one thread at a time.
//
// Every connection has the SQL function instant_key(t): a stored time (text
// with any offset, or Unix seconds) as a text that sorts by instant, NULL
// when unreadable. Compare time columns with a bound through it on both
// sides, "instant_key(updated_at) > instant_key(?)", never as raw texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/table.h"
#include "libs/orm/value.h"
#include "libs/timeutil/time.h"

struct sqlite3_stmt;

namespace taskwren::orm {

// Errors ---------------------------------------------------------------------

// Kind and message of the not-found result of First/Take/RawScalar.
inline constexpr std::string_view kNotFound = "record not found";
// Kind of errors reported by SQLite; they carry their SQLiteCodes.
inline constexpr std::string_view kSQLiteError = "sqlite";
// Kind of the layer's own errors (no codes).
inline constexpr std::string_view kOrmError = "orm";

// The result codes of a failed SQLite call.
struct SQLiteCodes {
  int code = 0;           // primary result code, e.g. 19 SQLITE_CONSTRAINT
  int extended_code = 0;  // e.g. 2067 SQLITE_CONSTRAINT_UNIQUE
  int system_errno = 0;
};

bool IsNotFound(const Error& e);
Error NotFoundError();
// The codes of an SQLite error (also through wraps), else nullopt.
std::optional<SQLiteCodes> SQLiteErrorCodes(const Error& e);
// A UNIQUE or PRIMARY KEY constraint violation.
bool IsUniqueViolation(const Error& e);

// Times ----------------------------------------------------------------------

// Times are stored as text in the server's zone with a four-digit year, so
// a stored instant must stay within years 1 to 9999 in every zone: the zero
// time, or a day's margin inside that range. Any other could be written but
// never read back, and would break every later read of its row. Every write
// refuses one (kind "orm", naming the time and the column), writing nothing;
// records bound from client bodies check it up front (json AcceptTimes).
bool IsStorableTime(const timeutil::Time& t);

// Options and hooks ----------------------------------------------------------

namespace detail {
class ReaperCore;
}  // namespace detail
// How handles reach the process's reaper of idle connections (reaper.h).
using ReaperLink = std::shared_ptr<detail::ReaperCore>;

struct Options {
  std::chrono::milliseconds busy_timeout{5000};
  // Statements at least this slow are logged as slow.
  std::chrono::milliseconds slow_threshold{200};
  // Statement-logging mode from the start (see Session::Debug()).
  bool log_statements = false;
  // Where log entries go; each call gets one whole entry, under a lock (the
  // sink must not use the database). Default: standard output.
  std::function<void(std::string_view)> log_sink;
  // The clock for row-time stamps and soft deletion. Default: timeutil::Now.
  std::function<timeutil::Time()> clock;
  int max_open = 100;
  int max_idle = 10;
  // Idle connections beyond max_idle (up to max_open) are closed once they
  // have sat unused this long.
  std::chrono::milliseconds idle_timeout{60000};
  // Closes those once stale (Reaper::link(), reaper.h). Null, or once the
  // Reaper is gone: they close at later returns to the pool.
  ReaperLink reaper;
  // PRAGMA journal_size_limit on every connection, in bytes: once a
  // checkpoint has run, the -wal (or rollback journal) is cut back to this.
  // Negative: no limit (SQLite's default).
  int64_t journal_size_limit = -1;
  // A shared commit (TxMode::Shared) is handed on to further writers only
  // this long after the first of its writers began to wait for it.
  std::chrono::milliseconds shared_commit_span{4};
};

enum class HookOp { Create, Update, Delete };

// What a write through a record type touched. `model` is the record written
// (Create, Save), the list written (ListSave, InsertOrIgnore: `count`
// records), or a default-constructed record naming the table (update and
// delete by condition).
struct HookEvent {
  HookOp op;
  std::string_view table;
  const void* model;
  std::type_index type;
  size_t count;
  bool is_list;
  int64_t rows_affected;

  template <class T>
  const T* As() const {
    return !is_list && type == typeid(T) ? static_cast<const T*>(model) : nullptr;
  }
  template <class T>
  std::span<const T> AsList() const {
    if (!is_list || type != typeid(T)) return {};
    return {static_cast<const T*>(model), count};
  }
};
using Hook = std::function<void(const HookEvent&)>;

// Shared: an immediate transaction whose commit may be shared with other
// shared writers of this handle. While one of them waits for the writer
// lock as it commits, the open transaction is handed to it instead of
// committed, and the last one commits for all: one sync of the file for
// the lot. Each is all-or-nothing on its own (those handed the transaction
// run in a savepoint), and Commit returns only once the commit that holds
// its writes is done, with that commit's result. A failure that ends the
// whole transaction (SQLite rolls back by itself after some I/O and
// full-disk errors) fails every one of them. Only for writers that hold no
// lock another writer may need while they wait for that commit, which the
// two kinds of lock below check. What a writer sets on its connection (a
// PRAGMA) goes on with the transaction to the writers after it: such a
// setting is undone inside the work.
enum class TxMode { Immediate, Deferred, Shared };

// Locks around shared commits. A shared writer whose transaction went on
// to the writers after it waits for their commit, holding what it holds;
// the chain is free of deadlock while none of them needs any of that. Each
// lock a writer may hold or take is of one of these kinds, and the rule is
// checked on every use:
//  - InnerMutex: may be taken by code that runs inside write transactions
//    (hooks, log sinks). A thread holding one is refused a shared
//    transaction (Begin or Transaction with TxMode::Shared fail).
//  - OuterMutex: may be held across shared commits (one user's exchanges
//    in turn). Taking one inside a write transaction, in the work given to
//    Transaction, throws std::logic_error: no writer of a chain waits for it.
class InnerMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};
class OuterMutex {
 public:
  void lock();
  bool try_lock();
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct ColumnInfo {  // one row of PRAGMA table_info
  int cid = 0;
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;
  int pk = 0;  // position in the primary key, 0 when not part of it
};

struct ListSaveOptions {
  // Rows per statement; capped so a statement stays well under SQLite's
  // variable limit (30000 values). 0: 50 rows, the fastest in bench/orm.
  size_t chunk_rows = 0;
  // When set, an existing row is only overwritten while this column of the
  // stored row equals the incoming one (DO UPDATE ... WHERE excluded.c = t.c);
  // other rows are left unchanged and not counted.
  std::string guard_column;
};

class Session;
class Tx;
class DB;
template <class T>
class Query;

namespace detail {
struct DBState;
struct TxState;
struct HandedTx;
struct SessionAccess;

// Appends default-constructed elements to a caller's vector.
struct RowSink {
  void* ctx;
  void* (*add)(void* ctx);
};
template <class T>
RowSink SinkFor(std::vector<T>& v) {
  return RowSink{&v, [](void* c) -> void* { return &static_cast<std::vector<T>*>(c)->emplace_back(); }};
}
template <class T>
const T& Bare() {
  static const T bare{};
  return bare;
}
// The i-th record of a list of pointers to T.
using RefFn = void* (*)(const void* refs, size_t i);
template <class T>
void* RefAt(const void* refs, size_t i) {
  return static_cast<T* const*>(refs)[i];
}
// The records of a write: an array of them, or a list of pointers.
struct Records {
  void* base = nullptr;
  size_t stride = 0;
  const void* refs = nullptr;
  RefFn ref_at = nullptr;

  void* operator[](size_t i) const {
    return refs != nullptr ? ref_at(refs, i) : static_cast<char*>(base) + stride * i;
  }
};
// A one-column descriptor for reading scalars into V.
const TableDef& ScalarDef(Kind kind);

enum class FindMode { All, First, Take };
class QueryCore;
}  // namespace detail

// One result row handed to Query::Each, read in place: texts point into the
// statement and are valid during the call only.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int Columns() const;
  std::string_view Name(int col) const;
  bool IsNull(int col) const;
  bool IsText(int col) const;
  bool IsInteger(int col) const;
  // The stored bytes of a text column.
  std::string_view Text(int col) const;
  int64_t Integer(int col) const;
  // The column read the way Find reads it into a member of type V, with the
  // same conversions and errors.
  template <class V>
  Status Read(int col, V& out) const {
    return ReadAs(col, KindOf<V>(), &out);
  }
  // The instant instant_key(column) sorts by; nullopt where it gives NULL.
  std::optional<absl::Time> Instant(int col) const;

 private:
  Status ReadAs(int col, Kind kind, void* out) const;
  sqlite3_stmt* s_;
};
using RowFunc = std::function<Status(const Row&)>;

// Session --------------------------------------------------------------------

class Session {
 public:
  Session() = default;
  bool valid() const { return db_ != nullptr; }
  bool in_transaction() const { return tx_ != nullptr; }
  // A copy that logs every statement it runs (debug level), placeholders
  // only.
  Session Debug() const;

  // Chained queries on T's table.
  template <Mapped T>
  Query<T> Model() const {
    return Query<T>(*this, T::OrmTable());
  }
  template <class T>
  Query<T> Model(const Table<T>& table) const {
    return Query<T>(*this, table);
  }

  // Inserts one record: created_at = now unless set, updated_at = now; an
  // auto-increment key left at 0 is filled in from the database.
  template <Mapped T>
  Status Create(T& rec) const {
    return CreateCore(T::OrmTable(), &rec);
  }
  // Writes the whole record: a zero auto-increment key creates it, else an
  // insert-or-update by key (created_at of an existing row kept).
  template <Mapped T>
  Status Save(T& rec) const {
    return SaveCore(T::OrmTable(), &rec);
  }
  // Insert-or-update of many records keyed by the primary key: an existing
  // row gets every column but the key and created_at. Stamps the records
  // (updated_at = now, created_at = now when zero). Chunked; several chunks
  // run in one transaction. Gives the number of rows written. Auto-increment
  // keys left at 0 are inserted as new rows but not filled back.
  template <Mapped T>
  Result<int64_t> ListSave(std::span<T> recs, const ListSaveOptions& opts = {}) const {
    return ListSaveCore(T::OrmTable(), detail::Records{.base = recs.data(), .stride = sizeof(T)}, recs.size(), opts);
  }
  template <Mapped T>
  Result<int64_t> ListSave(std::vector<T>& recs, const ListSaveOptions& opts = {}) const {
    return ListSave(std::span<T>(recs), opts);
  }
  // The same for records that lie elsewhere, one pointer each: they are
  // bound where they are, without a copy into a list. Hooks hear each
  // record as a list of one.
  template <Mapped T>
  Result<int64_t> ListSave(std::span<T* const> recs, const ListSaveOptions& opts = {}) const {
    return ListSaveCore(T::OrmTable(), detail::Records{.refs = recs.data(), .ref_at = &detail::RefAt<T>}, recs.size(),
                        opts);
  }
  template <Mapped T>
  Result<int64_t> ListSave(const std::vector<T*>& recs, const ListSaveOptions& opts = {}) const {
    return ListSave(std::span<T* const>(recs), opts);
  }
  // Inserts, skipping records that conflict (on `conflict_columns`, or on
  // any uniqueness constraint when empty). Gives the number inserted. A
  // single record's auto-increment key is filled in when it was inserted.
  template <Mapped T>
  Result<int64_t> InsertOrIgnore(std::span<T> recs, const std::vector<std::string>& conflict_columns = {}) const {
    return InsertOrIgnoreCore(T::OrmTable(), recs.data(), sizeof(T), recs.size(), conflict_columns);
  }
  template <Mapped T>
  Result<int64_t> InsertOrIgnore(T& rec, const std::vector<std::string>& conflict_columns = {}) const {
    return InsertOrIgnore(std::span<T>(&rec, 1), conflict_columns);
  }

  // Raw SQL with "?" (lists expand) and "@name"/":name"/"$name" (Named())
  // parameters. Raw SQL gets no soft-deletion scope, no stamps, no hooks.
  // Exec gives the number of rows changed; several statements may be given
  // (separated by ";"), arguments are consumed in order across them.
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, A&&... args) const {
    return ExecCore(sql, Args{Arg(std::forward<A>(args))...});
  }
  Result<int64_t> Exec(std::string_view sql, Args args) const { return ExecCore(sql, std::move(args)); }
  template <class... A>
  Result<ResultSet> Raw(std::string_view sql, A&&... args) const {
    return RawCore(sql, Args{Arg(std::forward<A>(args))...});
  }
  Result<ResultSet> Raw(std::string_view sql, Args args) const { return RawCore(sql, std::move(args)); }
  // Rows scanned into records by column name (unknown columns ignored).
  template <Mapped U, class... A>
  Result<std::vector<U>> RawScan(std::string_view sql, A&&... args) const {
    std::vector<U> out;
    auto st = RawScanCore(U::OrmTable(), detail::SinkFor(out), sql, Args{Arg(std::forward<A>(args))...}, false);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  template <Mapped U>
  Result<std::vector<U>> RawScan(std::string_view sql, Args args) const {
    std::vector<U> out;
    auto st = RawScanCore(U::OrmTable(), detail::SinkFor(out), sql, std::move(args), false);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  // First column of the first row; NULL reads as V's zero (use an optional
  // V to see NULL); no row gives the not-found error.
  template <class V, class... A>
  Result<V> RawScalar(std::string_view sql, A&&... args) const {
    std::vector<V> out;
    auto st =
        RawScanCore(detail::ScalarDef(KindOf<V>()), detail::SinkFor(out), sql, Args{Arg(std::forward<A>(args))...}, true);
    if (!st) return std::unexpected(st.error());
    return std::move(out.front());
  }

  // Transactions. BEGIN IMMEDIATE (writers) or BEGIN (Deferred, readers).
  // Inside a transaction, Begin/Transaction nest with savepoints.
  Result<Tx> Begin(TxMode mode = TxMode::Immediate) const;
  // Commits when fn succeeds; rolls back when it fails or throws (the
  // exception is rethrown). Use the Tx it gets for the work inside.
  Status Transaction(const std::function<Status(Tx&)>& fn, TxMode mode = TxMode::Immediate) const;
  Status ReadTransaction(const std::function<Status(Tx&)>& fn) const { return Transaction(fn, TxMode::Deferred); }

  // Schema. Migrate creates a missing table (columns, keys, defaults,
  // indexes) and adds missing columns and indexes to an existing one; it
  // never drops or changes anything.
  template <Mapped T>
  Status AutoMigrate() const {
    return Migrate(T::OrmTable());
  }
  Status Migrate(const TableDef& table) const;
  Result<bool> HasTable(std::string_view table) const;
  Result<bool> HasColumn(std::string_view table, std::string_view column) const;
  // The declared type as stored ("" when the column or table is absent).
  Result<std::string> ColumnType(std::string_view table, std::string_view column) const;
  Result<bool> HasIndex(std::string_view table, std::string_view index) const;
  Result<std::vector<ColumnInfo>> TableInfo(std::string_view table) const;

  // "SELECT 1" on a connection.
  Status Ping() const;

 protected:
  friend struct detail::SessionAccess;
  friend class detail::QueryCore;

  Status CreateCore(const TableDef& t, void* rec) const;
  Status SaveCore(const TableDef& t, void* rec) const;
  Result<int64_t> ListSaveCore(const TableDef& t, const detail::Records& recs, size_t n,
                               const ListSaveOptions& opts) const;
  Result<int64_t> InsertOrIgnoreCore(const TableDef& t, void* base, size_t stride, size_t n,
                                     const std::vector<std::string>& conflict) const;
  Result<int64_t> ExecCore(std::string_view sql, Args args) const;
  Result<ResultSet> RawCore(std::string_view sql, Args args) const;
  Status RawScanCore(const TableDef& into, detail::RowSink sink, std::string_view sql, Args args,
                     bool single) const;
  // The transaction another shared writer handed over (TxMode::Shared).
  Result<Tx> JoinHanded(detail::HandedTx&& handed) const;

  std::shared_ptr<detail::DBState> db_;
  std::shared_ptr<detail::TxState> tx_;
  bool debug_ = false;
};

// Transaction ----------------------------------------------------------------

// An open transaction (or savepoint). Destroying it without Commit rolls it
// back. Sessions and queries copied from it fail once it has ended.
class Tx : public Session {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Status Commit();
  Status Rollback();

 private:
  friend class Session;
  Tx(Session s, std::string savepoint) : Session(std::move(s)), savepoint_(std::move(savepoint)) {}
  std::string savepoint_;  // empty for the outermost transaction
  bool done_ = false;
};

// Database handle ------------------------------------------------------------

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  size_t cached_statement_bytes = 0;  // over the idle connections
};

class DB : public Session {
 public:
  DB() = default;
  // Opens the file (created when missing) and checks it with one connection.
  // Every connection gets the busy time-out; the journal mode is the
  // caller's ("PRAGMA journal_mode=WAL").
  static Result<DB> Open(const std::string& path, Options opts = {});

  // Closes idle connections now and busy ones when they come back; every
  // later use of this handle (and its copies) fails. Closing twice is fine.
  Status Close() const;
  bool closed() const;
  // True once the handle found that its file is no longer the one at its
  // path (deleted, renamed, or another put in its place). From then on it
  // refuses new connections, and every write made through it fails after
  // it ran (it went into a file nobody will open again), with the codes
  // SQLite gives such writes (8, 1032). Reads still work; the owner is
  // expected to close it and open the path again.
  bool moved() const;
  // Asks the engine now whether the file is still the one at the path
  // (SQLITE_FCNTL_HAS_MOVED); an error when it is not (or no connection
  // could be had), and moved() is set.
  Status CheckFile() const;
  const std::string& path() const;

  void SetMaxOpenConns(int n) const;
  void SetMaxIdleConns(int n) const;
  PoolStats Stats() const;

  DB Debug() const;

  // Hooks run after each successful create, update or delete made through
  // record types (not raw SQL) on this handle, its copies and transactions,
  // on the writing thread. A hook of the same op and name is replaced.
  void AddHook(HookOp op, std::string name, Hook fn) const;
  void RemoveHook(HookOp op, std::string_view name) const;

  // A number that stays the same while no commit to the file became visible,
  // and changes once one did, whoever made it: a connection of this handle
  // or of another one, or another process. What was read after seeing the
  // number N is still current while the number is N (the file itself being
  // replaced under the handle is not seen). Numbers of one process only
  // grow, across handles too. Costs one short statement on one of a few
  // connections of its own that never write (one per group of threads, so
  // callers do not queue behind each other).
  Result<uint64_t> DataVersion() const;
};

namespace detail {
class QueryCore {
 public:
  QueryCore(const Session& s, const TableDef* table);

  void AddWhere(std::string_view sql, Args args);
  void AddJoin(std::string_view sql, Args args);
  void AddOrder(std::string_view sql);
  void SetGroup(std::string_view sql);
  void SetSelect(std::string_view sql);
  void SetLimit(int64_t n) { limit_ = n; }
  void SetOffset(int64_t n) { offset_ = n; }
  void SetDistinct() { distinct_ = true; }
  void SetUnscoped() { unscoped_ = true; }

  Status Find(const TableDef& into, RowSink sink, FindMode mode) const;
  Result<int64_t> Count(std::string_view expr) const;
  Status Pluck(std::string_view column, Kind kind, RowSink sink) const;
  Result<ResultSet> Rows() const;
  Status Each(const RowFunc& fn) const;
  Result<int64_t> Update(const Assignments& set, const void* bare) const;
  Result<int64_t> UpdateFromRecord(const void* rec, const void* bare) const;
  Result<int64_t> Delete(const void* bare) const;

 private:
  // The whole SELECT over this table's own columns (or the chosen ones).
  std::string SelectSQL(Args& args) const;
  Session session_;
  const TableDef* table_;
  std::string select_, joins_, order_, group_;
  std::vector<std::string> wheres_;
  Args join_args_, where_args_;
  int64_t limit_ = -1, offset_ = -1;
  bool distinct_ = false, unscoped_ = false;
};
}  // namespace detail

// Query ----------------------------------------------------------------------

// A chained query on T's table. Conditions are SQL fragments with "?"
// placeholders, joined with AND; on soft-deleted tables every read, update
// and delete adds `<table>.deleted_at IS NULL` unless Unscoped().
template <class T>
class Query {
 public:
  Query(const Session& s, const Table<T>& table) : core_(s, &table), table_(&table) {}

  template <class... A>
  Query& Where(std::string_view sql, A&&... args) {
    core_.AddWhere(sql, Args{Arg(std::forward<A>(args))...});
    return *this;
  }
  Query& Where(std::string_view sql, Args args) {
    core_.AddWhere(sql, std::move(args));
    return *this;
  }
  // A raw join fragment: "JOIN order_items ON missions.mission_id = order_items.id".
  template <class... A>
  Query& Joins(std::string_view sql, A&&... args) {
    core_.AddJoin(sql, Args{Arg(std::forward<A>(args))...});
    return *this;
  }
  Query& Order(std::string_view sql) {  // appended: Order("a DESC").Order("b")
    core_.AddOrder(sql);
    return *this;
  }
  Query& Group(std::string_view sql) {
    core_.SetGroup(sql);
    return *this;
  }
  Query& Select(std::string_view columns) {  // raw select list
    core_.SetSelect(columns);
    return *this;
  }
  Query& Distinct() {
    core_.SetDistinct();
    return *this;
  }
  Query& Limit(int64_t n) {
    core_.SetLimit(n);
    return *this;
  }
  Query& Offset(int64_t n) {
    core_.SetOffset(n);
    return *this;
  }
  // Drops the soft-deletion scope: reads see deleted rows, Delete removes.
  Query& Unscoped() {
    core_.SetUnscoped();
    return *this;
  }

  Result<std::vector<T>> Find() const {
    std::vector<T> out;
    auto st = core_.Find(*table_, detail::SinkFor(out), detail::FindMode::All);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  // The first row ordered by the primary key (after any Order given).
  Result<T> First() const { return One(detail::FindMode::First); }
  // One row in no particular order.
  Result<T> Take() const { return One(detail::FindMode::Take); }
  // Rows scanned into another record type by column name, e.g. a join row.
  template <Mapped U>
  Result<std::vector<U>> Scan() const {
    std::vector<U> out;
    auto st = core_.Find(U::OrmTable(), detail::SinkFor(out), detail::FindMode::All);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  Result<ResultSet> Rows() const { return core_.Rows(); }
  // Hands each row to fn as it is stepped, with no record in between: the
  // select list (the table's columns in declaration order unless Select
  // gave one), the conditions, order and limit as Find uses them. A failure
  // of fn ends the statement and is the result.
  Status Each(const RowFunc& fn) const { return core_.Each(fn); }
  // COUNT(expr) over the FROM, joins and conditions (order, limit and offset
  // ignored); with Group or Distinct the grouped rows are counted.
  Result<int64_t> Count(std::string_view expr = "*") const { return core_.Count(expr); }
  template <class V>
  Result<std::vector<V>> Pluck(std::string_view column) const {
    std::vector<V> out;
    auto st = core_.Pluck(column, KindOf<V>(), detail::SinkFor(out));
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // Update by condition (conditions required); updated_at = now is added
  // unless the assignments set it. Gives the number of rows changed.
  Result<int64_t> Update(const Assignments& set) const { return core_.Update(set, &detail::Bare<T>()); }
  Result<int64_t> Update(std::string column, Arg value) const {
    return core_.Update(Assignments{{std::move(column), std::move(value)}}, &detail::Bare<T>());
  }
  // Assigns the record's non-zero columns (not the key or row times).
  Result<int64_t> UpdateNonZero(const T& rec) const { return core_.UpdateFromRecord(&rec, &detail::Bare<T>()); }
  // Soft-deleted tables: deleted_at = now on matching live rows; otherwise
  // (or Unscoped) DELETE. Conditions required.
  Result<int64_t> Delete() const { return core_.Delete(&detail::Bare<T>()); }

 private:
  Result<T> One(detail::FindMode mode) const {
    std::vector<T> out;
    auto st = core_.Find(*table_, detail::SinkFor(out), mode);
    if (!st) return std::unexpected(st.error());
    return std::move(out.front());
  }
  detail::QueryCore core_;
  const Table<T>* table_;
};

}  // namespace taskwren::orm
