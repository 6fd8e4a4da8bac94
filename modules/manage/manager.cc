// The backups: made, listed, restored and removed, the WAL helpers, and
// the clearing of one user's rows behind a safety backup.
#include <absl/time/time.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/open_beneath.h"
#include "libs/log/log.h"
#include "modules/manage/manager.h"
#include "modules/models/models.h"

namespace taskwren::manage {

namespace fs = std::filesystem;

namespace {

// A failure carrying its kind with the message, so a caller can tell a refused request from an
// internal error.
std::unexpected<Failure> Refuse(FailureKind kind, std::string message) {
  return std::unexpected(Failure{kind, std::move(message)});
}
// Every failure made here is internal.
std::unexpected<Failure> Fails(std::string message) { return Refuse(FailureKind::kInternal, std::move(message)); }

// A file made next to the live database; removed unless kept.
struct TempFile {
  // The name mkstemp produced; it is kept even when creation failed, so the error can name it.
  std::string path;
  int err = 0;
  // mkstemp replaces the trailing six X's and creates the file; the descriptor is closed at once
  // and later steps reopen it by path.
  explicit TempFile(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    path = buf.data();
    if (fd < 0) {
      err = errno;
    } else {
      ::close(fd);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The file is unlinked unless creation failed or Forget was called.
  ~TempFile() {
    if (err == 0 && !path.empty()) ::unlink(path.c_str());
  }
  bool ok() const { return err == 0; }
  // Called after the file is renamed into place, so the destructor does not unlink that name.
  void Forget() { path.clear(); }
};

// A -wal or -shm left from the old main file would be paired with the new one; removal failures
// are only logged.
void RemoveCompanions(const std::string& db_path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string p = db_path + suffix;
    if (!Exists(p)) continue;
    // "-wal" and "-shm" differ in their second character.
    const bool wal = suffix[1] == 'w';
    log::Printf("删除现有{}文件: {}", wal ? "WAL" : "SHM", p);
    if (::unlink(p.c_str()) != 0) {
      log::Printf("删除现有{}文件失败: {}", wal ? "WAL" : "SHM", SysErr("remove", p, errno));
    }
  }
}

}  // namespace

// Paths from requests -----------------------------------------------------------------

std::optional<std::string> BackupNameOf(std::string_view requested, const std::string& backup_dir) {
  // An empty backup directory, an empty request or one holding a NUL names nothing.
  if (backup_dir.empty() || requested.empty() || requested.find('\0') != std::string_view::npos) return std::nullopt;
  // Normalization is textual only: "dir//./good.db" and "dir/sub/../good.db" both become
  // "dir/good.db"; links are left to OpenBackup.
  const fs::path clean = fs::path(std::string(requested)).lexically_normal();
  const std::string name = clean.filename().string();
  // A trailing slash normalizes to an empty file name, so "dir/" is refused here.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The parent must be exactly the normalized backup directory: a relative "good.db" has an empty
  // parent and "../x.db" has "..".
  if (clean.parent_path() != fs::path(backup_dir).lexically_normal()) return std::nullopt;
  return name;
}

// Returns an open descriptor to a regular file under the directory, or -1.
int OpenBackup(const std::string& backup_dir, const std::string& name) {
  // Nonblocking so that a FIFO opens at once instead of waiting for a writer; it is then refused
  // by the regular-file check.
  int fd = OpenBeneath(backup_dir, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A non-regular file is reported with EISDIR for callers that read errno.
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// Working copies ----------------------------------------------------------------------

Result<std::unique_ptr<WorkingCopy>> Manager::workingCopy(const CopySpec& spec) const {
  auto w = StageWorkingCopy(spec, opts_.temp_dir, opts_.copy_bytes);
  if (!w) return Fail(w.error());
  if (auto st = openWorkingCopy(**w, spec); !st) return Fail(st.error());
  return w;
}

// The open hook lets tests fail or replace the open; its error is prefixed with the spec's own
// text.
Status Manager::openWorkingCopy(WorkingCopy& w, const CopySpec& spec) const {
  auto db = opts_.open_db(w.file());
  if (!db) return Fail(Wrapped(spec.open_failed, db.error()));
  w.db = *db;
  return {};
}

// The WAL helpers ---------------------------------------------------------------------

Result<bool> Manager::CheckWALMode(const std::string& path) const {
  CopySpec spec;
  spec.pattern = "check_wal";
  spec.src = path;
  spec.companions = Companions::kNone;
  auto w = workingCopy(spec);
  if (!w) return Fail(w.error());
  auto mode = (*w)->db.RawScalar<std::string>("PRAGMA journal_mode;");
  (*w)->Remove();
  if (!mode) return Fail(Wrapped("查询日志模式失败: ", mode.error()));
  std::string upper = *mode;
  // Case-insensitive: "wal" and "WAL" both give true.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper == "WAL";
}

// Checkpoints a working copy that has the file's companions, then puts the copy's main file back
// in place of the file at path.
Status Manager::CheckpointWAL(const std::string& path) const {
  log::Printf("开始对数据库 {} 执行WAL检查点操作", path);
  int err = 0;
  // Only a missing -wal skips the work; any other stat error goes on to the copy.
  if (!StatPath(path + "-wal", err) && err == ENOENT) {
    log::Print("WAL文件不存在，无需执行检查点操作");
    return {};
  }
  CopySpec spec;
  spec.pattern = "checkpoint_wal";
  spec.src = path;
  spec.companions = Companions::kSilent;
  auto w = workingCopy(spec);
  if (!w) return Fail(w.error());
  log::Print("执行WAL检查点操作");
  auto done = (*w)->db.Raw("PRAGMA wal_checkpoint(FULL);");
  (void)(*w)->db.Close();
  (*w)->db = orm::DB();
  if (!done) return Fail(Wrapped("执行检查点操作失败: ", done.error()));
  // The answer is (busy, frames in the log, frames checkpointed): anything
  // short of every frame is a partial checkpoint, whose file misses data.
  auto column = [&](size_t i) -> int64_t {
    const auto* v = done->rows.size() == 1 && done->rows[0].size() == 3 ? std::get_if<int64_t>(&done->rows[0][i])
                                                                          : nullptr;
    return v != nullptr ? *v : -2;
  };
  // (0, 10, 10) passes; (1, 10, 10) or (0, 10, 7) is a partial checkpoint and fails.
  if (column(0) != 0 || column(1) != column(2)) {
    return Fail(Error(fmt::format("执行检查点操作失败: checkpoint incomplete (busy {}, log {}, checkpointed {})",
                                  column(0), column(1), column(2))));
  }
  const std::string temp = (*w)->file();
  int werr = 0;
  if (auto st = StatPath(temp + "-wal", werr)) {
    log::Printf("检查点操作后WAL文件大小: {} 字节", static_cast<int64_t>(st->st_size));
  }
  // Into a sibling first, then renamed over the file: a crash never leaves
  // the database half written.
  const std::string sibling = path + ".checkpoint";
  Status back = CopyPath(temp, sibling, opts_.copy_bytes);
  // The rename runs only after a complete copy, so the file at path is replaced whole or not at
  // all.
  if (back && ::rename(sibling.c_str(), path.c_str()) != 0) back = Fail(SysErr("rename", sibling, errno));
  if (!back) {
    ::unlink(sibling.c_str());
    return Fail(Wrapped("复制处理后的数据库文件失败: ", back.error()));
  }
  // Makes the rename itself durable.
  SyncDir(DirOf(path));
  log::Print("WAL检查点操作完成");
  return {};
}

// Backups ---------------------------------------------------------------------------------

std::string BackupDir(const std::string& db_path) {
  if (db_path.empty()) return "";
  return (fs::path(db_path).parent_path() / std::string(kBackupDirName)).lexically_normal().string();
}

// The clock hook defaults to the real clock.
Manager::Manager(Options options) : opts_(std::move(options)) {
  if (!opts_.now) opts_.now = &timeutil::Now;
}

timeutil::Time Manager::now() const { return opts_.now(); }

Status Manager::copy(const std::string& src, const std::string& dst) const {
  return CopyPath(src, dst, opts_.copy_bytes);
}

// Records path, size and, if possible, the mission count; a failed count is logged and leaves
// counted false, and the snapshot still succeeds.
Result<Manager::Snapshot> Manager::snapshot() const {
  Snapshot snap;
  snap.db_path = opts_.db_path();
  if (snap.db_path.empty()) return Fail("无法获取数据库文件路径");
  log::Printf("数据库文件路径: {}", snap.db_path);
  int err = 0;
  auto st = StatPath(snap.db_path, err);
  if (!st) return Fail(Plain("获取数据库文件信息失败: ", SysErr("stat", snap.db_path, err)));
  snap.size = static_cast<int64_t>(st->st_size);
  log::Printf("源数据库文件大小: {} 字节", snap.size);
  auto lease = opts_.database();
  Result<int64_t> n = lease ? lease->get().Model<models::Mission>().Count() : Result<int64_t>(Fail(lease.error()));
  if (!n) {
    log::Printf("获取源数据库任务数量失败: {}", n.error().message());
  } else {
    snap.missions = *n;
    snap.counted = true;
    log::Printf("源数据库中共有 {} 条任务记录", snap.missions);
  }
  return snap;
}

// The caller must hold the exclusive gate. The live handle is closed, checkpointed, then copied or
// hard-linked under a timestamped name in the backup directory, companions included. A safety
// backup fails on any incomplete step, leaving none of its files, and is checked against the
// snapshot; reopen says whether the handle is opened again on success.
Result<std::string> Manager::backupLocked(std::string_view prefix, const std::string& avoid, const Snapshot& snap,
                                          bool reopen, bool safety, bool* linked) const {
  const std::string& path = snap.db_path;
  const std::string dir = DirOf(path);
  bool closed = false;
  // The handle is reopened only once it has been closed, so early failures leave it as it was.
  auto reopen_after_failure = [&] {
    if (closed) (void)opts_.init_db(dir);
  };
  // The checkpoint stage, on the live handle's own answer: the gate is held,
  // so closing folds the WAL into the file and the copy sees it whole.
  auto lease = opts_.database();
  Result<std::string> mode = lease ? lease->get().RawScalar<std::string>("PRAGMA journal_mode;")
                                   : Result<std::string>(Fail(lease.error()));
  // The lease is given back before close_db, which needs the handle free.
  if (lease) lease->Release();
  if (!mode) {
    log::Printf("检查WAL模式失败: {}", mode.error().message());
  } else if (mode->size() == 3 && (*mode == "wal" || *mode == "WAL")) {
    log::Print("数据库处于WAL模式，执行检查点操作前先关闭数据库连接");
    if (auto st = opts_.close_db(); !st) log::Printf("关闭数据库连接失败: {}", st.error().message());
    closed = true;
    // Runs on the closed live file. For a plain backup a failed checkpoint is only logged, and the
    // -wal is copied beside the backup instead.
    if (auto st = CheckpointWAL(path); !st) {
      log::Printf("执行检查点操作失败: {}", st.error().message());
      if (safety) {
        // A safety backup of a half-checkpointed file is no backup; the live
        // main file and its -wal together still hold everything.
        reopen_after_failure();
        const std::string& text = st.error().message();
        // An error already starting with the checkpoint prefix is passed on as is; any other gets
        // that prefix once.
        return Fail(text.starts_with("执行检查点操作失败: ") ? st.error() : Wrapped("执行检查点操作失败: ", st.error()));
      }
    }
  }

  const std::string backup_dir = BackupDir(path);
  // The tests expect this directory to be owner-only, mode 0700.
  if (auto st = EnsureOwnerDir(backup_dir); !st) {
    reopen_after_failure();
    return Fail(Wrapped("创建备份目录失败: ", st.error()));
  }
  log::Printf("备份目录: {}", backup_dir);
  // One-second resolution: two backups in the same second with the same prefix get the same name,
  // "prefix_YYYYmmdd_HHMMSS.db".
  const std::string stamp = absl::FormatTime("%Y%m%d_%H%M%S", now().instant, timeutil::LocalZone());
  const std::string backup = (fs::path(backup_dir) / fmt::format("{}_{}.db", prefix, stamp)).string();
  log::Printf("备份文件路径: {}", backup);
  // Restore passes the chosen backup's path here, so a safety backup never takes that name.
  if (!avoid.empty() && backup == avoid) {
    // Same prefix and second as the backup being restored: it would be
    // overwritten by the copy of what it is meant to replace.
    reopen_after_failure();
    return Fail(Error("备份文件与要恢复的备份同名，请稍后重试: " + backup));
  }
  // A failed safety backup leaves none of its files behind.
  auto discard = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((backup + suffix).c_str());
    SyncDir(backup_dir);
  };

  log::Print("关闭数据库连接以确保数据一致性");
  // Closed here too because the checkpoint branch runs only in WAL mode.
  if (auto st = opts_.close_db(); !st) log::Printf("关闭数据库连接失败: {}", st.error().message());
  closed = true;
  // The closed file is the backup: link it under the backup's name when the
  // caller is about to put another file in its place.
  bool is_link = false;
  // Linking is asked for only when the caller will rename another file over the live name; the
  // link then keeps the old file as the backup without copying it.
  if (linked != nullptr) {
    ::unlink(backup.c_str());
    // link fails on an existing name, hence the unlink above; if linking fails anyway the backup
    // is copied instead.
    is_link = ::link(path.c_str(), backup.c_str()) == 0;
    if (is_link) (void)::chmod(backup.c_str(), 0600);
    *linked = is_link;
  }
  // After a failed copy the handle is reopened whatever reopen says, since the backup has failed.
  if (auto st = is_link ? Status() : copy(path, backup); !st) {
    ::unlink(backup.c_str());  // a partial copy is no backup
    (void)opts_.init_db(dir);
    return Fail(Wrapped("备份数据库失败: ", st.error()));
  }
  int err = 0;
  if (auto st = StatPath(backup, err); !st) {
    log::Printf("获取备份文件信息失败: {}", SysErr("stat", backup, err));
  } else {
    log::Printf("备份文件大小: {} 字节", static_cast<int64_t>(st->st_size));
    // A size difference is only logged.
    if (static_cast<int64_t>(st->st_size) != snap.size) log::Print("警告：备份文件大小与源文件不一致！");
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const bool wal = suffix[1] == 'w';
    const std::string from = path + suffix;
    if (Exists(from)) {
      log::Printf("备份{}文件: {}", wal ? "WAL" : "SHM", from);
      // For a plain backup a failed companion copy is logged and the backup still stands without
      // it.
      if (auto st = copy(from, backup + suffix); !st) {
        // A partial companion would be read as the backup's own.
        ::unlink((backup + suffix).c_str());
        log::Printf("备份{}文件失败: {}", wal ? "WAL" : "SHM", st.error().message());
        if (safety) {
          discard();
          reopen_after_failure();
          return Fail(Wrapped(wal ? "备份WAL文件失败: " : "备份SHM文件失败: ", st.error()));
        }
      }
    } else {
      log::Printf("{}文件不存在: {}", wal ? "WAL" : "SHM", from);
      // A companion left from an earlier backup of the same name would
      // otherwise be read as this one's.
      ::unlink((backup + suffix).c_str());
    }
  }
  SyncDir(backup_dir);
  if (safety) {
    // Checked before anything live is touched: the copy must open as the
    // database it was taken from.
    // A live database that cannot even be counted (damaged) has nothing to
    // compare with: its byte copy is still its safety backup, so that a
    // restore can replace it.
    if (auto st = verifyBackup(backup, snap); !st && snap.counted) {
      discard();
      reopen_after_failure();
      return Fail(st.error());
    }
    log::Printf("数据库备份完成: {}", backup);
  }
  // Restore passes false because the handle must stay closed until the live file is replaced.
  if (reopen) (void)opts_.init_db(dir);
  return backup;
}

// Opens a working copy of the backup with its companions and counts missions; when the snapshot
// was counted the two must agree, so 2 against 3 fails with "2 != 3".
Status Manager::verifyBackup(const std::string& backup, const Snapshot& snap) const {
  log::Print("验证备份文件...");
  CopySpec spec;
  spec.pattern = "backup_verify";
  spec.src = backup;
  spec.companions = Companions::kLogged;
  spec.mkdir_failed = "创建临时目录失败: ";
  spec.copy_failed = "复制备份文件到临时目录失败: ";
  spec.open_failed = "连接备份数据库失败: ";
  auto w = workingCopy(spec);
  if (!w) {
    log::Print(w.error().message());
    return Fail(w.error());
  }
  auto n = (*w)->db.Model<models::Mission>().Count();
  if (!n) {
    log::Printf("获取备份数据库任务数量失败: {}", n.error().message());
    return Fail(Wrapped("获取备份数据库任务数量失败: ", n.error()));
  }
  log::Printf("备份数据库中共有 {} 条任务记录", *n);
  if (snap.counted && *n != snap.missions) {
    log::Print("警告：备份数据库任务数量与源数据库不一致！");
    return Fail(Error(fmt::format("备份数据库任务数量与源数据库不一致: {} != {}", *n, snap.missions)));
  }
  return {};
}

// The snapshot is taken before the gate; the copy is made under it; verification runs after the
// gate is released and cannot fail the backup.
Result<std::string> Manager::BackupDatabase(std::string_view prefix) const {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  std::string backup;
  {
    db::ExclusiveSection gate = opts_.exclusive();
    auto made = backupLocked(prefix, "", *snap, /*reopen=*/true, /*safety=*/false);
    if (!made) return Fail(made.error());
    backup = std::move(*made);
  }
  (void)verifyBackup(backup, *snap);  // only logged: the backup stands
  log::Printf("数据库备份完成: {}", backup);
  return backup;
}

// Counts on a working copy, so the backup file itself is never opened. The user count is raw SQL
// and includes soft-deleted missions; a failed total is only logged.
Result<BackupCounts> Manager::getBackupMissionCount(const std::string& backup, const std::string& user_id) const {
  log::Printf("开始获取备份 {} 中用户 {} 的任务数量", backup, user_id);
  CopySpec spec;
  spec.pattern = "backup_temp";
  spec.src = backup;
  spec.companions = Companions::kLogged;
  spec.mkdir_failed = "创建临时目录失败: ";
  spec.copy_failed = "复制备份数据库失败: ";
  spec.open_failed = "连接备份数据库失败: ";
  spec.on_dir = [](const std::string& d) { log::Printf("创建临时目录: {}", d); };
  spec.on_copied = [](const std::string& t) { log::Printf("复制备份数据库到: {}", t); };
  auto w = workingCopy(spec);
  if (!w) {
    log::Print(w.error().message());
    return Fail(w.error());
  }
  log::Print("成功连接到备份数据库");
  const orm::DB& db = (*w)->db;
  BackupCounts counts;
  auto user = db.Raw("SELECT COUNT(*) FROM missions WHERE user_id = ?", user_id);
  if (!user) {
    Error e = Wrapped("查询失败: ", user.error());
    log::Print(e.message());
    return Fail(e);
  }
  // COUNT(*) answers one row with one integer; any other shape is treated as no rows.
  if (user->rows.size() != 1 || !std::holds_alternative<int64_t>(user->rows[0][0])) {
    Error e("扫描结果失败: sql: no rows in result set");
    log::Print(e.message());
    return Fail(e);
  }
  counts.user = std::get<int64_t>(user->rows[0][0]);
  log::Printf("使用原生SQL查询用户 {} 在备份 {} 中的任务数量: {}", user_id, backup, counts.user);
  auto total = db.RawScalar<int64_t>("SELECT COUNT(*) FROM missions");
  if (!total) {
    log::Printf("查询备份中所有用户的任务总数失败: {}", total.error().message());
  } else {
    counts.total = *total;
    log::Printf("备份中共有 {} 条任务记录", counts.total);
  }
  return counts;
}

// The list ------------------------------------------------------------------------------

Outcome<BackupList> Manager::ListBackups(const std::string& user) const {
  log::Printf("获取备份列表，当前用户ID: {}", user);
  const std::string db_path = opts_.db_path();
  if (db_path.empty()) return Fails("无法获取数据库文件路径");
  log::Printf("当前数据库文件路径: {}", db_path);
  const std::string dir = BackupDir(db_path);
  log::Printf("备份目录: {}", dir);
  BackupList list;
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0 && errno == ENOENT) {
    log::Print("备份目录不存在");
    return list;
  }
  list.directory = true;
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form stops at the first error instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    const std::string err = SysErr("open", dir, ec.value());
    log::Printf("读取备份目录失败: {}", err);
    return Fails("读取备份目录失败: " + err);
  }
  std::sort(names.begin(), names.end());
  log::Printf("找到 {} 个文件", names.size());
  for (const std::string& name : names) {
    size_t dot = name.rfind('.');
    // Only names whose last dot starts exactly ".db": "a.db" passes, "a.db-wal" and "notes.txt" do
    // not.
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".db") != 0) continue;
    const std::string path = (fs::path(dir) / name).string();
    struct stat st;
    // lstat, so a link is judged as a link and skipped below, not followed.
    if (::lstat(path.c_str(), &st) != 0) {
      log::Printf("获取文件信息失败: {}", SysErr("lstat", path, errno));
      continue;
    }
    // Directories, links and devices are no backups.
    if (!S_ISREG(st.st_mode)) continue;
    BackupEntry e;
    e.name = name;
    e.path = path;
    e.size = static_cast<int64_t>(st.st_size);
    e.mtime = timeutil::InZone(absl::TimeFromTimespec(st.st_mtim), timeutil::LocalZone());
    log::Printf("处理备份文件: {}", name);
    // Counts are queried only for a known user; a count failure is recorded on the entry and does
    // not fail the list.
    if (!user.empty()) {
      auto counts = getBackupMissionCount(path, user);
      if (counts) {
        e.counts = *counts;
        log::Printf("备份 {} 中用户 {} 的任务数量: {}, 总任务数量: {}", name, user, e.counts.user, e.counts.total);
      } else {
        log::Printf("获取备份 {} 中的任务数量失败: {}", name, counts.error().message());
        e.count_error = counts.error().message();
      }
    } else {
      log::Print("用户ID为空，不查询任务数量");
    }
    list.entries.push_back(std::move(e));
  }
  log::Printf("找到 {} 个备份文件", list.entries.size());
  // Names were sorted first and the sort is stable, so entries with equal mtimes keep name order;
  // newest first.
  std::stable_sort(list.entries.begin(), list.entries.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.mtime > b.mtime; });
  return list;
}

