// Copies of the live database: the file copy, working copies in temporary
// directories, the WAL helpers and the backup itself.
#include <absl/cleanup/cleanup.h>
#include <absl/time/time.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/open_beneath.h"
#include "libs/log/log.h"
#include "modules/manage/internal.h"
#include "modules/manage/manage.h"
#include "modules/models/models.h"

namespace taskwren::manage {

namespace fs = std::filesystem;

// Helpers ------------------------------------------------------------------------

std::string SysErr(std::string_view op, const std::string& path, int err) {
  // Lowercases the first letter of the strerror text unless the second is also a capital, so "No
  // such file or directory" becomes "no such file or directory" while a message starting with an
  // acronym is left alone; the result reads like "stat /x: no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return fmt::format("{} {}: {}", op, path, text);
}

// Prefixes the context to the cause's message while keeping the cause attached to the new error.
Error Wrapped(std::string_view context, const Error& cause) {
  return Error::WrapText(std::string(context) + cause.message(), cause);
}

// Joins the context and text into a new error with no cause attached.
Error Plain(std::string_view context, const std::string& cause) { return Error(std::string(context) + cause); }

// Follows symlinks; err is written only on failure, so callers read it only when the result is
// empty.
std::optional<struct stat> StatPath(const std::string& path, int& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// fsync on the directory makes new entries and renames in it durable; a directory that cannot be
// opened is skipped silently, and "" means the current directory.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string DirOf(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  // A bare file name such as "app.db" has no parent, so "." is returned rather than "".
  return d.empty() ? "." : d;
}

// Fractional seconds are dropped; offset 0 prints as "Z", any other offset as +hh:mm through %Ez,
// for example +08:00 for 28800 seconds.
std::string RFC3339Seconds(const timeutil::Time& t) {
  absl::Time whole = absl::FromUnixSeconds(t.UnixSeconds());
  absl::TimeZone zone = absl::FixedTimeZone(t.offset_seconds);
  if (t.offset_seconds == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", whole, zone);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", whole, zone);
}

// Copies from the current offset of in until end of file, first with copy_file_range in chunks of
// up to 1 GiB, then with a read/write loop once the kernel or file system reports it cannot do
// that. copied counts bytes written, whichever path runs.
Status KernelCopy(int in, int out, uint64_t& copied, const std::string& dst) {
  copied = 0;
  bool plain = false;
  std::vector<char> buf;
  while (true) {
    ssize_t n;
    if (!plain) {
      // Null offsets make the call use and advance both descriptors' own file offsets, so a switch
      // to read/write continues where the kernel copy stopped without repeating bytes.
      n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)) {
        plain = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysErr("write", dst, errno));
      if (n == 0) return {};
      copied += static_cast<uint64_t>(n);
      continue;
    }
    // The 1 MiB buffer is allocated once, and only if the fallback is used.
    if (buf.empty()) buf.resize(size_t{1} << 20);
    n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysErr("read", dst, errno));
    if (n == 0) return {};
    // Writes may be short, so the rest of each read is written until done; EINTR retries the same
    // slice.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SysErr("write", dst, errno));
      off += w;
      copied += static_cast<uint64_t>(w);
    }
  }
}

// The copy --------------------------------------------------------------------------

