// Preparing (with a per-connection statement cache), binding, stepping and
// raw SQL.
#include <fmt/format.h>

#include <algorithm>

#include "libs/orm/internal.h"

namespace taskwren::orm {
namespace detail {

namespace {
// The statement cache of a connection is bounded by count and by memory:
// multi-row statements of many different sizes (list saves, IN lists)
// would otherwise each keep their program for the connection's lifetime.
constexpr size_t kCacheMax = 256;
// Together with kCacheMax this caps one connection's cache at 2 MiB of statement memory; an entry
// that would pass it first makes idle statements drop.
constexpr size_t kCacheBytes = 2u << 20;
// A statement bigger than this is prepared for its one use and finalized.
constexpr size_t kCacheStatementBytes = 256u << 10;

// True for an empty view or one made only of spaces, tabs, CR, LF and semicolons; it tells whether
// the text after the first prepared statement holds another statement.
bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  return true;
}
}  // namespace

// SQL text helpers ---------------------------------------------------------------

void AppendIdent(std::string& out, std::string_view name) {
  // Standard identifier quoting: an embedded double quote is doubled, so a"b becomes "a""b".
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string Ident(std::string_view name) {
  std::string out;
  AppendIdent(out, name);
  return out;
}

void AppendQualified(std::string& out, std::string_view table, std::string_view column) {
  AppendIdent(out, table);
  out.push_back('.');
  AppendIdent(out, column);
}

// Statements ------------------------------------------------------------------------

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // The self-check matters because the destructor call below would release the very statement
  // about to be taken; clearing o.s_ makes o's own destructor do nothing.
  if (this != &o) {
    this->~Stmt();
    conn_ = o.conn_;
    s_ = o.s_;
    cached_ = o.cached_;
    o.s_ = nullptr;
  }
  return *this;
}

// A cached statement is reset, unbound and marked free so the next Prepare of the same text reuses
// it; an uncached one is finalized.
Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (cached_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
}

// The cache is keyed on the exact text and a hit needs the entry to be free; while one Stmt of
// some SQL is alive, a second Prepare of it gets a fresh, uncached statement, since the found
// entry blocks caching at the check below.
Result<Stmt> Prepare(Conn& c, std::string_view sql, std::string_view* tail, bool cache) {
  auto it = c.cache.find(sql);
  if (it != c.cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    // Only single statements are ever cached, so a hit leaves nothing after it.
    if (tail) *tail = {};
    return Stmt(&c, it->second.stmt, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &end);
  if (rc != SQLITE_OK) {
    NoteFailure(c, rc);
    return std::unexpected(SQLiteError(c.db, rc));
  }
  // Whatever follows the first statement; blank or empty when the text held just one.
  std::string_view rest = sql.substr(static_cast<size_t>(end - sql.data()));
  bool single = Blank(rest);
  // Without a tail to hand back, extra statements are refused and the prepared one is finalized
  // before returning.
  if (!single && tail == nullptr) {
    sqlite3_finalize(s);
    return std::unexpected(OrmError("orm: only one statement may be given here"));
  }
  if (tail) *tail = single ? std::string_view() : rest;
  // SQLite gives no statement for text of only blanks or comments; the caller gets an empty Stmt
  // with the tail still set.
  if (s == nullptr) return Stmt();
  if (cache && single && it == c.cache.end()) {
    // The reported memory is clamped at zero before it is counted.
    size_t bytes = static_cast<size_t>(std::max(0, sqlite3_stmt_status(s, SQLITE_STMTSTATUS_MEMUSED, 0)));
    if (bytes <= kCacheStatementBytes) {
      // Dropping may leave in-use entries behind, so the byte limit is checked again: with 1.9 MiB
      // cached and a 200 KiB statement still over after dropping, the statement is returned
      // uncached.
      if (c.cache.size() >= kCacheMax || c.cached_bytes + bytes > kCacheBytes) c.DropIdleStatements();
      if (c.cached_bytes + bytes <= kCacheBytes) {
        auto [pos, ok] = c.cache.emplace(std::string(sql), Conn::Cached{s, true, bytes});
        c.cached_bytes += bytes;
        return Stmt(&c, s, &pos->second);
      }
    }
  }
  return Stmt(&c, s, nullptr);
}

// Running ------------------------------------------------------------------------------

Result<RunResult> RunOn(const Session& s, Conn& c, std::string_view sql, const Args& args, RowFn on_row, bool multi,
                        bool not_found_when_empty) {
  // Each statement in the text is prepared, bound from one shared argument cursor, stepped to the
  // end, and its rows passed to on_row; changes are the total-changes difference over the whole
  // run.
  StatementLog log(s);
  auto plan = BindPlan(sql, args);
  if (!plan) {
    log.Done(sql, -1, &plan.error());
    return std::unexpected(plan.error());
  }
  std::string_view text = plan->text(sql);
  auto fail = [&](Error e) -> Result<RunResult> {
    log.Done(text, -1, &e);
    return std::unexpected(std::move(e));
  };
  RunResult res;
  size_t cursor = 0;
  int64_t before = sqlite3_total_changes64(c.db);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view tail;
    // Only in multi mode is the tail taken, so the loop walks a script statement by statement;
    // otherwise a second statement is an error.
    auto st = Prepare(c, rest, multi ? &tail : nullptr);
    if (!st) return fail(st.error());
    rest = tail;
    if (st->get() == nullptr) continue;  // only blanks or comments
    if (auto b = BindParams(st->get(), *plan, &cursor); !b) return fail(b.error());
    AutocommitWrite writing;
    if (DBState* db = SessionAccess::db(s)) {
      // Entry is attempted with the handle's busy timeout before the statement steps; failing to
      // enter ends the run without stepping.
      if (auto w = writing.Enter(db->writer, st->get(), db->opts.busy_timeout); !w) return fail(w.error());
    }
    HolderStatement marked = HolderStatementOf(s, writing);
    // Read before stepping: a writing statement outside any open transaction is followed by the
    // CheckWriteKept check below.
    const bool autocommit_write = !sqlite3_stmt_readonly(st->get()) && sqlite3_get_autocommit(c.db) != 0;
    for (;;) {
      int rc = sqlite3_step(st->get());
      if (rc == SQLITE_ROW) {
        ++res.rows;
        if (on_row.fn) {
          if (auto r = on_row.fn(on_row.ctx, st->get()); !r) return fail(r.error());
        }
        continue;
      }
      if (rc == SQLITE_DONE) break;
      // Any other result code is noted on the connection and ends the run; earlier statements of a
      // script are not undone here.
      NoteFailure(c, rc);
      return fail(SQLiteError(c.db, rc));
    }
    marked.Succeeded();
    if (autocommit_write) {
      if (auto kept = CheckWriteKept(SessionAccess::db(s), c); !kept) return fail(kept.error());
    }
  }
  // The cursor counts placeholders bound across all statements, so three arguments for two
  // placeholders fail with "3 arguments given for 2 placeholders".
  if (cursor != plan->positional.size())
    return fail(OrmError(fmt::format("orm: {} arguments given for {} placeholders", plan->positional.size(), cursor)));
  res.changes = sqlite3_total_changes64(c.db) - before;
  if (not_found_when_empty && res.rows == 0) {
    Error nf = NotFoundError();
    // An empty result asked to be one row becomes NotFoundError, logged only as a slow or debug
    // entry.
    log.Done(text, 0, &nf);  // slow or debug entries only; never as a failure
    return std::unexpected(nf);
  }
  // The logged count is the row count when rows came back, otherwise the number of changes.
  log.Done(text, res.rows > 0 ? res.rows : res.changes, nullptr);
  return res;
}

Result<RunResult> Run(const Session& s, std::string_view sql, const Args& args, RowFn on_row, bool multi,
                      bool not_found_when_empty) {
  auto c = Acquire(s);
  if (!c) {
    StatementLog(s).Done(sql, -1, &c.error());
    return std::unexpected(c.error());
  }
  return RunOn(s, **c, sql, args, on_row, multi, not_found_when_empty);
}

// Scanning ------------------------------------------------------------------------------

Status Scanner::Row(void* self_ptr, sqlite3_stmt* s) {
  auto* self = static_cast<Scanner*>(self_ptr);
  // Columns are mapped once, from the first row's names, and reused for every later row; names
  // without a matching column are skipped.
  if (!self->mapped_) {
    self->mapped_ = true;
    const auto& cols = self->into_.columns();
    // A target with one unnamed column takes result column 0 whatever its name.
    if (cols.size() == 1 && cols[0].name.empty()) {
      self->map_.emplace_back(0, &cols[0]);
    } else {
      int n = sqlite3_column_count(s);
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(s, i);
        if (name == nullptr) continue;
        if (const ColumnDef* c = self->into_.FindColumn(name)) self->map_.emplace_back(i, c);
      }
    }
  }
  // The sink makes a new record for each row and returns where the columns are read into.
  void* rec = self->sink_.add(self->sink_.ctx);
  for (const auto& [i, c] : self->map_) {
    if (auto st = ReadColumn(s, i, *c, rec); !st) return st;
  }
  return {};
}

