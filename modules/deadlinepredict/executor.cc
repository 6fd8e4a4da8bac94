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
  o.per_key_capacity = std::max<size_t>(o.per_key_capacity, 1);
  o.per_key_running = std::max<size_t>(o.per_key_running, 1);
  return o;
}

}  // namespace

Executor::Executor(ExecutorOptions options) : options_(Sanitize(options)) {}

Executor::~Executor() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped = pending_;
    for (auto it = keys_.begin(); it != keys_.end();) {
      it->second.tasks.clear();
      it = it->second.running == 0 ? keys_.erase(it) : std::next(it);
    }
    ready_.clear();
    pending_ = 0;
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
  return SubmitFor(std::string(), std::move(label), std::move(job), options_.job_limit);
}

bool Executor::Submit(std::string label, Job job, std::chrono::milliseconds limit) {
  return SubmitFor(std::string(), std::move(label), std::move(job), limit);
}

bool Executor::SubmitFor(std::string key, std::string label, Job job) {
  return SubmitFor(std::move(key), std::move(label), std::move(job), options_.job_limit);
}

void Executor::MarkReadyLocked(const std::string& key, KeyQueue& q) {
  if (q.ready || q.tasks.empty() || q.running >= options_.per_key_running) return;
  q.ready = true;
  ready_.push_back(key);
}

bool Executor::SubmitFor(std::string key, std::string label, Job job, std::chrono::milliseconds limit) {
  std::string refused;
  {
    std::lock_guard lock(mu_);
    auto found = keys_.find(key);
    const size_t key_pending = found == keys_.end() ? 0 : found->second.tasks.size();
    if (stopping_) {
      refused = "stopping";
    } else if (pending_ >= options_.queue_capacity) {
      refused = "queue_full";
    } else if (key_pending >= options_.per_key_capacity) {
      refused = "key_queue_full";
    } else {
      KeyQueue& q = found != keys_.end() ? found->second : keys_[key];
      q.tasks.push_back(Task{label, std::move(job), limit});
      ++pending_;
      MarkReadyLocked(key, q);
      // One more thread when the ready keys outgrow the idle workers.
      if (ready_.size() > idle_workers_ && threads_.size() < options_.workers) {
        try {
          threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error& e) {
          Log().Error("prediction_worker_start_failed", {{"job", label}, {"err", e.what()}});
          if (threads_.empty()) {
            q.tasks.pop_back();
            --pending_;
            if (q.tasks.empty()) {
              std::erase(ready_, key);
              keys_.erase(key);
            }
            refused = "no_worker";
          }
        }
      }
    }
  }
  if (!refused.empty()) {
    Log().Warn("prediction_job_dropped", {{"job", label},
                                          {"reason", refused},
                                          {"queue_capacity", static_cast<int64_t>(options_.queue_capacity)},
                                          {"per_key_capacity", static_cast<int64_t>(options_.per_key_capacity)}});
    return false;
  }
  work_cv_.notify_one();
  return true;
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_workers_;
    work_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    // The key whose turn it is gives one job, then goes to the back.
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    KeyQueue& q = keys_.at(key);
    q.ready = false;
    Task task = std::move(q.tasks.front());
    q.tasks.pop_front();
    --pending_;
    ++q.running;
    MarkReadyLocked(key, q);
    if (!ready_.empty()) work_cv_.notify_one();
    auto token = std::make_shared<http::CancelToken>();
    running_tokens_.push_back(token);
    ++running_;
    lock.unlock();

    RunTask(task, token);
    task = Task{};  // the job's captures go before the executor looks idle

    lock.lock();
    --running_;
    std::erase(running_tokens_, token);
    if (auto it = keys_.find(key); it != keys_.end()) {
      KeyQueue& done = it->second;
      --done.running;
      if (done.tasks.empty() && done.running == 0) {
        keys_.erase(it);
      } else if (!stopping_) {
        MarkReadyLocked(key, done);
        if (done.ready) work_cv_.notify_one();
      }
    }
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
  idle_cv_.wait(lock, [this] { return pending_ == 0 && running_ == 0; });
}

size_t Executor::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t Executor::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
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