Status CopyFd(int src_fd, const std::string& src, const std::string& dst, const ByteCopier& bytes) {
  // Copies an already open source to dst, creating or truncating dst with mode 0600, and makes it
  // durable with fsync; size differences are only logged.
  log::Printf("复制文件: {} -> {}", src, dst);
  struct stat sst;
  if (::fstat(src_fd, &sst) != 0) return Fail(Plain("检查源文件失败: ", SysErr("stat", src, errno)));
  const int64_t size = static_cast<int64_t>(sst.st_size);
  // An empty source is copied all the same, with only a warning.
  if (size == 0) log::Print("警告: 源文件大小为0字节");
  // Owner-only: these are copies of everyone's data.
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Fail(Plain("创建目标文件失败: ", SysErr("open", dst, errno)));
  // Closes the destination on every return path below.
  absl::Cleanup closer = [out] { ::close(out); };
  // The descriptor may already have been read, and both copy paths start from its current offset,
  // so it is rewound first.
  if (::lseek(src_fd, 0, SEEK_SET) != 0) return Fail(Plain("复制文件内容失败: ", SysErr("seek", src, errno)));
  uint64_t copied = 0;
  // A non-empty ByteCopier replaces KernelCopy entirely.
  Status st = bytes ? bytes(src_fd, out, copied) : KernelCopy(src_fd, out, copied, dst);
  if (!st) return Fail(Wrapped("复制文件内容失败: ", st.error()));
  log::Printf("已复制 {} 字节", copied);
  // A byte count that differs from the fstat size is logged, not returned as an error.
  if (static_cast<int64_t>(copied) != size) {
    log::Printf("警告: 复制的字节数 ({}) 与源文件大小 ({}) 不一致", copied, size);
  }
  if (::fsync(out) != 0) return Fail(Plain("同步文件到磁盘失败: ", SysErr("sync", dst, errno)));
  struct stat dstat;
  // The re-stat by path only feeds the log; its failure does not fail the copy.
  if (::stat(dst.c_str(), &dstat) != 0) {
    log::Printf("检查目标文件失败: {}", SysErr("stat", dst, errno));
  } else if (static_cast<int64_t>(dstat.st_size) != size) {
    log::Printf("警告: 目标文件大小 ({}) 与源文件大小 ({}) 不一致", static_cast<int64_t>(dstat.st_size), size);
  }
  return {};
}

Status CopyPath(const std::string& src, const std::string& dst, const ByteCopier& bytes) {
  struct stat st;
  // Both early failures log the same "copy" line CopyFd would log, so each attempt is logged
  // exactly once.
  if (::stat(src.c_str(), &st) != 0) {
    log::Printf("复制文件: {} -> {}", src, dst);
    return Fail(Plain("检查源文件失败: ", SysErr("stat", src, errno)));
  }
  // O_NONBLOCK keeps the open from waiting when the path is something like a FIFO.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    log::Printf("复制文件: {} -> {}", src, dst);
    return Fail(Plain("打开源文件失败: ", SysErr("open", src, errno)));
  }
  Status s = CopyFd(in, src, dst, bytes);
  ::close(in);
  return s;
}

// The kernel copy with no ByteCopier hook.
Status CopyFile(const std::string& src, const std::string& dst) { return CopyPath(src, dst, nullptr); }

// Working copies -----------------------------------------------------------------------

WorkingCopy::~WorkingCopy() { Remove(); }

// Closes the database before removing the directory holding its files, and resets both, so calling
// it again, as the destructor does, does nothing.
void WorkingCopy::Remove() {
  if (db.valid()) {
    (void)db.Close();
    db = orm::DB();
  }
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    dir.clear();
  }
}

