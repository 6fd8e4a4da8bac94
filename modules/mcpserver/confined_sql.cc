/*
 * Runs a caller's SQL read-only, confined to one user, on a side connection whose file is reached
 * under a hidden schema name. setupConfined runs once per connection. It puts a TEMP view over
 * each user-owned table, filtered by current_uid() with secret columns blanked, then locks the
 * connection with an authorizer, a progress handler, limits and config flags. runConfinedSQL sets
 * the shared Confinement's uid, deadline and refusal slot for one statement, runs it and clears
 * them. It turns a failure into a timeout, a not-authorized message or the database's message,
 * with the hidden name shown as main. The authorizer, the progress handler and current_uid all
 * read that one Confinement.
 */
#include "modules/mcpserver/confined_sql.h"

#include "modules/mcpserver/bounded_functions.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace taskwren::mcpserver {

namespace {

using Clock = std::chrono::steady_clock;

// The tables with one owner each (their user_id) and the columns that read
// empty through the views.
struct ConfinedTable {
  std::string_view name;
  // Columns the view replaces with '', also recorded so the authorizer never lets a read of the
  // real column through.
  std::vector<std::string_view> secret;
};
const std::vector<ConfinedTable>& confinedTables() {
  static const std::vector<ConfinedTable> t = {
      {"missions", {}},
      {"order_items", {}},
      {"order_info_entities", {}},
      {"debug_syncs", {}},
      {"profile_infos", {}},
      {"collapse_infos", {}},
      {"mission_reminder_attempts", {}},
      {"configs", {"llm_api_key", "prediction_llm_api_key"}},
  };
  return t;
}

// Table-valued functions that only compute over their arguments.
constexpr std::string_view kPureTableFunctions[] = {"json_each", "json_tree"};
// Functions refused wherever they appear.
constexpr std::string_view kRefusedFunctions[] = {"load_extension", "fts3_tokenizer"};

// Lowers only A to Z; every name the authorizer compares is lowered the same way.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// 0xFF never occurs in UTF-8, and statements reach SQLite only as valid
// UTF-8, so no statement can spell this name; the random part keeps it
// from being guessed even so.
std::string hiddenSchemaName() {
  // If RAND_bytes fails, the eight bytes come from the steady clock's count instead.
  unsigned char r[8] = {};
  if (RAND_bytes(r, sizeof r) != 1) {
    const auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  // The name is the 0xFF byte, then data_, then 16 hex digits for the eight bytes.
  std::string out = "\xff" "data_";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : r) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Computed once per process, so every connection, every view and every error rewrite uses the same
// name.
const std::string& hiddenSchema() {
  static const std::string name = hiddenSchemaName();
  return name;
}

// Wraps the name in double quotes and doubles any quote inside, so a"b becomes "a""b".
std::string quoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Per connection; the call fields are set for one statement and cleared.
struct Confinement {
  // Empty outside a call, which makes current_uid() return NULL and the views match no row.
  std::string uid;
  SQLBudget budget;
  std::string refused;  // what the authorizer refused first in this call
  std::map<std::string, std::set<std::string>> views;  // view → its secret columns
  // Lowered names of every table and view in the hidden schema, used to refuse bare FROM
  // references that would reach a file table instead of a view.
  std::set<std::string> fileObjects;  // every table and view of the file
};

void currentUID(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* c = static_cast<Confinement*>(sqlite3_user_data(ctx));
  if (c->uid.empty()) {
    sqlite3_result_null(ctx);  // outside a call: matches no row
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, since uid is cleared when the call ends.
  sqlite3_result_text(ctx, c->uid.data(), static_cast<int>(c->uid.size()), SQLITE_TRANSIENT);
}

// Returning nonzero interrupts the running statement; installed to run every 1000 virtual machine
// steps.
int progress(void* p) {
  return static_cast<Confinement*>(p)->budget.over() ? 1 : 0;
}

// Names the refused action in the not-authorized message; any action without a case reads as "this
// statement".
const char* actionName(int action) {
  switch (action) {
    case SQLITE_ATTACH: return "ATTACH";
    case SQLITE_DETACH: return "DETACH";
    case SQLITE_PRAGMA: return "PRAGMA";
    case SQLITE_INSERT: return "INSERT";
    case SQLITE_UPDATE: return "UPDATE";
    case SQLITE_DELETE: return "DELETE";
    case SQLITE_TRANSACTION: return "transactions";
    case SQLITE_SAVEPOINT: return "savepoints";
    default: return "this statement";
  }
}

// SQLite authorizer: SELECT, recursive CTEs, functions not on the refused list and the reads
// allowed below pass; every other action is denied. For reads a3 and a4 are table and column, for
// functions a4 is the name, and inner is the innermost view or trigger doing the access.
int authorize(void* p, int action, const char* a3, const char* a4, const char* schema, const char* inner) {
  auto* c = static_cast<Confinement*>(p);
  auto refuse = [&](std::string what) {
    // Only the first denial is recorded, so later denials in the same statement don't replace it
    // in the message.
    if (c->refused.empty()) c->refused = std::move(what);
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_FUNCTION: {
      const std::string fn = lowerASCII(a4 ? a4 : "");
      for (std::string_view r : kRefusedFunctions)
        if (fn == r) return refuse("function " + fn);
      return SQLITE_OK;
    }
    case SQLITE_READ: {
      const std::string table = lowerASCII(a3 ? a3 : "");
      const std::string column = lowerASCII(a4 ? a4 : "");
      auto pure = [&] {
        for (std::string_view f : kPureTableFunctions)
          if (table == f) return true;
        return false;
      };
      if (schema == nullptr) {
        // A table named in FROM without any column read ("count(*) FROM t"),
        // with the schema as written. The name may be a CTE's, so refuse
        // only what would resolve to something other than a view.
        if (!column.empty()) return refuse("table " + table);
        if (c->views.contains(table) || pure()) return SQLITE_OK;
        if (c->fileObjects.contains(table) || table.starts_with("sqlite_") || table.starts_with("pragma_") ||
            table == "dbstat")
          return refuse("table " + table);
        return SQLITE_OK;
      }
      const std::string db = schema;
      // The view itself, reached in temp, where the TEMP views live.
      if (db == "temp" && c->views.contains(table)) return SQLITE_OK;
      // The real table may be read only from inside the view of the same name, and only for
      // columns that view doesn't blank.
      if (db == hiddenSchema() && inner != nullptr && lowerASCII(inner) == table) {
        auto v = c->views.find(table);
        if (v != c->views.end() && !v->second.contains(column)) return SQLITE_OK;
      }
      // Table-valued functions such as json_each show up as table reads in main.
      if (db == "main" && pure()) return SQLITE_OK;
      return refuse("table " + table);
    }
    default: return refuse(actionName(action));
  }
}

// Runs setup SQL; SQLite's error text is copied into the failure and then freed.
Status execAll(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return Fail("confine: " + msg);
  }
  return {};
}

// The file's columns of one table, in their order ("" list when absent).
Result<std::vector<std::string>> fileColumns(sqlite3* db, std::string_view table) {
  const std::string sql = "SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return Fail(std::string("confine: ") + sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, &sqlite3_finalize);
  sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, hiddenSchema().data(), static_cast<int>(hiddenSchema().size()), SQLITE_TRANSIENT);
  std::vector<std::string> cols;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(st, 0);
    cols.emplace_back(name ? reinterpret_cast<const char*>(name) : "");
  }
  if (rc != SQLITE_DONE) return Fail(std::string("confine: ") + sqlite3_errmsg(db));
  return cols;
}

