// The writer lock on its own: handed to waiters in arrival order, waking
// only the one it is handed to, and skipping waiters that gave up.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/orm/internal.h"

namespace taskwren::orm::detail {
namespace {

using namespace std::chrono_literals;

// Times this thread slept (voluntary context switches).
long Sleeps() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// A waiter sleeps until the lock is handed to it: once, not once for every
// unlock in front of it (a wake-up shared by all waiters lets each of them
// run and sleep again at every hand-over).
TEST(WriterLockTest, HandsOverInOrderWakingOneWaiter) {
  WriterLock lock;
  ASSERT_TRUE(lock.Lock(1s));
  constexpr int kWaiters = 12;
  std::atomic<int> queued{0}, served{0};
  std::vector<int> order(kWaiters, -1);
  std::vector<long> sleeps(kWaiters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const long before = Sleeps();
      queued.fetch_add(1);
      const bool got = lock.Lock(30s);
      sleeps[i] = Sleeps() - before;
      order[i] = got ? served.fetch_add(1) : -2;
      // Long enough for every other waiter to be asleep again.
      std::this_thread::sleep_for(3ms);
      lock.Unlock();
    });
    // One at a time, so that the order of arrival is known.
    while (queued.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);
  }
  lock.Unlock();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(order[i], i) << "waiter " << i;
    EXPECT_LE(sleeps[i], 4) << "waiter " << i << " was woken for others' turns";
  }
  EXPECT_TRUE(lock.Lock(0ms)) << "free after the last one";
  lock.Unlock();
}

// A waiter whose patience ran out behind a holder that made no progress
// leaves the queue; the lock goes to the next one, and is free after it.
TEST(WriterLockTest, SkipsWaitersThatGaveUp) {
  WriterLock lock;
  ASSERT_TRUE(lock.Lock(1s));
  EXPECT_FALSE(lock.Lock(1s)) << "its holder would wait for itself";
  std::atomic<int> impatient{-1}, patient{-1};
  std::thread a([&] { impatient = lock.Lock(50ms) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  std::thread b([&] {
    patient = lock.Lock(10s) ? 1 : 0;
    if (patient == 1) lock.Unlock();
  });
  a.join();
  EXPECT_EQ(impatient.load(), 0);
  std::this_thread::sleep_for(20ms);
  lock.Unlock();
  b.join();
  EXPECT_EQ(patient.load(), 1);
  EXPECT_TRUE(lock.Lock(0ms));
  lock.Unlock();
}

// Progress is what keeps a waiter waiting: the holder's statements going
// through, or one running inside its write transaction. The same wait
// behind a holder that only sits on the lock, or whose statements outside
// the transaction (BEGIN IMMEDIATE) wait for another process and fail,
// runs out.
TEST(WriterLockTest, WaitsAsLongAsTheHolderMakesProgress) {
  enum Ends { kNone, kGoingThrough, kFailing };
  struct Case {
    const char* name;
    Ends ends;            // a statement ends every few milliseconds
    bool long_statement;  // or one runs all the while
    bool in_file;         // inside the holder's write transaction
    bool waits;
  };
  const Case cases[] = {
      {"statements going through", kGoingThrough, false, false, true},
      {"a long statement in the write transaction", kNone, true, true, true},
      {"a long statement that may wait for another process", kNone, true, false, false},
      {"statements failing outside the write transaction", kFailing, false, false, false},
      {"nothing", kNone, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterLock lock;
    ASSERT_TRUE(lock.Lock(1s));
    std::atomic<int> got{-1};
    std::thread waiter([&] {
      got = lock.Lock(60ms) ? 1 : 0;
      if (got == 1) lock.Unlock();
    });
    if (c.long_statement) lock.StatementBegins(c.in_file);
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until && got.load() == -1) {
      if (c.ends != kNone) {
        lock.StatementBegins(false);
        lock.StatementEnded(c.ends == kGoingThrough);
      }
      std::this_thread::sleep_for(5ms);
    }
    if (c.long_statement) lock.StatementEnded(c.in_file);
    lock.Unlock();
    waiter.join();
    EXPECT_EQ(got.load(), c.waits ? 1 : 0);
  }
}

}  // namespace
}  // namespace taskwren::orm::detail
