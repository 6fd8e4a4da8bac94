#include "libs/base/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace taskwren {
namespace {

TEST(AdaptiveMutex, ExcludesAndWaitsWithAConditionVariable) {
  AdaptiveMutex mu;
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mu.try_lock(); }).get());
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();

  // A plain read-modify-write under the lock loses no update.
  int64_t count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lk(mu);
        count = count + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 8 * 20000);

  std::condition_variable_any cv;
  bool ready = false;
  std::thread waker([&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ready; });
  EXPECT_TRUE(ready);
  lk.unlock();
  waker.join();
}

}  // namespace
}  // namespace taskwren
