#pragma once
// One waiting thread's own wake-up, for queues that hand something to the
// next waiter alone: set once by another thread, slept on by its owner.
// A condition variable shared by all the waiters would wake every one of
// them to let one proceed.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace taskwren {

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // The owner may return from its wait and free this as soon as the store
  // is seen; the wake-up call that follows then names a dead address, which
  // the kernel treats as an ordinary spurious wake of whoever sleeps there.
  void Set() {
    state_.store(1, std::memory_order_release);
    syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  bool IsSet() const { return state_.load(std::memory_order_acquire) != 0; }

  // True once set; false when `deadline` (steady clock) passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
      if (IsSet()) return true;
      const auto ns = duration_cast<nanoseconds>(deadline.time_since_epoch()).count();
      if (ns <= duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) return IsSet();
      // steady_clock is CLOCK_MONOTONIC, the clock of an absolute
      // FUTEX_WAIT_BITSET.
      timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      syscall(SYS_futex, &state_, FUTEX_WAIT_BITSET_PRIVATE, 0, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
  }

 private:
  std::atomic<uint32_t> state_{0};
};

}  // namespace taskwren