// Restore and delete ----------------------------------------------------------------------

// The request's backup: its canonical path and an open descriptor.
struct Manager::Chosen {
  std::string dir, name, path;
  // Owned: closed by the destructor unless taken first, as DeleteBackup does.
  int fd = -1;
  // Filled by Describe.
  int64_t size = 0;
  // Set by Describe from lstat, so a companion that is a link counts as absent.
  bool has_wal = false, has_shm = false;

  Chosen() = default;
  Chosen(const Chosen&) = delete;
  Chosen& operator=(const Chosen&) = delete;
  ~Chosen() {
    if (fd >= 0) ::close(fd);
  }

  // Its size and its companions: regular files beside it, never through a
  // link.
  void Describe() {
    // The size is read from the open descriptor, so it describes the file that was validated and
    // opened.
    struct stat bst;
    (void)::fstat(fd, &bst);
    size = static_cast<int64_t>(bst.st_size);
    log::Printf("备份文件大小: {} 字节", size);
    for (const char* suffix : {"-wal", "-shm"}) {
      const bool wal = suffix[1] == 'w';
      const char* kind = wal ? "WAL" : "SHM";
      struct stat cst;
      const std::string p = path + suffix;
      const bool found = ::lstat(p.c_str(), &cst) == 0 && S_ISREG(cst.st_mode);
      (wal ? has_wal : has_shm) = found;
      if (found) {
        log::Printf("备份{}文件存在，大小: {} 字节", kind, static_cast<int64_t>(cst.st_size));
      } else {
        log::Printf("备份{}文件不存在: {}", kind, p);
      }
    }
  }
};

