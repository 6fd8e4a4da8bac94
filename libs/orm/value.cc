// Errors, argument binding and the conversions between columns and members.
#include <absl/time/civil_time.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "libs/orm/internal.h"
#include "libs/text/case.h"
#include "libs/timeutil/dbtime.h"

namespace taskwren::orm {

// Strips at most one leading '@', ':' or '$', so Named("@id", x) and Named("id", x) both store
// "id". BindParams matches parameter names with their first character dropped, so "@id", ":id" and
// "$id" in the SQL all find this argument. An empty name leaves the argument unnamed.
Arg Named(std::string name, Arg value) {
  if (!name.empty() && (name[0] == '@' || name[0] == ':' || name[0] == '$')) name.erase(0, 1);
  value.name_ = std::move(name);
  return value;
}

bool IsNotFound(const Error& e) { return e.Is(kNotFound); }
// The kind string doubles as the message, so the error both tests true with IsNotFound and prints
// readably.
Error NotFoundError() { return Error(std::string(kNotFound), std::string(kNotFound)); }

// Yields codes only when the error is of the SQLite kind and its detail really holds SQLiteCodes;
// the pointer form of any_cast returns null on a type mismatch instead of throwing.
std::optional<SQLiteCodes> SQLiteErrorCodes(const Error& e) {
  if (!e.Is(kSQLiteError)) return std::nullopt;
  const auto* codes = std::any_cast<SQLiteCodes>(&e.detail());
  if (!codes) return std::nullopt;
  return *codes;
}

// Extended codes tell the two constraint failures apart from other SQLITE_CONSTRAINT cases such as
// NOT NULL or CHECK.
bool IsUniqueViolation(const Error& e) {
  auto c = SQLiteErrorCodes(e);
  return c && (c->extended_code == SQLITE_CONSTRAINT_UNIQUE || c->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Accepted instants run from 0001-01-02 00:00:00 UTC up to, but not including, 9999-12-31 00:00:00
// UTC, a day inside each end of the years 1 to 9999. The zero time always passes, whatever its
// instant.
bool IsStorableTime(const timeutil::Time& t) {
  static const absl::Time lo = absl::FromCivil(absl::CivilSecond(1, 1, 2, 0, 0, 0), absl::UTCTimeZone());
  static const absl::Time hi =
      absl::FromCivil(absl::CivilSecond(9999, 12, 30, 23, 59, 59), absl::UTCTimeZone()) + absl::Seconds(1);
  return t.IsZero() || (t.instant >= lo && t.instant < hi);
}

namespace detail {
namespace {

// Any instant, however far out (the RFC 3339 writer keeps to four digits).
std::string UnstorableText(const timeutil::Time& t) {
  // Formats in the time's own fixed offset, so the message shows the wall time the caller gave.
  return absl::FormatTime(absl::RFC3339_full, t.instant, absl::FixedTimeZone(t.offset_seconds));
}

// `where` is appended right after "stored", so it must begin with a space, as in " in tasks.due",
// or be empty.
Error Unstorable(const timeutil::Time& t, std::string_view where) {
  return OrmError(fmt::format("orm: time {} cannot be stored{}: outside the years 1 to 9999", UnstorableText(t),
                              where));
}

}  // namespace

// Works with or without a connection: with a null db the extended code, message and errno all come
// from rc alone.
Error SQLiteError(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  // The low byte of an extended code is its primary code; for example SQLITE_CONSTRAINT_UNIQUE
  // (2067) has low byte 19, SQLITE_CONSTRAINT. When the handle's code disagrees with rc in that
  // byte, it belongs to an earlier failure and rc is used instead.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;  // the handle's last error may be stale
  int sys = db ? sqlite3_system_errno(db) : 0;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // A handle whose error state was cleared reports "not an error", which would hide the real
  // failure; the generic text for rc replaces it.
  if (msg.empty() || msg == "not an error") msg = sqlite3_errstr(rc);
  return Error(std::move(msg), std::string(kSQLiteError), SQLiteCodes{ext & 0xff, ext, sys});
}

Error OrmError(std::string message) { return Error(std::move(message), std::string(kOrmError)); }

// Binding ----------------------------------------------------------------------

Status BindValue(sqlite3_stmt* s, int idx, const Value& v) {
  int rc = SQLITE_OK;
  // Cases follow the order of Value's alternatives: monostate, int64_t, double, string, Blob,
  // Time, bool. Reordering the variant without updating these numbers binds the wrong types.
  switch (v.index()) {
    case 0: rc = sqlite3_bind_null(s, idx); break;
    case 1: rc = sqlite3_bind_int64(s, idx, std::get<int64_t>(v)); break;
    case 2: rc = sqlite3_bind_double(s, idx, std::get<double>(v)); break;
    case 3: {
      const auto& t = std::get<std::string>(v);
      // SQLITE_STATIC means SQLite keeps the pointer, so the Value must stay alive and unchanged
      // until the statement is reset, rebound or finalized.
      rc = sqlite3_bind_text64(s, idx, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    case 4: {
      const auto& b = std::get<Blob>(v).bytes;
      rc = sqlite3_bind_blob64(s, idx, b.data(), b.size(), SQLITE_STATIC);
      break;
    }
    case 5: {
      // Reads may compare with any instant; writes keep to storable ones.
      if (!IsStorableTime(std::get<timeutil::Time>(v)) && !sqlite3_stmt_readonly(s))
        return std::unexpected(Unstorable(std::get<timeutil::Time>(v), ""));
      // The text is formatted into a stack buffer, so it must be bound with SQLITE_TRANSIENT,
      // which makes SQLite copy it before the buffer goes away.
      char buf[timeutil::kDBTimeMaxLen];
      size_t n = timeutil::FormatDBTimeTo(std::get<timeutil::Time>(v), buf);
      rc = sqlite3_bind_text64(s, idx, buf, n, SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    // Bools are stored as integer 0 or 1, which ReadBool and ReadValue read back.
    case 6: rc = sqlite3_bind_int(s, idx, std::get<bool>(v) ? 1 : 0); break;
  }
  if (rc != SQLITE_OK) return std::unexpected(SQLiteError(sqlite3_db_handle(s), rc));
  return {};
}

namespace {

// Positions of "?" outside literals, quoted names and comments.
template <class F>
void ForEachPlaceholder(std::string_view sql, F&& f) {
  // Quoted runs use the SQL doubling rule, so in 'it''s ?' the '' is skipped and the "?" is not
  // reported. An unterminated quote, bracket or block comment runs to the end and hides every "?"
  // after it.
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      while (i < n) {
        if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      // Steps past the closing quote. If none was found, i goes one past n and the outer loop
      // ends.
      ++i;
    } else if (c == '[') {
      while (i < n && sql[i] != ']') ++i;
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(sql[i] == '*' && sql[i + 1] == '/')) ++i;
      i += 2;
    } else if (c == '?') {
      // Reports the "?" of "?NNN" too; the caller checks for the digits.
      f(i);
      ++i;
    } else {
      ++i;
    }
  }
}

// ASCII whitespace only, enough for spotting a list placeholder sitting inside its own
// parentheses.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Bound keeps pointers into `args` and into each list, so `args` must outlive the result and must
// not be resized while it is in use.
Result<Bound> BindPlan(std::string_view sql, const Args& args) {
  Bound b;
  bool any_list = false;
  for (const Arg& a : args) {
    if (a.named()) {
      // A list expands into several "?" marks, which a single name cannot address.
      if (a.is_list()) return std::unexpected(OrmError("orm: list arguments cannot be named: @" + a.name()));
      b.named.push_back(&a);
    } else if (a.is_list()) {
      any_list = true;
    }
  }
  // Without lists the SQL needs no rewrite: b.sql stays empty, expanded stays false, and the
  // positional values keep their order.
  if (!any_list) {
    for (const Arg& a : args)
      if (!a.named()) b.positional.push_back(&a.value());
    return b;
  }
  // Rewrite each "?" that takes a list into "(?,?,?)"; inside "(?)" just
  // the inner "?,?,?". An empty list becomes NULL, which matches nothing.
  std::vector<const Arg*> pos;
  for (const Arg& a : args)
    if (!a.named()) pos.push_back(&a);
  b.expanded = true;
  b.sql.reserve(sql.size() + 16);
  // `copied` is how far sql has been copied into b.sql; `k` is the next positional argument to
  // match with a "?".
  size_t copied = 0, k = 0;
  ForEachPlaceholder(sql, [&](size_t at) {
    // "?NNN" placeholders take no argument here and are left unchanged in the output.
    if (at + 1 < sql.size() && sql[at + 1] >= '0' && sql[at + 1] <= '9') return;  // ?NNN: left alone
    // With more placeholders than arguments, the extra "?" marks are left unchanged; BindParams
    // then fails for lack of values.
    if (k >= pos.size()) return;
    const Arg* a = pos[k++];
    if (!a->is_list()) {
      b.positional.push_back(&a->value());
      return;
    }
    size_t l = at, r = at + 1;
    while (l > 0 && IsSpace(sql[l - 1])) --l;
    while (r < sql.size() && IsSpace(sql[r])) ++r;
    // Whitespace is skipped on both sides, so "IN ( ? )" counts as wrapped and keeps its own
    // parentheses, while "id IN ?" with [1, 2, 3] becomes "id IN (?,?,?)".
    bool wrapped = l > 0 && sql[l - 1] == '(' && r < sql.size() && sql[r] == ')';
    b.sql.append(sql.substr(copied, at - copied));
    copied = at + 1;
    if (!wrapped) b.sql.push_back('(');
    // An empty list becomes "(NULL)", and "x IN (NULL)" is never true, so the query matches no
    // rows instead of becoming invalid SQL.
    if (a->list().empty()) {
      b.sql.append("NULL");
    } else {
      for (size_t j = 0; j < a->list().size(); ++j) {
        if (j > 0) b.sql.push_back(',');
        b.sql.push_back('?');
        b.positional.push_back(&a->list()[j]);
      }
    }
    if (!wrapped) b.sql.push_back(')');
  });
  // Copies the rest of the SQL after the last rewritten placeholder.
  b.sql.append(sql.substr(copied));
  // Leftover scalar arguments are still queued positionally, for example for "?NNN" marks. A
  // leftover list has no placeholder to expand into, so it is an error.
  for (; k < pos.size(); ++k) {
    if (pos[k]->is_list()) return std::unexpected(OrmError("orm: more arguments than placeholders"));
    b.positional.push_back(&pos[k]->value());
  }
  return b;
}

// `*cursor` is read and advanced, never reset. A caller can pass the same cursor to several
// statements so they take successive positional values. Parameters are numbered from 1.
Status BindParams(sqlite3_stmt* s, const Bound& b, size_t* cursor) {
  int n = sqlite3_bind_parameter_count(s);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(s, i);
    const Value* v = nullptr;
    // A plain "?" has no name, and "?NNN" names start with '?'. Both take the next positional
    // value in order.
    if (name == nullptr || name[0] == '?') {
      if (*cursor >= b.positional.size())
        return std::unexpected(OrmError(fmt::format("orm: statement needs more than {} arguments", b.positional.size())));
      v = b.positional[(*cursor)++];
    } else {
      // Drops the sigil. The first named argument with that name wins, so duplicates after it are
      // ignored.
      std::string_view want(name + 1);
      for (const Arg* a : b.named) {
        if (a->name() == want) {
          v = &a->value();
          break;
        }
      }
      if (v == nullptr) return std::unexpected(OrmError(fmt::format("orm: no argument named {}", name)));
    }
    // Stops at the first failing bind; parameters before it stay bound.
    if (auto st = BindValue(s, i, *v); !st) return st;
  }
  return {};
}

// Reading columns --------------------------------------------------------------

namespace {

// Compares the whole declared type, ignoring ASCII case. "DATETIME" matches "datetime", but
// "DATETIME(3)" and "INTEGER" do not. Expression columns have no declared type and never match.
bool DeclIs(const char* decl, std::initializer_list<std::string_view> names) {
  if (decl == nullptr) return false;
  for (std::string_view n : names) {
    if (text::EqualsFoldAscii(decl, n)) return true;
  }
  return false;
}

// sqlite3_column_text is called before sqlite3_column_bytes so the byte count is that of the text
// form. A null pointer, which a NULL cell gives, yields an empty view.
std::string_view Text(sqlite3_stmt* s, int col) {
  const unsigned char* p = sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

Error Cannot(sqlite3_stmt* s, int col, const char* what) {
  // Indexed by SQLite's type codes: SQLITE_INTEGER is 1 through SQLITE_NULL 5, and slot 0 is never
  // used.
  static constexpr std::array<const char*, 6> kTypes = {"?", "integer", "real", "text", "blob", "null"};
  int t = sqlite3_column_type(s, col);
  const char* name = sqlite3_column_name(s, col);
  return OrmError(fmt::format("orm: column \"{}\": cannot read {} as {}", name ? name : "", kTypes[t], what));
}

// Never fails: NULL reads as "", numbers are formatted in decimal (2.5 gives "2.5"), and blob
// bytes are copied unchanged.
Status ReadString(sqlite3_stmt* s, int col, std::string& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: out.clear(); break;
    case SQLITE_INTEGER: out = std::to_string(sqlite3_column_int64(s, col)); break;
    case SQLITE_FLOAT: out = fmt::format("{}", sqlite3_column_double(s, col)); break;
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(s, col);
      out.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, col)));
      break;
    }
    default: out.assign(Text(s, col)); break;
  }
  return {};
}

Status ReadInt64(sqlite3_stmt* s, int col, int64_t& out, const char* what) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: out = 0; return {};
    case SQLITE_INTEGER: out = sqlite3_column_int64(s, col); return {};
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, col);
      // Only whole values inside ±9.2e18 pass, which is just inside the int64 range, so the cast
      // below is defined. For example 3.0 reads as 3, while 3.5 and NaN are errors.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::unexpected(Cannot(s, col, what));
      out = static_cast<int64_t>(d);
      return {};
    }
    default: {
      std::string_view t = Text(s, col);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      // The whole text must be a decimal integer: "42" and "-7" pass, but "", " 42", "+42" and
      // "42x" fail, as does an out-of-range value. Blobs take this path too, through their text
      // form.
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::unexpected(Cannot(s, col, what));
      return {};
    }
  }
}

