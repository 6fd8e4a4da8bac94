#pragma once
// A bounded background executor for predictions: a few worker threads and a
// bounded queue, never one thread per job. Each job gets its own
// CallContext that ends its limit after the job starts (queue time does not
// count) and that is canceled when the executor goes away. A full queue
// drops the job with a log line. Exceptions escaping a job are caught and
// logged; the worker goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/http/client.h"
#include "modules/deadlinepredict/call_context.h"

namespace taskwren::deadlinepredict {

struct ExecutorOptions {
  size_t workers = 4;              // at least 1
  size_t queue_capacity = 10'000;  // jobs waiting to start; at least 1
  std::chrono::milliseconds job_limit = kBackgroundPredictionLimit;
};

class Executor {
 public:
  using Job = std::function<void(const CallContext&)>;

  explicit Executor(ExecutorOptions options = {});
  // Drops the jobs still queued (logged), cancels the running ones and
  // waits for them to return.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues job under a label for the logs. False (and a log line) when the
  // queue is full or the executor is stopping; the job is then dropped.
  // Worker threads start on demand, up to the configured number.
  bool Submit(std::string label, Job job);
  // The same with the job's own limit instead of the executor's.
  bool Submit(std::string label, Job job, std::chrono::milliseconds limit);

  // Blocks until no job is queued or running.
  void WaitIdle();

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
  void Work();
  void RunTask(Task& task, const std::shared_ptr<http::CancelToken>& token);

  const ExecutorOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // queue not empty, or stopping
  std::condition_variable idle_cv_;  // a job finished
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<http::CancelToken>> running_tokens_;
  size_t idle_workers_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

// The process-wide executor for background predictions (4 workers, 10,000
// queued jobs, 600 s per job). Made on first use and never destroyed, so
// jobs may still run while the process exits.
Executor& BackgroundExecutor();

}  // namespace taskwren::deadlinepredict