// An empty base means the system temporary directory; mkdtemp rewrites the trailing XXXXXX in
// place, which needs a writable NUL-terminated buffer.
Result<std::string> MakeTempDir(const std::string& base, std::string_view pattern) {
  std::string root = base.empty() ? fs::temp_directory_path().string() : base;
  std::string tmpl = (fs::path(root) / (std::string(pattern) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(SysErr("mkdirtemp", tmpl, errno));
  return std::string(buf.data());
}

// Makes a temporary directory, copies the source into temp.db (from spec.src_fd when it is open),
// copies the companions the mode allows, and opens the copy with opts_.open_db. Each early return
// destroys w, whose destructor removes the directory again.
Result<std::unique_ptr<WorkingCopy>> Manager::workingCopy(const CopySpec& spec) const {
  auto w = std::make_unique<WorkingCopy>();
  auto dir = MakeTempDir(opts_.temp_dir, spec.pattern);
  if (!dir) return Fail(Plain(spec.mkdir_failed, dir.error().message()));
  w->dir = *dir;
  if (spec.on_dir) spec.on_dir(w->dir);
  const std::string temp = w->dir + "/temp.db";
  Status st = spec.src_fd >= 0 ? CopyFd(spec.src_fd, spec.src, temp, opts_.copy_bytes)
                               : CopyPath(spec.src, temp, opts_.copy_bytes);
  if (!st) return Fail(Wrapped(spec.copy_failed, st.error()));
  if (spec.on_copied) spec.on_copied(temp);
  // kNone copies no companion, kListed copies those flagged has_wal or has_shm, and the other
  // modes copy those that exist. Under kSilent nothing is logged and a failed companion copy fails
  // the call; the other modes log the failure and go on without it.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (spec.companions == Companions::kNone) break;
    const std::string from = spec.src + suffix;
    if (spec.companions == Companions::kListed) {
      // The character after '-' tells "-wal" from "-shm".
      if (!(suffix[1] == 'w' ? spec.has_wal : spec.has_shm)) continue;
    } else if (!Exists(from)) {
      continue;
    }
    const bool wal = suffix[1] == 'w';
    if (spec.companions != Companions::kSilent) {
      log::Printf("复制{}文件到临时目录: {}", wal ? "WAL" : "SHM", from);
    }
    // O_NOFOLLOW makes a symlinked companion fail to open rather than being followed.
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    Status cs = fd < 0 ? Status(Fail(Plain("打开源文件失败: ", SysErr("open", from, errno))))
                       : CopyFd(fd, from, temp + suffix, opts_.copy_bytes);
    if (fd >= 0) ::close(fd);
    if (!cs) {
      if (spec.companions == Companions::kSilent) {
        return Fail(Wrapped(wal ? "复制WAL文件失败: " : "复制SHM文件失败: ", cs.error()));
      }
      log::Printf("复制{}文件到临时目录失败: {}", wal ? "WAL" : "SHM", cs.error().message());
    }
  }
  // The companions are named temp.db-wal and temp.db-shm, the names SQLite looks for beside
  // temp.db.
  auto db = opts_.open_db(temp);
  if (!db) return Fail(Wrapped(spec.open_failed, db.error()));
  w->db = *db;
  return w;
}

// The WAL helpers ---------------------------------------------------------------------

Result<bool> Manager::CheckWALMode(const std::string& path) const {
  // The journal mode is read from a copy without companions, so the file at path is never opened
  // as a database here.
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
  // Compared case-insensitively: "wal" and "Wal" both count.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper == "WAL";
}

// Checkpoints a copy of the database with its WAL and renames the result over path.
Status Manager::CheckpointWAL(const std::string& path) const {
  log::Printf("开始对数据库 {} 执行WAL检查点操作", path);
  int err = 0;
  // Only a missing WAL skips the checkpoint; any other stat error goes ahead.
  if (!StatPath(path + "-wal", err) && err == ENOENT) {
    log::Print("WAL文件不存在，无需执行检查点操作");
    return {};
  }
  CopySpec spec;
  spec.pattern = "checkpoint_wal";
  spec.src = path;
  // kSilent makes a WAL that cannot be copied fail the call instead of checkpointing without it.
  spec.companions = Companions::kSilent;
  auto w = workingCopy(spec);
  if (!w) return Fail(w.error());
  log::Print("执行WAL检查点操作");
  // FULL writes the WAL frames into temp.db; the connection is closed right after so the file is
  // complete before it is copied back.
  auto done = (*w)->db.Exec("PRAGMA wal_checkpoint(FULL);");
  (void)(*w)->db.Close();
  (*w)->db = orm::DB();
  if (!done) return Fail(Wrapped("执行检查点操作失败: ", done.error()));
  const std::string temp = (*w)->dir + "/temp.db";
  int werr = 0;
  // The leftover WAL size is only logged.
  if (auto st = StatPath(temp + "-wal", werr)) {
    log::Printf("检查点操作后WAL文件大小: {} 字节", static_cast<int64_t>(st->st_size));
  }
  // Into a sibling first, then renamed over the file: a crash never leaves
  // the database half written.
  const std::string sibling = path + ".checkpoint";
  Status back = CopyPath(temp, sibling, opts_.copy_bytes);
  // rename within one directory replaces path in a single step; on failure the sibling is removed.
  if (back && ::rename(sibling.c_str(), path.c_str()) != 0) back = Fail(SysErr("rename", sibling, errno));
  if (!back) {
    ::unlink(sibling.c_str());
    return Fail(Wrapped("复制处理后的数据库文件失败: ", back.error()));
  }
  // Makes the rename durable.
  SyncDir(DirOf(path));
  log::Print("WAL检查点操作完成");
  return {};
}

// Backups ---------------------------------------------------------------------------------

std::string BackupDir(const std::string& db_path) {
  // An empty path gives "", otherwise the backup directory sits beside the database file,
  // normalised; a bare "app.db" gives kBackupDirName on its own.
  if (db_path.empty()) return "";
  return (fs::path(db_path).parent_path() / std::string(kBackupDirName)).lexically_normal().string();
}

Manager::Manager(Options options) : opts_(std::move(options)) {
  // Without a clock the real time is used.
  if (!opts_.now) opts_.now = &timeutil::Now;
}

timeutil::Time Manager::now() const { return opts_.now(); }

Status Manager::copy(const std::string& src, const std::string& dst) const {
  return CopyPath(src, dst, opts_.copy_bytes);
}

// Parents are created with default modes and their errors ignored; the last directory is made
// 0700. An existing entry is accepted if it is a directory, and its mode is left as it is.
Status EnsureOwnerDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysErr("mkdir", dir, errno));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysErr("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysErr("mkdir", dir, ENOTDIR));
  return {};
}