// The backup directory comes from the current database path; the name must pass BackupNameOf and
// then open as a regular file.
Outcome<std::unique_ptr<Manager::Chosen>> Manager::choose(std::string_view requested) const {
  if (requested.empty()) return Refuse(FailureKind::kNoBackupPath, "未提供备份文件路径");
  auto out = std::make_unique<Chosen>();
  out->dir = BackupDir(opts_.db_path());
  auto name = BackupNameOf(requested, out->dir);
  // The descriptor is held from here on, so later copies read this file even if the name is
  // replaced meanwhile.
  if (name) out->fd = OpenBackup(out->dir, *name);
  // An invalid name and a failed open give the same refusal; name is read below only after the
  // open succeeded.
  if (out->fd < 0) return Refuse(FailureKind::kNoSuchBackup, "备份文件不存在");
  out->name = *name;
  out->path = (fs::path(out->dir) / out->name).string();
  return out;
}

// Stages a working copy from the held descriptor and the companions Describe found. A copy that
// does not open or cannot list its tables is refused as not a database; the mission count is only
// logged.
Outcome<void> Manager::inspect(const Chosen& b) const {
  log::Print("验证备份文件中的数据...");
  CopySpec spec;
  spec.pattern = "restore_verify";
  spec.src = b.path;
  spec.src_fd = b.fd;
  spec.companions = Companions::kListed;
  spec.has_wal = b.has_wal;
  spec.has_shm = b.has_shm;
  spec.copy_failed = "复制备份文件到临时目录失败: ";
  spec.open_failed = "连接备份数据库失败: ";
  auto w = StageWorkingCopy(spec, opts_.temp_dir, opts_.copy_bytes);
  if (!w) {
    log::Print(w.error().message());
    // Without a working directory there is nothing to look at; the restore
    // goes on (its safety backup is checked on its own).
    if (w.error().message().starts_with(spec.mkdir_failed)) return {};
    // Any other staging failure is internal, not a refusal of the backup.
    return Fails("验证备份文件失败: " + w.error().message());
  }
  if (auto opened = openWorkingCopy(**w, spec); !opened) {
    log::Print(opened.error().message());
    return Refuse(FailureKind::kNotADatabase, "备份文件不是有效的数据库: " + opened.error().message());
  }
  auto tables = (*w)->db.Raw("SELECT name FROM sqlite_master WHERE type='table'");
  if (!tables) {
    log::Printf("查询备份数据库表结构失败: {}", tables.error().message());
    return Refuse(FailureKind::kNotADatabase, "备份文件不是有效的数据库: " + tables.error().message());
  }
  std::string list = "[";
  for (size_t i = 0; i < tables->rows.size(); ++i) {
    if (i) list += ' ';
    if (const auto* s = std::get_if<std::string>(&tables->rows[i][0])) list += *s;
  }
  list += ']';
  log::Printf("备份数据库中的表: {}", list);
  auto n = (*w)->db.Model<models::Mission>().Count();
  if (n) {
    log::Printf("备份数据库中共有 {} 条任务记录", *n);
  } else {
    log::Printf("获取备份数据库任务数量失败: {}", n.error().message());
  }
  return {};
}

