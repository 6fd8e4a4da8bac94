#pragma once
// A mutex that spins briefly before it sleeps (glibc's adaptive kind).
#include <pthread.h>

namespace taskwren {

// Initialises m as a mutex of the given pthread kind (PTHREAD_MUTEX_*).
inline void InitPthreadMutex(pthread_mutex_t& m, int kind) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, kind);
  pthread_mutex_init(&m, &a);
  pthread_mutexattr_destroy(&a);
}

// For critical sections of well under a microsecond taken by many threads
// at once: a waiter that sleeps in the kernel costs several microseconds
// to wake, far longer than the holder needed. Lockable, so std::lock_guard
// and std::unique_lock (with std::condition_variable_any) take it.
class AdaptiveMutex {
 public:
  AdaptiveMutex() { InitPthreadMutex(m_, PTHREAD_MUTEX_ADAPTIVE_NP); }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace taskwren
