// The running service sizes its I/O loops from the CPUs it may use: started
// under a one-CPU and a two-CPU affinity mask (inherited from the thread
// that starts it), it runs one loop thread per CPU, and serves either way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using namespace std::chrono_literals;

// The server's loop threads (and spare ones, none before a chain blocks).
size_t ThreadsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "http";
  }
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

  for (const std::vector<int>& cpus : {std::vector<int>{allowed[0]}, std::vector<int>{allowed[0], allowed[1]}}) {
    SCOPED_TRACE(cpus.size());
    auto server = StartOn(cpus);
    ASSERT_TRUE(server->WaitReady()) << server->Stderr();
    // Counted before any request that may block: a blocked chain's loop
    // is handed to a spare thread, which then stays.
    EXPECT_EQ(SettledThreads(server->pid()), cpus.size());
    Response r = server->Get("/config", {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

}  // namespace
}  // namespace taskwren::e2e
