// The running service sizes its I/O loops from the CPUs it may use: started
// under a one-CPU and a two-CPU affinity mask (inherited from the thread
// that starts it), it runs one loop thread more with two than with one,
// and serves either way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using namespace std::chrono_literals;

size_t ThreadsOf(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Threads once the count has held still for a while (start-up is over).
size_t SettledThreads(pid_t pid) {
  size_t last = ThreadsOf(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = ThreadsOf(pid);
    if (now == last && i >= 3) return now;
    last = now;
  }
  return last;
}

// Starts the server with the calling thread's mask narrowed to cpus.
std::unique_ptr<Server> StartOn(const std::vector<int>& cpus) {
  cpu_set_t old, narrow;
  EXPECT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
  CPU_ZERO(&narrow);
  for (int c : cpus) CPU_SET(c, &narrow);
  EXPECT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
  auto server = std::make_unique<Server>();
  EXPECT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
  return server;
}

TEST(CpuSizing, LoopsFollowTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) allowed.push_back(i);
  }
  if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";

  struct Run {
    std::vector<int> cpus;
    size_t threads = 0;
  };
  std::vector<Run> runs = {{{allowed[0]}}, {{allowed[0], allowed[1]}}};
  for (Run& run : runs) {
    SCOPED_TRACE(run.cpus.size());
    auto server = StartOn(run.cpus);
    ASSERT_TRUE(server->WaitReady()) << server->Stderr();
    // Counted before any request that may block: a blocked chain's loop
    // is handed to a spare thread, which then stays.
    run.threads = SettledThreads(server->pid());
    EXPECT_GT(run.threads, 0u);
    Response r = server->Get("/config", {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(runs[1].threads, runs[0].threads + 1);
}

}  // namespace
}  // namespace taskwren::e2e
