// The routes of the "manage" group: backups (create, list, restore, delete)
// and the data repairs.
#include <absl/time/time.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libs/base/open_beneath.h"
#include "libs/json/json.h"
#include "libs/log/log.h"
#include "modules/app/app.h"
#include "modules/manage/internal.h"
#include "modules/manage/manage.h"
#include "modules/models/models.h"

namespace taskwren::manage {

namespace fs = std::filesystem;

// Paths from requests -----------------------------------------------------------------

std::optional<std::string> BackupNameOf(std::string_view requested, const std::string& backup_dir) {
  // The request must name a file directly inside backup_dir by its full path. lexically_normal
  // resolves "." and ".." without touching the disk. With backup_dir "/d/backups",
  // "/d/backups/./a.db" gives "a.db", while "/d/backups/../a.db" normalizes to "/d/a.db", whose
  // parent differs, and is refused. A bare "a.db" has an empty parent and a trailing slash gives
  // an empty file name; both are refused.
  if (backup_dir.empty() || requested.empty() || requested.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path clean = fs::path(std::string(requested)).lexically_normal();
  const std::string name = clean.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (clean.parent_path() != fs::path(backup_dir).lexically_normal()) return std::nullopt;
  return name;
}

// Anything but a regular file, such as a directory or device, is closed and reported as EISDIR.
// The result is -1 on every failure.
int OpenBackup(const std::string& backup_dir, const std::string& name) {
  int fd = OpenBeneath(backup_dir, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

namespace {

// The body of restore and delete. Only backup_path is used; the row fields
// are bound so that a body the record refuses is refused here too.
struct RestoreInfo {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
  std::optional<timeutil::Time> DeletedAt;
  std::string BackupPath;

  void BindJSON(json::FieldBinder& b) {
    b.AcceptTimes(orm::IsStorableTime);
    models::kModelFields(*this, b);
    b.Field("backup_path", BackupPath);
  }
};

// Either list may be absent; claim refuses a body where both are empty.
struct ClaimRequest {
  std::vector<std::string> MissionIds;
  std::vector<std::string> OrderIds;
  void BindJSON(json::FieldBinder& b) {
    b.Field("mission_ids", MissionIds);
    b.Field("order_ids", OrderIds);
  }
};

// One pair from emptyUserIdData; every pair built there has at least one side set.
struct MatchedData {
  std::optional<models::Mission> Mission;
  std::optional<models::OrderItem> Order;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("mission", Mission).Field("order", Order).EndObject();
  }
};

// Keys of the answers are written in name order (they are maps).
void Answer(http::Context& c, int status, bool success, std::string_view message) {
  json::Writer w;
  w.BeginObject().Field("message", message).Field("success", success).EndObject();
  c.JSON(status, w.Take());
}

// Always a 200 success; backup_file carries the path of the safety backup made before the change.
void AnswerWithFile(http::Context& c, std::string_view message, const std::string& file) {
  json::Writer w;
  w.BeginObject().Field("backup_file", file).Field("message", message).Field("success", true).EndObject();
  c.JSON(200, w.Take());
}

// Lists bound to one "IN ?" stay well below SQLite's variable limit.
constexpr size_t kIdChunk = 500;

// Runs fn on consecutive slices of at most kIdChunk ids, so 1234 ids give slices of 500, 500 and
// 234. It stops at the first failing slice and returns its status without undoing earlier slices,
// so callers that change rows run it inside a transaction they roll back. An empty list never
// calls fn and succeeds.
template <class F>
Status ForChunks(const std::vector<std::string>& ids, F&& fn) {
  for (size_t i = 0; i < ids.size(); i += kIdChunk) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kIdChunk)));
    if (auto st = fn(chunk); !st) return st;
  }
  return {};
}

struct ListEntry {
  std::string name, path;
  int64_t size = 0;
  timeutil::Time mtime;
  int64_t mission_count = 0, total = 0;
  // Set when counting the backup's missions failed; the two counts then stay 0.
  std::optional<std::string> error;
};

}  // namespace

class ManageHttp {
 public:
  explicit ManageHttp(Options options) : m_(std::move(options)) {}

  // The routes that act on the whole database answer only a caller the
  // gateway identified.
  bool Identified(http::Context& c) const {
    // On false the 401 answer is already written, and the route must return at once.
    if (!app::GetDeviceKey(c).UserId.empty()) return true;
    Answer(c, 401, false, "未提供用户ID");
    return false;
  }

