#include "modules/deadlinepredict/executor.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "libs/log/log.h"

namespace taskwren::deadlinepredict {
namespace {

log::Logger& Log() { return log::Named("deadlinepredict"); }

ExecutorOptions Sanitize(ExecutorOptions o) {
  o.workers = std::max<size_t>(o.workers, 1);
  o.queue_capacity = std::max<size_t>(o.queue_capacity, 1);
  return o;
}

}  // namespace

Executor::Executor(ExecutorOptions options) : options_(Sanitize(options)) {}

Executor::~Executor() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
    // Running jobs see their context end and return from their exchange.
    for (const auto& token : running_tokens_) token->Cancel();
  }
  if (dropped > 0) Log().Warn("prediction_jobs_dropped_on_stop", {{"count", static_cast<int64_t>(dropped)}});
  work_cv_.notify_all();
  idle_cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool Executor::Submit(std::string label, Job job) {
  return Submit(std::move(label), std::move(job), options_.job_limit);
}

bool Executor::Submit(std::string label, Job job, std::chrono::milliseconds limit) {
  std::string refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = "stopping";
    } else if (queue_.size() >= options_.queue_capacity) {
      refused = "queue_full";
    } else {
      queue_.push_back(Task{label, std::move(job), limit});
      // One more thread when the queue outgrows the idle workers.
      if (queue_.size() > idle_workers_ && threads_.size() < options_.workers) {
        try {
          threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error& e) {
          Log().Error("prediction_worker_start_failed", {{"job", label}, {"err", e.what()}});
          if (threads_.empty()) {
            queue_.pop_back();
            refused = "no_worker";
          }
        }
      }
    }
  }
  if (!refused.empty()) {
    Log().Warn(
        "prediction_job_dropped",
        {{"job", label}, {"reason", refused}, {"queue_capacity", static_cast<int64_t>(options_.queue_capacity)}});
    return false;
  }
  work_cv_.notify_one();
  return true;
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_workers_;
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    auto token = std::make_shared<http::CancelToken>();
    running_tokens_.push_back(token);
    ++running_;
    lock.unlock();

    RunTask(task, token);
    task = Task{};  // the job's captures go before the executor looks idle

    lock.lock();
    --running_;
    std::erase(running_tokens_, token);
    idle_cv_.notify_all();
  }
}

void Executor::RunTask(Task& task, const std::shared_ptr<http::CancelToken>& token) {
  // The limit counts from the job's own start, not from its submission.
  const CallContext ctx = CallContext::WithTimeout(task.limit).WithCancel(token);
  try {
    if (task.job) task.job(ctx);
  } catch (const std::exception& e) {
    Log().Error("prediction_job_failed", {{"job", task.label}, {"err", e.what()}});
  } catch (...) {
    Log().Error("prediction_job_failed", {{"job", task.label}, {"err", "unknown exception"}});
  }
}

void Executor::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

size_t Executor::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t Executor::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t Executor::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Executor& BackgroundExecutor() {
  static Executor* executor = new Executor();
  return *executor;
}

}  // namespace taskwren::deadlinepredict
