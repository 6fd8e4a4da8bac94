// Schema migration from descriptors and schema inspection.
#include <fmt/format.h>

#include "libs/orm/internal.h"
#include "libs/text/case.h"

namespace taskwren::orm {
namespace detail {
namespace {


// Builds one column's definition in a fixed order: quoted name, type (left out when sql_type is
// empty), the key clause, NOT NULL, then DEFAULT. The key clause is added only when inline_key is
// set and the column auto-increments. CreateTableDDL passes true; the ADD COLUMN in Migrate passes
// false, so an added column never carries a key clause. Example: an integer priority column that
// is NOT NULL with default 0 gives "priority" integer NOT NULL DEFAULT 0.
std::string ColumnDDL(const ColumnDef& c, bool inline_key) {
  std::string out;
  AppendIdent(out, c.name);
  if (!c.sql_type.empty()) out.append(" ").append(c.sql_type);
  if (inline_key && c.auto_increment) out.append(" PRIMARY KEY AUTOINCREMENT");
  if (c.not_null) out.append(" NOT NULL");
  if (c.default_sql) out.append(" DEFAULT ").append(*c.default_sql);
  return out;
}

// ADD COLUMN refuses NOT NULL without a default: give the zero value.
std::string ZeroDefault(Kind k) {
  // Strings and optional strings get an empty string literal, times and optional times get the
  // zero time as text, and every other kind gets 0.
  switch (k) {
    case Kind::String:
    case Kind::OptString: return "''";
    case Kind::Time:
    case Kind::OptTime: return "'0001-01-01 00:00:00+00:00'";
    default: return "0";
  }
}

// IF NOT EXISTS keeps a repeated statement from failing. Columns are joined in their declared
// order with bare commas, as in "idx" ON "t"("a","b").
std::string IndexDDL(const TableDef& t, const IndexDef& ix) {
  std::string sql = ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  AppendIdent(sql, ix.name);
  sql.append(" ON ");
  AppendIdent(sql, t.name());
  sql.push_back('(');
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    if (i > 0) sql.push_back(',');
    AppendIdent(sql, ix.columns[i]);
  }
  sql.push_back(')');
  return sql;
}

}  // namespace

// Columns are written in declaration order and joined with bare commas. The primary key is then
// either carried inline by the auto-increment column or added as one trailing PRIMARY KEY clause
// over every key column. With neither, the table gets no key.
std::string CreateTableDDL(const TableDef& t) {
  std::string sql = "CREATE TABLE ";
  AppendIdent(sql, t.name());
  sql.append(" (");
  const ColumnDef* autoinc = t.AutoIncrementColumn();
  bool first = true;
  for (const auto& c : t.columns()) {
    if (!first) sql.push_back(',');
    first = false;
    sql.append(ColumnDDL(c, true));
  }
  // SQLite accepts AUTOINCREMENT only on an inline INTEGER PRIMARY KEY, so a table with such a
  // column gets no separate key clause.
  if (autoinc == nullptr) {
    auto keys = t.KeyColumns();
    if (!keys.empty()) {
      sql.append(",PRIMARY KEY (");
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) sql.push_back(',');
        AppendIdent(sql, keys[i]->name);
      }
      sql.push_back(')');
    }
  }
  sql.push_back(')');
  return sql;
}

}  // namespace detail

using namespace detail;

Result<std::vector<ColumnInfo>> Session::TableInfo(std::string_view table) const {
  struct Row {
    int cid = 0;
    std::string name, type;
    bool notnull = false;
    std::optional<std::string> dflt;
    int pk = 0;
  };
  static const Table<Row> def = Table<Row>("")
                                    .Column(&Row::cid, "cid", "integer")
                                    .Column(&Row::name, "name", "text")
                                    .Column(&Row::type, "type", "text")
                                    .Column(&Row::notnull, "notnull", "integer")
                                    .Column(&Row::dflt, "dflt_value", "text")
                                    .Column(&Row::pk, "pk", "integer");
  std::vector<Row> rows;
  std::string sql = "PRAGMA table_info(";
  AppendIdent(sql, table);
  sql.push_back(')');
  auto st = RawScanCore(def, SinkFor(rows), sql, {}, false);
  if (!st) return std::unexpected(st.error());
  std::vector<ColumnInfo> out;
  out.reserve(rows.size());
  // The strings are moved out of the scanned rows. The fields go in the order cid, name, type,
  // not-null flag, default, key position.
  for (auto& r : rows) out.push_back(ColumnInfo{r.cid, std::move(r.name), std::move(r.type), r.notnull, r.dflt, r.pk});
  return out;
}

// Only entries of type 'table' count, so a view or index with the same name gives false. The =
// comparison here is exact, unlike the case-folding used for column names.
Result<bool> Session::HasTable(std::string_view table) const {
  auto n = RawScalar<int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Column names match with ASCII case folding. An absent table lists no columns, so the answer is
// false, not an error.
Result<bool> Session::HasColumn(std::string_view table, std::string_view column) const {
  auto info = TableInfo(table);
  if (!info) return std::unexpected(info.error());
  for (const auto& c : *info)
    if (text::EqualsFoldAscii(c.name, column)) return true;
  return false;
}

Result<std::string> Session::ColumnType(std::string_view table, std::string_view column) const {
  auto info = TableInfo(table);
  if (!info) return std::unexpected(info.error());
  for (const auto& c : *info)
    if (text::EqualsFoldAscii(c.name, column)) return c.type;
  return std::string();
}

// Both the owning table and the index name must match.
Result<bool> Session::HasIndex(std::string_view table, std::string_view index) const {
  auto n = RawScalar<int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                              table, index);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Creates the table when it is missing. Otherwise it only adds the declared columns the table
// lacks: existing columns are never retyped or dropped. Then it creates each missing index. It
// returns at the first failing step, leaving earlier statements already run.
Status Session::Migrate(const TableDef& t) const {
  if (t.name().empty()) return std::unexpected(OrmError("orm: this record type has no table"));
  auto has = HasTable(t.name());
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    if (auto r = Exec(CreateTableDDL(t)); !r) return std::unexpected(r.error());
  } else {
    auto info = TableInfo(t.name());
    if (!info) return std::unexpected(info.error());
    for (const auto& c : t.columns()) {
      bool present = false;
      // A column present under a different letter case counts as present, so "Title" satisfies a
      // declared "title".
      for (const auto& have : *info) present = present || text::EqualsFoldAscii(have.name, c.name);
      if (present) continue;
      // SQLite cannot add a PRIMARY KEY column to an existing table, so this is reported instead
      // of attempted.
      if (c.primary_key)
        return std::unexpected(
            OrmError(fmt::format("orm: cannot add key column {} to existing table {}", c.name, t.name())));
      ColumnDef add = c;
      // Existing rows take the added column's default. For example, a NOT NULL string column with
      // no default gets '' and a numeric one gets 0.
      if (add.not_null && !add.default_sql) add.default_sql = ZeroDefault(add.kind);
      std::string sql = "ALTER TABLE ";
      AppendIdent(sql, t.name());
      sql.append(" ADD COLUMN ").append(ColumnDDL(add, false));
      if (auto r = Exec(sql); !r) return std::unexpected(r.error());
    }
  }
  for (const auto& ix : t.indexes()) {
    // Indexes are matched by name only: an existing index with that name is kept even if its
    // columns differ from the declaration.
    auto hi = HasIndex(t.name(), ix.name);
    if (!hi) return std::unexpected(hi.error());
    if (*hi) continue;
    if (auto r = Exec(IndexDDL(t, ix)); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace taskwren::orm