// Reads as int64, then narrows. For example 3000000000 fails as "int (out of range)" instead of
// wrapping.
Status ReadInt(sqlite3_stmt* s, int col, int& out) {
  int64_t v;
  if (auto st = ReadInt64(s, col, v, "int"); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return std::unexpected(Cannot(s, col, "int (out of range)"));
  out = static_cast<int>(v);
  return {};
}

Status ReadDouble(sqlite3_stmt* s, int col, double& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: out = 0; return {};
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = sqlite3_column_double(s, col); return {};
    default: {
      // Copies the text into a std::string because strtod needs a NUL-terminated string.
      std::string t(Text(s, col));
      char* end = nullptr;
      errno = 0;
      out = std::strtod(t.c_str(), &end);
      // strtod skips leading whitespace, so " 1.5" passes, but any trailing characters, an empty
      // text or an ERANGE result is an error.
      if (t.empty() || end != t.c_str() + t.size() || errno == ERANGE) return std::unexpected(Cannot(s, col, "real"));
      return {};
    }
  }
}

Status ReadBool(sqlite3_stmt* s, int col, bool& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: out = false; return {};
    case SQLITE_INTEGER: out = sqlite3_column_int64(s, col) != 0; return {};
    case SQLITE_FLOAT: out = sqlite3_column_double(s, col) != 0; return {};
    default: {
      std::string t(Text(s, col));
      // OR-ing 0x20 lowercases ASCII letters and leaves '0' and '1' unchanged, so "TRUE", "T" and
      // "1" all read as true. Anything else, such as "yes", is an error.
      for (char& c : t) c = static_cast<char>(c | 0x20);
      if (t == "1" || t == "t" || t == "true") out = true;
      else if (t == "0" || t == "f" || t == "false") out = false;
      else return std::unexpected(Cannot(s, col, "bool"));
      return {};
    }
  }
}

