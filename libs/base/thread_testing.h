#pragma once
// Tests only: the threads of this process that carry a name (StartThread's,
// an executor's workers), read from /proc/self/task.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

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

// The count once it is `want`, or after `patience` whatever it is: a
// joined thread may still be listed for a moment after its join returns.
inline int WaitThreadsNamed(std::string_view name, int want,
                            std::chrono::milliseconds patience = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  int n = ThreadsNamed(name);
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = ThreadsNamed(name);
  }
  return n;
}

}  // namespace taskwren::base::testing
