#include "libs/exec/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "libs/base/thread_testing.h"
#include "libs/exec/log_capture_testing.h"

namespace taskwren::exec {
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

// Runs n quick jobs of n keys side by side, so that n idle threads are left.
void Warm(Executor& ex, size_t n) {
  Gate all_started;
  std::atomic<size_t> started{0};
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(ex.SubmitFor("early" + std::to_string(i), "quick", [&, n](const CallContext&) {
      if (++started == n) all_started.Open();
      all_started.Wait();
    }));
  }
  ex.WaitIdle();
  ASSERT_EQ(ex.ThreadCount(), n);
}

// Opens the gate on every way out of a scope, so that a failed assertion
// ends the test instead of leaving the executor waiting for a blocked job.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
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
  EXPECT_EQ(ex.options().workers, 16u);
  EXPECT_EQ(ex.options().queue_capacity, 20000u);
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

// On an executor of one worker: a job that runs until its context ends,
// and one queued behind it.
struct RunningAndQueued {
  Gate started;
  std::string err;
  std::atomic<bool> queued_ran{false};

  void SubmitTo(Executor& ex) {
    ASSERT_TRUE(ex.Submit("waits for its context", [this](const CallContext& ctx) {
      started.Open();
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      err = ctx.Err();
    }));
    ASSERT_TRUE(ex.Submit("never starts", [this](const CallContext&) { queued_ran = true; }));
    started.Wait();
  }
};

TEST(Executor, DestructionCancelsRunningJobsAndDropsQueuedOnes) {
  RunningAndQueued jobs;
  {
    Executor ex(ExecutorOptions{.workers = 1});
    jobs.SubmitTo(ex);
  }
  EXPECT_EQ(jobs.err, "context canceled");
  EXPECT_FALSE(jobs.queued_ran.load());
}

using base::testing::ThreadsNamed;
using base::testing::WaitThreadsNamed;

// Stop does what the destructor does, with the executor left in place for
// the callers that still reach it: they are refused, as while it stops.
TEST(Executor, StopJoinsWorkersAndRefusesLaterWork) {
  testlog::LogCapture logs("stop-test");
  Executor ex(ExecutorOptions{.workers = 1, .log_name = "stop-test"});
  RunningAndQueued jobs;
  jobs.SubmitTo(ex);
  ASSERT_EQ(ThreadsNamed("stop-test"), 1);

  ex.Stop();
  EXPECT_EQ(jobs.err, "context canceled");
  EXPECT_FALSE(jobs.queued_ran.load());
  EXPECT_EQ(WaitThreadsNamed("stop-test", 0), 0);
  EXPECT_EQ(ex.Pending(), 0u);
  EXPECT_EQ(ex.Running(), 0u);

  bool ran_after = false;
  EXPECT_FALSE(ex.Submit("after the stop", [&](const CallContext&) { ran_after = true; }));
  EXPECT_FALSE(ex.TryRun([&] { ran_after = true; }));
  ex.Stop();
  ex.WaitIdle();
  EXPECT_FALSE(ran_after);
  EXPECT_EQ(WaitThreadsNamed("stop-test", 0), 0);

  const auto on_stop = logs.Named("prediction_jobs_dropped_on_stop");
  ASSERT_EQ(on_stop.size(), 1u);
  EXPECT_EQ(on_stop[0].Field("count"), "1");
  const auto refused = logs.Named("prediction_job_dropped");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Field("reason"), "stopping");
}

// Fairness -----------------------------------------------------------------------

// One user's hung calls leave room for everyone else: with four calls of A
// hanging, B's job still runs at once.
TEST(Executor, HungCallsOfOneUserDoNotHoldBackAnother) {
  Executor ex;  // the process-wide options
  Gate release;
  std::atomic<int> hung{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ex.SubmitFor("userA", "hangs", [&](const CallContext&) {
      ++hung;
      release.Wait();
    }));
  }
  // And a long backlog of A's behind them.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(ex.SubmitFor("userA", "backlog", [&](const CallContext&) { release.Wait(); }));
  std::promise<Clock::time_point> ran;
  const auto submitted = Clock::now();
  ASSERT_TRUE(ex.SubmitFor("userB", "prediction", [&](const CallContext&) { ran.set_value(Clock::now()); }));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready) << "B waited behind A";
  EXPECT_LT(f.get() - submitted, 1s);
  EXPECT_LE(ex.Running(), ex.options().per_key_running + 1) << "A holds no more than its share";
  release.Open();
  ex.WaitIdle();
}

