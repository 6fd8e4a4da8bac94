#pragma once
// Notices, without a system call on the caller's side, that the entry of a
// file in its directory may have changed: the name removed, renamed away,
// replaced or made anew, or the directory itself moved or removed. A
// thread of its own waits for the kernel's notices (inotify) and raises a
// flag that every lease reads. A hint only: whoever takes it asks the engine
// whether the open file is still the one at the path.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace taskwren::db {

class NameWatch {
 public:
  // The process's one watch; never destroyed (its thread may outlive
  // static destruction at exit).
  static NameWatch& Instance();

  // Watches `path` from now on, in place of any earlier one. False when
  // the kernel's notices cannot be had; the flag is then never raised.
  bool Watch(const std::string& path);
  // Something happened at the name since the last Take().
  bool Raised() const { return raised_.load(std::memory_order_relaxed); }
  // Lowers the flag; true when it was raised. Look at the file after
  // this, so that a change made meanwhile raises it again.
  bool Take() { return raised_.exchange(false, std::memory_order_acq_rel); }

 private:
  NameWatch() = default;
  void Loop();
  void Raise() { raised_.store(true, std::memory_order_release); }

  alignas(64) std::atomic<bool> raised_{false};
  alignas(64) std::mutex mu_;
  int fd_ = -1;
  int dir_wd_ = -1;
  std::string dir_, base_;  // what the watch is on
  bool failed_ = false;     // inotify unavailable, or its thread ended
  std::thread thread_;
};

}  // namespace taskwren::db
