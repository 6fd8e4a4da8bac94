// malloc's arenas and thresholds, a bound on the free heap kept, and global
// new and delete over malloc and free, as the default pair, with one
// difference for mapped blocks (see below).
#include "libs/alloc/allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "libs/base/thread.h"

namespace taskwren::alloc {

void SetAllocationPolicy() {
  // Large sync answers are built on many worker threads; with one malloc
  // arena per thread the freed memory stays resident. Two arenas keep the
  // peak low and were faster in the sync benchmark.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: blocks of a big exchange (bodies, answers, long
  // statements) are mapped and given back when freed. The default threshold
  // rises after the first such free, and the heap then kept growing with
  // every new exchange size. Blocks below it come from the heap, which keeps
  // up to the trim threshold free for the next exchange: a fresh mapping
  // costs a page fault per page touched, and those were a fifth of the CPU
  // of a first sync of 1,000 missions.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

Result<std::jthread> StartHeapTrimmer() {
  return base::StartThread("heap-trim", [](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    for (;;) {
      // Only a stop ends the wait early.
      (void)cv.wait_for(lk, stop, std::chrono::seconds(5), [] { return false; });
      if (stop.stop_requested()) return;
      // Walks the free lists under each arena's lock: only every few seconds.
      if (mallinfo2().fordblks > kHeapSlack) (void)malloc_trim(8 << 20);
    }
  });
}

}  // namespace taskwren::alloc

// Sanitizer builds keep their own pair, which checks that each block is
// freed the way it was taken.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Such a block is mapped afresh for every large exchange (its body, parsed
// lists, answer), and on a virtual machine a fault of a 4 KiB page can cost
// 10 us. Asked for huge pages, the block faults 2 MiB at a time. Delete
// frees what new took from malloc, as the default pair does.
void* operator new(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
      if (n >= taskwren::alloc::kMmapThreshold) {
        constexpr std::uintptr_t kHuge = 2 << 20;
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
        if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
      }
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif
