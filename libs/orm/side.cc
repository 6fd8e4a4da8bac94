// Side connections: see side.h.
#include "libs/orm/side.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "libs/orm/internal.h"

namespace taskwren::orm {
namespace detail {

// Everything one side connection owns. A lease holds it by raw pointer while it is lent, and the
// handle's idle list holds it by unique_ptr between leases.
struct SideConn {
  sqlite3* db = nullptr;
  std::string kind;
  // What the spec's setup returned, kept alive exactly as long as the connection.
  std::shared_ptr<void> state;
  // Recently prepared statements, most recent first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache;
  // Statements are finalized and the setup's state is released before the handle closes, so
  // nothing setup kept outlives the open connection it was made for.
  ~SideConn() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    state.reset();
    if (db) sqlite3_close_v2(db);
  }
};

// The cap on cached statements per connection. When a 17th goes in at the front, the least
// recently used one at the back is finalized.
constexpr size_t kSideCacheMax = 16;

// Defined here, where SideConn is complete, so the header can name the pointer type without the
// struct's definition.
void SideConnDeleter::operator()(SideConn* c) const { delete c; }

namespace {

// The file as a read-only URI; characters that mean something in a URI are
// percent-encoded.
std::string ReadOnlyURI(std::string_view path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    // Only these bytes are encoded; all others, non-ASCII included, pass through. For example, '?'
    // is 0x3F, so c >> 4 = 3 and c & 15 = 15, and "a?b.db" becomes "file:a%3Fb.db?mode=ro".
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "?mode=ro";
  return out;
}

// The main schema is an empty in-memory database. The handle's file is attached to it read-only,
// and then the setup runs. On any failure the unique_ptr closes the half-built connection, so a
// failed build never reaches the idle list.
Result<std::unique_ptr<SideConn, SideConnDeleter>> Build(DBState* state, const SideSpec& spec) {
  std::unique_ptr<SideConn, SideConnDeleter> c(new SideConn);
  c->kind = spec.kind;
  // NOMUTEX because a connection is used by one lease at a time. The URI flag lets ATTACH
  // understand the file: prefix and mode=ro.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(":memory:", &c->db, flags, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SQLiteError(c->db, rc));
  sqlite3_extended_result_codes(c->db, 1);
  // The handle's busy timeout, passed as its tick count, which SQLite takes as milliseconds.
  sqlite3_busy_timeout(c->db, static_cast<int>(state->opts.busy_timeout.count()));
  sqlite3_stmt* st = nullptr;
  // Bound parameters keep the path and the schema name out of the SQL text, so neither needs
  // quoting.
  rc = sqlite3_prepare_v2(c->db, "ATTACH DATABASE ?1 AS ?2", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    const std::string uri = ReadOnlyURI(state->pool.path());
    sqlite3_bind_text(st, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, spec.file_schema.data(), static_cast<int>(spec.file_schema.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    // ATTACH yields no rows, so DONE is its success.
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    // The error is read before finalize, which can change the connection's last error.
    Error e = SQLiteError(c->db, rc);
    sqlite3_finalize(st);
    return std::unexpected(e);
  }
  sqlite3_finalize(st);
  // Setup runs once per built connection. If it fails, the connection is dropped and the failure
  // becomes OpenSide's error.
  if (spec.setup) {
    auto s = spec.setup(c->db);
    if (!s) return std::unexpected(s.error());
    c->state = std::move(*s);
  }
  return c;
}

// True for an empty tail or for one made only of whitespace and semicolons. For example, the tail
// " ; ;\n" after "SELECT 1" passes.
bool Blank(std::string_view s) {
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '\v' && ch != ';') return false;
  return true;
}

}  // namespace
}  // namespace detail

// A missing or closed handle is refused before anything else. The lease keeps a copy of the
// session so its destructor can find the idle list again.
Result<SideLease> OpenSide(const Session& session, const SideSpec& spec) {
  detail::DBState* state = detail::SessionAccess::db(session);
  if (state == nullptr) return std::unexpected(detail::OrmError("orm: no database handle"));
  if (state->pool.closed()) return std::unexpected(detail::OrmError("orm: database is closed"));
  SideLease lease;
  lease.session_ = session;
  lease.kind_ = spec.kind;
  lease.max_idle_ = spec.max_idle;
  {
    std::lock_guard lk(state->side_mu);
    auto& idle = state->side_idle;
    // The search runs newest first, so the connection returned most recently is reused. release()
    // leaves a null entry, which the erase then removes; std::next(it).base() is the forward
    // iterator to the element it points at.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->kind == spec.kind) {
        lease.conn_ = it->release();
        idle.erase(std::next(it).base());
        break;
      }
    }
  }
  // The build happens outside side_mu, so a slow setup does not hold up other leases.
  if (lease.conn_ == nullptr) {
    auto c = detail::Build(state, spec);
    if (!c) return std::unexpected(c.error());
    lease.conn_ = c->release();
  }
  return lease;
}

