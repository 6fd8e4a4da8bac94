#pragma once
// The threads an exchange uses for its own parallel work: the two merges,
// the two reads and the inline prediction's helper. They come from a small
// bounded pool that never queues, so an exchange never waits behind other
// work: a job is taken only when a worker is free or may still be started,
// and otherwise the caller runs it itself (or does without it).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace taskwren::syc {

using Job = std::function<void()>;

// Starts job on another thread at once and gives true, or gives false and
// leaves job unrun.
using HandOff = std::function<bool(Job)>;

class HandOffPool {
 public:
  // At least one worker.
  explicit HandOffPool(size_t max_threads);
  // Lets the jobs already taken finish, then stops the workers.
  ~HandOffPool();
  HandOffPool(const HandOffPool&) = delete;
  HandOffPool& operator=(const HandOffPool&) = delete;

  // True when a free worker (or a new one, within the bound) took the job.
  // An exception escaping the job is logged; the worker goes on.
  bool TryRun(Job job);
  size_t ThreadCount() const;

 private:
  void Work();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> taken_;  // never longer than the workers that will run them
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // workers waiting for a job
  bool stopping_ = false;
};

// The process-wide pool of exchanges (made on first use, never destroyed).
HandOff ExchangeHandOff();

// Runs every job on the calling thread before giving true (tests).
HandOff InlineHandOff();

// Runs job on this thread; an exception escaping it is logged as
// "ERROR <what>: <message>" (on a thread of its own it would end the process).
void RunLogged(const Job& job, std::string_view what);

}  // namespace taskwren::syc
