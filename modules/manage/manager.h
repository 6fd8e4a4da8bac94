#pragma once
// Backups of the live database, restores over it, the removal of backups
// and of one user's rows.
//
// Every piece of file work on the live database (checkpoint, copy, replace)
// runs inside the exclusive side of the database gate: requests in flight
// drain first, no connection is open while the files move, and the handle
// is opened again (and migrated, through InitDB) before the gate opens.
// Backups live in "backups" beside the database file, owner-only.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/manage/files.h"

namespace taskwren::manage {

inline constexpr std::string_view kBackupDirName = "backups";
inline constexpr std::string_view kPrefixBackup = "backup";
inline constexpr std::string_view kPrefixBeforeRestore = "backup_before_restore";
inline constexpr std::string_view kPrefixBeforeClear = "backup_before_clear";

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

// Why a call was refused or failed; each kind has its own answer.
enum class FailureKind {
  kNoBackupPath,    // the call names no backup
  kNoSuchBackup,    // the name is no regular file directly in the backup directory
  kNotADatabase,    // the backup does not open as a database
  kNoUser,          // the call needs a user id and has none
  kNothingToClaim,  // neither list names a row
  kInternal,        // the service's own failure: files, database
};

struct Failure {
  FailureKind kind = FailureKind::kInternal;
  std::string message;  // the whole text, its cause included
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The raw mission counts of a backup: the user's and everyone's (soft-deleted
// rows included).
struct BackupCounts {
  int64_t user = 0;
  int64_t total = 0;
};

// One backup file of the list.
struct BackupEntry {
  std::string name, path;
  int64_t size = 0;
  timeutil::Time mtime;
  BackupCounts counts;
  std::optional<std::string> count_error;  // why the counts are missing
};

struct BackupList {
  bool directory = false;  // whether the backup directory exists at all
  std::vector<BackupEntry> entries;  // newest first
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

  // The ".db" files of the backup directory; counted for `user` unless it
  // is empty.
  Outcome<BackupList> ListBackups(const std::string& user) const;
  // Replaces the live database by the named backup, after a safety backup
  // of it; the safety backup's path. A backup that is no database is
  // refused before the live file is touched.
  Outcome<std::string> RestoreBackup(std::string_view requested) const;
  // Removes the named backup and its companions.
  Outcome<void> DeleteBackup(std::string_view requested) const;
  // A safety backup, then every row of the user in one transaction; the
  // safety backup's path. Without a user the backup is still made.
  Outcome<std::string> ClearUserData(const std::string& user) const;

  const Options& options() const { return opts_; }
  timeutil::Time now() const;

 private:
  // What a backup saw before its file work.
  struct Snapshot {
    std::string db_path;
    int64_t size = 0;
    int64_t missions = 0;
    bool counted = false;  // whether `missions` was read
  };
  struct Chosen;
  Result<Snapshot> snapshot() const;
  // The file work of a backup; the caller holds the exclusive side. A
  // `safety` backup (before a restore or a clear) fails whole, leaving none
  // of its files, when the checkpoint, a companion's copy or its check
  // fails; the handle is open again then. With `linked` the closed live
  // file itself becomes the backup (a hard link, no copy; *linked tells
  // whether it is one): for a restore, which replaces the live name next.
  Result<std::string> backupLocked(std::string_view prefix, const std::string& avoid, const Snapshot& snap,
                                   bool reopen, bool safety, bool* linked = nullptr) const;
  Result<std::unique_ptr<WorkingCopy>> workingCopy(const CopySpec& spec) const;
  Status openWorkingCopy(WorkingCopy& w, const CopySpec& spec) const;
  // Opens a working copy of the backup and counts its missions against the
  // snapshot's.
  Status verifyBackup(const std::string& path, const Snapshot& snap) const;
  Outcome<std::unique_ptr<Chosen>> choose(std::string_view requested) const;
  // The look into a backup before a restore: only a file that opens as a
  // database passes. Without a working directory the look is skipped.
  Outcome<void> inspect(const Chosen& b) const;
  // Takes the exclusive side: the safety backup, the chosen backup staged
  // beside the live file and renamed over it, its companions, the reopened
  // handle; the safety backup's path. After a failed replacement the
  // safety backup is put back.
  Outcome<std::string> replaceLive(const Chosen& b, const std::string& db_path) const;
  Status copy(const std::string& src, const std::string& dst) const;
  Status copyCompanion(const std::string& from, const std::string& to) const;
  void putBack(const std::string& safety, const std::string& db_path) const;
  std::optional<std::string> deleteUserRows(const std::string& user) const;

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

}  // namespace taskwren::manage