  void backup(http::Context& c) const {
    if (!Identified(c)) return;
    auto made = m_.BackupDatabase(kPrefixBackup);
    if (!made) return Answer(c, 500, false, made.error().message());
    json::Writer w;
    // The timestamp is the clock at answer time, not the backup file's own time.
    w.BeginObject()
        .Field("backup_file", *made)
        .Field("message", "数据库备份成功")
        .Field("success", true)
        .Field("timestamp", RFC3339Seconds(m_.now()))
        .EndObject();
    c.JSON(200, w.Take());
  }

  void list(http::Context& c) const {
    // An empty user id is allowed here; the backups are then listed without mission counts.
    const std::string user = app::GetDeviceKey(c).UserId;
    log::Printf("获取备份列表，当前用户ID: {}", user);
    const std::string db_path = m_.opts_.db_path();
    if (db_path.empty()) return Answer(c, 500, false, "无法获取数据库文件路径");
    log::Printf("当前数据库文件路径: {}", db_path);
    const std::string dir = BackupDir(db_path);
    log::Printf("备份目录: {}", dir);
    struct stat dst;
    // Only a missing directory gives the empty list directly. Other stat errors fall through to
    // the iterator, which reports them.
    if (::stat(dir.c_str(), &dst) != 0 && errno == ENOENT) {
      log::Print("备份目录不存在");
      return c.JSON(200, R"({"backups":[]})");
    }
    std::vector<std::string> names;
    std::error_code ec;
    // The loop stops at the first error, and the names gathered so far are then dropped in favour
    // of the 500 answer.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      const std::string err = SysErr("open", dir, ec.value());
      log::Printf("读取备份目录失败: {}", err);
      return Answer(c, 500, false, "读取备份目录失败: " + err);
    }
    // Sorting by name first means the stable sort by time below keeps name order among backups
    // with equal times.
    std::sort(names.begin(), names.end());
    log::Printf("找到 {} 个文件", names.size());
    std::vector<ListEntry> entries;
    for (const std::string& name : names) {
      size_t dot = name.rfind('.');
      // Only names ending exactly in ".db" count, so "x.db-wal" and "x.db-shm" companions are
      // skipped.
      if (dot == std::string::npos || name.compare(dot, std::string::npos, ".db") != 0) continue;
      const std::string path = (fs::path(dir) / name).string();
      struct stat st;
      // lstat judges a symbolic link as a link, so it is skipped below and never followed.
      if (::lstat(path.c_str(), &st) != 0) {
        log::Printf("获取文件信息失败: {}", SysErr("lstat", path, errno));
        continue;
      }
      // Directories, links and devices are no backups.
      if (!S_ISREG(st.st_mode)) continue;
      ListEntry e;
      e.name = name;
      e.path = path;
      e.size = static_cast<int64_t>(st.st_size);
      e.mtime = timeutil::InZone(absl::TimeFromTimespec(st.st_mtim), timeutil::LocalZone());
      log::Printf("处理备份文件: {}", name);
      if (!user.empty()) {
        // A failed count does not drop the entry: it is listed with mission_count_error and zero
        // counts.
        auto counts = m_.getBackupMissionCount(path, user);
        if (counts) {
          e.mission_count = counts->user;
          e.total = counts->total;
          log::Printf("备份 {} 中用户 {} 的任务数量: {}, 总任务数量: {}", name, user, e.mission_count, e.total);
        } else {
          log::Printf("获取备份 {} 中的任务数量失败: {}", name, counts.error().message());
          e.error = counts.error().message();
        }
      } else {
        log::Print("用户ID为空，不查询任务数量");
      }
      entries.push_back(std::move(e));
    }
    log::Printf("找到 {} 个备份文件", entries.size());
    // Newest first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListEntry& a, const ListEntry& b) { return a.mtime > b.mtime; });
    json::Writer w(256 + entries.size() * 256);
    w.BeginObject().Key("backups");
    if (entries.empty()) {
      // No .db entries give "backups": null, while a missing directory gave an empty array.
      w.Null();
    } else {
      w.BeginArray();
      for (const ListEntry& e : entries) {
        // Keys go in name order as elsewhere, so the optional error sits between mission_count and
        // name.
        w.BeginObject().Field("mission_count", e.mission_count);
        if (e.error) w.Field("mission_count_error", *e.error);
        w.Field("name", e.name)
            .Field("path", e.path)
            .Field("size", e.size)
            .Field("timestamp", RFC3339Seconds(e.mtime))
            .Field("total_mission_count", e.total)
            .EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    c.JSON(200, w.Take());
  }

  // The request's backup: its canonical path and an open descriptor, or the
  // answer already given.
  struct Chosen {
    // The destructor closes fd, so a route that closes it earlier sets it to -1 first, as remove
    // does.
    std::string dir, name, path;
    int fd = -1;
    ~Chosen() {
      if (fd >= 0) ::close(fd);
    }
  };
  // A name that fails the path check and a file that cannot be opened get the same 400 answer.
  // out.name and out.path are set only on success, and path is rebuilt from dir and name rather
  // than taken from the request text.
  bool Choose(http::Context& c, const std::string& requested, Chosen& out) const {
    if (requested.empty()) {
      Answer(c, 400, false, "未提供备份文件路径");
      return false;
    }
    out.dir = BackupDir(m_.opts_.db_path());
    auto name = BackupNameOf(requested, out.dir);
    if (name) out.fd = OpenBackup(out.dir, *name);
    if (out.fd < 0) {
      Answer(c, 400, false, "备份文件不存在");
      return false;
    }
    out.name = *name;
    out.path = (fs::path(out.dir) / out.name).string();
    return true;
  }

  // A body that does not unmarshal gets the binder's own error JSON with 400, and the handler
  // chain is aborted.
  bool BindRestoreInfo(http::Context& c, RestoreInfo& info) const {
    if (auto st = json::Unmarshal(c.Body(), info); !st) {
      c.JSON(400, st.error().json());
      c.Abort();
      return false;
    }
    return true;
  }

  // Order matters here. The backup is checked in a working copy and copied beside the live file.
  // Only then, inside the exclusive section, is a safety backup made, the handle closed, the live
  // file replaced by rename and the handle reopened. A failure after the close puts the safety
  // backup back through PutBack.
  void restore(http::Context& c) const {
    if (!Identified(c)) return;
    log::Print("开始恢复数据库备份");
    RestoreInfo info;
    if (!BindRestoreInfo(c, info)) return;
    if (info.BackupPath.empty()) return Answer(c, 400, false, "未提供备份文件路径");
    log::Printf("要恢复的备份文件: {}", info.BackupPath);
    Chosen b;
    if (!Choose(c, info.BackupPath, b)) return;
    struct stat bst;
    (void)::fstat(b.fd, &bst);
    const int64_t size = static_cast<int64_t>(bst.st_size);
    log::Printf("备份文件大小: {} 字节", size);

    // Companions: regular files beside it, never through a link.
    bool has[2] = {false, false};
    // A companion counts only when lstat sees a regular file, so a link with such a name is
    // ignored. The flags drive both the verification copy and the copies made after the rename.
    for (int i = 0; i < 2; ++i) {
      const char* suffix = i == 0 ? "-wal" : "-shm";
      const char* kind = i == 0 ? "WAL" : "SHM";
      struct stat cst;
      const std::string p = b.path + suffix;
      if (::lstat(p.c_str(), &cst) == 0 && S_ISREG(cst.st_mode)) {
        has[i] = true;
        log::Printf("备份{}文件存在，大小: {} 字节", kind, static_cast<int64_t>(cst.st_size));
      } else {
        log::Printf("备份{}文件不存在: {}", kind, p);
      }
    }

    // Look into the backup; one that does not open as a database is refused
    // before the live file is touched.
    {
      log::Print("验证备份文件中的数据...");
      CopySpec spec;
      spec.pattern = "restore_verify";
      spec.src = b.path;
      spec.src_fd = b.fd;
      // kListed copies exactly the companions found above, the same ones restored later.
      spec.companions = Companions::kListed;
      spec.has_wal = has[0];
      spec.has_shm = has[1];
      spec.copy_failed = "复制备份文件到临时目录失败: ";
      spec.open_failed = "连接备份数据库失败: ";
      auto w = m_.workingCopy(spec);
      if (!w) {
        log::Print(w.error().message());
        // A message starting with spec.open_failed marks a backup that did not open as a database,
        // answered 400. Any other staging failure is answered 500.
        const bool not_db = w.error().message().starts_with(spec.open_failed);
        return Answer(c, not_db ? 400 : 500, false,
                      (not_db ? "备份文件不是有效的数据库: " : "验证备份文件失败: ") + w.error().message());
      }
      // The table list and mission count are only logged; past a good open, only a failing table
      // query refuses the backup. The working copy goes away at the end of this block, before the
      // live file is touched.
      auto tables = (*w)->db.Raw("SELECT name FROM sqlite_master WHERE type='table'");
      if (!tables) {
        log::Printf("查询备份数据库表结构失败: {}", tables.error().message());
        return Answer(c, 400, false, "备份文件不是有效的数据库: " + tables.error().message());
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
    }

    const std::string db_path = m_.opts_.db_path();
    if (db_path.empty()) return Answer(c, 500, false, "无法获取数据库文件路径");
    log::Printf("当前数据库文件路径: {}", db_path);
    const std::string db_dir = DirOf(db_path);
    std::error_code ec;
    // create_directories succeeds when the directory already exists; only a real error stops here.
    fs::create_directories(db_dir, ec);
    if (ec) {
      const std::string err = SysErr("mkdir", db_dir, ec.value());
      log::Printf("确保目标目录存在失败: {}", err);
      return Answer(c, 500, false, "确保目标目录存在失败: " + err);
    }

    // The copy goes to a new file beside the live one first: the live file
    // is only ever replaced whole, by a rename, inside the gate.
    log::Printf("正在从 {} 复制到 {}", b.path, db_path);
    // The staging file sits in the live file's directory, so the rename below stays within one
    // filesystem and replaces the live file in one step. On any early return its destructor
    // unlinks it.
    TempFile staged(db_path + ".restore-");
    // CopyFd rewinds b.fd first, so earlier reads of it do not shift where the copy starts.
    Status copied = staged.ok() ? CopyFd(b.fd, b.path, staged.path, m_.opts_.copy_bytes)
                                : Status(Fail(SysErr("open", staged.path, staged.err)));
    if (!copied) {
      log::Printf("恢复数据库失败: {}", copied.error().message());
      return Answer(c, 500, false, "恢复数据库失败: " + copied.error().message());
    }

    // Declared outside the gate so verifyBackup can run after the exclusive section is released.
    std::string safety;
    Manager::Snapshot snap;
    {
      // The section lives until the closing brace and spans the snapshot, safety backup, close,
      // rename and reopen.
      db::ExclusiveSection gate = m_.opts_.exclusive();
      auto s = m_.snapshot();
      if (!s) return Answer(c, 500, false, "备份当前数据库失败: " + s.error().message());
      snap = *s;
      auto made = m_.backupLocked(kPrefixBeforeRestore, b.path, snap, /*reopen=*/false, /*take_live=*/true);
      if (!made) return Answer(c, 500, false, "备份当前数据库失败: " + made.error().message());
      safety = *made;
      log::Printf("已备份当前数据库: {}", safety);

      log::Print("正在关闭数据库连接");
      if (auto st = m_.opts_.close_db(); !st) {
        log::Printf("关闭数据库连接失败: {}", st.error().message());
        // The safety backup may share the live file; nothing is replaced,
        // so it goes rather than change with the live file.
        ::unlink(safety.c_str());
        (void)m_.opts_.init_db(db_dir);
        return Answer(c, 500, false, "关闭数据库连接失败: " + st.error().message());
      }
      // Leftover -wal and -shm files of the old database are deleted first, so SQLite does not
      // pair them with the restored file.
      RemoveCompanions(db_path);
      if (::rename(staged.path.c_str(), db_path.c_str()) != 0) {
        const std::string err = SysErr("rename", staged.path, errno);
        log::Printf("恢复数据库失败: {}", err);
        // The live file was closed but not replaced, so PutBack copies the safety backup over it
        // and reopens the handle.
        PutBack(safety, db_path);
        return Answer(c, 500, false, "恢复数据库失败: " + err);
      }
      // The staging path is now the live database; Forget keeps the destructor from unlinking it.
      staged.Forget();
      // Makes the rename durable.
      SyncDir(db_dir);
      int err = 0;
      struct stat rst;
      if (::stat(db_path.c_str(), &rst) != 0) {
        err = errno;
        log::Printf("获取恢复后数据库文件信息失败: {}", SysErr("stat", db_path, err));
      } else {
        log::Printf("恢复后数据库文件大小: {} 字节", static_cast<int64_t>(rst.st_size));
        if (static_cast<int64_t>(rst.st_size) != size) log::Print("警告：恢复后文件大小与备份文件不一致！");
      }
      // Companions are copied only after the rename, and their failures are only logged; the
      // restore still succeeds without them.
      for (int i = 0; i < 2; ++i) {
        if (!has[i]) continue;
        const char* suffix = i == 0 ? "-wal" : "-shm";
        const char* kind = i == 0 ? "WAL" : "SHM";
        log::Printf("恢复{}文件: {}", kind, b.path + suffix);
        if (auto st = CopyCompanion(b.path + suffix, db_path + suffix); !st) {
          log::Printf("恢复{}文件失败: {}", kind, st.error().message());
        }
      }
      log::Print("正在重新初始化数据库连接");
      if (auto opened = m_.opts_.init_db(db_dir); !opened) {
        log::Printf("重新初始化数据库失败: {}", opened.error().message());
        PutBack(safety, db_path);
        return Answer(c, 500, false, "重新初始化数据库失败: " + opened.error().message());
      }
    }
    m_.verifyBackup(safety, snap);

    log::Print("验证恢复后的数据...");
    // The count after the restore is only logged; a failure here does not change the success
    // answer.
    auto lease = m_.opts_.database();
    Result<int64_t> n = lease ? lease->get().Model<models::Mission>().Count() : Result<int64_t>(Fail(lease.error()));
    if (lease) lease->Release();
    if (n) {
      log::Printf("恢复后数据库中共有 {} 条任务记录", *n);
    } else {
      log::Printf("获取恢复后数据库任务数量失败: {}", n.error().message());
    }
    log::Print("数据库恢复成功");
    AnswerWithFile(c, "数据库恢复成功", safety);
  }

  void remove(http::Context& c) const {
    if (!Identified(c)) return;
    RestoreInfo info;
    if (!BindRestoreInfo(c, info)) return;
    Chosen b;
    if (!Choose(c, info.BackupPath, b)) return;
    ::close(b.fd);
    b.fd = -1;
    // The unlink goes through a directory descriptor and the checked name, not the path text.
    // errno is read into the message before the descriptor is closed, and companions are removed
    // best effort.
    int dirfd = ::open(b.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 || ::unlinkat(dirfd, b.name.c_str(), 0) != 0) {
      const std::string err = SysErr("remove", b.path, errno);
      if (dirfd >= 0) ::close(dirfd);
      return Answer(c, 500, false, "删除备份文件失败: " + err);
    }
    for (const char* suffix : {"-wal", "-shm"}) (void)::unlinkat(dirfd, (b.name + suffix).c_str(), 0);
    ::close(dirfd);
    Answer(c, 200, true, "备份文件已删除");
  }

  // Repairs ---------------------------------------------------------------------------

  void clearMyData(http::Context& c) const {
    const std::string user = app::GetDeviceKey(c).UserId;
    // The snapshot is taken before the exclusive section and checked by verifyBackup after it.
    auto snap = m_.snapshot();
    if (!snap) return Answer(c, 500, false, snap.error().message());
    std::string safety;
    std::optional<std::string> failure;
    {
      // One window for the safety backup and the delete: the backup holds
      // exactly what the delete removes.
      db::ExclusiveSection gate = m_.opts_.exclusive();
      auto made = m_.backupLocked(kPrefixBeforeClear, "", *snap, true);
      if (!made) return Answer(c, 500, false, made.error().message());
      safety = *made;
      if (!user.empty()) failure = deleteUserRows(user);
    }
    m_.verifyBackup(safety, *snap);
    // An empty user id still gets a safety backup and its check; only the deletion is skipped.
    if (user.empty()) return Answer(c, 400, false, "未提供用户ID");
    if (failure) return Answer(c, 500, false, *failure);
    AnswerWithFile(c, "用户数据已清除", safety);
  }

  // The message of the failure, or nullopt when every row is gone.
  std::optional<std::string> deleteUserRows(const std::string& user) const {
    // All five deletes share one transaction. A failure rolls it back and returns that table's
    // message, so either all of the user's rows go or none do; a user with no rows succeeds.
    auto lease = m_.opts_.database();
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
    if (auto st = tx->Commit(); !st) return "提交事务失败: " + st.error().message();
    return std::nullopt;
  }

  Result<std::vector<models::OrderItem>> findAllMismatchedData(const orm::Session& db) const {
    // Finds order items whose id matches no mission's mission_id, read through whichever session
    // is passed; the caller decides what to do with them.
    log::Print("查询所有排序存在但任务不存在的数据");
    auto rows = db.Model<models::OrderItem>().Where("id NOT IN (SELECT mission_id FROM missions)").Find();
    if (!rows) {
      Error e = Wrapped("查询不匹配数据失败: ", rows.error());
      log::Print(e.message());
      return Fail(e);
    }
    log::Printf("找到 {} 条排序存在但任务不存在的数据", rows->size());
    return rows;
  }

  void emptyUserIdData(http::Context& c) const {
    // Gathers four sets: M0, missions with empty user_id; O1, order items whose id is one of
    // theirs; O0, order items with empty user_id; M1, missions whose mission_id is one of those. A
    // row can sit in two sets, such as a mission with empty user_id that also matches an O0 item.
    auto lease = m_.opts_.database();
    if (!lease) return Answer(c, 500, false, "获取user_id为空的任务失败: " + lease.error().message());
    const orm::DB& db = lease->get();
    using models::Mission;
    using models::OrderItem;
    auto m0 = db.Model<Mission>().Where("user_id = ''").Find();
    if (!m0) return Answer(c, 500, false, "获取user_id为空的任务失败: " + m0.error().message());
    std::vector<OrderItem> o1;
    if (!m0->empty()) {
      std::vector<std::string> ids;
      for (const auto& m : *m0) ids.push_back(m.MissionId);
      auto st = ForChunks(ids, [&](const std::vector<std::string>& chunk) -> Status {
        auto r = db.Model<OrderItem>().Where("id IN ?", chunk).Find();
        if (!r) return Fail(r.error());
        o1.insert(o1.end(), r->begin(), r->end());
        return {};
      });
      if (!st) return Answer(c, 500, false, "获取可能匹配的排序项失败: " + st.error().message());
    }
    auto o0 = db.Model<OrderItem>().Where("user_id = ''").Find();
    if (!o0) return Answer(c, 500, false, "获取user_id为空的排序项失败: " + o0.error().message());
    std::vector<Mission> m1;
    if (!o0->empty()) {
      std::vector<std::string> ids;
      for (const auto& o : *o0) ids.push_back(o.Id);
      auto st = ForChunks(ids, [&](const std::vector<std::string>& chunk) -> Status {
        auto r = db.Model<Mission>().Where("mission_id IN ?", chunk).Find();
        if (!r) return Fail(r.error());
        m1.insert(m1.end(), r->begin(), r->end());
        return {};
      });
      if (!st) return Answer(c, 500, false, "获取可能匹配的任务失败: " + st.error().message());
    }
    // Later entries win: M0 over M1, O0 over O1.
    std::unordered_map<std::string, const Mission*> missions;
    std::unordered_map<std::string, const OrderItem*> orders;
    // Letting M0 and O0 win makes each map point into m0 and o0 when a row is in both sets, so the
    // pointer identity in used below treats the two copies as one row. For example, mission "a"
    // and order "a", both with empty user_id, are in all four sets. The maps point at the M0 and
    // O0 copies, the first loop pairs them, and the second loop skips order "a" as used.
    for (const auto& m : m1) missions[m.MissionId] = &m;
    for (const auto& m : *m0) missions[m.MissionId] = &m;
    for (const auto& o : o1) orders[o.Id] = &o;
    for (const auto& o : *o0) orders[o.Id] = &o;
    std::vector<MatchedData> pairs;
    std::unordered_set<const void*> used;
    // Pairing order: each M0 mission with its order from either set, then each unused O0 order
    // with a mission from either set, then the M0 missions left alone, then the O0 orders left
    // alone. The vectors are not changed after the maps are built, so the stored pointers stay
    // valid.
    for (const auto& m : *m0) {
      auto it = orders.find(m.MissionId);
      if (it == orders.end()) continue;
      pairs.push_back({m, *it->second});
      used.insert(&m);
      used.insert(it->second);
    }
    for (const auto& o : *o0) {
      if (used.contains(&o)) continue;
      auto it = missions.find(o.Id);
      if (it == missions.end()) continue;
      pairs.push_back({*it->second, o});
      used.insert(&o);
      used.insert(it->second);
    }
    for (const auto& m : *m0) {
      if (used.insert(&m).second) pairs.push_back({m, std::nullopt});
    }
    for (const auto& o : *o0) {
      if (used.insert(&o).second) pairs.push_back({std::nullopt, o});
    }
    int64_t mismatched = 0;
    // A failed query leaves the count at 0; its error was already logged inside
    // findAllMismatchedData.
    if (auto found = findAllMismatchedData(db); found) mismatched = static_cast<int64_t>(found->size());
    json::Writer w(256 + pairs.size() * 512);
    w.BeginObject().Key("data");
    if (pairs.empty()) {
      w.Null();
    } else {
      w.Value(pairs);
    }
    w.Field("mismatched_count", mismatched).Field("success", true).EndObject();
    c.JSON(200, w.Take());
  }

  void claim(http::Context& c) const {
    const std::string user = app::GetDeviceKey(c).UserId;
    if (user.empty()) return Answer(c, 400, false, "未提供用户ID");
    ClaimRequest req;
    if (auto st = json::Unmarshal(c.Body(), req); !st) {
      return Answer(c, 400, false, "解析请求失败: " + st.error().message());
    }
    if (req.MissionIds.empty() && req.OrderIds.empty()) {
      return Answer(c, 400, false, "未提供要认领的任务ID或排序ID");
    }
    auto lease = m_.opts_.database();
    if (!lease) return Answer(c, 500, false, "认领任务失败: " + lease.error().message());
    auto tx = lease->get().Begin();
    if (!tx) return Answer(c, 500, false, "认领任务失败: " + tx.error().message());
    // Only rows whose user_id is still empty are updated, so ids owned by another user are left
    // alone. The counts in the answer are the ids requested, not the rows changed.
    auto st = ForChunks(req.MissionIds, [&](const std::vector<std::string>& chunk) -> Status {
      auto r = tx->Model<models::Mission>().Where("mission_id IN ? AND user_id = ''", chunk).Update("user_id", user);
      if (!r) return Fail(r.error());
      return {};
    });
    if (!st) {
      (void)tx->Rollback();
      return Answer(c, 500, false, "认领任务失败: " + st.error().message());
    }
    // Both lists run in the same transaction, so a failure on the order items also rolls back the
    // claimed missions.
    st = ForChunks(req.OrderIds, [&](const std::vector<std::string>& chunk) -> Status {
      auto r = tx->Model<models::OrderItem>().Where("id IN ? AND user_id = ''", chunk).Update("user_id", user);
      if (!r) return Fail(r.error());
      return {};
    });
    if (!st) {
      (void)tx->Rollback();
      return Answer(c, 500, false, "认领排序项失败: " + st.error().message());
    }
    if (auto done = tx->Commit(); !done) return Answer(c, 500, false, "提交事务失败: " + done.error().message());
    Answer(c, 200, true, fmt::format("成功认领 {} 个任务和 {} 个排序项", req.MissionIds.size(), req.OrderIds.size()));
  }

  void clearMismatched(http::Context& c) const {
    if (!Identified(c)) return;
    auto lease = m_.opts_.database();
    if (!lease) return Answer(c, 500, false, "查询不匹配数据失败: " + lease.error().message());
    // The search runs outside the transaction; the delete below removes rows by the ids it found.
    auto found = findAllMismatchedData(lease->get());
    if (!found) return Answer(c, 500, false, "查询不匹配数据失败: " + found.error().message());
    if (found->empty()) return Answer(c, 200, true, "没有发现不匹配的数据需要清除");
    std::vector<std::string> ids;
    for (const auto& o : *found) ids.push_back(o.Id);
    auto tx = lease->get().Begin();
    if (!tx) return Answer(c, 500, false, "删除不匹配的排序项失败: " + tx.error().message());
    auto st = ForChunks(ids, [&](const std::vector<std::string>& chunk) -> Status {
      auto r = tx->Model<models::OrderItem>().Where("id IN ?", chunk).Delete();
      if (!r) return Fail(r.error());
      return {};
    });
    if (!st) {
      (void)tx->Rollback();
      return Answer(c, 500, false, "删除不匹配的排序项失败: " + st.error().message());
    }
    if (auto done = tx->Commit(); !done) return Answer(c, 500, false, "提交事务失败: " + done.error().message());
    Answer(c, 200, true, fmt::format("成功清除 {} 个不匹配的排序项", ids.size()));
  }

 private:
  // A file made next to the live database; removed unless kept.
  struct TempFile {
    // mkstemp creates the file with mode 0600, and the descriptor is closed at once. Only the path
    // is used, and CopyFd reopens it with truncation. The destructor unlinks it only when creation
    // succeeded and Forget has not cleared the path.
    std::string path;
    int err = 0;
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
    ~TempFile() {
      if (err == 0 && !path.empty()) ::unlink(path.c_str());
    }
    bool ok() const { return err == 0; }
    void Forget() { path.clear(); }
  };

  // Deletion failures are only logged, so the rename that follows still goes ahead.
  static void RemoveCompanions(const std::string& db_path) {
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string p = db_path + suffix;
      if (!Exists(p)) continue;
      const bool wal = suffix[1] == 'w';
      log::Printf("删除现有{}文件: {}", wal ? "WAL" : "SHM", p);
      if (::unlink(p.c_str()) != 0) {
        log::Printf("删除现有{}文件失败: {}", wal ? "WAL" : "SHM", SysErr("remove", p, errno));
      }
    }
  }

  Status CopyCompanion(const std::string& from, const std::string& to) const {
    // O_NOFOLLOW refuses a companion that is a symbolic link rather than copying whatever it
    // points to.
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Fail(Plain("打开源文件失败: ", SysErr("open", from, errno)));
    Status st = CopyFd(fd, from, to, m_.opts_.copy_bytes);
    ::close(fd);
    return st;
  }

  // After a failed replacement: the safety backup (taken inside the same
  // window) becomes the live database again, and the handle is reopened.
  void PutBack(const std::string& safety, const std::string& db_path) const {
    // The safety backup goes through a staging file and a rename, like the restore itself, and the
    // companions beside it follow. init_db is called at the end whether or not putting it back
    // worked.
    log::Printf("恢复失败，还原安全备份: {}", safety);
    (void)m_.opts_.close_db();
    TempFile staged(db_path + ".restore-");
    Status st = staged.ok() ? CopyPath(safety, staged.path, m_.opts_.copy_bytes)
                            : Status(Fail(SysErr("open", staged.path, staged.err)));
    if (st) {
      RemoveCompanions(db_path);
      if (::rename(staged.path.c_str(), db_path.c_str()) != 0) {
        st = Fail(SysErr("rename", staged.path, errno));
      } else {
        staged.Forget();
        for (const char* suffix : {"-wal", "-shm"}) {
          if (Exists(safety + suffix)) (void)CopyCompanion(safety + suffix, db_path + suffix);
        }
        SyncDir(DirOf(db_path));
      }
    }
    if (!st) log::Printf("还原安全备份失败: {}", st.error().message());
    if (auto opened = m_.opts_.init_db(DirOf(db_path)); !opened) {
      log::Printf("重新初始化数据库失败: {}", opened.error().message());
    }
  }

  Manager m_;
};

void RegisterHttp(http::RouterGroup& group, Options options) {
  // One handler, shared by every route lambda, lives as long as the routes. backup, restore,
  // delete-backup and clear-mismatched require Identified; list and empty-user-id-data take any
  // caller; clear-my-data and claim check the user id themselves.
  auto h = std::make_shared<ManageHttp>(std::move(options));
  group.POST("/backup-db", [h](http::Context& c) { h->backup(c); });
  group.GET("/backup-db-list", [h](http::Context& c) { h->list(c); });
  group.POST("/restore-db", [h](http::Context& c) { h->restore(c); });
  group.POST("/delete-backup-db", [h](http::Context& c) { h->remove(c); });
  group.POST("/clear-my-data", [h](http::Context& c) { h->clearMyData(c); });
  group.GET("/empty-user-id-data", [h](http::Context& c) { h->emptyUserIdData(c); });
  group.POST("/claim-empty-user-id-data", [h](http::Context& c) { h->claim(c); });
  group.POST("/clear-mismatched-data", [h](http::Context& c) { h->clearMismatched(c); });
}

}  // namespace taskwren::manage
