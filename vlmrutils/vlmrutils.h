#pragma once
// Directory and log-level utilities.
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace taskwren::vlmrutils {

// Makes the directory with its missing parents (mode 0755) unless it is
// already a directory.
Status EnsureDir(const std::string& path);
// EnsureDir of the path's parent directory.
Status EnsureBaseDir(const std::string& path);
// True when the path exists and is not a directory.
bool IsFileExist(const std::string& path);
// "?" lists the named loggers and exits 0; "warn" sets all to warning;
// anything else is a pattern whose matching loggers go to debug. A bad
// pattern prints the error and exits 255.
void EnableLogDetail(std::string_view spec);
bool IsDevshell();

}  // namespace taskwren::vlmrutils