// The same from a pool that already has threads: a user's quick jobs left
// some idle workers behind, so new threads start only as jobs need them.
// Every job that may start gets a worker while the pool is below its bound,
// so four hung jobs of A never sit on the worker B's second job needs.
TEST(Executor, HungCallsOfOneUserDoNotHoldBackAnotherOnAWarmPool) {
  for (size_t warm : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
    SCOPED_TRACE(testing::Message() << warm << " idle threads first");
    Executor ex;
    ASSERT_NO_FATAL_FAILURE(Warm(ex, warm));
    Gate release;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ex.SubmitFor("userA", "hangs", [&](const CallContext&) { release.Wait(); }));
    std::promise<void> first, second;
    ASSERT_TRUE(ex.SubmitFor("userB", "prediction", [&](const CallContext&) { first.set_value(); }));
    ASSERT_TRUE(ex.SubmitFor("userB", "prediction", [&](const CallContext&) { second.set_value(); }));
    EXPECT_EQ(first.get_future().wait_for(1s), std::future_status::ready) << "B's first waited behind A";
    EXPECT_EQ(second.get_future().wait_for(1s), std::future_status::ready) << "B's second waited behind A";
    EXPECT_LE(ex.ThreadCount(), ex.options().workers);
    release.Open();
    ex.WaitIdle();
  }
}

