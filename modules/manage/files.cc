// File work under the backups: copies and working copies.
#include <absl/cleanup/cleanup.h>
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

#include "libs/log/log.h"
#include "modules/manage/files.h"

namespace taskwren::manage {

namespace fs = std::filesystem;

// Helpers ------------------------------------------------------------------------

std::string SysErr(std::string_view op, const std::string& path, int err) {
  // The strerror text gets its first letter lowercased so it reads inside a sentence:
  // SysErr("open", "/b/x.db", ENOENT) gives "open /b/x.db: no such file or directory". A text
  // whose first two letters are both capitals is left as it is.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return fmt::format("{} {}: {}", op, path, text);
}

// The new message is the context followed by the cause's own message, and WrapText keeps the cause
// attached; Plain below builds only the joined text, with no cause.
Error Wrapped(std::string_view context, const Error& cause) {
  return Error::WrapText(std::string(context) + cause.message(), cause);
}

Error Plain(std::string_view context, const std::string& cause) { return Error(std::string(context) + cause); }

std::optional<struct stat> StatPath(const std::string& path, int& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  return st;
}

// The parents come from create_directories with the default mode, and a failure there is not
// reported by itself. Only the last component is made with mode 0700. A directory that already
// exists passes whatever its mode, and a non-directory of that name is reported as ENOTDIR under
// the mkdir label.
Status EnsureOwnerDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysErr("mkdir", dir, errno));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysErr("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysErr("mkdir", dir, ENOTDIR));
  return {};
}

// Uses lstat rather than stat, so a symbolic link counts as existing even when its target is
// missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes the directory itself, which makes a rename or new entry in it durable. An empty name
// means the current directory, and a failure to open or flush is dropped without a trace.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A bare file name has an empty parent, which becomes ".": "app.db" gives "." and "/data/app.db"
// gives "/data".
std::string DirOf(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

namespace {

// Copies from the current offsets of both descriptors up to the end of the input, in
// copy_file_range steps of at most 1 GiB. copied holds the bytes written so far, also when the
// copy fails.
Status KernelCopy(int in, int out, uint64_t& copied, const std::string& dst) {
  copied = 0;
  bool plain = false;
  std::vector<char> buf;
  while (true) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      // These errors mean the kernel cannot copy between these two files. A failed call moves no
      // bytes, so the plain read/write loop carries on from the same offsets and is used for the
      // rest of the copy.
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
    if (buf.empty()) buf.resize(size_t{1} << 20);
    n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysErr("read", dst, errno));
    if (n == 0) return {};
    // Short writes are retried from where they stopped until the whole chunk that was read has
    // been written.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SysErr("write", dst, errno));
      off += w;
      copied += static_cast<uint64_t>(w);
    }
  }
}

}  // namespace

// The copy --------------------------------------------------------------------------

Status CopyFd(int src_fd, const std::string& src, const std::string& dst, const ByteCopier& bytes) {
  log::Printf("复制文件: {} -> {}", src, dst);
  struct stat sst;
  if (::fstat(src_fd, &sst) != 0) return Fail(Plain("检查源文件失败: ", SysErr("stat", src, errno)));
  const int64_t size = static_cast<int64_t>(sst.st_size);
  if (size == 0) log::Print("警告: 源文件大小为0字节");
  // Owner-only: these are copies of everyone's data.
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Fail(Plain("创建目标文件失败: ", SysErr("open", dst, errno)));
  absl::Cleanup closer = [out] { ::close(out); };
  // Rewinds the source because both copy routines read from its current offset, and the descriptor
  // may already have been read.
  if (::lseek(src_fd, 0, SEEK_SET) != 0) return Fail(Plain("复制文件内容失败: ", SysErr("seek", src, errno)));
  uint64_t copied = 0;
  Status st = bytes ? bytes(src_fd, out, copied) : KernelCopy(src_fd, out, copied, dst);
  if (!st) return Fail(Wrapped("复制文件内容失败: ", st.error()));
  log::Printf("已复制 {} 字节", copied);
  if (static_cast<int64_t>(copied) != size) {
    log::Printf("警告: 复制的字节数 ({}) 与源文件大小 ({}) 不一致", copied, size);
  }
  // The data must be on disk before success is reported, so a copy that is renamed into place
  // afterwards is already durable.
  if (::fsync(out) != 0) return Fail(Plain("同步文件到磁盘失败: ", SysErr("sync", dst, errno)));
  struct stat dstat;
  if (::stat(dst.c_str(), &dstat) != 0) {
    log::Printf("检查目标文件失败: {}", SysErr("stat", dst, errno));
  } else if (static_cast<int64_t>(dstat.st_size) != size) {
    log::Printf("警告: 目标文件大小 ({}) 与源文件大小 ({}) 不一致", static_cast<int64_t>(dstat.st_size), size);
  }
  return {};
}

