/*
 * Directory creation, file-existence checks and logger-level setup; EnsureBaseDir builds on
 * EnsureDir and IsDevshell on IsFileExist.
 */
#include "vlmrutils/vlmrutils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "libs/log/log.h"

namespace taskwren::vlmrutils {

Status EnsureDir(const std::string& path) {
  struct stat st;
  // An existing directory returns success at once, so repeated calls are cheap and leave its mode
  // untouched.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail("mkdir " + path + ": " + ec.message());
  ::chmod(path.c_str(), 0755);
  return {};
}

Status EnsureBaseDir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "sock" has no parent, so nothing is made, while "/run/x/sock" ensures
  // "/run/x".
  if (parent.empty()) return {};
  return EnsureDir(parent.string());
}

bool IsFileExist(const std::string& path) {
  struct stat st;
  // stat follows symlinks, and sockets, pipes and devices also count as files here.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void EnableLogDetail(std::string_view spec) {
  if (spec == "?") {
    std::string out = "All Modules:\n";
    for (const std::string& name : log::Names()) out += name + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (spec == "warn") {
    log::SetAllLevels(log::Level::Warn);
    return;
  }
  // Only matching loggers are raised to debug; the rest keep their current level.
  Status st = log::SetLevelsMatching(spec, log::Level::Debug);
  if (!st) {
    std::string out = st.error().message() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::exit(255);
  }
}

bool IsDevshell() { return IsFileExist("/nbkapp/pkg/devshell"); }

}  // namespace taskwren::vlmrutils
