// Chained queries: SELECT/COUNT/UPDATE/DELETE built from a descriptor, the
// caller's fragments and the soft-deletion scope.
#include <fmt/format.h>

#include "libs/orm/internal.h"

namespace taskwren::orm::detail {

QueryCore::QueryCore(const Session& s, const TableDef* table) : session_(s), table_(table) {}

// Each fragment is kept whole so that Where can wrap it in parentheses before joining it with AND;
// "a=? OR b=?" then cannot bind across a neighbouring fragment. Its arguments are appended in call
// order and must match the order of the fragments' placeholders.
void QueryCore::AddWhere(std::string_view sql, Args args) {
  wheres_.emplace_back(sql);
  for (auto& a : args) where_args_.push_back(std::move(a));
}

// Join fragments are joined with single spaces. FromWhere binds their arguments before any WHERE
// arguments, which matches where they sit in the text.
void QueryCore::AddJoin(std::string_view sql, Args args) {
  if (!joins_.empty()) joins_.push_back(' ');
  joins_.append(sql);
  for (auto& a : args) join_args_.push_back(std::move(a));
}

// An empty fragment is ignored; others accumulate, for example "name" then "id DESC" gives "name,
// id DESC".
void QueryCore::AddOrder(std::string_view sql) {
  if (sql.empty()) return;
  if (!order_.empty()) order_.append(", ");
  order_.append(sql);
}

// Group and select replace any earlier value rather than accumulating.
void QueryCore::SetGroup(std::string_view sql) { group_ = sql; }
void QueryCore::SetSelect(std::string_view sql) { select_ = sql; }

namespace {

// The live-row filter applies only to tables with a deletion-time column, and only when the query
// has not been made unscoped.
bool Scoped(const TableDef& t, bool unscoped) { return t.SoftDeleted() && !unscoped; }

void AppendLiveCondition(std::string& sql, const TableDef& t) {
  AppendQualified(sql, t.name(), t.RoleColumn(Role::DeletedAt)->name);
  sql.append(" IS NULL");
}

Error NoTable() { return OrmError("orm: this record type has no table"); }

}  // namespace

namespace {

// Shared pieces of the statements of one query.
struct Parts {
  const TableDef& t;
  const std::string& joins;
  const std::vector<std::string>& wheres;
  const Args& join_args;
  const Args& where_args;
  bool unscoped;

