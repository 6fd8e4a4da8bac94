#include "libs/base/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace taskwren {
namespace {

TEST(NewUUID, Version4LowerCaseTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t p = 0; p < u.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(u[p], '-') << u;
      } else {
        EXPECT_TRUE((u[p] >= '0' && u[p] <= '9') || (u[p] >= 'a' && u[p] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Each thread draws its random bytes in batches: no two threads, and no two
// calls past a batch's end, may hand out the same bytes.
TEST(NewUUID, DistinctAcrossThreadsAndBatches) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  constexpr int kThreads = 8, kEach = 300;  // several batches per thread
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(NewUUID());
      std::lock_guard lk(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace taskwren
