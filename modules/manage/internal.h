#pragma once
// Shared inside the module.
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "modules/manage/manage.h"

namespace taskwren::manage {

// "op path: reason", the way file errors read.
std::string SysErr(std::string_view op, const std::string& path, int err);
// context + the cause's text, the cause kept.
Error Wrapped(std::string_view context, const Error& cause);
Error Plain(std::string_view context, const std::string& cause);
bool Exists(const std::string& path);
void SyncDir(const std::string& dir);
std::string DirOf(const std::string& path);
// RFC 3339 in whole seconds at the time's own offset.
std::string RFC3339Seconds(const timeutil::Time& t);
// A directory made owner-only when missing (its parents as needed).
Status EnsureOwnerDir(const std::string& dir);
Status CopyFd(int src_fd, const std::string& src, const std::string& dst, const ByteCopier& bytes);
Status CopyPath(const std::string& src, const std::string& dst, const ByteCopier& bytes);

// A temporary directory holding "temp.db" (and its companions) open as a
// separate handle; closed and removed when it goes away.
struct WorkingCopy {
  std::string dir;
  orm::DB db;
  WorkingCopy() = default;
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  ~WorkingCopy();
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

}  // namespace taskwren::manage