  // Writes nothing when there are no fragments and no scope. Fragments {"a=?", "b=? OR c=?"} on a
  // scoped table give " WHERE (a=?) AND (b=? OR c=?) AND <table>.<deleted column> IS NULL". The
  // arguments land after any already in args, so Update's SET values stay first.
  void Where(std::string& sql, Args& args) const {
    bool scoped = Scoped(t, unscoped);
    if (wheres.empty() && !scoped) return;
    sql.append(" WHERE ");
    bool first = true;
    for (const auto& w : wheres) {
      if (!first) sql.append(" AND ");
      first = false;
      sql.push_back('(');
      sql.append(w);
      sql.push_back(')');
    }
    if (scoped) {
      if (!first) sql.append(" AND ");
      AppendLiveCondition(sql, t);
    }
    for (const auto& a : where_args) args.push_back(a);
  }
  void FromWhere(std::string& sql, Args& args) const {
    sql.append(" FROM ");
    AppendIdent(sql, t.name());
    if (!joins.empty()) {
      sql.push_back(' ');
      sql.append(joins);
      for (const auto& a : join_args) args.push_back(a);
    }
    Where(sql, args);
  }
};

// The GROUP BY, ORDER BY and LIMIT/OFFSET end of a SELECT. A negative limit
// or offset is unset; SQLite wants a LIMIT (-1: none) before any OFFSET.
void AppendTail(std::string& sql, std::string_view group, std::string_view order, int64_t limit, int64_t offset) {
  if (!group.empty()) sql.append(" GROUP BY ").append(group);
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  // With neither limit nor offset set, no LIMIT is written. Limit -1 with offset 20 gives " LIMIT
  // -1 OFFSET 20"; limit 10 with offset 0 gives " LIMIT 10".
  if (limit < 0 && offset < 0) return;
  sql.append(fmt::format(" LIMIT {}", limit >= 0 ? limit : -1));
  if (offset > 0) sql.append(fmt::format(" OFFSET {}", offset));
}

// When rows are scanned into a different definition, every column of the queried table is selected
// as <table>.*. SelectSQL and Count pass the same table twice, so only Find can reach this branch.
void AppendDefaultSelect(std::string& sql, const TableDef& t, const TableDef& into) {
  if (&into != &t) {
    AppendIdent(sql, t.name());
    sql.append(".*");
    return;
  }
  sql.append(t.SelectList());
}

}  // namespace

// Parts holds references to these members, so each use builds and discards it within one
// expression.
#define ORM_PARTS Parts{*table_, joins_, wheres_, join_args_, where_args_, unscoped_}

std::string QueryCore::SelectSQL(Args& args) const {
  std::string sql = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  if (!select_.empty()) sql.append(select_);
  else AppendDefaultSelect(sql, *table_, *table_);
  ORM_PARTS.FromWhere(sql, args);
  AppendTail(sql, group_, order_, limit_, offset_);
  return sql;
}

Status QueryCore::Each(const RowFunc& fn) const {
  // A definition without a table name fails before any SQL is built, as in every entry point
  // below.
  if (table_->name().empty()) return std::unexpected(NoTable());
  Args args;
  const std::string sql = SelectSQL(args);
  // Call adapts the caller's function to Run's context-pointer callback. It lives on this frame,
  // which outlasts Run.
  struct Call {
    const RowFunc& fn;
    static Status Row(void* self, sqlite3_stmt* s) { return static_cast<Call*>(self)->fn(orm::Row(s)); }
  } call{fn};
  auto r = Run(session_, sql, args, RowFn{&call, &Call::Row});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status QueryCore::Find(const TableDef& into, RowSink sink, FindMode mode) const {
  if (table_->name().empty()) return std::unexpected(NoTable());
  std::string sql = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  if (!select_.empty()) sql.append(select_);
  else AppendDefaultSelect(sql, *table_, into);
  Args args;
  ORM_PARTS.FromWhere(sql, args);
  std::string order = order_;
  // In First mode the key columns, or the rowid when there are none, are appended after the
  // caller's ordering so that the single row picked is deterministic. For example, order "name"
  // with key id becomes "name,<table>.<id>".
  if (mode == FindMode::First) {
    auto keys = table_->KeyColumns();
    for (const ColumnDef* k : keys) {
      if (!order.empty()) order.append(",");
      AppendQualified(order, table_->name(), k->name);
    }
    if (keys.empty()) {
      if (!order.empty()) order.append(",");
      AppendIdent(order, table_->name());
      order.append(".rowid");
    }
  }
  // Modes other than All force LIMIT 1 and ignore the query's own limit and offset.
  if (mode == FindMode::All) AppendTail(sql, group_, order, limit_, offset_);
  else AppendTail(sql, group_, order, 1, -1);
  Scanner scanner(into, sink);
  auto r = Run(session_, sql, args, scanner.fn(), false, mode != FindMode::All);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> QueryCore::Count(std::string_view expr) const {
  if (table_->name().empty()) return std::unexpected(NoTable());
  std::string sql;
  Args args;
  // With GROUP BY or DISTINCT, the query is wrapped in a subquery so that groups or distinct rows
  // are counted, not base rows. For example, grouping by a column with 3 values counts 3. Here
  // expr, the ordering and the limit are not used.
  if (!group_.empty() || distinct_) {
    sql = distinct_ ? "SELECT count(*) FROM (SELECT DISTINCT " : "SELECT count(*) FROM (SELECT ";
    if (!select_.empty()) sql.append(select_);
    else AppendDefaultSelect(sql, *table_, *table_);
    ORM_PARTS.FromWhere(sql, args);
    if (!group_.empty()) sql.append(" GROUP BY ").append(group_);
    sql.push_back(')');
  } else {
    sql = "SELECT count(";
    sql.append(expr.empty() ? std::string_view("*") : expr);
    sql.push_back(')');
    ORM_PARTS.FromWhere(sql, args);
  }
  // n stays 0 if the statement yields no row.
  int64_t n = 0;
  struct Ctx {
    int64_t* n;
    static Status Row(void* c, sqlite3_stmt* s) {
      *static_cast<Ctx*>(c)->n = sqlite3_column_int64(s, 0);
      return {};
    }
  } ctx{&n};
  auto r = Run(session_, sql, args, RowFn{&ctx, &Ctx::Row});
  if (!r) return std::unexpected(r.error());
  return n;
}

Status QueryCore::Pluck(std::string_view column, Kind kind, RowSink sink) const {
  if (table_->name().empty()) return std::unexpected(NoTable());
  std::string sql = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  // The column text goes into the SQL unquoted, so it may be any expression.
  sql.append(column);
  Args args;
  ORM_PARTS.FromWhere(sql, args);
  AppendTail(sql, group_, order_, limit_, offset_);
  Scanner scanner(ScalarDef(kind), sink);
  auto r = Run(session_, sql, args, scanner.fn());
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ResultSet> CollectRows(const Session& s, std::string_view sql, const Args& args);

Result<ResultSet> QueryCore::Rows() const {
  if (table_->name().empty()) return std::unexpected(NoTable());
  Args args;
  const std::string sql = SelectSQL(args);
  return CollectRows(session_, sql, args);
}

Result<int64_t> QueryCore::Update(const Assignments& set, const void* bare) const {
  if (table_->name().empty()) return std::unexpected(NoTable());
  // Only caller fragments count as conditions; the soft-deletion scope alone does not allow a
  // table-wide update.
  if (wheres_.empty()) return std::unexpected(OrmError("orm: update without conditions refused"));
  if (!joins_.empty()) return std::unexpected(OrmError("orm: update cannot join tables"));
  if (set.empty()) return std::unexpected(OrmError("orm: update without columns"));
  std::string sql = "UPDATE ";
  AppendIdent(sql, table_->name());
  sql.append(" SET ");
  Args args;
  bool stamped = false;
  const ColumnDef* updated = table_->RoleColumn(Role::UpdatedAt);
  for (size_t i = 0; i < set.size(); ++i) {
    const auto& [col, val] = set[i];
    // Each column binds a single "?", so list or named arguments cannot be expanded here.
    if (val.is_list() || val.named()) return std::unexpected(OrmError("orm: column " + col + " must get a plain value"));
    if (i > 0) sql.push_back(',');
    AppendIdent(sql, col);
    sql.append("=?");
    args.push_back(val);
    if (updated && col == updated->name) stamped = true;
  }
  // The update-time column is stamped with the database's Now() unless the caller set it
  // explicitly.
  if (updated && !stamped) {
    sql.push_back(',');
    AppendIdent(sql, updated->name);
    sql.append("=?");
    args.push_back(Arg(SessionAccess::db(session_)->Now()));
  }
  // The scope also applies here, so soft-deleted rows are left untouched unless the query is
  // unscoped.
  ORM_PARTS.Where(sql, args);
  auto r = Run(session_, sql, args);
  if (!r) return std::unexpected(r.error());
  RunHooks(session_, HookOp::Update, *table_, bare, 1, false, r->changes);
  return r->changes;
}

Result<int64_t> QueryCore::UpdateFromRecord(const void* rec, const void* bare) const {
  Assignments set;
  for (const auto& c : table_->columns()) {
    if (c.primary_key || c.role != Role::None) continue;
    // Zero-valued fields are skipped, so this path can never write a zero. A record with no
    // non-zero plain columns returns 0 without running SQL or hooks.
    if (IsZeroColumn(c, rec)) continue;
    set.emplace_back(c.name, Arg(ColumnValue(c, rec)));
  }
  if (set.empty()) return int64_t{0};  // nothing to change
  return Update(set, bare);
}

Result<int64_t> QueryCore::Delete(const void* bare) const {
  if (table_->name().empty()) return std::unexpected(NoTable());
  if (wheres_.empty()) return std::unexpected(OrmError("orm: delete without conditions refused"));
  if (!joins_.empty()) return std::unexpected(OrmError("orm: delete cannot join tables"));
  std::string sql;
  Args args;
  // A scoped delete only stamps the deletion time. Because Where adds the live condition, rows
  // that are already deleted keep their first stamp and are not counted in changes.
  if (Scoped(*table_, unscoped_)) {
    sql = "UPDATE ";
    AppendIdent(sql, table_->name());
    sql.append(" SET ");
    AppendIdent(sql, table_->RoleColumn(Role::DeletedAt)->name);
    sql.append("=?");
    args.push_back(Arg(SessionAccess::db(session_)->Now()));
  } else {
    sql = "DELETE FROM ";
    AppendIdent(sql, table_->name());
  }
  ORM_PARTS.Where(sql, args);
  auto r = Run(session_, sql, args);
  if (!r) return std::unexpected(r.error());
  RunHooks(session_, HookOp::Delete, *table_, bare, 1, false, r->changes);
  return r->changes;
}

#undef ORM_PARTS

}  // namespace taskwren::orm::detail
