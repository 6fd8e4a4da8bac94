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

constexpr const char* kHybridMounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* kUnifiedMounts =
    "22 1 0:20 / / rw - ext4 /dev/root rw\n"
    "31 22 0:28 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

// A fake /proc/self and cgroup tree under a temporary root.
class FakeRoot {
 public:
  FakeRoot() {
    char tmpl[] = "/tmp/taskwren_cpus_XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const std::string& path, const std::string& text) {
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
  const std::vector<Case> cases = {
      {"no cgroup file: the affinity mask", {}, 6, 6},
      {"an empty mask still gives one", {}, 0, 1},
      {"v2 without a limit",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       8, 8},
      {"v2 quota of two CPUs",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       8, 2},
      {"v2 fractional quota rounds up",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       8, 2},
      {"v2 quota below one CPU",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}},
       8, 1},
      {"v2 a parent's quota holds below it",
       {{"/proc/self/cgroup", "0::/pod/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/pod/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/pod/app/cpu.max", "max 100000\n"}},
       8, 3},
      {"v2 the smallest on the way up",
       {{"/proc/self/cgroup", "0::/pod/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/pod/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/pod/app/cpu.max", "100000 50000\n"}},
       8, 2},
      {"v2 quota above the mask: the mask",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "600000 100000\n"}},
       2, 2},
      {"v2 in its own namespace: the mount's directory",
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       8, 3},
      {"v2 without mountinfo: the usual mount point",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
       8, 1},
      {"v2 unreadable values are no limit",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "lots 100000\n"}},
       8, 8},
      {"v2 a zero period is no limit",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "100000 0\n"}},
       8, 8},
      {"v1 cpu controller quota",
       {{"/proc/self/cgroup", "4:memory:/job\n3:cpuset:/\n2:cpu,cpuacct:/job\n0::/\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8, 3},
      {"v1 quota -1 is no limit",
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/job\n0::/\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8, 8},
      {"v1 a mount of part of the hierarchy (a container)",
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo",
         "40 31 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       8, 3},
      {"v1 cpuacct alone is not the cpu controller",
       {{"/proc/self/cgroup", "2:cpuacct:/job\n"},
        {"/proc/self/mountinfo", "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8, 8},
      {"an escaped space in the mount point",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", "31 22 0:28 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/my cgroup/app/cpu.max", "200000 100000\n"}},
       8, 2},
      {"a path leaving the mount is not followed",
       {{"/proc/self/cgroup", "0::/../../etc\n"}, {"/proc/self/mountinfo", kUnifiedMounts},
        {"/etc/cpu.max", "100000 100000\n"}},
       8, 8},
      {"garbage lines are skipped",
       {{"/proc/self/cgroup", "nonsense\n::\n0::/app\n"},
        {"/proc/self/mountinfo", std::string("x y z\n - \n") + kUnifiedMounts},
        {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
       8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  std::thread t([&] {
    all = UsableCpus(CpuProbe{.root = "/nonexistent"});
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = UsableCpus(CpuProbe{.root = "/nonexistent"});
  });
  t.join();
  EXPECT_EQ(all, static_cast<size_t>(CPU_COUNT(&mine)));
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), all);
}

}  // namespace
}  // namespace taskwren::exec
