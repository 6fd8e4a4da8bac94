#pragma once
// A bounded executor: a pool of worker threads started on demand up to a
// bound, never one thread per job. Work is handed over in one of two ways.
//
// TryRun hands a job to a free worker (or a new one, within the bound) at
// once, or refuses it so that the caller runs it itself; it never queues,
// so the caller never waits behind other work. Handed jobs go before
// queued ones.
//
// SubmitFor queues within bounds, fairly per key. Jobs are queued
// under a fairness key (the user id) with one queue per key, and workers
// take the keys in turn, so one user's thousands of jobs or hung calls never
// hold back another user's: a new key's job starts within one job's turn,
// and no key runs more than a share of the workers at once.
//
// Each job gets its own CallContext that ends its limit after the job
// starts (queue time does not count) and that is canceled when the executor
// goes away. A full queue drops the job; the drops are logged summed, at
// most one line per key and drop_log_interval, so a refused burst of
// thousands writes a few lines. Exceptions escaping a job are caught and
// logged; the worker goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/exec/context.h"
#include "libs/log/log.h"

namespace taskwren::exec {

struct ExecutorOptions {
  // The calls block on the network, not the CPU: enough workers that a few
  // slow ones leave room for the rest. At least 1.
  size_t workers = 16;
  size_t queue_capacity = 20'000;   // jobs waiting to start, all keys; at least 1
  size_t per_key_capacity = 5'000;  // jobs waiting to start under one key; at least 1
  size_t per_key_running = 8;       // jobs of one key running at once; at least 1
  std::chrono::milliseconds job_limit{600'000};
  // The logger of the executor's lines (the line names are the ones the
  // background predictions made known).
  std::string log_name = "exec";
  // At most one "prediction_job_dropped" line per key this often; the line
  // carries the number refused since the last one.
  std::chrono::milliseconds drop_log_interval{1000};
};

class Executor {
 public:
  using Job = std::function<void(const CallContext&)>;
  using HandedJob = std::function<void()>;

  explicit Executor(ExecutorOptions options = {});
  // Stop().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues job under a fairness key (a user id; "" is one shared key) and a
  // label for the logs. False (and a log line) when the queues are full or
  // the executor is stopping; the job is then dropped. Worker threads start
  // on demand, up to the configured number.
  bool SubmitFor(std::string key, std::string label, Job job);
  // The same with the job's own limit instead of the executor's.
  bool SubmitFor(std::string key, std::string label, Job job, std::chrono::milliseconds limit);
  // A refused job is not logged on its own: see drop_log_interval.
  // Under the shared key "".
  bool Submit(std::string label, Job job);
  bool Submit(std::string label, Job job, std::chrono::milliseconds limit);

  // Gives job to a free worker, or starts one within the bound, and gives
  // true; else false and job is left unrun. Handed jobs run to their end
  // even when the executor goes away; an exception escaping one is logged.
  bool TryRun(HandedJob job);

  // Blocks until no job is queued or running.
  void WaitIdle();

  // Refuses new jobs from now on, drops the jobs still queued (logged),
  // cancels the running ones and joins every worker once they have
  // returned (handed jobs run to their end). Calling it again, or on
  // another thread meanwhile, does nothing more; not from a job.
  void Stop();

  size_t ThreadCount() const;  // worker threads started so far
  size_t Pending() const;      // jobs queued, not yet started
  size_t Running() const;
  const ExecutorOptions& options() const { return options_; }

 private:
  struct Task {
    std::string label;
    Job job;
    std::chrono::milliseconds limit;
  };
  struct KeyQueue {
    std::deque<Task> tasks;
    size_t running = 0;
    bool ready = false;  // listed in ready_
  };
  log::Logger& Log() const;
  // counted_idle: the starter already counted this worker as idle.
  void Work(bool counted_idle);
  // Jobs of q that may start now under the per-key share (mu_ held).
  size_t StartableLocked(const KeyQueue& q) const;
  // Starts workers until every startable job has an idle one, within the
  // bound (mu_ held).
  void StartWorkersLocked();

  // Refusals of one key not yet logged.
  struct Drops {
    std::chrono::steady_clock::time_point since;  // last line of this key
    size_t count = 0;                             // refused since
    std::string job;                              // the first of them
    std::string reason;                           // the last of them
  };
  struct DropLine {
    std::string key;
    Drops drops;
  };
  // Counts one refusal; adds to lines what is to be logged now (mu_ held).
  void CountDropLocked(const std::string& key, std::string job, std::string reason, std::vector<DropLine>& lines);
  // Lines of keys whose interval has passed (all of them when `all`), and
  // forgets keys with nothing left to log (mu_ held).
  std::vector<DropLine> DueDropsLocked(bool all);
  void LogDrops(const std::vector<DropLine>& lines) const;
  // Logs the due lines with lock released for the writing.
  void LogDropsUnlocked(std::unique_lock<std::mutex>& lock);
  void RunHanded(const HandedJob& job) const;
  void RunTask(Task& task, const std::shared_ptr<CancelToken>& token);
  // Lists key in ready_ when it has queued work and room to run (mu_ held).
  void MarkReadyLocked(const std::string& key, KeyQueue& q);

  const ExecutorOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a key is ready, or stopping
  std::condition_variable idle_cv_;  // a job finished
  std::unordered_map<std::string, KeyQueue> keys_;  // keys with queued or running jobs
  std::deque<std::string> ready_;                   // keys to take a job from, in turn
  size_t pending_ = 0;                              // queued jobs over all keys
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<CancelToken>> running_tokens_;
  size_t idle_workers_ = 0;  // waiting for work, or started and about to
  size_t startable_ = 0;     // queued jobs within their key's running share
  size_t running_ = 0;
  bool stopping_ = false;
  std::deque<HandedJob> handed_;   // taken by TryRun, each promised a worker
  size_t handed_running_ = 0;
  std::unordered_map<std::string, Drops> drops_;  // keys refused within their interval
  std::optional<std::chrono::steady_clock::time_point> next_drop_log_;  // earliest line due
};

// Hands a job to another thread at once and gives true, or gives false and
// leaves it unrun (the caller then runs it itself or does without it).
using HandOff = std::function<bool(std::function<void()>)>;

// The process-wide pool for work handed over at once: the exchanges'
// parallel steps (8 threads per usable CPU, 16 to 64, started on demand;
// made on first use, never destroyed; the process stops it).
Executor& SharedPool();
HandOff SharedHandOff();

}  // namespace taskwren::exec