// Keys are served in turn: a key that arrives behind a long queue of
// another starts after at most one of that key's jobs.
TEST(Executor, KeysTakeTurns) {
  Executor ex(ExecutorOptions{.workers = 1, .queue_capacity = 100});
  Gate release;
  Gate started;
  std::mutex mu;
  std::vector<std::string> order;
  auto job = [&](std::string name) {
    return [&, name](const CallContext&) {
      std::lock_guard lock(mu);
      order.push_back(name);
    };
  };
  ASSERT_TRUE(ex.SubmitFor("a", "blocker", [&](const CallContext&) {
    started.Open();
    release.Wait();
  }));
  started.Wait();
  for (const char* n : {"a1", "a2", "a3"}) ASSERT_TRUE(ex.SubmitFor("a", n, job(n)));
  ASSERT_TRUE(ex.SubmitFor("b", "b1", job("b1")));
  ASSERT_TRUE(ex.SubmitFor("b", "b2", job("b2")));
  ASSERT_TRUE(ex.SubmitFor("c", "c1", job("c1")));
  release.Open();
  ex.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

// The queues stay bounded per key and overall, and one key runs at most
// its share of the workers.
TEST(Executor, QueuesAndRunningShareAreBoundedPerKey) {
  testlog::LogCapture logs;
  Gate release;
  std::atomic<int> running_a{0}, max_a{0};
  {
    Executor ex(ExecutorOptions{.workers = 4, .queue_capacity = 6, .per_key_capacity = 3, .per_key_running = 2});
    auto a_job = [&](const CallContext&) {
      const int now = ++running_a;
      int seen = max_a.load();
      while (now > seen && !max_a.compare_exchange_weak(seen, now)) {
      }
      release.Wait();
      --running_a;
    };
    auto wait_running = [&](size_t n) {
      while (ex.Running() < n) std::this_thread::sleep_for(1ms);
    };
    // Two of A run, three wait, the sixth is refused for A alone.
    EXPECT_TRUE(ex.SubmitFor("a", "a", a_job));
    EXPECT_TRUE(ex.SubmitFor("a", "a", a_job));
    wait_running(2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ex.SubmitFor("a", "a", a_job)) << i;
    EXPECT_FALSE(ex.SubmitFor("a", "a-over", a_job));
    EXPECT_EQ(ex.Running(), 2u);
    // Other keys still get in and run beside A.
    std::atomic<int> others{0};
    EXPECT_TRUE(ex.SubmitFor("b", "b", [&](const CallContext&) { ++others; }));
    EXPECT_TRUE(ex.SubmitFor("c", "c", [&](const CallContext&) { ++others; }));
    while (others.load() < 2) std::this_thread::sleep_for(1ms);
    std::atomic<int> d_started{0};
    auto d_job = [&](const CallContext&) {
      ++d_started;
      release.Wait();
    };
    EXPECT_TRUE(ex.SubmitFor("d", "d", d_job));
    EXPECT_TRUE(ex.SubmitFor("d", "d", d_job));
    // Both of D run and B and C are done: a finishing job of B or C still
    // counts as running, and a D not yet started still waits in the queue.
    while (d_started.load() < 2 || ex.Running() != 4) std::this_thread::sleep_for(1ms);
    // All workers busy: the overall bound holds across keys.
    EXPECT_TRUE(ex.SubmitFor("e", "e", [&](const CallContext&) {}));
    EXPECT_TRUE(ex.SubmitFor("f", "f", [&](const CallContext&) {}));
    EXPECT_EQ(ex.Pending(), 5u);
    EXPECT_TRUE(ex.SubmitFor("g", "g", [&](const CallContext&) {}));
    EXPECT_FALSE(ex.SubmitFor("h", "h-over", [&](const CallContext&) {}));
    release.Open();
    ex.WaitIdle();
    EXPECT_EQ(max_a.load(), 2);
  }
  const auto dropped = logs.Named("prediction_job_dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Field("job"), "a-over");
  EXPECT_EQ(dropped[0].Field("reason"), "key_queue_full");
  EXPECT_EQ(dropped[1].Field("job"), "h-over");
  EXPECT_EQ(dropped[1].Field("reason"), "queue_full");
}

// Handing over never queues: a job is taken when a worker is free or may
// still be started, goes before queued jobs, and is refused otherwise.
TEST(Executor, HandedJobsRunAtOnceOrAreRefused) {
  Gate release;
  Gate started;
  Gate handed_release;
  Executor ex(ExecutorOptions{.workers = 2, .per_key_running = 1});
  OpenOnExit open_release{release};
  OpenOnExit open_handed{handed_release};
  ASSERT_TRUE(ex.SubmitFor("a", "hangs", [&](const CallContext&) {
    started.Open();
    release.Wait();
  }));
  started.Wait();
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(ex.SubmitFor("a", "held by its key's share", [&](const CallContext&) { queued_ran = true; }));
  // The queued job may not start, so it holds no worker: the second one is
  // started for the handed job.
  std::promise<void> handed;
  ASSERT_TRUE(ex.TryRun([&] {
    handed.set_value();
    handed_release.Wait();
  }));
  EXPECT_EQ(handed.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_EQ(ex.ThreadCount(), 2u);
  // Both workers busy and at the bound: refused, left unrun.
  bool refused_ran = false;
  EXPECT_FALSE(ex.TryRun([&] { refused_ran = true; }));
  handed_release.Open();
  release.Open();
  ex.WaitIdle();
  EXPECT_FALSE(refused_ran);
  EXPECT_TRUE(queued_ran.load());
}

// Handed jobs: a throwing one is logged and its worker takes the next; one
// after the other they need one thread; the executor's end waits for them.
TEST(Executor, HandedJobsThatThrowAreLoggedAndTheWorkerGoesOn) {
  testlog::LogCapture logs;
  {
    Executor ex(ExecutorOptions{.workers = 1});
    ASSERT_TRUE(ex.TryRun([] { throw std::runtime_error("boom"); }));
    ex.WaitIdle();
    for (int i = 0; i < 20; ++i) {
      std::promise<void> done;
      ASSERT_TRUE(ex.TryRun([&] { done.set_value(); }));
      ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
      ex.WaitIdle();
    }
    EXPECT_EQ(ex.ThreadCount(), 1u);
  }
  const auto failed = logs.Named("handed_job_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Field("err"), "boom");
}

TEST(Executor, DestructionWaitsForHandedJobs) {
  std::atomic<bool> finished{false};
  {
    Executor ex(ExecutorOptions{.workers = 1});
    ASSERT_TRUE(ex.TryRun([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished.load());
}

// A refused burst writes a line for its first job and one summed line per
// interval after it, not one per job: by an idle worker when one is free,
// and the rest when the executor goes away.
TEST(Executor, RefusalsAreLoggedSummedPerKeyAndInterval) {
  testlog::LogCapture logs;
  constexpr auto kInterval = 300ms;
  auto counts = [&] {
    std::vector<int64_t> out;
    for (const auto& e : logs.Named("prediction_job_dropped")) {
      EXPECT_EQ(e.Field("key"), "a");
      EXPECT_EQ(e.Field("reason"), "key_queue_full");
      out.push_back(std::stoll(e.Field("count")));
    }
    return out;
  };
  Clock::duration second_line_after{};
  {
    Gate release;
    Gate started;
    Executor ex(ExecutorOptions{.workers = 2, .per_key_capacity = 1, .per_key_running = 1, .drop_log_interval = kInterval});
    OpenOnExit open_release{release};
    ASSERT_NO_FATAL_FAILURE(Warm(ex, 2));
    ASSERT_TRUE(ex.SubmitFor("a", "blocker", [&](const CallContext&) {
      started.Open();
      release.Wait();
    }));
    started.Wait();
    ASSERT_TRUE(ex.SubmitFor("a", "queued", [](const CallContext&) {}));
    const auto first = Clock::now();
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(ex.SubmitFor("a", "burst", [](const CallContext&) {}));
    ASSERT_LT(Clock::now() - first, kInterval) << "the burst took longer than the interval";
    EXPECT_EQ(counts(), (std::vector<int64_t>{1}));
    const auto logs_first = logs.Named("prediction_job_dropped");
    ASSERT_EQ(logs_first.size(), 1u);
    EXPECT_EQ(logs_first[0].Field("job"), "burst");
    // The idle worker writes the rest once the interval is over, with no call
    // to the executor.
    while (counts().size() < 2 && Clock::now() - first < 3s) std::this_thread::sleep_for(5ms);
    second_line_after = Clock::now() - first;
    EXPECT_EQ(counts(), (std::vector<int64_t>{1, 39}));
    // Refused again within the next interval: counted, and written on the way out.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(ex.SubmitFor("a", "late", [](const CallContext&) {}));
    release.Open();
  }
  EXPECT_GE(second_line_after, kInterval);
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 39, 7}));
}

// Each key has its own lines: one key's burst neither hides nor delays
// another's refusals, and a later call writes what is due for every key.
TEST(Executor, RefusalsOfEachKeyAreSummedApart) {
  testlog::LogCapture logs;
  constexpr auto kInterval = 200ms;
  {
    Gate release;
    Gate started;
    Executor ex(ExecutorOptions{.workers = 1, .queue_capacity = 1, .drop_log_interval = kInterval});
    OpenOnExit open_release{release};
    ASSERT_TRUE(ex.SubmitFor("x", "blocker", [&](const CallContext&) {
      started.Open();
      release.Wait();
    }));
    started.Wait();
    ASSERT_TRUE(ex.SubmitFor("x", "queued", [](const CallContext&) {}));
    // No worker is free: the lines wait for the next call.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(ex.SubmitFor("a", "a", [](const CallContext&) {}));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(ex.SubmitFor("b", "b", [](const CallContext&) {}));
    std::this_thread::sleep_for(kInterval + 50ms);
    EXPECT_FALSE(ex.SubmitFor("a", "a", [](const CallContext&) {}));
    std::map<std::string, std::vector<std::string>> by_key;
    for (const auto& e : logs.Named("prediction_job_dropped")) {
      EXPECT_EQ(e.Field("reason"), "queue_full");
      by_key[e.Field("key")].push_back(e.Field("count"));
    }
    EXPECT_EQ(by_key["a"], (std::vector<std::string>{"1", "29"}));
    EXPECT_EQ(by_key["b"], (std::vector<std::string>{"1", "9"}));
    release.Open();
  }
  // The last one, counted within a's new interval, on the way out.
  const auto all = logs.Named("prediction_job_dropped");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].Field("key"), "a");
  EXPECT_EQ(all[4].Field("count"), "1");
}

}  // namespace
}  // namespace taskwren::exec
