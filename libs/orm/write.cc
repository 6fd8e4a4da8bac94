// Record writes: create, save, list save (insert-or-update by key) and
// insert-or-ignore. Rows are bound straight from the records into cached
// multi-row statements; only time texts are formatted, into one scratch
// buffer per call.
#include <fmt/format.h>

#include <algorithm>

#include "libs/orm/internal.h"
#include "libs/timeutil/dbtime.h"

namespace taskwren::orm {
namespace detail {
namespace {

// Well below SQLite's variable limit (32766 since 3.32).
constexpr size_t kVariableBudget = 30000;
// Rows per statement by default. Preparing a statement costs about as much
// per row as running it, so very long statements lose on a cold statement
// cache; around fifty rows was fastest in bench/orm, cold and warm.
constexpr size_t kDefaultChunkRows = 50;
// Remainders up to this many rows keep their statements cached.
constexpr size_t kCachedRemainderRows = 16;

Error NoTable() { return OrmError("orm: this record type has no table"); }

void* At(void* base, size_t stride, size_t i) { return static_cast<char*>(base) + stride * i; }

void Stamp(const TableDef& t, void* rec, const timeutil::Time& now) {
  if (const ColumnDef* c = t.RoleColumn(Role::CreatedAt)) {
    auto* f = static_cast<timeutil::Time*>(Field(rec, *c));
    if (f->IsZero()) *f = now;
  }
  if (const ColumnDef* u = t.RoleColumn(Role::UpdatedAt)) *static_cast<timeutil::Time*>(Field(rec, *u)) = now;
}

bool IsTimeKind(Kind k) { return k == Kind::Time || k == Kind::OptTime; }

// A time column's value; null for an absent optional.
const timeutil::Time* TimeOf(const ColumnDef& c, const void* rec) {
  const void* f = Field(rec, c);
  if (c.kind == Kind::Time) return static_cast<const timeutil::Time*>(f);
  const auto& o = *static_cast<const std::optional<timeutil::Time>*>(f);
  return o ? &*o : nullptr;
}

constexpr size_t kMaxCachedTimeColumns = 8;

struct Written {
  int64_t changes = 0;
  int64_t last_rowid = 0;
};

// Binds `rows` records from `first` in column order and runs the statement.
struct RowBinder {
  std::string_view table;
  const std::vector<const ColumnDef*>& cols;
  size_t time_cols;
  std::vector<char>& scratch;

