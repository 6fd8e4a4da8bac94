#include "modules/deadlinepredict/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "modules/deadlinepredict/log_capture_testing.h"

namespace taskwren::deadlinepredict {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blocks jobs until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Executor, ManyJobsNeverUseMoreThanTheWorkers) {
  Executor ex(ExecutorOptions{.workers = 3, .queue_capacity = 1000});
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> done{0};
  constexpr int kJobs = 60;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(ex.Submit("job", [&](const CallContext&) {
      const int now = ++running;
      int seen = max_running.load();
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    }));
  }
  ex.WaitIdle();
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(max_running.load(), 3);
  EXPECT_GE(max_running.load(), 2);  // the jobs did run side by side
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(ex.ThreadCount(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Executor, EachJobsLimitCountsFromItsOwnStart) {
  Executor ex(ExecutorOptions{.workers = 1, .queue_capacity = 10, .job_limit = 400ms});
  Gate first_running;
  Clock::time_point second_started;
  std::optional<Clock::time_point> second_deadline;
  bool second_done_at_start = true;
  ASSERT_TRUE(ex.Submit("slow", [&](const CallContext&) {
    first_running.Open();
    std::this_thread::sleep_for(600ms);  // longer than the second job's limit
  }));
  first_running.Wait();
  ASSERT_TRUE(ex.Submit("queued", [&](const CallContext& ctx) {
    second_started = Clock::now();
    second_deadline = ctx.deadline();
    second_done_at_start = ctx.Done();
  }));
  ex.WaitIdle();
  ASSERT_TRUE(second_deadline.has_value());
  EXPECT_FALSE(second_done_at_start);
  const auto limit = *second_deadline - second_started;
  EXPECT_GT(limit, 200ms);  // slack for a loaded machine; counted from the queue it would be gone
  EXPECT_LE(limit, 400ms);
}

TEST(Executor, JobSeesItsLimitExpire) {
  Executor ex(ExecutorOptions{.workers = 1});
  std::string err_before, err_after;
  ASSERT_TRUE(ex.Submit(
      "limited",
      [&](const CallContext& ctx) {
        err_before = ctx.Err();
        std::this_thread::sleep_for(150ms);
        err_after = ctx.Err();
      },
      100ms));
  ex.WaitIdle();
  EXPECT_EQ(err_before, "");
  EXPECT_EQ(err_after, "context deadline exceeded");
}

TEST(Executor, DefaultLimitIsTheBackgroundLimit) {
  Executor ex;
  EXPECT_EQ(ex.options().workers, 4u);
  EXPECT_EQ(ex.options().queue_capacity, 10000u);
  std::chrono::milliseconds left{0};
  ASSERT_TRUE(ex.Submit("job", [&](const CallContext& ctx) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline() - Clock::now());
  }));
  ex.WaitIdle();
  EXPECT_GT(left, 599s);
  EXPECT_LE(left, 600s);
}

TEST(Executor, ThrowingJobIsLoggedAndTheWorkerGoesOn) {
  testlog::LogCapture logs;
  {
    Executor ex(ExecutorOptions{.workers = 1});
    std::atomic<int> ran{0};
    ASSERT_TRUE(ex.Submit("thrower", [](const CallContext&) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(ex.Submit("odd thrower", [](const CallContext&) { throw 42; }));
    ASSERT_TRUE(ex.Submit("after", [&](const CallContext&) { ++ran; }));
    ex.WaitIdle();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(ex.ThreadCount(), 1u);
  }
  const auto failed = logs.Named("prediction_job_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Field("job"), "thrower");
  EXPECT_EQ(failed[0].Field("err"), "boom");
  EXPECT_EQ(failed[1].Field("job"), "odd thrower");
}

TEST(Executor, FullQueueDropsTheJob) {
  testlog::LogCapture logs;
  {
    Executor ex(ExecutorOptions{.workers = 1, .queue_capacity = 2});
    Gate release;
    Gate started;
    std::atomic<int> ran{0};
    ASSERT_TRUE(ex.Submit("blocker", [&](const CallContext&) {
      started.Open();
      release.Wait();
    }));
    started.Wait();
    EXPECT_TRUE(ex.Submit("q1", [&](const CallContext&) { ++ran; }));
    EXPECT_TRUE(ex.Submit("q2", [&](const CallContext&) { ++ran; }));
    EXPECT_FALSE(ex.Submit("q3", [&](const CallContext&) { ++ran; }));
    EXPECT_EQ(ex.Pending(), 2u);
    release.Open();
    ex.WaitIdle();
    EXPECT_EQ(ran.load(), 2);
  }
  const auto dropped = logs.Named("prediction_job_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Field("job"), "q3");
  EXPECT_EQ(dropped[0].Field("reason"), "queue_full");
  EXPECT_EQ(dropped[0].Field("queue_capacity"), "2");
}

TEST(Executor, DestructionCancelsRunningJobsAndDropsQueuedOnes) {
  std::string err;
  std::atomic<bool> queued_ran{false};
  Gate started;
  {
    Executor ex(ExecutorOptions{.workers = 1});
    ASSERT_TRUE(ex.Submit("waits for its context", [&](const CallContext& ctx) {
      started.Open();
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      err = ctx.Err();
    }));
    ASSERT_TRUE(ex.Submit("never starts", [&](const CallContext&) { queued_ran = true; }));
    started.Wait();
  }
  EXPECT_EQ(err, "context canceled");
  EXPECT_FALSE(queued_ran.load());
}

TEST(Executor, BackgroundExecutorIsShared) {
  Executor& a = BackgroundExecutor();
  EXPECT_EQ(&a, &BackgroundExecutor());
  EXPECT_EQ(a.options().workers, 4u);
  EXPECT_EQ(a.options().job_limit, kBackgroundPredictionLimit);
}

}  // namespace
}  // namespace taskwren::deadlinepredict
