#include "libs/exec/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <thread>

namespace taskwren::exec {
namespace {

std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The process's group in the unified hierarchy: the line "0::<path>".
std::optional<std::string> OwnGroup(const std::string& root) {
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

// CPUs the group's cpu.max allows ("<quota> <period>", or "max ..." for
// none); none when it sets no limit or cannot be read.
std::optional<int64_t> QuotaOf(const std::string& root, const std::string& group) {
  std::ifstream in(root + "/sys/fs/cgroup" + (group == "/" ? "" : group) + "/cpu.max");
  std::string quota_text, period_text;
  if (!(in >> quota_text >> period_text)) return std::nullopt;
  auto quota = Int(quota_text), period = Int(period_text);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return (*quota + *period - 1) / *period;
}

size_t AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t UsableCpus(const CpuProbe& probe) {
  size_t cpus = std::max<size_t>(probe.affinity ? *probe.affinity : AffinityCount(), 1);
  // A group outside this namespace's view ("/../..") is not ours to read.
  if (auto group = OwnGroup(probe.root); group && group->find("/..") == std::string::npos) {
    if (auto quota = QuotaOf(probe.root, *group)) cpus = std::min(cpus, static_cast<size_t>(std::max<int64_t>(*quota, 1)));
  }
  return cpus;
}

size_t UsableCpus() { return UsableCpus(CpuProbe{}); }

}  // namespace taskwren::exec