// Order matters: the backup is chosen, described and inspected before the live directory or files
// are touched; replaceLive then does all live changes under the gate.
Outcome<std::string> Manager::RestoreBackup(std::string_view requested) const {
  if (requested.empty()) return Refuse(FailureKind::kNoBackupPath, "未提供备份文件路径");
  log::Printf("要恢复的备份文件: {}", requested);
  auto chosen = choose(requested);
  // Forwarded unchanged so the caller still sees the failure kind.
  if (!chosen) return std::unexpected(chosen.error());
  Chosen& b = **chosen;
  b.Describe();
  if (auto looked = inspect(b); !looked) return std::unexpected(looked.error());

  const std::string db_path = opts_.db_path();
  if (db_path.empty()) return Fails("无法获取数据库文件路径");
  log::Printf("当前数据库文件路径: {}", db_path);
  const std::string db_dir = DirOf(db_path);
  std::error_code ec;
  fs::create_directories(db_dir, ec);
  if (ec) {
    const std::string err = SysErr("mkdir", db_dir, ec.value());
    log::Printf("确保目标目录存在失败: {}", err);
    return Fails("确保目标目录存在失败: " + err);
  }

  // On success this is the path of the safety backup, which the route returns.
  auto safety = replaceLive(b, db_path);
  if (!safety) return safety;

  log::Print("验证恢复后的数据...");
  auto lease = opts_.database();
  // After the restore the count is only logged.
  Result<int64_t> n = lease ? lease->get().Model<models::Mission>().Count() : Result<int64_t>(Fail(lease.error()));
  if (lease) lease->Release();
  if (n) {
    log::Printf("恢复后数据库中共有 {} 条任务记录", *n);
  } else {
    log::Printf("获取恢复后数据库任务数量失败: {}", n.error().message());
  }
  log::Print("数据库恢复成功");
  return safety;
}