// NULL gives the zero Time, an integer goes through timeutil::FromUnix, and text must parse as
// database time. Reals and blobs are errors.
Status ReadTime(sqlite3_stmt* s, int col, timeutil::Time& out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: out = timeutil::Time{}; return {};
    case SQLITE_INTEGER: out = timeutil::FromUnix(sqlite3_column_int64(s, col)); return {};
    case SQLITE_TEXT: {
      auto t = timeutil::ParseDBTime(Text(s, col));
      if (!t) return std::unexpected(Cannot(s, col, "time"));
      out = *t;
      return {};
    }
    default: return std::unexpected(Cannot(s, col, "time"));
  }
}

// NULL resets the optional. Otherwise the value is read into a default V and moved in only on
// success, so a failed read leaves `out` as it was.
template <class V, class F>
Status ReadOpt(sqlite3_stmt* s, int col, std::optional<V>& out, F&& read) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) {
    out.reset();
    return {};
  }
  V v{};
  if (auto st = read(v); !st) return st;
  out = std::move(v);
  return {};
}

}  // namespace

// The declared type only refines a cell: integers in "boolean" columns become bools, integers in
// date-typed columns become times, and date-typed text becomes a Time only when it parses, staying
// a string otherwise.
Value ReadValue(sqlite3_stmt* s, int col) {
  const char* decl = sqlite3_column_decltype(s, col);
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(s, col);
      if (DeclIs(decl, {"boolean"})) return Value(v != 0);
      if (DeclIs(decl, {"date", "datetime", "timestamp"})) return Value(timeutil::FromUnix(v));
      return Value(v);
    }
    case SQLITE_FLOAT: return Value(sqlite3_column_double(s, col));
    case SQLITE_TEXT: {
      std::string_view t = Text(s, col);
      if (DeclIs(decl, {"date", "datetime", "timestamp"})) {
        if (auto tm = timeutil::ParseDBTime(t)) return Value(*tm);
      }
      return Value(std::string(t));
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(s, col);
      return Value(Blob{std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, col)))});
    }
    default: return Value();
  }
}

