#pragma once
// File work under the backups: the copy of one file, working copies in
// temporary directories, and the small helpers around them.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"

namespace taskwren::manage {

// Copies the bytes of one open file into another, counting them.
using ByteCopier = std::function<Status(int in_fd, int out_fd, uint64_t& copied)>;

// Copies src to dst (created owner-only, or truncated) and flushes dst to
// disk. Size disagreements are logged, never failures.
Status CopyFile(const std::string& src, const std::string& dst);

// "op path: reason", the way file errors read.
std::string SysErr(std::string_view op, const std::string& path, int err);
// context + the cause's text, the cause kept.
Error Wrapped(std::string_view context, const Error& cause);
Error Plain(std::string_view context, const std::string& cause);
// stat(2) of a path; nullopt with `err` set when it fails.
std::optional<struct stat> StatPath(const std::string& path, int& err);
bool Exists(const std::string& path);
void SyncDir(const std::string& dir);
std::string DirOf(const std::string& path);
// A directory made owner-only when missing (its parents as needed).
Status EnsureOwnerDir(const std::string& dir);
// The copy from an open descriptor, or from a path; `bytes` null: the
// kernel's copy.
Status CopyFd(int src_fd, const std::string& src, const std::string& dst, const ByteCopier& bytes);
Status CopyPath(const std::string& src, const std::string& dst, const ByteCopier& bytes);

// A temporary directory holding "temp.db" (and its companions), once opened
// as a separate handle; closed and removed when it goes away.
struct WorkingCopy {
  std::string dir;
  orm::DB db;
  WorkingCopy() = default;
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  ~WorkingCopy();
  std::string file() const { return dir + "/temp.db"; }
  void Remove();
};

enum class Companions {
  kNone,    // the main file only
  kSilent,  // those that exist; a failed copy fails
  kLogged,  // those that exist; each logged, a failed copy only logged
  kListed,  // as kLogged, for those named by has_wal / has_shm
};

struct CopySpec {
  std::string_view pattern;
  std::string src;
  int src_fd = -1;  // when set, the main file is read from it
  Companions companions = Companions::kNone;
  bool has_wal = false, has_shm = false;
  std::string_view mkdir_failed = "创建临时目录失败: ";
  std::string_view copy_failed = "复制数据库文件失败: ";
  std::string_view open_failed = "连接数据库失败: ";
  std::function<void(const std::string&)> on_dir, on_copied;
};

// The files of a working copy, not yet opened: a directory made under
// `temp_dir` ("": the system's) and the copies the CopySpec lists.
Result<std::unique_ptr<WorkingCopy>> StageWorkingCopy(const CopySpec& spec, const std::string& temp_dir,
                                                      const ByteCopier& bytes);

}  // namespace taskwren::manage
