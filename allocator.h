#pragma once
// The process's allocation policy (allocator.cc).
#include <cstddef>

// Blocks from this size up are mapped on their own and given back when
// freed (main sets it as malloc's mmap threshold).
inline constexpr std::size_t kMmapThreshold = 4 << 20;
