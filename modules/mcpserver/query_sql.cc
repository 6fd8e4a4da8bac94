#include "modules/mcpserver/query_sql.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "libs/text/trim.h"
#include "libs/text/utf8.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/confined_sql.h"

namespace taskwren::mcpserver {

namespace {

const RE2& limitWord() {
  static const RE2 re("(?i)\\blimit\\b");
  return re;
}
const RE2& writeWord() {
  static const RE2 re(
      "(?i)\\b(insert|update|delete|drop|alter|create|truncate|grant|revoke|replace|attach|detach|pragma)\\b");
  return re;
}
const RE2& readStart() {
  static const RE2 re("(?is)^\\s*(select|with|explain)\\b");
  return re;
}
const RE2& taskTable() {
  static const RE2 re("(?i)\\b(missions|order_items)\\b");
  return re;
}
const RE2& deletedFilter() {
  static const RE2 re("(?i)\\b(?:\\w+\\.)?deleted\\s*=\\s*(0|false)\\b");
  return re;
}
const RE2& statusMention() {
  static const RE2 re("(?i)\\bitem_type\\b");
  return re;
}

bool contains(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

void writeCell(json::Writer& w, const orm::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinities or NaN.
          if (std::isfinite(x)) {
            w.Double(x);
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(text::ToValidUtf8(x));
        } else if constexpr (std::is_same_v<T, orm::Blob>) {
          w.String(text::ToValidUtf8(x.bytes));
        } else {
          w.Value(x);
        }
      },
      v);
}

}  // namespace

// Column indexes in key order, one per distinct name (its last column).
std::vector<size_t> keyOrder(const std::vector<std::string>& columns) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < columns.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < columns.size() && !later; ++j) later = columns[j] == columns[i];
    if (!later) idx.push_back(i);
  }
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  return idx;
}

void writeRows(json::Writer& w, const SQLQueryResult& r) {
  const std::vector<size_t> order = keyOrder(r.Columns);
  w.BeginArray();
  for (const auto& row : r.Rows) {
    w.BeginObject();
    for (size_t i : order) {
      w.Key(r.Columns[i]);
      if (i < row.size()) {
        writeCell(w, row[i]);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  }
  w.EndArray();
}

const orm::Value& SQLQueryResult::cell(size_t row, std::string_view column) const {
  static const orm::Value null;
  for (size_t i = Columns.size(); i-- > 0;) {
    if (Columns[i] == column) return row < Rows.size() && i < Rows[row].size() ? Rows[row][i] : null;
  }
  return null;
}

void SQLQueryResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("columns", Columns).Key("rows");
  writeRows(w, *this);
  w.Field("returned", Returned).Field("query", Query);
  w.EndObject();
}

std::string SQLQueryResult::RowsJSON() const {
  json::Writer w;
  writeRows(w, *this);
  return std::move(w.str());
}

Status validateTaskSQLStatusHandling(std::string_view sql) {
  if (contains(taskTable(), sql) && !contains(statusMention(), sql)) {
    return Fail(
        "任务相关 SQL 若未按完成状态过滤，必须显式返回 order_items.item_type，避免混淆已完成和未完成任务");
  }
  return {};
}

Result<std::string> guardTaskSQL(std::string_view raw, int64_t max_rows) {
  std::string_view sql = text::TrimSpace(raw);
  if (sql.empty()) return Fail("sql 不能为空");
  if (sql.find("@uid") == std::string_view::npos) return Fail("sql 必须包含 @uid 作为用户过滤占位符");
  if (!contains(readStart(), sql)) return Fail("仅允许 SELECT/WITH/EXPLAIN 语句");
  if (contains(writeWord(), sql)) return Fail("检测到潜在危险关键字，仅允许只读查询");
  if (contains(taskTable(), sql) && !contains(deletedFilter(), sql))
    return Fail("任务相关 SQL 必须显式过滤 order_items.deleted = 0/false");
  if (Status st = validateTaskSQLStatusHandling(sql); !st) return Fail(st.error());
  const size_t keep = sql.find_last_not_of("; \t\r\n");
  sql = keep == std::string_view::npos ? std::string_view() : sql.substr(0, keep + 1);
  std::string out(sql);
  if (!contains(limitWord(), out)) {
    int64_t n = max_rows;
    if (n < 1) n = kSQLDefaultRows;
    if (n > kSQLMaxRows) n = kSQLMaxRows;
    out += " LIMIT " + std::to_string(n);
  }
  return out;
}

Result<SQLQueryResult> actionManager::querySQL(std::string_view uid, const SQLQueryArgs& args) const {
  auto guarded = guardTaskSQL(args.SQL, args.MaxRows);
  if (!guarded) return Fail(guarded.error());
  const std::string& sql = *guarded;
  if (!text::IsValidUtf8(sql)) {
    return Fail(Error::Wrap("执行SQL失败", Error("the statement is not valid UTF-8")));
  }
  auto conn = database();
  if (!conn) return Fail(Error::Wrap("执行SQL失败", conn.error()));
  ConfinedQuery q{.uid = uid,
                  .sql = sql,
                  .args = {orm::Named("uid", std::string(uid))},
                  .max_rows = static_cast<size_t>(kSQLMaxRows),
                  .budget = sqlTimeBudget.count() > 0 ? sqlTimeBudget : kSQLTimeBudget};
  auto rs = runConfinedSQL(conn->db, q);
  if (!rs) {
    const bool stepping = rs.error().at == orm::SideFailure::Step;
    return Fail(Error::Wrap(stepping ? "读取行数据失败" : "执行SQL失败", rs.error().error));
  }
  SQLQueryResult out;
  out.Columns = std::move(rs->columns);
  out.Rows = std::move(rs->rows);
  out.Returned = static_cast<int64_t>(out.Rows.size());
  out.Query = sql;
  return out;
}

}  // namespace taskwren::mcpserver
