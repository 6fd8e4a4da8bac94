#include "modules/syc/hand_off.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace taskwren::syc {
namespace {

using namespace std::chrono_literals;

// A pool takes as many jobs as it has threads, refuses the next one without
// running it, and takes again once a thread is free.
TEST(HandOffPool, TakesUpToItsBoundAndNeverQueues) {
  HandOffPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [released] { released.wait(); };
  ASSERT_TRUE(pool.TryRun(hold));
  ASSERT_TRUE(pool.TryRun(hold));
  bool refused_ran = false;
  EXPECT_FALSE(pool.TryRun([&] { refused_ran = true; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
  release.set_value();

  // Freed threads take new work; no more threads are started for it.
  std::promise<void> done;
  for (int tries = 0; tries < 2000; ++tries) {
    if (pool.TryRun([&] { done.set_value(); })) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(refused_ran);
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

// Idle threads are reused: jobs one after the other need one thread.
TEST(HandOffPool, ReusesAnIdleThread) {
  HandOffPool pool(4);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.TryRun([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // The worker counts as free only after the job returned.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(pool.ThreadCount(), 2u);
}

// An exception escaping a job is logged; the worker goes on with the next.
TEST(HandOffPool, AThrowingJobDoesNotEndTheWorker) {
  HandOffPool pool(1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.TryRun([] { throw std::runtime_error("boom"); }));
  std::promise<void> done;
  for (int tries = 0; tries < 2000; ++tries) {
    if (pool.TryRun([&] { done.set_value(); })) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, ::testing::HasSubstr("ERROR exchange job: boom"));
}

// The pool's destructor lets a taken job finish.
TEST(HandOffPool, DestructionWaitsForTakenJobs) {
  std::atomic<bool> finished{false};
  {
    HandOffPool pool(1);
    ASSERT_TRUE(pool.TryRun([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished.load());
}

TEST(HandOff, InlineRunsOnTheCallingThread) {
  std::thread::id ran_on;
  EXPECT_TRUE(InlineHandOff()([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace taskwren::syc