size_t ValueBytes(sqlite3_stmt* s, int col) {
  const int type = sqlite3_column_type(s, col);
  // Date-typed text counts as zero bytes whether or not it parses.
  if (type == SQLITE_TEXT && DeclIs(sqlite3_column_decltype(s, col), {"date", "datetime", "timestamp"})) return 0;
  // Asked only of texts and blobs, so nothing is converted; a zeroblob is
  // not expanded.
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return 0;
  return static_cast<size_t>(sqlite3_column_bytes(s, col));
}

// Field locates the member within `rec`; the member must have the C++ type that c.kind names,
// because each case casts the pointer blindly.
Status ReadColumn(sqlite3_stmt* s, int col, const ColumnDef& c, void* rec) {
  void* f = Field(rec, c);
  switch (c.kind) {
    case Kind::String: return ReadString(s, col, *static_cast<std::string*>(f));
    case Kind::Bool: return ReadBool(s, col, *static_cast<bool*>(f));
    case Kind::Int: return ReadInt(s, col, *static_cast<int*>(f));
    case Kind::Int64: return ReadInt64(s, col, *static_cast<int64_t*>(f), "integer");
    case Kind::Double: return ReadDouble(s, col, *static_cast<double*>(f));
    case Kind::Time: return ReadTime(s, col, *static_cast<timeutil::Time*>(f));
    case Kind::OptString:
      return ReadOpt(s, col, *static_cast<std::optional<std::string>*>(f),
                     [&](std::string& v) { return ReadString(s, col, v); });
    case Kind::OptBool:
      return ReadOpt(s, col, *static_cast<std::optional<bool>*>(f), [&](bool& v) { return ReadBool(s, col, v); });
    case Kind::OptInt:
      return ReadOpt(s, col, *static_cast<std::optional<int>*>(f), [&](int& v) { return ReadInt(s, col, v); });
    case Kind::OptInt64:
      return ReadOpt(s, col, *static_cast<std::optional<int64_t>*>(f),
                     [&](int64_t& v) { return ReadInt64(s, col, v, "integer"); });
    case Kind::OptDouble:
      return ReadOpt(s, col, *static_cast<std::optional<double>*>(f), [&](double& v) { return ReadDouble(s, col, v); });
    case Kind::OptTime:
      return ReadOpt(s, col, *static_cast<std::optional<timeutil::Time>*>(f),
                     [&](timeutil::Time& v) { return ReadTime(s, col, v); });
  }
  // Reached only for a kind outside the enum, which is reported as success with nothing read.
  return {};
}

