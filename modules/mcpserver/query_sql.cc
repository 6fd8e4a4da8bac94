#include "modules/mcpserver/query_sql.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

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

// A cell that is not a text or a blob.
void writeScalar(json::Writer& w, const orm::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, orm::Blob>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinities or NaN.
          if (std::isfinite(x)) {
            w.Double(x);
          } else {
            w.Null();
          }
        } else {
          w.Value(x);
        }
      },
      v);
}

constexpr size_t kSlice = size_t{64} << 10;

// The length of s written as a JSON string, when that is at most limit.
// Found a slice at a time, so a text that does not fit costs a slice.
std::optional<size_t> quotedSize(std::string_view s, size_t limit) {
  size_t n = 2;
  std::string piece;
  while (!s.empty()) {
    size_t cut = std::min(s.size(), kSlice);
    // Cut before a byte that starts a character: escaping goes character by
    // character, so the slices' escapes add up to the whole text's.
    while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = std::min(s.size(), kSlice);
    piece.clear();
    json::AppendQuoted(piece, s.substr(0, cut));
    n += piece.size() - 2;
    if (n > limit) return std::nullopt;
    s.remove_prefix(cut);
  }
  return n;
}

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

// The rows' JSON, written as the rows are read and given up as soon as it
// would pass kSQLMaxRowsJSON. A text or blob is not even read when its raw
// length alone would not fit: escapes only lengthen it.
class rowsWriter {
 public:
  explicit rowsWriter(mcp::AnswerCharge* charge) : charge_(charge) { w_.BeginArray(); }

  Status add(const orm::SideRow& row) {
    if (!begun_) begin(row);
    w_.BeginObject();
    for (size_t k = 0; k < order_.size(); ++k) {
      if (key_bytes_[k] + 2 > left()) return over();
      const size_t col = order_[k];
      w_.Key(names_[col]);
      if (col >= row.size()) {
        w_.Null();
      } else if (Status st = cell(row, col); !st) {
        return st;
      }
    }
    w_.EndObject();
    ++count_;
    if (used() > kSQLMaxRowsJSON) return over();
    return hold(0);
  }

  Result<std::string> finish() {
    w_.EndArray();
    if (used() > kSQLMaxRowsJSON) return over();
    if (charge_ != nullptr) charge_->Shrink(used() * kSQLAnswerCopies);
    return w_.Take();
  }
  int64_t count() const { return count_; }

 private:
  static Error capError() {
    return Error("the rows' JSON exceeds the cap of 8 MiB (" + std::to_string(kSQLMaxRowsJSON) +
                 " bytes) on one answer");
  }
  static std::unexpected<Error> over() { return std::unexpected(capError()); }
  // Charges what is written and `more` bytes about to be, in the copies
  // the answer will take.
  Status hold(size_t more) {
    if (charge_ == nullptr) return {};
    const size_t want = (used() + more) * kSQLAnswerCopies;
    if (want <= charge_->charged()) return {};
    if (want <= http::detail::kSmallBody && charge_->Grow(want)) return {};
    const size_t all = (kSQLMaxRowsJSON + kSlice) * kSQLAnswerCopies;
    if (charge_->Grow(std::max(want, all))) return {};
    return Fail(charge_->Refusal());
  }
  size_t used() { return w_.str().size(); }
  size_t left() { return used() < kSQLMaxRowsJSON ? kSQLMaxRowsJSON - used() : 0; }

  // The keys' written lengths, found once; a key that does not fit in
  // what is left gets a length that fails the first row.
  void begin(const orm::SideRow& row) {
    begun_ = true;
    for (size_t i = 0; i < row.size(); ++i) names_.emplace_back(row.Name(i));
    order_ = keyOrder(names_);
    for (size_t col : order_) key_bytes_.push_back(quotedSize(names_[col], left()).value_or(kSQLMaxRowsJSON + 1));
  }

  Status cell(const orm::SideRow& row, size_t col) {
    if (const size_t bytes = row.Bytes(col); bytes > 0) {
      if (bytes + 2 > left()) return over();
      return textCell(row.View(col));
    }
    const orm::Value v = row.Read(col);
    if (const auto* s = std::get_if<std::string>(&v)) return textCell(*s);
    if (const auto* b = std::get_if<orm::Blob>(&v)) return textCell(b->bytes);
    writeScalar(w_, v);
    if (used() > kSQLMaxRowsJSON) return over();
    return {};
  }

  Status textCell(std::string_view raw) {
    std::string valid;
    std::string_view s = raw;
    if (!text::IsValidUtf8(raw)) {
      valid = text::ToValidUtf8(raw);
      s = valid;
    }
    // No byte is written as more than six; nearer the cap, or for a text
    // large enough to matter to the budget, the escapes are counted before
    // anything is written.
    size_t need = s.size() * 6 + 2;
    if (need > left() || (charge_ != nullptr && s.size() >= kSlice)) {
      auto q = quotedSize(s, left());
      if (!q) return over();
      need = *q;
    }
    if (Status st = hold(need); !st) return st;
    // Room for the cap once, rather than copies while the text grows.
    if (s.size() >= kSlice) w_.str().reserve(kSQLMaxRowsJSON + kSlice);
    w_.String(s);
    return {};
  }

  mcp::AnswerCharge* charge_;
  json::Writer w_;
  bool begun_ = false;
  std::vector<std::string> names_;
  std::vector<size_t> order_;
  std::vector<size_t> key_bytes_;  // by position in order_
  int64_t count_ = 0;
};

}  // namespace

void SQLQueryResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("columns", Columns).Key("rows").Raw(Rows);
  w.Field("returned", Returned).Field("query", Query);
  w.EndObject();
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

Result<SQLQueryResult> querySQL(const actionManager& am, std::string_view uid, const SQLQueryArgs& args,
                                mcp::AnswerCharge* answer) {
  auto guarded = guardTaskSQL(args.SQL, args.MaxRows);
  if (!guarded) return Fail(guarded.error());
  const std::string& sql = *guarded;
  if (!text::IsValidUtf8(sql)) {
    return Fail(Error::Wrap("执行SQL失败", Error("the statement is not valid UTF-8")));
  }
  auto conn = am.database();
  if (!conn) return Fail(Error::Wrap("执行SQL失败", conn.error()));
  rowsWriter rows(answer);
  ConfinedQuery q{.uid = uid,
                  .sql = sql,
                  .args = {orm::Named("uid", std::string(uid))},
                  .max_rows = static_cast<size_t>(kSQLMaxRows),
                  .budget = am.sqlTimeBudget.count() > 0 ? am.sqlTimeBudget : kSQLTimeBudget,
                  .on_row = [&rows](const orm::SideRow& row) { return rows.add(row); }};
  auto columns = runConfinedSQL(conn->db, q);
  if (!columns) {
    const bool stepping = columns.error().at == orm::SideFailure::Step;
    return Fail(Error::Wrap(stepping ? "读取行数据失败" : "执行SQL失败", columns.error().error));
  }
  auto written = rows.finish();
  if (!written) return Fail(Error::Wrap("读取行数据失败", written.error()));
  SQLQueryResult out;
  out.Columns = std::move(*columns);
  out.Rows = std::move(*written);
  out.Returned = rows.count();
  out.Query = sql;
  return out;
}

}  // namespace taskwren::mcpserver
