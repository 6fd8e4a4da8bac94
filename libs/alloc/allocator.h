#pragma once
// The process's allocation policy (allocator.cc).
#include <cstddef>
#include <thread>

#include "libs/base/error.h"

namespace taskwren::alloc {

// Blocks from this size up are mapped on their own and given back when
// freed (malloc's mmap threshold).
inline constexpr std::size_t kMmapThreshold = 4 << 20;

// Free heap memory kept for the next exchanges stays under this: a thread
// (StartHeapTrimmer) gives back what is above it every few seconds. Blocks under the mmap
// threshold come from the heap, and freed ones between live ones would stay
// resident however many there are.
inline constexpr std::size_t kHeapSlack = 32 << 20;

// Sets malloc's arenas and thresholds, before any thread starts. The
// process that links this also gets its new and delete.
void SetAllocationPolicy();
// The thread "heap-trim"; it ends when the handle goes. Without it the
// free memory between live heap blocks stays resident.
Result<std::jthread> StartHeapTrimmer();

}  // namespace taskwren::alloc