  Status Bind(sqlite3_stmt* s, const Records& recs, size_t first, size_t rows) const {
    int idx = 1;
    char* slot = scratch.data();
    // The last text of each time column in this chunk: the row stamps of a
    // list are one instant, formatted once and bound again from its slot
    // (which lives until the chunk's statement has run).
    struct Formatted {
      const timeutil::Time* at = nullptr;
      const char* text = nullptr;
      size_t size = 0;
    };
    Formatted last[kMaxCachedTimeColumns];
    for (size_t r = 0; r < rows; ++r) {
      const void* rec = recs[first + r];
      size_t time_col = 0;
      for (const ColumnDef* c : cols) {
        int rc;
        if (c->auto_increment && IsZeroColumn(*c, rec)) {
          rc = sqlite3_bind_null(s, idx);
        } else if (IsTimeKind(c->kind)) {
          if (auto ok = CheckStorable(*c, rec, table); !ok) return ok;
          const timeutil::Time* t = TimeOf(*c, rec);
          Formatted* cached = time_col < kMaxCachedTimeColumns ? &last[time_col] : nullptr;
          ++time_col;
          if (t == nullptr) {
            rc = sqlite3_bind_null(s, idx);
          } else if (cached != nullptr && cached->at != nullptr && *cached->at == *t) {
            rc = sqlite3_bind_text64(s, idx, cached->text, cached->size, SQLITE_STATIC, SQLITE_UTF8);
          } else {
            const size_t n = timeutil::FormatDBTimeTo(*t, slot);
            rc = sqlite3_bind_text64(s, idx, slot, n, SQLITE_STATIC, SQLITE_UTF8);
            if (cached != nullptr) *cached = {t, slot, n};
          }
          slot += timeutil::kDBTimeMaxLen;
        } else {
          rc = BindColumn(s, idx, *c, rec, nullptr);
        }
        if (rc != SQLITE_OK) return std::unexpected(SQLiteError(sqlite3_db_handle(s), rc));
        ++idx;
      }
    }
    return {};
  }
};

// Runs `sql` for `rows` records; `st` holds its prepared statement across
// calls (prepared here the first time), so chunks of one shape share it
// even when it is too big for the connection's cache.
Result<Written> Step(const Session& s, Conn& c, std::string_view sql, Stmt& st, bool cache, const RowBinder& binder,
                     const Records& recs, size_t first, size_t rows) {
  StatementLog log(s);
  auto fail = [&](Error e) -> Result<Written> {
    log.Done(sql, -1, &e);
    return std::unexpected(std::move(e));
  };
  if (st.get() == nullptr) {
    auto p = Prepare(c, sql, nullptr, cache);
    if (!p) return fail(p.error());
    st = std::move(*p);
  } else {
    sqlite3_reset(st.get());
  }
  if (auto b = binder.Bind(st.get(), recs, first, rows); !b) return fail(b.error());
  AutocommitWrite writing;
  DBState* db = SessionAccess::db(s);
  if (auto w = writing.Enter(db->writer, st.get(), db->opts.busy_timeout); !w) return fail(w.error());
  HolderStatement marked = HolderStatementOf(s, writing);
  int64_t before = sqlite3_total_changes64(c.db);
  const bool autocommit_write = !sqlite3_stmt_readonly(st.get()) && sqlite3_get_autocommit(c.db) != 0;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) break;
    NoteFailure(c, rc);
    return fail(SQLiteError(c.db, rc));
  }
  marked.Succeeded();
  if (autocommit_write) {
    if (auto kept = CheckWriteKept(db, c); !kept) return fail(kept.error());
  }
  Written w;
  w.changes = sqlite3_total_changes64(c.db) - before;
  w.last_rowid = sqlite3_last_insert_rowid(c.db);
  sqlite3_reset(st.get());
  log.Done(sql, w.changes, nullptr);
  return w;
}

Result<Written> Step(const Session& s, Conn& c, std::string_view sql, const RowBinder& binder, const Records& recs,
                     size_t first, size_t rows) {
  Stmt st;
  return Step(s, c, sql, st, true, binder, recs, first, rows);
}

void AppendColumnList(std::string& sql, const std::vector<const ColumnDef*>& cols) {
  sql.push_back('(');
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) sql.push_back(',');
    AppendIdent(sql, cols[i]->name);
  }
  sql.push_back(')');
}

void AppendValues(std::string& sql, size_t rows, size_t ncols) {
  sql.append(" VALUES ");
  sql.reserve(sql.size() + rows * (ncols * 2 + 3) + 256);
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) sql.push_back(',');
    sql.push_back('(');
    for (size_t i = 0; i < ncols; ++i) {
      if (i > 0) sql.push_back(',');
      sql.push_back('?');
    }
    sql.push_back(')');
  }
}

// The conflict clause of a list save or insert-or-ignore.
struct Conflict {
  std::string text;  // " ON CONFLICT ... DO ..."
};

Result<Conflict> UpsertClause(const TableDef& t, const std::string& guard) {
  auto keys = t.KeyColumns();
  if (keys.empty()) return std::unexpected(OrmError("orm: list save of " + t.name() + " needs a primary key"));
  if (!guard.empty() && t.FindColumn(guard) == nullptr)
    return std::unexpected(OrmError("orm: no column " + guard + " in " + t.name()));
  Conflict c;
  c.text = " ON CONFLICT ";
  AppendColumnList(c.text, keys);
  std::string set;
  for (const auto& col : t.columns()) {
    if (col.role == Role::CreatedAt) continue;
    if (std::find(keys.begin(), keys.end(), &col) != keys.end()) continue;
    if (!set.empty()) set.push_back(',');
    AppendIdent(set, col.name);
    set.append("=excluded.");
    AppendIdent(set, col.name);
  }
  if (set.empty()) {
    c.text.append(" DO NOTHING");
    return c;
  }
  c.text.append(" DO UPDATE SET ").append(set);
  if (!guard.empty()) {
    c.text.append(" WHERE excluded.");
    AppendIdent(c.text, guard);
    c.text.append("=");
    AppendQualified(c.text, t.name(), guard);
  }
  return c;
}