// Path and size are required; a failed mission count is only logged and leaves missions at its
// default.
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
    log::Printf("源数据库中共有 {} 条任务记录", snap.missions);
  }
  return snap;
}

// Runs inside the caller's exclusive section. It checkpoints a WAL-mode database, closes the
// connection, links or copies the file and its companions into the backup directory, and reopens
// only if asked. closed records whether the connection was shut, so a failure reopens only what
// this call closed.
Result<std::string> Manager::backupLocked(std::string_view prefix, const std::string& avoid, const Snapshot& snap,
                                          bool reopen, bool take_live) const {
  const std::string& path = snap.db_path;
  const std::string dir = DirOf(path);
  bool closed = false;
  auto reopen_after_failure = [&] {
    if (closed) (void)opts_.init_db(dir);
  };
  // The checkpoint stage, on the live handle's own answer: the gate is held,
  // so closing folds the WAL into the file and the copy sees it whole.
  auto lease = opts_.database();
  Result<std::string> mode = lease ? lease->get().RawScalar<std::string>("PRAGMA journal_mode;")
                                   : Result<std::string>(Fail(lease.error()));
  // The lease is released before close_db can be called below.
  if (lease) lease->Release();
  if (!mode) {
    log::Printf("检查WAL模式失败: {}", mode.error().message());
  } else if (mode->size() == 3 && (*mode == "wal" || *mode == "WAL")) {
    log::Print("数据库处于WAL模式，执行检查点操作前先关闭数据库连接");
    if (auto st = opts_.close_db(); !st) log::Printf("关闭数据库连接失败: {}", st.error().message());
    closed = true;
    if (auto st = CheckpointWAL(path); !st) log::Printf("执行检查点操作失败: {}", st.error().message());
  }

  const std::string backup_dir = BackupDir(path);
  if (auto st = EnsureOwnerDir(backup_dir); !st) {
    reopen_after_failure();
    return Fail(Wrapped("创建备份目录失败: ", st.error()));
  }
  log::Printf("备份目录: {}", backup_dir);
  // The name is <prefix>_YYYYMMDD_HHMMSS.db in the local zone, so two backups with one prefix in
  // the same second get the same name.
  const std::string stamp = absl::FormatTime("%Y%m%d_%H%M%S", now().instant, timeutil::LocalZone());
  const std::string backup = (fs::path(backup_dir) / fmt::format("{}_{}.db", prefix, stamp)).string();
  log::Printf("备份文件路径: {}", backup);
  if (!avoid.empty() && backup == avoid) {
    // Same prefix and second as the backup being restored: it would be
    // overwritten by the copy of what it is meant to replace.
    reopen_after_failure();
    return Fail(Error("备份文件与要恢复的备份同名，请稍后重试: " + backup));
  }

  log::Print("关闭数据库连接以确保数据一致性");
  // The connection is closed whether or not the WAL branch already closed it.
  if (auto st = opts_.close_db(); !st) log::Printf("关闭数据库连接失败: {}", st.error().message());
  closed = true;
  // The closed file is the backup: link it under the backup's name when the
  // caller is about to put another file in its place.
  bool linked = false;
  // Any old file of that name is unlinked so link can create it; if linking fails the backup falls
  // back to a copy.
  if (take_live) {
    ::unlink(backup.c_str());
    linked = ::link(path.c_str(), backup.c_str()) == 0;
    if (linked) (void)::chmod(backup.c_str(), 0600);
  }
  // A linked backup needs no copy; on a failed copy the connection is reopened even when reopen is
  // false.
  if (auto st = linked ? Status() : copy(path, backup); !st) {
    ::unlink(backup.c_str());  // a partial copy is no backup
    (void)opts_.init_db(dir);
    return Fail(Wrapped("备份数据库失败: ", st.error()));
  }
  int err = 0;
  if (auto st = StatPath(backup, err); !st) {
    log::Printf("获取备份文件信息失败: {}", SysErr("stat", backup, err));
  } else {
    log::Printf("备份文件大小: {} 字节", static_cast<int64_t>(st->st_size));
    // A size different from the snapshot is logged, not treated as an error.
    if (static_cast<int64_t>(st->st_size) != snap.size) log::Print("警告：备份文件大小与源文件不一致！");
  }
  // Companion copy failures are only logged; the backup still succeeds.
  for (const char* suffix : {"-wal", "-shm"}) {
    const bool wal = suffix[1] == 'w';
    const std::string from = path + suffix;
    if (Exists(from)) {
      log::Printf("备份{}文件: {}", wal ? "WAL" : "SHM", from);
      if (auto st = copy(from, backup + suffix); !st) {
        log::Printf("备份{}文件失败: {}", wal ? "WAL" : "SHM", st.error().message());
      }
    } else {
      log::Printf("{}文件不存在: {}", wal ? "WAL" : "SHM", from);
      // A companion left from an earlier backup of the same name would
      // otherwise be read as this one's.
      ::unlink((backup + suffix).c_str());
    }
  }
  SyncDir(backup_dir);
  // With reopen false the connection is left closed for the caller on success.
  if (reopen) (void)opts_.init_db(dir);
  return backup;
}

