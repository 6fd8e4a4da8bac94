#include "libs/base/open_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace taskwren {
namespace {

// Refuses what can never be beneath the directory, before any system call:
// empty, absolute, "..", NUL. Empty and "." components are dropped.
bool SplitRelative(std::string_view rel, std::vector<std::string>& out) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    if (seg == "..") return false;
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return !out.empty();
}

// Once the kernel said it has no openat2, do not ask again.
std::atomic<bool> g_no_openat2{false};

}  // namespace

namespace detail {

int OpenBeneathWalk(int dirfd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, parts)) {
    errno = EXDEV;
    return -1;
  }
  int cur = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    if (cur != dirfd) ::close(cur);
    if (next < 0) {
      // A symlinked directory fails here (ENOTDIR): O_NOFOLLOW keeps the
      // link itself, which is no directory.
      errno = saved;
      return -1;
    }
    cur = next;
  }
  int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int saved = errno;
  if (cur != dirfd) ::close(cur);
  errno = saved;
  return fd;
}

}  // namespace detail

int OpenBeneathAt(int dirfd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, parts)) {
    errno = EXDEV;
    return -1;
  }
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    std::string path(relative);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a concurrent rename raced the lookup; try a few times.
    for (int tries = 0; tries < 4; ++tries) {
      fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how));
      if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0 || (errno != ENOSYS && errno != E2BIG)) return static_cast<int>(fd);
    // No openat2 here (old kernel, or a sandbox that filters it).
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return detail::OpenBeneathWalk(dirfd, relative, flags, mode);
}

int OpenBeneath(const std::string& dir, std::string_view relative, int flags, mode_t mode) {
  int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  int fd = OpenBeneathAt(dirfd, relative, flags, mode);
  int saved = errno;
  ::close(dirfd);
  errno = saved;
  return fd;
}

}  // namespace taskwren