// Under one gate: snapshot, safety backup, close, staged copy, rename over the live file,
// companions, reopen. Before the rename a failure abandons and the live file stays; after it,
// putBack brings the safety backup back.
Outcome<std::string> Manager::replaceLive(const Chosen& b, const std::string& db_path) const {
  const std::string db_dir = DirOf(db_path);
  db::ExclusiveSection gate = opts_.exclusive();
  auto snap = snapshot();
  if (!snap) return Fails("备份当前数据库失败: " + snap.error().message());
  // The safety backup comes first, complete and checked; only then is the
  // chosen backup staged and the live file touched.
  bool linked = false;
  // The chosen backup's path is passed to avoid, so the safety backup cannot overwrite it; linking
  // is asked for since the live name is about to be replaced.
  auto made = backupLocked(kPrefixBeforeRestore, b.path, *snap, /*reopen=*/false, /*safety=*/true, &linked);
  if (!made) return Fails("备份当前数据库失败: " + made.error().message());
  const std::string safety = *made;
  log::Printf("已备份当前数据库: {}", safety);
  // Until the live name points at another file, a linked safety backup is
  // the live file itself and would change with it: it goes when the
  // restore stops before the replacement.
  auto abandon = [&](const std::string& message) -> Outcome<std::string> {
    if (linked) {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((safety + suffix).c_str());
      SyncDir(DirOf(safety));
    }
    (void)opts_.init_db(db_dir);
    return Fails(message);
  };

  log::Print("正在关闭数据库连接");
  if (auto st = opts_.close_db(); !st) {
    log::Printf("关闭数据库连接失败: {}", st.error().message());
    return abandon("关闭数据库连接失败: " + st.error().message());
  }
  // The copy goes to a new file beside the live one first: the live file
  // is only ever replaced whole, by a rename.
  log::Printf("正在从 {} 复制到 {}", b.path, db_path);
  // Created beside the live file so that the rename below stays within one filesystem.
  TempFile staged(db_path + ".restore-");
  // Copies from the descriptor chosen at the start, not by reopening the name.
  Status copied = staged.ok() ? CopyFd(b.fd, b.path, staged.path, opts_.copy_bytes)
                              : Status(Fail(SysErr("open", staged.path, staged.err)));
  if (!copied) {
    log::Printf("恢复数据库失败: {}", copied.error().message());
    return abandon("恢复数据库失败: " + copied.error().message());
  }
  // The live -wal's frames are in the safety backup now.
  RemoveCompanions(db_path);
  // The rename swaps the live file in one step; if it fails, the companions have already been
  // removed, so the safety backup is put back.
  if (::rename(staged.path.c_str(), db_path.c_str()) != 0) {
    const std::string err = SysErr("rename", staged.path, errno);
    log::Printf("恢复数据库失败: {}", err);
    putBack(safety, db_path);
    return Fails("恢复数据库失败: " + err);
  }
  staged.Forget();
  SyncDir(db_dir);
  struct stat rst;
  if (::stat(db_path.c_str(), &rst) != 0) {
    log::Printf("获取恢复后数据库文件信息失败: {}", SysErr("stat", db_path, errno));
  } else {
    log::Printf("恢复后数据库文件大小: {} 字节", static_cast<int64_t>(rst.st_size));
    // Compared with the size Describe read from the backup; a difference is only logged.
    if (static_cast<int64_t>(rst.st_size) != b.size) log::Print("警告：恢复后文件大小与备份文件不一致！");
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const bool wal = suffix[1] == 'w';
    if (!(wal ? b.has_wal : b.has_shm)) continue;
    const char* kind = wal ? "WAL" : "SHM";
    log::Printf("恢复{}文件: {}", kind, b.path + suffix);
    // A failed -shm copy is only logged; a failed -wal copy puts the safety backup back.
    if (auto st = copyCompanion(b.path + suffix, db_path + suffix); !st) {
      ::unlink((db_path + suffix).c_str());
      log::Printf("恢复{}文件失败: {}", kind, st.error().message());
      if (wal) {
        // The backup's main file without its -wal is not the backup.
        putBack(safety, db_path);
        return Fails(std::string("恢复数据库失败: 恢复WAL文件失败: ") + st.error().message());
      }
    }
  }
  log::Print("正在重新初始化数据库连接");
  // A failed reopen after the replacement also puts the safety backup back.
  if (auto opened = opts_.init_db(db_dir); !opened) {
    log::Printf("重新初始化数据库失败: {}", opened.error().message());
    putBack(safety, db_path);
    return Fails("重新初始化数据库失败: " + opened.error().message());
  }
  return safety;
}

