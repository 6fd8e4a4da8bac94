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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"

struct sqlite3;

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

}  // namespace taskwren::orm
