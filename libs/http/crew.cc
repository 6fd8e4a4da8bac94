#include "libs/http/crew.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "libs/base/blocking.h"
#include "libs/http/server_text.h"

namespace taskwren::http::detail {
namespace {

// CPU time a computing chain may use, once seen held up, before its loop
// is handed on.
constexpr int64_t kComputeGraceNs = 8'000'000;

int64_t CpuNs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the thread is on a CPU or waiting for one (not asleep in a
// lock, a read or a sleep), from its state in /proc.
bool Runnable(int tid) {
  if (tid <= 0) return false;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t paren = stat.rfind(')');
  return paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R';
}

// The hint of a thread about to sleep in a wait: a loop's leader, in a
// chain, hands the loop on.
void LeaderBlocks() {
  IoThread* t = tl_leading;
  if (t == nullptr || t->crew == nullptr) return;
  const uint64_t running = t->running.load(std::memory_order_acquire);
  if (running == 0 || running == kTakenOver) return;
  t->crew->HandOnNow(*t, running);
}

}  // namespace

void Crew::Start(const std::vector<std::unique_ptr<IoThread>>& loops, int workers, std::string name) {
  name_ = std::move(name);
  if (name_.size() > 15) name_.resize(15);
  std::vector<IoThread*> all;
  {
    std::lock_guard lock(mu_);
    stop_ = false;
    for (const auto& t : loops) {
      t->crew = this;
      leaderless_.push_back(t.get());
      all.push_back(t.get());
    }
  }
  max_threads_ = loops.size() + static_cast<size_t>(std::max(workers, 0));
  for (size_t i = 0; i < loops.size(); ++i) threads_.emplace_back([this] { Loop(); });
  watchman_ = std::thread([this, all] { Watch(all); });
}

void Crew::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  if (watchman_.joinable()) watchman_.join();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  leaderless_.clear();
}

void Crew::HandOnNow(IoThread& t, uint64_t running) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  HandOnLocked(t, running);
}

void Crew::HandOnLocked(IoThread& t, uint64_t running) {
  const bool someone_idle = static_cast<size_t>(idle_) > leaderless_.size();
  if (!someone_idle && threads_.size() >= max_threads_) return;  // nobody to take it
  if (!t.running.compare_exchange_strong(running, kTakenOver, std::memory_order_acq_rel)) return;
  leaderless_.push_back(&t);
  if (someone_idle) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { Loop(); });
  } catch (const std::exception& e) {
    // The loop stays leaderless until a thread comes free.
    LogLine(t.error_log, std::string("http: starting a thread: ") + e.what());
  }
}

void Crew::Loop() {
  // Named, so that a look at the process's threads tells them apart.
  if (!name_.empty()) ::pthread_setname_np(::pthread_self(), name_.c_str());
  t_before_blocking = &LeaderBlocks;
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!leaderless_.empty()) {
      IoThread* t = leaderless_.back();
      leaderless_.pop_back();
      lock.unlock();
      Lead(*t);
      lock.lock();
      continue;
    }
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

void Crew::Lead(IoThread& t) {
  t.running.store(0, std::memory_order_relaxed);
  clockid_t clock{};
  const bool has_clock = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0;
  t.leader_clock.store(has_clock ? clock : kNoClock, std::memory_order_relaxed);
  t.leader_tid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
  tl_leading = &t;
  while (tl_leading == &t) {
    try {
      // One handler at a time: its chain may lose the loop to the watchman.
      if (t.ioc.run_one() == 0) break;  // stopped
    } catch (const std::exception& e) {
      LogLine(t.error_log, std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      LogLine(t.error_log, "http: I/O thread: unknown exception");
    }
  }
  tl_leading = nullptr;
}

// A tick of 2 ms while requests come, 50 ms after a quiet second: a
// blocked chain holds its loop's other connections up for 2-4 ms (about
// 50 ms for the first request after a quiet spell).
void Crew::Watch(const std::vector<IoThread*>& loops) {
  using namespace std::chrono_literals;
  if (!name_.empty()) ::pthread_setname_np(::pthread_self(), (name_.substr(0, 9) + "-watch").c_str());
  std::vector<uint64_t> last_chains(loops.size(), 0);
  int quiet_ticks = 0;
  std::unique_lock lock(mu_);
  while (!stop_) {
    watch_cv_.wait_for(lock, quiet_ticks >= 500 ? 50ms : 2ms);
    if (stop_) break;
    bool active = false;
    for (size_t i = 0; i < loops.size(); ++i) {
      IoThread& t = *loops[i];
      const uint64_t chains = t.chains.load(std::memory_order_relaxed);
      if (chains != last_chains[i]) active = true;
      last_chains[i] = chains;
      uint64_t running = t.running.load(std::memory_order_acquire);
      const bool stuck = running != 0 && running != kTakenOver && running == t.seen;
      t.seen = running;
      if (!stuck) {
        t.stuck_cpu.reset();
        continue;
      }
      active = true;
      // A leader on a CPU, or waiting for one, keeps its loop until its
      // chain has used the grace; one asleep (a lock, the network) hands
      // it on now.
      if (Runnable(t.leader_tid.load(std::memory_order_relaxed))) {
        const clockid_t clock = t.leader_clock.load(std::memory_order_relaxed);
        const int64_t cpu = clock == kNoClock ? 0 : CpuNs(clock);
        if (!t.stuck_cpu) t.stuck_cpu = cpu;
        if (cpu - *t.stuck_cpu < kComputeGraceNs) continue;
      }
      HandOnLocked(t, running);
    }
    quiet_ticks = active ? 0 : quiet_ticks + 1;
  }
}

}  // namespace taskwren::http::detail