// O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO from blocking the open.
Status Manager::copyCompanion(const std::string& from, const std::string& to) const {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(Plain("打开源文件失败: ", SysErr("open", from, errno)));
  Status st = CopyFd(fd, from, to, opts_.copy_bytes);
  ::close(fd);
  return st;
}

// After a failed replacement: the safety backup (taken inside the same
// window) becomes the live database again, and the handle is reopened.
void Manager::putBack(const std::string& safety, const std::string& db_path) const {
  log::Printf("恢复失败，还原安全备份: {}", safety);
  (void)opts_.close_db();
  TempFile staged(db_path + ".restore-");
  Status st = staged.ok() ? CopyPath(safety, staged.path, opts_.copy_bytes)
                          : Status(Fail(SysErr("open", staged.path, staged.err)));
  if (st) {
    RemoveCompanions(db_path);
    if (::rename(staged.path.c_str(), db_path.c_str()) != 0) {
      st = Fail(SysErr("rename", staged.path, errno));
    } else {
      staged.Forget();
      for (const char* suffix : {"-wal", "-shm"}) {
        if (Exists(safety + suffix)) (void)copyCompanion(safety + suffix, db_path + suffix);
      }
      SyncDir(DirOf(db_path));
    }
  }
  if (!st) log::Printf("还原安全备份失败: {}", st.error().message());
  if (auto opened = opts_.init_db(DirOf(db_path)); !opened) {
    log::Printf("重新初始化数据库失败: {}", opened.error().message());
  }
}

