/*
 * Keeps one inotify descriptor per process on the directory that holds a chosen file name, and
 * raises a shared flag when that name or the directory itself changes. Watch opens the descriptor
 * on first use, swaps the earlier directory watch for the new one, and records the directory and
 * base name under mu_. On its first success it starts a detached thread running Loop. Loop blocks
 * in read and, under the same mutex, matches each event against the current watch and name. Once
 * failed_ is set, every Watch returns false.
 */
#include "modules/db/name_watch.h"

#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "libs/log/log.h"

namespace taskwren::db {

namespace {
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

NameWatch& NameWatch::Instance() {
  static NameWatch* w = new NameWatch();
  return *w;
}

bool NameWatch::Watch(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // A bare name has an empty parent, so the current directory is watched.
  if (dir.empty()) dir = ".";
  std::lock_guard lk(mu_);
  if (failed_) return false;
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) {
      failed_ = true;
      log::Printf("db: no file-system notices ({}); a moved database file is noticed within a second",
                  std::strerror(errno));
      return false;
    }
  }
  // Added again each time: the directory at the path may be a new one.
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirEvents);
  if (wd < 0) {
    log::Printf("db: cannot watch {} ({}); a moved database file is noticed within a second", dir,
                std::strerror(errno));
    dir_wd_ = -1;
    return false;
  }
  // The kernel returns the same descriptor for a directory already watched, so only a different
  // earlier one is removed.
  if (dir_wd_ >= 0 && dir_wd_ != wd) (void)::inotify_rm_watch(fd_, dir_wd_);
  dir_wd_ = wd;
  dir_ = std::move(dir);
  base_ = p.filename().string();
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Loop(); });
    thread_.detach();
  }
  return true;
}

void NameWatch::Loop() {
  // Room for many events at once; each carries at most NAME_MAX + 1 bytes.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = fd_;
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Any end of reading other than an interrupt stops the thread for good, and the flag is raised
    // one last time.
    if (n <= 0) {
      std::lock_guard lk(mu_);
      failed_ = true;
      Raise();
      log::Println("db: file-system notices ended; a moved database file is noticed within a second");
      return;
    }
    bool hit = false;
    {
      std::lock_guard lk(mu_);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          hit = true;
        } else if (e->wd == dir_wd_) {
          if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) hit = true;
          // Only the watched name counts; events for other files in the directory are ignored.
          if (e->len > 0 && base_ == e->name) hit = true;
        }
      }
    }
    if (hit) Raise();
  }
}

}  // namespace taskwren::db
