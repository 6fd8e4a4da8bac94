#pragma once
// How many CPUs this process may actually use: its affinity mask, cut down
// by the CPU quota of its own cgroup (cgroup v2 cpu.max, a fractional quota
// rounded up). The machine's count says nothing about a process pinned with
// taskset or a container limited to two CPUs, and a pool sized from it only
// queues its threads in the scheduler.
#include <cstddef>
#include <optional>
#include <string>

namespace taskwren::exec {

struct CpuProbe {
  // Prefixed to /proc/self/cgroup and /sys/fs/cgroup (tests build a fake
  // tree); "" in production.
  std::string root;
  // The affinity mask's count; unset: sched_getaffinity of this process.
  std::optional<size_t> affinity;
};

// At least 1.
size_t UsableCpus(const CpuProbe& probe);
// Of this process, read now.
size_t UsableCpus();

}  // namespace taskwren::exec
