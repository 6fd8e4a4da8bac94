// The writer queue: one lock per handle taken before BEGIN IMMEDIATE and
// around a write outside a transaction, handed to the first waiter alone
// (internal.h says when a waiter gives up), and handed on together with an
// open transaction to a waiting shared writer (the shared commit, tx.cc).
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>

#include "libs/base/blocking.h"
#include "libs/orm/internal.h"

namespace taskwren::orm::detail {

bool WriterLock::Lock(std::chrono::milliseconds patience, HandedTx* join) {
  const auto me = std::this_thread::get_id();
  Waiter w;
  w.join = join;
  {
    std::lock_guard lk(mu_);
    if (held_ && owner_ == me) return false;
    if (!held_) {
      held_ = true;
      owner_ = me;
      owner_thread_ = pthread_self();
      return true;
    }
    w.id = me;
    w.thread = pthread_self();
    waiters_.push_back(&w);
  }
  BeforeBlocking();
  uint64_t seen = progress_.load(std::memory_order_relaxed);
  for (;;) {
    // Handed over without mu_: Unlock set the owner before the wake.
    if (w.wake.WaitUntil(std::chrono::steady_clock::now() + patience)) return true;
    std::lock_guard lk(mu_);
    if (w.wake.IsSet()) return true;
    const uint64_t now = progress_.load(std::memory_order_relaxed);
    if (patience.count() > 0 && (now != seen || working_.load(std::memory_order_relaxed))) {
      seen = now;
      continue;
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    return false;
  }
}

void WriterLock::Unlock() {
  std::lock_guard lk(mu_);
  working_.store(false, std::memory_order_relaxed);
  if (waiters_.empty()) {
    held_ = false;
    owner_ = {};
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  owner_ = next->id;
  owner_thread_ = next->thread;
  // Under mu_: a waiter whose patience just ran out checks it there, and
  // frees its Waiter only once it has seen it set.
  next->wake.Set();
}

bool WriterLock::HandOver(HandedTx& tx) {
  std::lock_guard lk(mu_);
  if (waiters_.empty() || waiters_.front()->join == nullptr) return false;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  *next->join = std::move(tx);
  owner_ = next->id;
  owner_thread_ = next->thread;
  working_.store(false, std::memory_order_relaxed);
  progress_.fetch_add(1, std::memory_order_relaxed);
  next->wake.Set();
  return true;
}

std::string WriterLock::Describe() const {
  std::lock_guard lk(mu_);
  if (!held_) return fmt::format("nobody holds the writer lock, {} writers wait for it", waiters_.size());
  char name[16] = "?";
  // The holder is alive: it gives the lock back before it ends.
  (void)pthread_getname_np(owner_thread_, name, sizeof(name));
  return fmt::format("the writer lock is with thread \"{}\" ({}), {} writers wait for it", name,
                     working_.load(std::memory_order_relaxed) ? "running a statement" : "between statements",
                     waiters_.size());
}

bool WriterLock::HeldByMe() const {
  std::lock_guard lk(mu_);
  return held_ && owner_ == std::this_thread::get_id();
}

Error WriterBusyError() { return SQLiteError(nullptr, SQLITE_BUSY); }

Status AutocommitWrite::Enter(WriterLock& lock, sqlite3_stmt* s, std::chrono::milliseconds wait) {
  if (s == nullptr || sqlite3_stmt_readonly(s) || sqlite3_get_autocommit(sqlite3_db_handle(s)) == 0) return {};
  if (lock.HeldByMe()) return {};
  if (!lock.Lock(wait)) return std::unexpected(WriterBusyError());
  lock_ = &lock;
  return {};
}

}  // namespace taskwren::orm::detail
