// SQLite's mutexes as glibc's adaptive ones.
//
// Every read transaction takes the WAL index's mutex (shared by all the
// connections to a file) a few times, for a few hundred nanoseconds. With
// SQLite's own pthread mutexes a thread that finds it taken sleeps in the
// kernel at once; the adaptive kind spins briefly first, which is what so
// short a hold wants.
#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <new>

#include "libs/base/adaptive_mutex.h"
#include "libs/orm/internal.h"

namespace taskwren::orm::detail {
namespace {

struct Mutex {
  pthread_mutex_t m;
};

void InitMutex(Mutex& mu, int kind) { InitPthreadMutex(mu.m, kind); }

// The static mutexes (SQLITE_MUTEX_STATIC_MAIN and after), by type.
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
std::array<Mutex, 32> g_static;

int Init() {
  for (Mutex& mu : g_static) InitMutex(mu, PTHREAD_MUTEX_ADAPTIVE_NP);
  return SQLITE_OK;
}

int End() { return SQLITE_OK; }

Mutex* Alloc(int type) {
  if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) {
    auto* mu = new (std::nothrow) Mutex;
    if (mu) InitMutex(*mu, type == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
    return mu;
  }
  const int i = type - kFirstStatic;
  if (i < 0 || i >= static_cast<int>(g_static.size())) return nullptr;
  return &g_static[i];
}

bool IsStatic(const Mutex* mu) { return mu >= g_static.data() && mu < g_static.data() + g_static.size(); }

sqlite3_mutex* ToSqlite(Mutex* mu) { return reinterpret_cast<sqlite3_mutex*>(mu); }
Mutex* FromSqlite(sqlite3_mutex* mu) { return reinterpret_cast<Mutex*>(mu); }

std::atomic<bool> g_in_use{false};

}  // namespace

bool AdaptiveMutexesInUse() { return g_in_use.load(std::memory_order_acquire); }

bool UseAdaptiveMutexes() {
  static const sqlite3_mutex_methods methods = {
      Init,
      End,
      [](int type) { return ToSqlite(Alloc(type)); },
      [](sqlite3_mutex* p) {
        Mutex* mu = FromSqlite(p);
        if (mu == nullptr || IsStatic(mu)) return;
        pthread_mutex_destroy(&mu->m);
        delete mu;
      },
      [](sqlite3_mutex* p) { pthread_mutex_lock(&FromSqlite(p)->m); },
      [](sqlite3_mutex* p) { return pthread_mutex_trylock(&FromSqlite(p)->m) == 0 ? SQLITE_OK : SQLITE_BUSY; },
      [](sqlite3_mutex* p) { pthread_mutex_unlock(&FromSqlite(p)->m); },
      // Only asserted in SQLite's debug builds; "unknown" answers true.
      [](sqlite3_mutex*) { return 1; },
      [](sqlite3_mutex*) { return 1; },
  };
  const bool ok = sqlite3_config(SQLITE_CONFIG_MUTEX, &methods) == SQLITE_OK;
  if (ok) g_in_use.store(true, std::memory_order_release);
  return ok;
}

}  // namespace taskwren::orm::detail