// The same name checks as restore decide what may be deleted; the file is then removed relative to
// the directory descriptor.
Outcome<void> Manager::DeleteBackup(std::string_view requested) const {
  auto chosen = choose(requested);
  if (!chosen) return std::unexpected(chosen.error());
  Chosen& b = **chosen;
  ::close(b.fd);
  b.fd = -1;
  int dirfd = ::open(b.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0 || ::unlinkat(dirfd, b.name.c_str(), 0) != 0) {
    const std::string err = SysErr("remove", b.path, errno);
    if (dirfd >= 0) ::close(dirfd);
    return Fails("删除备份文件失败: " + err);
  }
  // Companions are removed only when present; missing ones are ignored.
  for (const char* suffix : {"-wal", "-shm"}) (void)::unlinkat(dirfd, (b.name + suffix).c_str(), 0);
  ::close(dirfd);
  return {};
}

// Clearing one user's rows --------------------------------------------------------------

Outcome<std::string> Manager::ClearUserData(const std::string& user) const {
  // Refused before any file is written: an anonymous caller could otherwise
  // fill the disk with whole copies of the database.
  if (user.empty()) return Refuse(FailureKind::kNoUser, "未提供用户ID");
  // Set inside the gate and returned only after it is released.
  std::string safety;
  std::optional<std::string> failure;
  {
    // One window for the safety backup and the delete: the backup holds
    // exactly what the delete removes, and nothing is deleted unless the
    // backup is complete and checked.
    db::ExclusiveSection gate = opts_.exclusive();
    auto snap = snapshot();
    if (!snap) return Fails(snap.error().message());
    // The safety backup reopens the handle so that the delete can lease the database while the
    // gate is still held.
    auto made = backupLocked(kPrefixBeforeClear, "", *snap, /*reopen=*/true, /*safety=*/true);
    if (!made) return Fails(made.error().message());
    safety = *made;
    failure = deleteUserRows(user);
  }
  if (failure) return Fails(*failure);
  return safety;
}

