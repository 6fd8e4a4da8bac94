#pragma once
// Side connections: private connections on a handle's file for statements
// that come from outside the program. Each one has an empty in-memory main
// schema and the handle's file attached read-only under a schema name the
// caller chooses; the caller's setup then shapes what statements see
// (views, functions, an authorizer) through the raw SQLite handle.
//
// Connections of one kind are built once and kept idle between calls (a few
// per handle), so the setup is not paid per call. They belong to the
// handle: closing it closes them, and a lease on a closed handle fails, so
// a replaced database file is never read through an old connection.
#include <cstddef>
#include <expected>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/orm.h"

struct sqlite3;
struct sqlite3_stmt;

namespace taskwren::orm {
namespace detail {
struct SideConn;
}

struct SideSpec {
  // Connections are reused only for the same kind.
  std::string kind;
  // The schema name the handle's file is attached under.
  std::string file_schema;
  // Runs once on a new connection after the attach; what it gives is kept
  // with the connection (see SideLease::state).
  std::function<Result<std::shared_ptr<void>>(sqlite3* db)> setup;
  size_t max_idle = 4;
};

enum class SideFailure { Prepare, Step };
struct SideError {
  SideFailure at;
  Error error;
};

// The row a statement is on, read cell by cell (columns from 0). Valid only
// inside the callback it is given to.
class SideRow {
 public:
  size_t size() const;
  std::string_view Name(size_t col) const;
  // What Read would copy of a text or blob, in bytes, learnt without
  // reading the cell; 0 for cells that read as anything else, or may (a
  // text in a column declared as a time).
  size_t Bytes(size_t col) const;
  // Those bytes in place, without a copy.
  std::string_view View(size_t col) const;
  // The cell typed as Raw types it.
  Value Read(size_t col) const;

 private:
  friend class SideLease;
  explicit SideRow(sqlite3_stmt* st) : st_(st) {}
  sqlite3_stmt* st_;
};

class SideLease {
 public:
  SideLease(SideLease&&) noexcept;
  SideLease& operator=(SideLease&&) noexcept;
  ~SideLease();

  sqlite3* handle() const;
  void* state() const;
  // Prepares exactly one statement (any text after it but blanks and ";"
  // is refused), binds args, and reads at most max_rows rows, typed as Raw
  // types them. The statement is logged like the session's own.
  std::expected<ResultSet, SideError> Query(std::string_view sql, const Args& args, size_t max_rows) const;
  // The same, but each row goes to on_row as it is read and is not kept;
  // a failure of on_row stops the reading and comes back as a Step
  // failure. Gives the column names.
  std::expected<std::vector<std::string>, SideError> Each(std::string_view sql, const Args& args, size_t max_rows,
                                                          const std::function<Status(const SideRow&)>& on_row) const;

 private:
  friend Result<SideLease> OpenSide(const Session& session, const SideSpec& spec);
  SideLease() = default;
  Session session_;
  std::string kind_;
  size_t max_idle_ = 0;
  detail::SideConn* conn_ = nullptr;
};

// A side connection of spec.kind on the session's handle: an idle one, or
// a new one built with spec.
Result<SideLease> OpenSide(const Session& session, const SideSpec& spec);

// While one is alive on a thread, SQLite's allocations of 64 KiB or more
// on that thread fail once `deadline` has passed. The progress handler is
// only called between a statement's steps, never inside an expression; a
// long value is built by such allocations, so a statement stacking many
// costly calls ends at most one call past its deadline (with SQLite's out
// of memory error). They nest: an inner one rules until it ends, and the
// outer one's deadline rules again after it.
class AllocationDeadline {
 public:
  explicit AllocationDeadline(std::chrono::steady_clock::time_point deadline);
  ~AllocationDeadline();
  AllocationDeadline(const AllocationDeadline&) = delete;
  AllocationDeadline& operator=(const AllocationDeadline&) = delete;
  // Whether an allocation was refused since the guard began (inner ones'
  // refusals included).
  bool refused() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
  const AllocationDeadline* outer_;
  bool outer_refused_;
};

}  // namespace taskwren::orm
