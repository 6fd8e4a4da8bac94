// The lock rules of shared commits (orm.h): which kind of lock a thread
// holds, and whether it runs work inside a write transaction, counted per
// thread.
#include <stdexcept>

#include "libs/orm/internal.h"

namespace taskwren::orm {
namespace detail {
namespace {
thread_local int t_inner_held = 0;
thread_local int t_in_write = 0;
}  // namespace

bool HoldsInnerLock() { return t_inner_held > 0; }

InWriteWork::InWriteWork() { ++t_in_write; }
InWriteWork::~InWriteWork() { --t_in_write; }
}  // namespace detail

void InnerMutex::lock() {
  mu_.lock();
  ++detail::t_inner_held;
}
bool InnerMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  ++detail::t_inner_held;
  return true;
}
void InnerMutex::unlock() {
  --detail::t_inner_held;
  mu_.unlock();
}

namespace {
void RefuseInsideWrites() {
  if (detail::t_in_write > 0)
    throw std::logic_error("orm: an OuterMutex taken inside a write transaction: a shared commit could wait for it");
}
}  // namespace

void OuterMutex::lock() {
  RefuseInsideWrites();
  mu_.lock();
}
bool OuterMutex::try_lock() {
  RefuseInsideWrites();
  return mu_.try_lock();
}

}  // namespace taskwren::orm