Result<Conflict> IgnoreClause(const TableDef& t, const std::vector<std::string>& cols) {
  Conflict c;
  c.text = " ON CONFLICT";
  if (!cols.empty()) {
    c.text.append(" (");
    for (size_t i = 0; i < cols.size(); ++i) {
      if (t.FindColumn(cols[i]) == nullptr)
        return std::unexpected(OrmError("orm: no column " + cols[i] + " in " + t.name()));
      if (i > 0) c.text.push_back(',');
      AppendIdent(c.text, cols[i]);
    }
    c.text.push_back(')');
  }
  c.text.append(" DO NOTHING");
  return c;
}

size_t ChunkRows(size_t wanted, size_t ncols) {
  size_t cap = std::max<size_t>(1, kVariableBudget / std::max<size_t>(1, ncols));
  return std::min(wanted == 0 ? kDefaultChunkRows : wanted, cap);
}

// Writes n records in chunks of `chunk` rows with one statement shape.
Result<Written> WriteChunks(const Session& s, const TableDef& t, const Records& recs, size_t n, size_t chunk,
                            std::string_view conflict) {
  std::vector<const ColumnDef*> cols;
  size_t time_cols = 0;
  for (const auto& c : t.columns()) {
    cols.push_back(&c);
    if (IsTimeKind(c.kind)) ++time_cols;
  }
  auto conn = Acquire(s);
  if (!conn) return std::unexpected(conn.error());
  std::vector<char> scratch(std::max<size_t>(1, std::min(chunk, n) * time_cols * timeutil::kDBTimeMaxLen));
  RowBinder binder{t.name(), cols, time_cols, scratch};
  auto build = [&](size_t rows) {
    std::string sql = "INSERT INTO ";
    AppendIdent(sql, t.name());
    sql.push_back(' ');
    AppendColumnList(sql, cols);
    AppendValues(sql, rows, cols.size());
    sql.append(conflict);
    return sql;
  };
  Written total;
  std::string sql_full, sql_last;
  Stmt st_full, st_last;
  for (size_t first = 0; first < n; first += chunk) {
    size_t rows = std::min(chunk, n - first);
    std::string& sql = rows == chunk ? sql_full : sql_last;
    Stmt& st = rows == chunk ? st_full : st_last;
    if (sql.empty()) sql = build(rows);
    // Full chunks share one shape; a longer remainder has a shape of its
    // own per row count and is not kept, so the cache holds a few shapes
    // per table however the sizes vary.
    const bool cache = rows == chunk || rows <= kCachedRemainderRows;
    auto w = Step(s, **conn, sql, st, cache, binder, recs, first, rows);
    if (!w) return std::unexpected(w.error());
    total.changes += w->changes;
    total.last_rowid = w->last_rowid;
  }
  return total;
}