// The source loses its connection, so only one lease ever gives it back.
SideLease::SideLease(SideLease&& o) noexcept
    : session_(std::move(o.session_)), kind_(std::move(o.kind_)), max_idle_(o.max_idle_), conn_(o.conn_) {
  o.conn_ = nullptr;
}

// Destroying this first returns or closes its own connection before it takes o's.
SideLease& SideLease::operator=(SideLease&& o) noexcept {
  if (this != &o) {
    this->~SideLease();
    new (this) SideLease(std::move(o));
  }
  return *this;
}

SideLease::~SideLease() {
  if (conn_ == nullptr) return;
  // The connection is owned from here, so every early return below closes it instead of leaking
  // it.
  std::unique_ptr<detail::SideConn, detail::SideConnDeleter> c(conn_);
  conn_ = nullptr;
  detail::DBState* state = detail::SessionAccess::db(session_);
  // A connection left inside a transaction is not handed on.
  if (state == nullptr || sqlite3_get_autocommit(c->db) == 0) return;
  std::lock_guard lk(state->side_mu);
  // A connection returned after the handle has closed is closed rather than kept.
  if (state->pool.closed()) return;
  // Counts the idle connections of this kind. With max_idle 4 and four already idle, a fifth is
  // closed; with max_idle 0, none is kept.
  size_t same = 0;
  for (const auto& i : state->side_idle) same += i->kind == kind_ ? 1 : 0;
  if (same < max_idle_) state->side_idle.push_back(std::move(c));
}

// Null for a moved-from lease.
sqlite3* SideLease::handle() const { return conn_ ? conn_->db : nullptr; }
void* SideLease::state() const { return conn_ ? conn_->state.get() : nullptr; }

size_t SideRow::size() const { return static_cast<size_t>(sqlite3_column_count(st_)); }

std::string_view SideRow::Name(size_t col) const {
  const char* name = sqlite3_column_name(st_, static_cast<int>(col));
  return name ? name : "";
}

size_t SideRow::Bytes(size_t col) const { return detail::ValueBytes(st_, static_cast<int>(col)); }

// For non-blobs the text pointer is taken first, so the byte count read after it is that of the
// text form (a number's digits). NULL cells give an empty view.
std::string_view SideRow::View(size_t col) const {
  const int i = static_cast<int>(col);
  const void* p = sqlite3_column_type(st_, i) == SQLITE_BLOB ? sqlite3_column_blob(st_, i) : sqlite3_column_text(st_, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, i)))
           : std::string_view();
}

Value SideRow::Read(size_t col) const { return detail::ReadValue(st_, static_cast<int>(col)); }

// Each with a callback that copies every cell through Read, so rows holds at most max_rows rows.
std::expected<ResultSet, SideError> SideLease::Query(std::string_view sql, const Args& args, size_t max_rows) const {
  std::vector<std::vector<Value>> rows;
  auto columns = Each(sql, args, max_rows, [&](const SideRow& r) -> Status {
    auto& row = rows.emplace_back();
    row.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) row.push_back(r.Read(i));
    return {};
  });
  if (!columns) return std::unexpected(std::move(columns.error()));
  return ResultSet{std::move(*columns), std::move(rows)};
}