// Values and statements longer than this fail instead of filling memory.
// No longer value fits in an answer's rows (8 MiB of JSON), and every
// function's cost is bounded by the lengths it handles.
constexpr int kMaxLength = 8 << 20;

Result<std::set<std::string>> fileObjects(sqlite3* db) {
  // Names are lowered so they compare with the lowered table names the authorizer sees.
  const std::string sql = "SELECT name FROM " + quoteIdent(hiddenSchema()) + ".sqlite_master WHERE type IN ('table', 'view')";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return Fail(std::string("confine: ") + sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, &sqlite3_finalize);
  std::set<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(st, 0);
    out.insert(lowerASCII(name ? reinterpret_cast<const char*>(name) : ""));
  }
  if (rc != SQLITE_DONE) return Fail(std::string("confine: ") + sqlite3_errmsg(db));
  return out;
}

// Order matters: the CREATE TEMP VIEW statements and each table function's first use run before
// the authorizer is installed, because it would refuse both. The returned pointer is stored with
// the connection and handed back by lease->state().
Result<std::shared_ptr<void>> setupConfined(sqlite3* db) {
  auto c = std::make_shared<Confinement>();
  auto objects = fileObjects(db);
  if (!objects) return Fail(objects.error());
  c->fileObjects = std::move(*objects);
  // Table-valued functions are set up on first use, which the authorizer
  // below would refuse.
  for (std::string_view f : kPureTableFunctions) {
    if (Status st = execAll(db, "SELECT count(*) FROM " + std::string(f) + "('[]')"); !st) return Fail(st.error());
  }
  for (const ConfinedTable& t : confinedTables()) {
    auto cols = fileColumns(db, t.name);
    if (!cols) return Fail(cols.error());
    // A table absent from the file, or without user_id, gets no view, so a statement naming it is
    // refused.
    if (cols->empty() || std::find(cols->begin(), cols->end(), "user_id") == cols->end()) continue;
    // The view takes the table's own name in temp, and unqualified names resolve in temp first, so
    // a statement naming the table gets the view.
    std::string sql = "CREATE TEMP VIEW " + quoteIdent(t.name) + " AS SELECT ";
    std::set<std::string> secret;
    for (size_t i = 0; i < cols->size(); ++i) {
      const std::string& col = (*cols)[i];
      if (i) sql += ", ";
      const bool hidden = std::find(t.secret.begin(), t.secret.end(), col) != t.secret.end();
      if (hidden) {
        sql += "'' AS " + quoteIdent(col);
        secret.insert(lowerASCII(col));
      } else {
        sql += quoteIdent(col);
      }
    }
    // The unary + keeps the filter out of index choice, so a statement
    // gets the plan it would get on the table itself.
    sql += " FROM " + quoteIdent(hiddenSchema()) + "." + quoteIdent(t.name) + " WHERE +\"user_id\" = current_uid()";
    if (Status st = execAll(db, sql); !st) return Fail(st.error());
    c->views.emplace(std::string(t.name), std::move(secret));
  }
  // SQLITE_INNOCUOUS lets the views call it while TRUSTED_SCHEMA is off; registering it after the
  // views is fine, because they only call it at run time.
  if (sqlite3_create_function_v2(db, "current_uid", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, c.get(),
                                 &currentUID, nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(std::string("confine: ") + sqlite3_errmsg(db));
  if (Status st = registerBoundedFunctions(db, &c->budget); !st) return Fail("confine: " + st.error().message());
  int ignored = 0;
  // Extension loading off, defensive mode on, schema objects untrusted and triggers off; the
  // returned settings are ignored.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &ignored);
  // Writes are refused at the connection level as well as by the authorizer.
  if (Status st = execAll(db, "PRAGMA query_only = 1"); !st) return Fail(st.error());
  // With an attach limit of zero no ATTACH can succeed; the length limit caps values and
  // statements at kMaxLength.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxLength);
  sqlite3_progress_handler(db, 1000, &progress, c.get());
  sqlite3_set_authorizer(db, &authorize, c.get());
  // Aliasing constructor: the void pointer shares ownership of the Confinement, which keeps it
  // alive as long as the connection holds the pointer.
  return std::shared_ptr<void>(c, c.get());
}

// Each search resumes after the inserted text, so a replacement is never searched again for its
// own content.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// One statement: sets the per-call fields, passes rows to on_row (or drops them), then clears uid
// and refused, so the connection afterwards matches no rows through current_uid().
std::expected<std::vector<std::string>, orm::SideError> runConfinedSQL(const orm::Session& db, const ConfinedQuery& q) {
  orm::SideSpec spec;
  spec.kind = "mcpserver.query_sql";
  spec.file_schema = hiddenSchema();
  spec.setup = &setupConfined;
  auto lease = orm::OpenSide(db, spec);
  if (!lease) return std::unexpected(orm::SideError{orm::SideFailure::Prepare, lease.error()});
  auto* c = static_cast<Confinement*>(lease->state());
  c->uid.assign(q.uid);
  c->budget.deadline = Clock::now() + q.budget;
  c->budget.timed_out = false;
  c->refused.clear();
  // Used when the caller gives no row callback; accepts every row.
  static const std::function<Status(const orm::SideRow&)> pass = [](const orm::SideRow&) -> Status { return {}; };
  std::expected<std::vector<std::string>, orm::SideError> out;
  bool refused_late = false;
  {
    // Scoped to the Each call; whether an allocation was refused after the deadline is read before
    // the scope ends.
    orm::AllocationDeadline late(c->budget.deadline);
    out = lease->Each(q.sql, q.args, q.max_rows, q.on_row ? q.on_row : pass);
    refused_late = late.refused();
  }
  // A timeout wins over a refusal, and a refusal wins over the database's own message.
  const bool timed_out = c->budget.timed_out || refused_late;
  const std::string refused = c->refused;
  c->uid.clear();
  c->refused.clear();
  if (out) return out;
  orm::SideError e = std::move(out.error());
  if (timed_out) {
    e.error = Error("interrupted: the statement ran longer than " + std::to_string(q.budget.count()) + " ms");
  } else if (!refused.empty()) {
    e.error = Error("not authorized: " + refused + " cannot be used here");
  } else {
    std::string msg = e.error.message();
    // The hidden schema name is shown as main; the error is replaced only when the text changed.
    replaceAll(msg, hiddenSchema(), "main");
    if (msg != e.error.message()) e.error = Error(msg);
  }
  return std::unexpected(std::move(e));
}

}  // namespace taskwren::mcpserver