// Opens a copy of the backup with its companions and compares its mission count with the
// snapshot's; every outcome is only logged.
void Manager::verifyBackup(const std::string& backup, const Snapshot& snap) const {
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
  } else {
    auto n = (*w)->db.Model<models::Mission>().Count();
    if (!n) {
      log::Printf("获取备份数据库任务数量失败: {}", n.error().message());
    } else {
      log::Printf("备份数据库中共有 {} 条任务记录", *n);
      if (*n != snap.missions) log::Print("警告：备份数据库任务数量与源数据库不一致！");
    }
  }
  log::Printf("数据库备份完成: {}", backup);
}

// The snapshot is taken before the exclusive section, and verification runs after it ends, on a
// copy of the backup, so it does not hold the gate.
Result<std::string> Manager::BackupDatabase(std::string_view prefix) const {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  std::string backup;
  {
    db::ExclusiveSection gate = opts_.exclusive();
    auto made = backupLocked(prefix, "", *snap, true);
    if (!made) return Fail(made.error());
    backup = std::move(*made);
  }
  verifyBackup(backup, *snap);
  return backup;
}

// The user's count is required and any failure there is returned; the total is optional and only
// logged when it fails.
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
  // A reference into the working copy, valid only while w lives; the temporary directory goes when
  // w is destroyed on return.
  const orm::DB& db = (*w)->db;
  BackupCounts counts;
  auto user = db.Raw("SELECT COUNT(*) FROM missions WHERE user_id = ?", user_id);
  if (!user) {
    Error e = Wrapped("查询失败: ", user.error());
    log::Print(e.message());
    return Fail(e);
  }
  // Exactly one row whose first column is an int64 is accepted; anything else fails with a no-rows
  // message.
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

}  // namespace taskwren::manage