std::expected<std::vector<std::string>, SideError> SideLease::Each(
    std::string_view sql, const Args& args, size_t max_rows, const std::function<Status(const SideRow&)>& on_row) const {
  // Started before the prepare, so the logged time covers preparing, binding and stepping.
  // Failures are logged with rows -1, which the log shows as "-".
  detail::StatementLog log(session_);
  auto fail = [&](SideFailure at, Error e) -> std::expected<std::vector<std::string>, SideError> {
    log.Done(sql, -1, &e);
    return std::unexpected(SideError{at, std::move(e)});
  };
  if (conn_ == nullptr) return fail(SideFailure::Prepare, detail::OrmError("orm: no side connection"));
  auto plan = detail::BindPlan(sql, args);
  if (!plan) return fail(SideFailure::Prepare, plan.error());
  // The cache is keyed by the text BindPlan gives, not by the caller's sql.
  std::string_view text = plan->text(sql);
  sqlite3* db = conn_->db;
  auto& cache = conn_->cache;
  sqlite3_stmt* raw = nullptr;
  // A hit is taken out of the cache, and the guard below puts it back at the front, so the order
  // stays most recently used first.
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == text) {
      raw = it->second;
      cache.erase(it);
      break;
    }
  }
  if (raw == nullptr) {
    const char* end = nullptr;
    // end is where the first statement stops. raw stays null when the text holds no statement,
    // such as blanks or only comments.
    int prc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw, &end);
    if (prc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(SideFailure::Prepare, detail::SQLiteError(db, prc));
    }
    if (raw == nullptr) return fail(SideFailure::Prepare, detail::OrmError("orm: no statement given"));
    // Anything after the first statement other than blanks and ";" is refused, as in "SELECT 1;
    // SELECT 2".
    if (!detail::Blank(text.substr(static_cast<size_t>(end - text.data())))) {
      sqlite3_finalize(raw);
      return fail(SideFailure::Prepare, detail::OrmError("orm: only one statement may be given"));
    }
  }
  // Back into the cache (reset, bindings cleared) whatever happens below.
  struct Return {
    std::vector<std::pair<std::string, sqlite3_stmt*>>& cache;
    std::string_view text;
    sqlite3_stmt* st;
    // Runs on every return once a statement is in hand, including failures of bind, step or
    // on_row. The reset and cleared bindings mean no old arguments carry into the next use.
    ~Return() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      cache.emplace(cache.begin(), std::string(text), st);
      if (cache.size() > detail::kSideCacheMax) {
        sqlite3_finalize(cache.back().second);
        cache.pop_back();
      }
    }
  } give_back{cache, text, raw};
  struct View {
    sqlite3_stmt* s;
    sqlite3_stmt* get() const { return s; }
  } st{raw};
  int rc = SQLITE_OK;
  size_t cursor = 0;
  // cursor ends at the number of positional placeholders bound. If that differs from the number of
  // positional arguments given, the call fails before any step.
  if (auto b = detail::BindParams(st.get(), *plan, &cursor); !b) return fail(SideFailure::Prepare, b.error());
  if (cursor != plan->positional.size())
    return fail(SideFailure::Prepare,
                detail::OrmError(fmt::format("orm: {} arguments given for {} placeholders", plan->positional.size(),
                                             cursor)));
  std::vector<std::string> columns;
  // Column names are known after prepare, so they are given even when no row is read.
  const int n = sqlite3_column_count(st.get());
  columns.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st.get(), i);
    columns.emplace_back(name ? name : "");
  }
  size_t rows = 0;
  // Stops at max_rows without a further step, so max_rows 0 reads nothing and returns only the
  // column names. A write to the read-only attached file fails here, as a Step failure.
  while (rows < max_rows) {
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(SideFailure::Step, detail::SQLiteError(db, rc));
    ++rows;
    if (Status taken = on_row(SideRow(st.get())); !taken) return fail(SideFailure::Step, taken.error());
  }
  log.Done(text, static_cast<int64_t>(rows), nullptr);
  return columns;
}

}  // namespace taskwren::orm
