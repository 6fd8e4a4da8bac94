#include "libs/exec/executor.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "libs/exec/cpus.h"
#include "libs/log/log.h"

namespace taskwren::exec {
namespace {


// Keys whose refusals are counted at once; past it a key's count is logged
// early to make room, so the table stays bounded whatever the keys.
constexpr size_t kMaxDropKeys = 4096;

template <typename D>
D Fresh(std::chrono::steady_clock::time_point now) {
  D d;
  d.since = now;
  return d;
}

ExecutorOptions Sanitize(ExecutorOptions o) {
  o.workers = std::max<size_t>(o.workers, 1);
  o.queue_capacity = std::max<size_t>(o.queue_capacity, 1);
  o.per_key_capacity = std::max<size_t>(o.per_key_capacity, 1);
  o.per_key_running = std::max<size_t>(o.per_key_running, 1);
  return o;
}

}  // namespace

Executor::Executor(ExecutorOptions options) : options_(Sanitize(options)) {}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  size_t dropped = 0;
  std::vector<DropLine> last_drops;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    dropped = pending_;
    for (auto it = keys_.begin(); it != keys_.end();) {
      it->second.tasks.clear();
      it = it->second.running == 0 ? keys_.erase(it) : std::next(it);
    }
    ready_.clear();
    pending_ = 0;
    startable_ = 0;
    // Running jobs see their context end and return from their exchange.
    for (const auto& token : running_tokens_) token->Cancel();
    last_drops = DueDropsLocked(/*all=*/true);
  }
  LogDrops(last_drops);
  if (dropped > 0) Log().Warn("prediction_jobs_dropped_on_stop", {{"count", static_cast<int64_t>(dropped)}});
  work_cv_.notify_all();
  idle_cv_.notify_all();
  // No worker starts once stopping_ is set: threads_ stays as it is.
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

size_t Executor::StartableLocked(const KeyQueue& q) const {
  return q.running >= options_.per_key_running ? 0 : std::min(q.tasks.size(), options_.per_key_running - q.running);
}

void Executor::MarkReadyLocked(const std::string& key, KeyQueue& q) {
  if (q.ready || q.tasks.empty() || q.running >= options_.per_key_running) return;
  q.ready = true;
  ready_.push_back(key);
}

bool Executor::TryRun(HandedJob job) {
  if (!job) return true;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // A worker that no startable job or earlier handed one is counting on.
    if (idle_workers_ <= startable_ + handed_.size()) {
      if (threads_.size() >= options_.workers) return false;
      const size_t before = threads_.size();
      handed_.push_back(std::move(job));
      StartWorkersLocked();
      if (threads_.size() == before) {
        handed_.pop_back();
        return false;
      }
      return true;
    }
    handed_.push_back(std::move(job));
  }
  work_cv_.notify_one();
  return true;
}

void Executor::StartWorkersLocked() {
  // Every job that may start now has a worker waiting for it, up to the
  // bound: counting ready keys instead left one key's second job behind
  // another key's hung ones on a pool that already had threads.
  while (startable_ + handed_.size() > idle_workers_ && threads_.size() < options_.workers) {
    try {
      threads_.emplace_back([this] { Work(/*counted_idle=*/true); });
    } catch (const std::system_error& e) {
      Log().Error("prediction_worker_start_failed", {{"err", e.what()}});
      return;
    }
    ++idle_workers_;  // on the new worker's behalf, before it runs
  }
}

bool Executor::SubmitFor(std::string key, std::string label, Job job, std::chrono::milliseconds limit) {
  std::string refused;
  std::vector<DropLine> lines;
  {
    std::lock_guard lock(mu_);
    lines = DueDropsLocked(/*all=*/false);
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
      const size_t before = StartableLocked(q);
      q.tasks.push_back(Task{label, std::move(job), limit});
      ++pending_;
      startable_ += StartableLocked(q) - before;
      MarkReadyLocked(key, q);
      StartWorkersLocked();
      if (threads_.empty()) {
        startable_ -= StartableLocked(q);
        q.tasks.pop_back();
        --pending_;
        startable_ += StartableLocked(q);
        if (q.tasks.empty()) {
          std::erase(ready_, key);
          keys_.erase(key);
        }
        refused = "no_worker";
      }
    }
    if (!refused.empty()) {
      CountDropLocked(key, label, refused, lines);
    }
  }
  LogDrops(lines);
  if (!refused.empty()) return false;
  work_cv_.notify_one();
  return true;
}