namespace {
struct RowsCollector {
  ResultSet* out;
  static Status Row(void* self_ptr, sqlite3_stmt* s) {
    auto* self = static_cast<RowsCollector*>(self_ptr);
    int n = sqlite3_column_count(s);
    // Names are recorded only once, on the first row.
    if (self->out->columns.empty() && self->out->rows.empty()) {
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(s, i);
        self->out->columns.emplace_back(name ? name : "");
      }
    }
    auto& row = self->out->rows.emplace_back();
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(ReadValue(s, i));
    return {};
  }
};
}  // namespace

Result<ResultSet> CollectRows(const Session& s, std::string_view sql, const Args& args) {
  ResultSet out;
  RowsCollector col{&out};
  auto r = Run(s, sql, args, RowFn{&col, &RowsCollector::Row});
  if (!r) return std::unexpected(r.error());
  // With no rows the statement is prepared again only to read its column names; any failure here
  // is ignored and the empty result stands.
  if (out.columns.empty()) {
    // No rows: still give the column names.
    auto c = Acquire(s);
    if (c) {
      if (auto plan = BindPlan(sql, args)) {
        if (auto st = Prepare(**c, plan->text(sql))) {
          if (st->get()) {
            int n = sqlite3_column_count(st->get());
            for (int i = 0; i < n; ++i) {
              const char* name = sqlite3_column_name(st->get(), i);
              out.columns.emplace_back(name ? name : "");
            }
          }
        }
      }
    }
  }
  return out;
}

}  // namespace detail

// Raw SQL on a session ------------------------------------------------------------------

Result<int64_t> Session::ExecCore(std::string_view sql, Args args) const {
  // Scripts are allowed here, and the result is the change count summed over every statement.
  auto r = detail::Run(*this, sql, args, {}, /*multi=*/true);
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

Result<ResultSet> Session::RawCore(std::string_view sql, Args args) const {
  return detail::CollectRows(*this, sql, args);
}

Status Session::RawScanCore(const TableDef& into, detail::RowSink sink, std::string_view sql, Args args,
                            bool single) const {
  detail::Scanner scanner(into, sink);
  // single turns an empty result into NotFoundError.
  auto r = detail::Run(*this, sql, args, scanner.fn(), false, single);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace taskwren::orm