// The message of the failure, or nullopt when every row is gone.
std::optional<std::string> Manager::deleteUserRows(const std::string& user) const {
  auto lease = opts_.database();
  if (!lease) return "删除任务失败: " + lease.error().message();
  auto tx = lease->get().Begin();
  if (!tx) return "删除任务失败: " + tx.error().message();
  static constexpr std::pair<std::string_view, std::string_view> kDeletes[] = {
      {"DELETE FROM missions WHERE user_id = ?", "删除任务失败: "},
      {"DELETE FROM order_info_entities WHERE user_id = ?", "删除排序信息失败: "},
      {"DELETE FROM order_items WHERE user_id = ?", "删除排序项失败: "},
      {"DELETE FROM debug_syncs WHERE user_id = ?", "删除调试同步信息失败: "},
      {"DELETE FROM collapse_infos WHERE user_id = ?", "删除折叠信息失败: "},
  };
  for (const auto& [sql, msg] : kDeletes) {
    if (auto r = tx->Exec(sql, user); !r) {
      (void)tx->Rollback();
      return std::string(msg) + r.error().message();
    }
  }
  // A failed commit has its own message; nothing is reported as deleted.
  if (auto st = tx->Commit(); !st) return "提交事务失败: " + st.error().message();
  return std::nullopt;
}

}  // namespace taskwren::manage
