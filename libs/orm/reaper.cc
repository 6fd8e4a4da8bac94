// The reaper's thread (reaper.h): it holds each watched pool weakly with
// the time its oldest surplus connection goes stale, sleeps until the
// earliest of those times (or, watching none, until a pool registers), and
// gives each pool that is due its turn with no lock of its own held: the
// pool closes what went stale outside its lock, and a handle whose last
// owner went meanwhile is released (and closed) here too.
#include "libs/orm/reaper.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "libs/base/thread.h"
#include "libs/orm/internal.h"

namespace taskwren::orm {
namespace detail {

bool ReaperCore::Watch(std::weak_ptr<Pool> pool, SteadyTime due) {
  {
    std::lock_guard lk(mu_);
    if (!running_.load(std::memory_order_relaxed)) return false;
    watched_.push_back(Watched{std::move(pool), due});
    woken_ = true;
  }
  cv_.notify_one();
  return true;
}

size_t ReaperCore::WatchedCount() const {
  std::lock_guard lk(mu_);
  return watched_.size();
}

void ReaperCore::SetRunning(bool running) {
  std::vector<Watched> forgotten;
  std::lock_guard lk(mu_);
  running_.store(running, std::memory_order_release);
  if (!running) forgotten.swap(watched_);
}

void ReaperCore::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    woken_ = false;
    if (watched_.empty()) {
      cv_.wait(lk, stop, [&] { return woken_; });
      continue;
    }
    const SteadyTime earliest =
        std::min_element(watched_.begin(), watched_.end(), [](const Watched& a, const Watched& b) {
          return a.due < b.due;
        })->due;
    if (std::chrono::steady_clock::now() < earliest) {
      cv_.wait_until(lk, stop, earliest, [&] { return woken_; });
      continue;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    std::vector<std::weak_ptr<Pool>> due;
    std::erase_if(watched_, [&](Watched& w) {
      if (w.due > now) return false;
      due.push_back(std::move(w.pool));
      return true;
    });
    lk.unlock();
    std::vector<Watched> again;
    for (std::weak_ptr<Pool>& weak : due) {
      if (std::shared_ptr<Pool> pool = weak.lock()) {
        if (auto next = pool->Reap()) again.push_back(Watched{std::move(weak), *next});
      }
    }
    due.clear();
    lk.lock();
    for (Watched& w : again) watched_.push_back(std::move(w));
  }
  running_.store(false, std::memory_order_release);
  std::vector<Watched> forgotten;
  forgotten.swap(watched_);
  lk.unlock();
}

}  // namespace detail

Reaper::Reaper() : core_(std::make_shared<detail::ReaperCore>()) {}

size_t Reaper::watched() const { return core_->WatchedCount(); }

// The thread is asked to stop and joined first (thread_ is the last member).
Reaper::~Reaper() = default;

Status Reaper::Start() {
  if (thread_.joinable()) return Fail("orm: the reaper has started already");
  // Before the thread runs, so pools that find a surplus meanwhile register.
  core_->SetRunning(true);
  auto t = base::StartThread("db-reaper", [core = core_](std::stop_token stop) { core->Run(std::move(stop)); });
  if (!t) {
    core_->SetRunning(false);
    return Fail(t.error());
  }
  thread_ = std::move(*t);
  return {};
}

}  // namespace taskwren::orm
