#pragma once
// Backups of the live database, restores over it, and repairs of its rows.
//
// Every piece of file work on the live database (checkpoint, copy, replace)
// runs inside the exclusive side of the database gate: requests in flight
// drain first, no connection is open while the files move, and the handle
// is opened again (and migrated, through InitDB) before the gate opens.
// Backups live in "backups" beside the database file, owner-only.
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"

namespace taskwren::manage {

inline constexpr std::string_view kBackupDirName = "backups";
inline constexpr std::string_view kPrefixBackup = "backup";
inline constexpr std::string_view kPrefixBeforeRestore = "backup_before_restore";
inline constexpr std::string_view kPrefixBeforeClear = "backup_before_clear";

// Copies the bytes of one open file into another, counting them.
using ByteCopier = std::function<Status(int in_fd, int out_fd, uint64_t& copied)>;

// Copies src to dst (created owner-only, or truncated) and flushes dst to
// disk. Size disagreements are logged, never failures.
Status CopyFile(const std::string& src, const std::string& dst);

// What the module reaches: the database facade, the clock, the file copy
// and the temporary directory. The defaults are the real ones.
struct Options {
  std::function<Result<db::Lease>()> database = &db::DB;
  std::function<Result<orm::DB>(std::string_view)> init_db = &db::InitDB;
  std::function<Status()> close_db = &db::CloseDB;
  std::function<std::string()> db_path = &db::DBPath;
  std::function<db::ExclusiveSection()> exclusive = &db::Exclusive;
  std::function<Result<orm::DB>(const std::string&)> open_db = &db::OpenDB;
  // null: timeutil::Now.
  std::function<timeutil::Time()> now;
  // How file contents are copied; null: the kernel's copy.
  ByteCopier copy_bytes;
  // Where working copies are made; "": the system's temporary directory.
  std::string temp_dir;
};

// The raw mission counts of a backup: the user's and everyone's (soft-deleted
// rows included).
struct BackupCounts {
  int64_t user = 0;
  int64_t total = 0;
};

class Manager {
 public:
  explicit Manager(Options options = {});

  // A backup of the live database named "<prefix>_YYYYMMDD_HHMMSS.db" in the
  // backup directory; its path.
  Result<std::string> BackupDatabase(std::string_view prefix) const;
  Result<BackupCounts> getBackupMissionCount(const std::string& backup, const std::string& user_id) const;
  // Whether the file, opened on a working copy, is in WAL mode.
  Result<bool> CheckWALMode(const std::string& path) const;
  // Folds the file's "-wal" into it through a working copy (nothing to do
  // without one). The file must not be open; the result replaces it whole.
  Status CheckpointWAL(const std::string& path) const;

  const Options& options() const { return opts_; }

 private:
  friend class ManageHttp;
  // What a backup saw before its file work.
  struct Snapshot {
    std::string db_path;
    int64_t size = 0;
    int64_t missions = 0;
  };
  Result<Snapshot> snapshot() const;
  // The file work of a backup; the caller holds the exclusive side. With
  // `take_live` the closed live file itself becomes the backup (a hard
  // link, no copy): for a restore, which replaces the live name next.
  Result<std::string> backupLocked(std::string_view prefix, const std::string& avoid, const Snapshot& snap,
                                   bool reopen, bool take_live = false) const;
  Result<std::unique_ptr<struct WorkingCopy>> workingCopy(const struct CopySpec& spec) const;
  void verifyBackup(const std::string& path, const Snapshot& snap) const;
  Status copy(const std::string& src, const std::string& dst) const;
  timeutil::Time now() const;

  Options opts_;
};

// The backup directory of a database file: its directory joined with
// "backups" ("" for an empty path).
std::string BackupDir(const std::string& db_path);

// A backup named by a request: the file name below the backup directory,
// or nullopt when the path, lexically cleaned, is not a name directly in
// that directory (NUL bytes, "..", other directories, the directory itself).
std::optional<std::string> BackupNameOf(std::string_view requested, const std::string& backup_dir);

// Opens a backup for reading beneath the backup directory with no symlink
// anywhere; regular files only. -1 with errno set otherwise.
int OpenBackup(const std::string& backup_dir, const std::string& name);

// The eight routes of the "manage" group.
void RegisterHttp(http::RouterGroup& group, Options options = {});

}  // namespace taskwren::manage
