#pragma once
// Tests only: the threads of this process that carry a name (StartThread's,
// an executor's workers), read from /proc/self/task.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace taskwren::base::testing {

inline int ThreadsNamed(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace taskwren::base::testing