Status CopyPath(const std::string& src, const std::string& dst, const ByteCopier& bytes) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) {
    log::Printf("复制文件: {} -> {}", src, dst);
    return Fail(Plain("检查源文件失败: ", SysErr("stat", src, errno)));
  }
  // O_NONBLOCK keeps the open from blocking when the path is a FIFO.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    log::Printf("复制文件: {} -> {}", src, dst);
    return Fail(Plain("打开源文件失败: ", SysErr("open", src, errno)));
  }
  Status s = CopyFd(in, src, dst, bytes);
  ::close(in);
  return s;
}

Status CopyFile(const std::string& src, const std::string& dst) { return CopyPath(src, dst, nullptr); }

// Working copies -----------------------------------------------------------------------

WorkingCopy::~WorkingCopy() { Remove(); }

// Closes the handle before deleting the directory it reads from, and resets both fields. A second
// call, including the one from the destructor, then does nothing; deletion errors are dropped.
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

namespace {

// Builds "<root>/<pattern>XXXXXX" in a writable buffer, because mkdtemp fills in the six X in
// place and creates the directory with mode 0700. An empty base means the system temporary
// directory.
Result<std::string> MakeTempDir(const std::string& base, std::string_view pattern) {
  std::string root = base;
  if (root.empty()) {
    // The look-up fails (TMPDIR naming no directory) as an error, never an
    // exception: the callers decide what a missing working copy means.
    std::error_code ec;
    root = fs::temp_directory_path(ec).string();
    if (ec) {
      const char* env = std::getenv("TMPDIR");
      return Fail(SysErr("mkdirtemp", env != nullptr ? env : "", ec.value()));
    }
  }
  std::string tmpl = (fs::path(root) / (std::string(pattern) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(SysErr("mkdirtemp", tmpl, errno));
  return std::string(buf.data());
}

}  // namespace

Result<std::unique_ptr<WorkingCopy>> StageWorkingCopy(const CopySpec& spec, const std::string& temp_dir,
                                                      const ByteCopier& bytes) {
  // Every early return drops w, and its destructor removes the directory made so far.
  auto w = std::make_unique<WorkingCopy>();
  auto dir = MakeTempDir(temp_dir, spec.pattern);
  if (!dir) return Fail(Plain(spec.mkdir_failed, dir.error().message()));
  w->dir = *dir;
  // on_dir sees the directory before anything is copied into it, so it runs even when the copy
  // then fails.
  if (spec.on_dir) spec.on_dir(w->dir);
  const std::string temp = w->file();
  Status st = spec.src_fd >= 0 ? CopyFd(spec.src_fd, spec.src, temp, bytes)
                               : CopyPath(spec.src, temp, bytes);
  if (!st) return Fail(Wrapped(spec.copy_failed, st.error()));
  if (spec.on_copied) spec.on_copied(temp);
  // suffix[1] is 'w' for "-wal" and 's' for "-shm". The copies land as temp.db-wal and
  // temp.db-shm, the names SQLite looks for beside the main file.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (spec.companions == Companions::kNone) break;
    const std::string from = spec.src + suffix;
    if (spec.companions == Companions::kListed) {
      if (!(suffix[1] == 'w' ? spec.has_wal : spec.has_shm)) continue;
    } else if (!Exists(from)) {
      continue;
    }
    const bool wal = suffix[1] == 'w';
    if (spec.companions != Companions::kSilent) {
      log::Printf("复制{}文件到临时目录: {}", wal ? "WAL" : "SHM", from);
    }
    // O_NOFOLLOW makes a companion that is a symbolic link fail to open, instead of copying its
    // target.
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    Status cs = fd < 0 ? Status(Fail(Plain("打开源文件失败: ", SysErr("open", from, errno))))
                       : CopyFd(fd, from, temp + suffix, bytes);
    if (fd >= 0) ::close(fd);
    // Only kSilent turns a failed companion into a failure of the whole staging; the other modes
    // log it and return the working copy without it.
    if (!cs) {
      if (spec.companions == Companions::kSilent) {
        return Fail(Wrapped(wal ? "复制WAL文件失败: " : "复制SHM文件失败: ", cs.error()));
      }
      log::Printf("复制{}文件到临时目录失败: {}", wal ? "WAL" : "SHM", cs.error().message());
    }
  }
  return w;
}

}  // namespace taskwren::manage
