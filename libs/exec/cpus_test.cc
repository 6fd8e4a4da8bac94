/*
 * Tests UsableCpus against a fake /proc/self/cgroup and cgroup tree built afresh in a temporary
 * root for each case, with the affinity count given so that the result depends only on those
 * files. A second test uses the real affinity mask of a thread pinned to one CPU, with a root
 * holding no cgroup file.
 */
#include "libs/exec/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace taskwren::exec {
namespace {

namespace fs = std::filesystem;

// A fake /proc/self and cgroup tree under a temporary root.
class FakeRoot {
 public:
  FakeRoot() {
    char tmpl[] = "/tmp/taskwren_cpus_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl; root_ copies the result before tmpl goes out of scope.
    root_ = ::mkdtemp(tmpl);
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const std::string& path, const std::string& text) {
    // Parent directories are made first, so any path given lands under root_ however deep.
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(UsableCpus, AffinityCutByTheCgroupQuota) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    size_t affinity;
    size_t want;
  };
  // Quotas round up: "150000 100000" gives (150000 + 99999) / 100000 = 2, and "20000 100000" gives
  // 1; "600000 100000" gives 6, but a mask of 2 wins. "0::/" reads the mount's own cpu.max.
  // "/../../etc" holds "/.." and is not read, though the file exists. "lots" and a zero period
  // fail to parse or are not positive, so no limit. Lines before "0::" are skipped, however odd.
  const std::vector<Case> cases = {
      {"no cgroup file: the affinity mask", {}, 6, 6},
      {"an empty mask still gives one", {}, 0, 1},
      {"v2 without a limit",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       8, 8},
      {"v2 quota of two CPUs",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       8, 2},
      {"v2 fractional quota rounds up",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       8, 2},
      {"v2 quota below one CPU",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}},
       8, 1},
      {"v2 quota above the mask: the mask",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "600000 100000\n"}},
       2, 2},
      {"v2 in its own namespace: the mount's directory",
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       8, 3},
      {"v2 unreadable values are no limit",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "lots 100000\n"}},
       8, 8},
      {"v2 a zero period is no limit",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "100000 0\n"}},
       8, 8},
      {"a path leaving the mount is not followed",
       {{"/proc/self/cgroup", "0::/../../etc\n"}, {"/etc/cpu.max", "100000 100000\n"}},
       8, 8},
      {"garbage lines are skipped",
       {{"/proc/self/cgroup", "nonsense\n::\n0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps one case's files from reaching the next.
    FakeRoot root;
    for (const auto& [path, text] : c.files) root.Write(path, text);
    EXPECT_EQ(UsableCpus(CpuProbe{.root = root.root(), .affinity = c.affinity}), c.want);
  }
}

// The real mask of the calling thread: pinned to one CPU, one.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &mine)) first = i;
  }
  ASSERT_GE(first, 0);
  size_t pinned = 0, all = 0;
  // The pinning happens on a new thread, so the test's own thread keeps its mask; the nonexistent
  // root leaves the mask as the only bound.
  std::thread t([&] {
    all = UsableCpus(CpuProbe{.root = "/nonexistent"});
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If pinning fails, pinned stays 0 and the check below fails.
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = UsableCpus(CpuProbe{.root = "/nonexistent"});
  });
  t.join();
  EXPECT_EQ(all, static_cast<size_t>(CPU_COUNT(&mine)));
  EXPECT_EQ(pinned, 1u);
  // The real cgroup may lower the count below the mask but never raise it above, and the result is
  // never below 1.
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), all);
}

}  // namespace
}  // namespace taskwren::exec
