#pragma once
// The service's one database: the file "taskwren.db" in the database
// directory, reached through a process-wide handle behind a gate.
//
// The gate prefers writers. Ordinary work takes a shared Lease from DB() for
// one statement, one transaction or one merge, never across an outgoing
// HTTP call, and never keeps the orm::DB beyond the lease. Backup, restore
// and clear-my-data take the exclusive side with Exclusive(): it waits for
// the leases in flight, holds new ones back, and lets its holder CloseDB,
// work on the file and InitDB before it releases. While it is held nobody
// else opens the file; DB() waits.
//
// Leases are re-entrant per thread: a thread that already holds one gets
// another without waiting (so a waiting writer cannot deadlock it). A lease
// belongs to the thread that took it. Work split over several threads must
// not hold a lease in the parent while the children take theirs.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"

namespace taskwren::db {

inline constexpr std::string_view kDBFileName = "taskwren.db";

// DB() before any InitDB: a programming error, answered 500 by the
// router's recovery; the process goes on.
class NotInitializedError : public std::logic_error {
 public:
  NotInitializedError() : std::logic_error("db not initialized!") {}
};

// A use of the gate that would wait for itself: Exclusive(), CloseDB() or
// InitDB() on a thread that holds a shared lease.
class GateMisuseError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct LeaseAccess;

// A shared hold on the live handle. Movable, not copyable; released when it
// goes away (or by Release()).
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  const orm::DB& get() const { return ref_ != nullptr ? *ref_ : own_; }
  const orm::DB& operator*() const { return get(); }
  const orm::DB* operator->() const { return &get(); }
  explicit operator bool() const { return kind_ != 0; }
  // Ends the hold now; the lease is empty afterwards.
  void Release();

 private:
  friend struct LeaseAccess;
  Lease(const orm::DB* live, int kind) : ref_(live), kind_(kind) {}
  Lease(orm::DB copy, int kind) : own_(std::move(copy)), kind_(kind) {}
  const orm::DB* ref_ = nullptr;  // the live handle, kept by the gate (see db.cc)
  orm::DB own_;                   // or a copy of it (the exclusive holder's leases)
  int kind_ = 0;  // how the gate was entered (see db.cc); 0: empty
};

// The exclusive side of the gate (RAII). Re-entrant for its holder, whose
// own DB() calls pass without waiting.
class ExclusiveSection {
 public:
  ExclusiveSection(ExclusiveSection&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ExclusiveSection& operator=(ExclusiveSection&& other) noexcept;
  ExclusiveSection(const ExclusiveSection&) = delete;
  ExclusiveSection& operator=(const ExclusiveSection&) = delete;
  ~ExclusiveSection() { Release(); }
  void Release();

 private:
  friend ExclusiveSection Exclusive();
  ExclusiveSection() : held_(true) {}
  bool held_ = false;
};

// Waits until the leases in flight are released, then holds the gate.
// Throws GateMisuseError on a thread that holds a shared lease.
ExclusiveSection Exclusive();

// What every live handle the facade opens is given beside its own
// settings: InitDB's and a reopen's (after a backup, a restore,
// clear-my-data, a lost file).
struct OpenOptions {
  // The process's reaper of idle connections (orm::Reaper::link()); null:
  // a handle's surplus closes at later returns to its pool.
  orm::ReaperLink reaper;
};
// Set before the first InitDB; kept for every opening after it.
void SetOpenOptions(OpenOptions opts);

// Opens (creating when missing) dir/"taskwren.db", publishes it as the live
// handle and runs the migrations. DBPath is set even when opening fails.
// A live handle it replaces is closed. Runs inside the exclusive side (the
// caller's, or its own taken for the call). The handle returned is for the
// caller's set-up only (hooks); components reach the database through DB().
Result<orm::DB> InitDB(std::string_view dir);

// The live handle under a shared lease. A closed or failing handle is
// reopened from DBPath without migrating; a failed reopen gives the error
// "db reinitialization failed: <cause>". A handle whose -wal or -shm had to
// be made writable again is renewed by a call that holds no other lease,
// once the leases in flight are done (that call waits for them, as for the
// exclusive side). Throws NotInitializedError before the first InitDB.
Result<Lease> DB();

// How a component reaches the database: a fresh lease per use, never kept.
// Start-up passes &DB; a test may pass one that fails.
using DatabaseFn = std::function<Result<Lease>()>;

// A write whose rows were decided beforehand, outside any transaction,
// run later on the session of a write transaction its caller opens, beside
// other writes that must commit with it or not at all. A failure is its
// result; the caller rolls back the lot.
using PlannedWrite = std::move_only_function<Status(const orm::Session& tx)>;

// Closes the live handle and forgets it (DBPath kept); without one, does
// nothing. Runs inside the exclusive side (the caller's or its own).
Status CloseDB();

// A separate handle on another file (5 idle, 10 open connections, WAL), not
// stored anywhere and not migrated; the caller closes it. Takes no lock.
Result<orm::DB> OpenDB(const std::string& path);

// The migrations: the deadline column pre-migration, the schema migration
// of the ten records, the data migrations.
Status AutoMigrateEntities(const orm::Session& db);

// Work run on every handle that becomes the live one after the first:
// InitDB's (after the migrations and AfterMigrations, at a restore) and a
// reopen's, so that what start-up set up on its handle (the change
// monitor's hooks) follows the file. It runs with the facade's lock held
// and must not call into the facade. Gives an id for UnwatchHandles.
using HandleWatcher = std::function<void(const orm::DB& db)>;
uint64_t WatchHandles(HandleWatcher fn);
// After it returns the watcher no longer runs.
void UnwatchHandles(uint64_t id);

// An SQLite failure for want of room on the disk (SQLITE_FULL, or ENOSPC).
bool IsDiskFull(const Error& e);

// The path of the database file ("" before the first InitDB).
std::string DBPath();

// Counts replacements of the live handle: InitDB and CloseDB bump it (inside
// the exclusive side), a plain reopen of the same file does not. Memories
// of database content compare it to know they may be stale (a restore put
// another file in place, or a repair deleted rows).
uint64_t Generation();

// Work that every InitDB runs right after the migrations, on the new handle
// (at start-up, and again after each restore), given the file's path. It
// must not call DB() or DBPath(). Its failure is logged and does not fail
// InitDB. Set once before the first InitDB; an empty function removes it.
using AfterMigrations = std::function<Status(const orm::DB& db, const std::string& db_path)>;
void SetAfterMigrations(AfterMigrations fn);

}  // namespace taskwren::db