namespace {
// Binds without copying, so the record's string must outlive the binding.
int BindText(sqlite3_stmt* s, int idx, const std::string& v) {
  return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
// `scratch` must hold timeutil::kDBTimeMaxLen bytes and stay unchanged while the statement uses
// it, because the text is bound with SQLITE_STATIC. Two time columns bound from the same scratch
// would share one text.
int BindTime(sqlite3_stmt* s, int idx, const timeutil::Time& t, char* scratch) {
  size_t n = timeutil::FormatDBTimeTo(t, scratch);
  return sqlite3_bind_text64(s, idx, scratch, n, SQLITE_STATIC, SQLITE_UTF8);
}
}  // namespace

// Returns a raw SQLite code instead of a Status, and does not check time ranges; CheckStorable
// does that separately.
int BindColumn(sqlite3_stmt* s, int idx, const ColumnDef& c, const void* rec, char* scratch) {
  const void* f = Field(rec, c);
  switch (c.kind) {
    case Kind::String: return BindText(s, idx, *static_cast<const std::string*>(f));
    case Kind::Bool: return sqlite3_bind_int(s, idx, *static_cast<const bool*>(f) ? 1 : 0);
    case Kind::Int: return sqlite3_bind_int64(s, idx, *static_cast<const int*>(f));
    case Kind::Int64: return sqlite3_bind_int64(s, idx, *static_cast<const int64_t*>(f));
    case Kind::Double: return sqlite3_bind_double(s, idx, *static_cast<const double*>(f));
    case Kind::Time: return BindTime(s, idx, *static_cast<const timeutil::Time*>(f), scratch);
    case Kind::OptString: {
      const auto& o = *static_cast<const std::optional<std::string>*>(f);
      return o ? BindText(s, idx, *o) : sqlite3_bind_null(s, idx);
    }
    case Kind::OptBool: {
      const auto& o = *static_cast<const std::optional<bool>*>(f);
      return o ? sqlite3_bind_int(s, idx, *o ? 1 : 0) : sqlite3_bind_null(s, idx);
    }
    case Kind::OptInt: {
      const auto& o = *static_cast<const std::optional<int>*>(f);
      return o ? sqlite3_bind_int64(s, idx, *o) : sqlite3_bind_null(s, idx);
    }
    case Kind::OptInt64: {
      const auto& o = *static_cast<const std::optional<int64_t>*>(f);
      return o ? sqlite3_bind_int64(s, idx, *o) : sqlite3_bind_null(s, idx);
    }
    case Kind::OptDouble: {
      const auto& o = *static_cast<const std::optional<double>*>(f);
      return o ? sqlite3_bind_double(s, idx, *o) : sqlite3_bind_null(s, idx);
    }
    case Kind::OptTime: {
      const auto& o = *static_cast<const std::optional<timeutil::Time>*>(f);
      return o ? BindTime(s, idx, *o, scratch) : sqlite3_bind_null(s, idx);
    }
  }
  // Unknown kinds bind nothing.
  return SQLITE_MISUSE;
}

// Zero means the type's default: "", false, 0, 0.0, the zero Time, or an empty optional. An
// optional that holds 0 or "" is not zero.
bool IsZeroColumn(const ColumnDef& c, const void* rec) {
  const void* f = Field(rec, c);
  switch (c.kind) {
    case Kind::String: return static_cast<const std::string*>(f)->empty();
    case Kind::Bool: return !*static_cast<const bool*>(f);
    case Kind::Int: return *static_cast<const int*>(f) == 0;
    case Kind::Int64: return *static_cast<const int64_t*>(f) == 0;
    case Kind::Double: return *static_cast<const double*>(f) == 0;
    case Kind::Time: return static_cast<const timeutil::Time*>(f)->IsZero();
    case Kind::OptString: return !static_cast<const std::optional<std::string>*>(f)->has_value();
    case Kind::OptBool: return !static_cast<const std::optional<bool>*>(f)->has_value();
    case Kind::OptInt: return !static_cast<const std::optional<int>*>(f)->has_value();
    case Kind::OptInt64: return !static_cast<const std::optional<int64_t>*>(f)->has_value();
    case Kind::OptDouble: return !static_cast<const std::optional<double>*>(f)->has_value();
    case Kind::OptTime: return !static_cast<const std::optional<timeutil::Time>*>(f)->has_value();
  }
  return true;
}

// Only Time and OptTime members are checked; an empty OptTime passes. For table "tasks" and column
// "due" the error ends with " in tasks.due".
Status CheckStorable(const ColumnDef& c, const void* rec, std::string_view table) {
  const timeutil::Time* t = nullptr;
  if (c.kind == Kind::Time) {
    t = static_cast<const timeutil::Time*>(Field(rec, c));
  } else if (c.kind == Kind::OptTime) {
    const auto& o = *static_cast<const std::optional<timeutil::Time>*>(Field(rec, c));
    if (o) t = &*o;
  }
  if (t == nullptr || IsStorableTime(*t)) return {};
  return std::unexpected(Unstorable(*t, fmt::format(" in {}.{}", table, c.name)));
}

// Value has no int alternative, so int members are widened to int64_t explicitly. The `opt` helper
// maps an empty optional to NULL.
Value ColumnValue(const ColumnDef& c, const void* rec) {
  const void* f = Field(rec, c);
  auto opt = [](const auto& o) -> Value { return o ? Value(*o) : Value(); };
  switch (c.kind) {
    case Kind::String: return Value(*static_cast<const std::string*>(f));
    case Kind::Bool: return Value(*static_cast<const bool*>(f));
    case Kind::Int: return Value(int64_t{*static_cast<const int*>(f)});
    case Kind::Int64: return Value(*static_cast<const int64_t*>(f));
    case Kind::Double: return Value(*static_cast<const double*>(f));
    case Kind::Time: return Value(*static_cast<const timeutil::Time*>(f));
    case Kind::OptString: return opt(*static_cast<const std::optional<std::string>*>(f));
    case Kind::OptBool: return opt(*static_cast<const std::optional<bool>*>(f));
    case Kind::OptInt: {
      const auto& o = *static_cast<const std::optional<int>*>(f);
      return o ? Value(int64_t{*o}) : Value();
    }
    case Kind::OptInt64: return opt(*static_cast<const std::optional<int64_t>*>(f));
    case Kind::OptDouble: return opt(*static_cast<const std::optional<double>*>(f));
    case Kind::OptTime: return opt(*static_cast<const std::optional<timeutil::Time>*>(f));
  }
  return Value();
}

namespace {
class ScalarTable : public TableDef {
 public:
  // A one-column definition, so a single variable of kind k can be read through ReadColumn as if
  // it were a record.
  explicit ScalarTable(Kind k) : TableDef("", typeid(void)) { AddColumn("", "", k, 0); }
};
}  // namespace

// The array is indexed by the numeric value of Kind, so its order must match the enumerators one
// for one. The function-local static is built once, and that initialization is thread-safe.
const TableDef& ScalarDef(Kind kind) {
  static const std::array<ScalarTable, 12> defs = {
      ScalarTable(Kind::String),   ScalarTable(Kind::Bool),      ScalarTable(Kind::Int),
      ScalarTable(Kind::Int64),    ScalarTable(Kind::Double),    ScalarTable(Kind::Time),
      ScalarTable(Kind::OptString), ScalarTable(Kind::OptBool),  ScalarTable(Kind::OptInt),
      ScalarTable(Kind::OptInt64), ScalarTable(Kind::OptDouble), ScalarTable(Kind::OptTime),
  };
  return defs[static_cast<size_t>(kind)];
}

}  // namespace detail
}  // namespace taskwren::orm