// Runs `fn` inside a transaction unless the session already is one or the
// write is a single statement.
Result<Written> MaybeInTx(const Session& s, bool needs_tx,
                          const std::function<Result<Written>(const Session&)>& fn) {
  if (!needs_tx || s.in_transaction()) return fn(s);
  Written out;
  auto st = s.Transaction([&](Tx& tx) -> Status {
    auto w = fn(tx);
    if (!w) return std::unexpected(w.error());
    out = *w;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

void SetRowid(const ColumnDef& c, void* rec, int64_t id) {
  if (c.kind == Kind::Int) *static_cast<int*>(Field(rec, c)) = static_cast<int>(id);
  else if (c.kind == Kind::Int64) *static_cast<int64_t*>(Field(rec, c)) = id;
}

}  // namespace
}  // namespace detail

using namespace detail;

Status Session::CreateCore(const TableDef& t, void* rec) const {
  if (t.name().empty()) return std::unexpected(NoTable());
  if (!db_) return std::unexpected(OrmError("orm: no database handle"));
  Stamp(t, rec, db_->Now());
  const ColumnDef* id = t.AutoIncrementColumn();
  bool fill_id = id != nullptr && IsZeroColumn(*id, rec);
  std::vector<const ColumnDef*> cols;
  size_t time_cols = 0;
  for (const auto& c : t.columns()) {
    if (fill_id && &c == id) continue;
    cols.push_back(&c);
    if (IsTimeKind(c.kind)) ++time_cols;
  }
  std::string sql = "INSERT INTO ";
  AppendIdent(sql, t.name());
  sql.push_back(' ');
  AppendColumnList(sql, cols);
  AppendValues(sql, 1, cols.size());
  auto conn = Acquire(*this);
  if (!conn) return std::unexpected(conn.error());
  std::vector<char> scratch(std::max<size_t>(1, time_cols * timeutil::kDBTimeMaxLen));
  RowBinder binder{t.name(), cols, time_cols, scratch};
  auto w = Step(*this, **conn, sql, binder, Records{.base = rec}, 0, 1);
  if (!w) return std::unexpected(w.error());
  if (fill_id) SetRowid(*id, rec, w->last_rowid);
  RunHooks(*this, HookOp::Create, t, rec, 1, false, w->changes);
  return {};
}

Status Session::SaveCore(const TableDef& t, void* rec) const {
  if (t.name().empty()) return std::unexpected(NoTable());
  if (!db_) return std::unexpected(OrmError("orm: no database handle"));
  const ColumnDef* id = t.AutoIncrementColumn();
  if (id != nullptr && IsZeroColumn(*id, rec)) return CreateCore(t, rec);
  auto clause = UpsertClause(t, "");
  if (!clause) return std::unexpected(clause.error());
  Stamp(t, rec, db_->Now());
  auto w = WriteChunks(*this, t, Records{.base = rec}, 1, 1, clause->text);
  if (!w) return std::unexpected(w.error());
  RunHooks(*this, HookOp::Update, t, rec, 1, false, w->changes);
  return {};
}

Result<int64_t> Session::ListSaveCore(const TableDef& t, const Records& recs, size_t n,
                                      const ListSaveOptions& opts) const {
  if (t.name().empty()) return std::unexpected(NoTable());
  if (!db_) return std::unexpected(OrmError("orm: no database handle"));
  if (n == 0) return int64_t{0};
  auto clause = UpsertClause(t, opts.guard_column);
  if (!clause) return std::unexpected(clause.error());
  timeutil::Time now = db_->Now();
  for (size_t i = 0; i < n; ++i) Stamp(t, recs[i], now);
  size_t chunk = ChunkRows(opts.chunk_rows, t.columns().size());
  auto w = MaybeInTx(*this, n > chunk, [&](const Session& s) { return WriteChunks(s, t, recs, n, chunk, clause->text); });
  if (!w) return std::unexpected(w.error());
  if (recs.refs == nullptr) {
    RunHooks(*this, HookOp::Create, t, recs.base, n, true, w->changes);
  } else {
    // The records do not lie side by side: each is a list of its own. The
    // count of rows written goes with the first.
    for (size_t i = 0; i < n; ++i) RunHooks(*this, HookOp::Create, t, recs[i], 1, true, i == 0 ? w->changes : 0);
  }
  return w->changes;
}

Result<int64_t> Session::InsertOrIgnoreCore(const TableDef& t, void* base, size_t stride, size_t n,
                                            const std::vector<std::string>& conflict) const {
  if (t.name().empty()) return std::unexpected(NoTable());
  if (!db_) return std::unexpected(OrmError("orm: no database handle"));
  if (n == 0) return int64_t{0};
  auto clause = IgnoreClause(t, conflict);
  if (!clause) return std::unexpected(clause.error());
  timeutil::Time now = db_->Now();
  for (size_t i = 0; i < n; ++i) Stamp(t, At(base, stride, i), now);
  size_t chunk = ChunkRows(0, t.columns().size());
  const Records recs{.base = base, .stride = stride};
  auto w = MaybeInTx(*this, n > chunk, [&](const Session& s) { return WriteChunks(s, t, recs, n, chunk, clause->text); });
  if (!w) return std::unexpected(w.error());
  const ColumnDef* id = t.AutoIncrementColumn();
  if (n == 1 && w->changes == 1 && id != nullptr && IsZeroColumn(*id, base)) SetRowid(*id, base, w->last_rowid);
  RunHooks(*this, HookOp::Create, t, base, n, true, w->changes);
  return w->changes;
}

}  // namespace taskwren::orm
