#include "modules/syc/hand_off.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "libs/log/log.h"

namespace taskwren::syc {
namespace {

// Each exchange uses at most two at once (a branch and an abandoned inline
// prediction still running); the HTTP workers bound the exchanges.
constexpr size_t kExchangeThreads = 64;

}  // namespace

void RunLogged(const Job& job, std::string_view what) {
  try {
    job();
  } catch (const std::exception& e) {
    log::Println(fmt::format("ERROR {}:", what), e.what());
  } catch (...) {
    log::Println(fmt::format("ERROR {}: unknown exception", what));
  }
}

HandOffPool::HandOffPool(size_t max_threads) : max_threads_(std::max<size_t>(max_threads, 1)) {}

HandOffPool::~HandOffPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool HandOffPool::TryRun(Job job) {
  if (!job) return true;
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (idle_ > taken_.size()) {
    taken_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return false;
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::exception& e) {
    log::Println("ERROR exchange thread start:", e.what());
    return false;
  }
  // The new worker (or one that frees up first) takes it.
  taken_.push_back(std::move(job));
  return true;
}

size_t HandOffPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void HandOffPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !taken_.empty(); });
    --idle_;
    if (taken_.empty()) return;
    Job job = std::move(taken_.front());
    taken_.pop_front();
    lock.unlock();
    RunLogged(job, "exchange job");
    job = nullptr;  // what it captured goes before the worker counts as free
    lock.lock();
  }
}

HandOff ExchangeHandOff() {
  static HandOffPool* pool = new HandOffPool(kExchangeThreads);
  return [](Job job) { return pool->TryRun(std::move(job)); };
}

HandOff InlineHandOff() {
  return [](Job job) {
    if (job) RunLogged(job, "exchange job");
    return true;
  };
}

}  // namespace taskwren::syc
