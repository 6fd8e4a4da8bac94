#include "libs/base/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

// A child forked with part of a batch left draws its own.
TEST(NewUUID, AForkedChildDoesNotRepeatItsParent) {
  (void)NewUUID();  // the batch is drawn and partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string u = NewUUID();
    _exit(write(fds[1], u.data(), u.size()) == static_cast<ssize_t>(u.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::string mine = NewUUID();
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)), mine);
}

}  // namespace
}  // namespace taskwren
