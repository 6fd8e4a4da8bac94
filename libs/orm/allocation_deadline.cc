// SQLite's own allocator, wrapped so that a deadline can refuse large
// allocations on the thread it is set for (AllocationDeadline, side.h).
// Installed once, before SQLite starts (DB::Open).
#include <chrono>

#include "libs/orm/internal.h"
#include "libs/orm/side.h"

namespace taskwren::orm {
namespace {
sqlite3_mem_methods g_sqlite_malloc{};
thread_local const std::chrono::steady_clock::time_point* t_alloc_deadline = nullptr;
thread_local bool t_alloc_refused = false;
// The innermost guard alive on this thread; its deadline is the one above.
thread_local const AllocationDeadline* t_alloc_guard = nullptr;
constexpr int kLargeAllocation = 64 << 10;

bool RefuseAllocation(int n) {
  if (t_alloc_deadline == nullptr || n < kLargeAllocation) return false;
  if (std::chrono::steady_clock::now() < *t_alloc_deadline) return false;
  t_alloc_refused = true;
  return true;
}
void* DeadlineMalloc(int n) { return RefuseAllocation(n) ? nullptr : g_sqlite_malloc.xMalloc(n); }
void* DeadlineRealloc(void* p, int n) { return RefuseAllocation(n) ? nullptr : g_sqlite_malloc.xRealloc(p, n); }

}  // namespace

namespace detail {
bool WrapSQLiteAllocator() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_malloc) != SQLITE_OK || g_sqlite_malloc.xMalloc == nullptr)
    return false;
  sqlite3_mem_methods wrapped = g_sqlite_malloc;
  wrapped.xMalloc = &DeadlineMalloc;
  wrapped.xRealloc = &DeadlineRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
}
}  // namespace detail

AllocationDeadline::AllocationDeadline(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), outer_(t_alloc_guard), outer_refused_(t_alloc_refused) {
  t_alloc_guard = this;
  t_alloc_deadline = &deadline_;
  t_alloc_refused = false;
}
AllocationDeadline::~AllocationDeadline() {
  t_alloc_guard = outer_;
  t_alloc_deadline = outer_ != nullptr ? &outer_->deadline_ : nullptr;
  t_alloc_refused = outer_refused_ || t_alloc_refused;
}
bool AllocationDeadline::refused() const { return t_alloc_refused; }

}  // namespace taskwren::orm