void Executor::CountDropLocked(const std::string& key, std::string job, std::string reason,
                               std::vector<DropLine>& lines) {
  const auto now = std::chrono::steady_clock::now();
  auto it = drops_.find(key);
  if (it == drops_.end() && drops_.size() >= kMaxDropKeys) {
    // Make room: the oldest key's count goes out now.
    auto oldest = std::min_element(drops_.begin(), drops_.end(),
                                   [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    if (oldest->second.count > 0) lines.push_back(DropLine{oldest->first, std::move(oldest->second)});
    drops_.erase(oldest);
  }
  if (it == drops_.end()) {
    // The first refusal of a key is logged at once; the ones after it within
    // the interval are counted.
    drops_.emplace(key, Fresh<Drops>(now));
    Drops first = Fresh<Drops>(now);
    first.count = 1;
    first.job = std::move(job);
    first.reason = std::move(reason);
    lines.push_back(DropLine{key, std::move(first)});
    return;
  }
  Drops& d = it->second;
  if (d.count == 0) d.job = std::move(job);
  d.reason = std::move(reason);
  ++d.count;
  const auto due = d.since + options_.drop_log_interval;
  if (now >= due) {
    lines.push_back(DropLine{key, std::move(d)});
    d = Fresh<Drops>(now);
    return;
  }
  if (!next_drop_log_ || due < *next_drop_log_) next_drop_log_ = due;
  work_cv_.notify_one();  // an idle worker logs it when due
}

std::vector<Executor::DropLine> Executor::DueDropsLocked(bool all) {
  std::vector<DropLine> out;
  if (drops_.empty()) return out;
  const auto now = std::chrono::steady_clock::now();
  // Only keys with a count set next_drop_log_; quiet ones go with the next sweep.
  if (!all && (!next_drop_log_ || now < *next_drop_log_)) return out;
  next_drop_log_.reset();
  for (auto it = drops_.begin(); it != drops_.end();) {
    Drops& d = it->second;
    const auto due = d.since + options_.drop_log_interval;
    if (!all && now < due) {
      if (d.count > 0 && (!next_drop_log_ || due < *next_drop_log_)) next_drop_log_ = due;
      ++it;
    } else if (d.count > 0) {
      out.push_back(DropLine{it->first, std::move(d)});
      d = Fresh<Drops>(now);  // a refusal within the next interval waits
      ++it;
    } else {
      it = drops_.erase(it);  // quiet for a whole interval
    }
  }
  return out;
}

void Executor::LogDrops(const std::vector<DropLine>& lines) const {
  for (const DropLine& l : lines) {
    Log().Warn("prediction_job_dropped", {{"key", l.key},
                                          {"job", l.drops.job},
                                          {"reason", l.drops.reason},
                                          {"count", static_cast<int64_t>(l.drops.count)},
                                          {"queue_capacity", static_cast<int64_t>(options_.queue_capacity)},
                                          {"per_key_capacity", static_cast<int64_t>(options_.per_key_capacity)}});
  }
}

void Executor::Work(bool counted_idle) {
  // Named after its logger, so that top -H tells the pools apart.
  ::pthread_setname_np(::pthread_self(), options_.log_name.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  while (true) {
    if (!counted_idle) ++idle_workers_;
    counted_idle = false;
    while (handed_.empty() && !stopping_ && ready_.empty()) {
      if (!next_drop_log_) {
        work_cv_.wait(lock);
      } else if (work_cv_.wait_until(lock, *next_drop_log_) == std::cv_status::timeout) {
        // Idle while refusals wait for their line (a key over its own bound).
        LogDropsUnlocked(lock);
      }
    }
    --idle_workers_;
    if (!handed_.empty()) {
      // Handed jobs were promised a worker at once; they run even when stopping.
      HandedJob job = std::move(handed_.front());
      handed_.pop_front();
      ++handed_running_;
      lock.unlock();
      RunHanded(job);
      job = nullptr;  // what it captured goes before the worker counts as free
      lock.lock();
      --handed_running_;
      idle_cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    // The key whose turn it is gives one job, then goes to the back.
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    KeyQueue& q = keys_.at(key);
    q.ready = false;
    Task task = std::move(q.tasks.front());
    q.tasks.pop_front();
    --pending_;
    --startable_;  // one of the key's startable jobs started
    ++q.running;
    MarkReadyLocked(key, q);
    if (!ready_.empty()) work_cv_.notify_one();
    auto token = std::make_shared<CancelToken>();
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
      const size_t before = StartableLocked(done);
      --done.running;
      startable_ += StartableLocked(done) - before;
      if (done.tasks.empty() && done.running == 0) {
        keys_.erase(it);
      } else if (!stopping_) {
        MarkReadyLocked(key, done);
        if (done.ready) work_cv_.notify_one();
      }
    }
    idle_cv_.notify_all();
    LogDropsUnlocked(lock);
  }
}

void Executor::LogDropsUnlocked(std::unique_lock<std::mutex>& lock) {
  std::vector<DropLine> lines = DueDropsLocked(/*all=*/false);
  if (lines.empty()) return;
  lock.unlock();
  LogDrops(lines);
  lock.lock();
}

void Executor::RunTask(Task& task, const std::shared_ptr<CancelToken>& token) {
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

void Executor::RunHanded(const HandedJob& job) const {
  try {
    job();
  } catch (const std::exception& e) {
    Log().Error("handed_job_failed", {{"err", e.what()}});
  } catch (...) {
    Log().Error("handed_job_failed", {{"err", "unknown exception"}});
  }
}

void Executor::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return pending_ == 0 && running_ == 0 && handed_.empty() && handed_running_ == 0; });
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

Executor& SharedPool() {
  // Each exchange uses at most two at once (a branch and an abandoned inline
  // prediction still running); the HTTP workers bound the callers. The
  // branches compute: past a few per usable CPU they only wait in the run
  // queue, and a refused one runs on its caller's thread.
  static Executor* pool = new Executor(ExecutorOptions{.workers = std::clamp<size_t>(8 * UsableCpus(), 16, 64)});
  return *pool;
}

HandOff SharedHandOff() {
  return [](std::function<void()> job) { return SharedPool().TryRun(std::move(job)); };
}

log::Logger& Executor::Log() const { return log::Named(options_.log_name); }

}  // namespace taskwren::exec