namespace taskwren::orm {

// Thin accessors over the current row of s_; column numbers start at 0, as in the SQLite column
// API.
int Row::Columns() const { return sqlite3_column_count(s_); }
std::string_view Row::Name(int col) const {
  const char* n = sqlite3_column_name(s_, col);
  return n ? std::string_view(n) : std::string_view();
}
bool Row::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
bool Row::IsText(int col) const { return sqlite3_column_type(s_, col) == SQLITE_TEXT; }
bool Row::IsInteger(int col) const { return sqlite3_column_type(s_, col) == SQLITE_INTEGER; }
// Same order as the detail Text helper: text first, then bytes, so the length matches the text
// form.
std::string_view Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)))
           : std::string_view();
}
// Uses SQLite's own conversion, so NULL reads as 0 and text is converted by SQLite's rules instead
// of failing.
int64_t Row::Integer(int col) const { return sqlite3_column_int64(s_, col); }
// `out` must point to a variable of the C++ type that `kind` names; it is read into as a
// one-column record through ScalarDef.
Status Row::ReadAs(int col, Kind kind, void* out) const {
  return detail::ReadColumn(s_, col, detail::ScalarDef(kind).columns().front(), out);
}
std::optional<absl::Time> Row::Instant(int col) const { return detail::InstantOf(sqlite3_column_value(s_, col)); }

}  // namespace taskwren::orm
