#include "libs/exec/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace taskwren::exec {
namespace {

// Files read here are a few lines; a fake or broken one stops at this.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxLevels = 64;

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read as it comes, in small pieces: these files are a few hundred bytes,
  // and a buffer of the whole cap would be written over before each read.
  std::string out;
  char piece[4096];
  while (out.size() < kMaxFileBytes && in.read(piece, static_cast<std::streamsize>(sizeof piece)).gcount() > 0) {
    out.append(piece, std::min(static_cast<size_t>(in.gcount()), kMaxFileBytes - out.size()));
    if (!in) break;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> Int(std::string_view s) {
  s = Trim(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where
};

// The cgroup v2 mount and the v1 mount holding the cpu controller.
struct Mounts {
  std::optional<Mount> v2, v1_cpu;
};

Mounts FindMounts(std::string_view mountinfo) {
  Mounts m;
  for (std::string_view line : Split(mountinfo, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> pre = Split(line.substr(0, dash), ' ');
    std::vector<std::string_view> post = Split(line.substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    Mount mount{Unescape(pre[3]), Unescape(pre[4])};
    if (post[0] == "cgroup2" && !m.v2) m.v2 = std::move(mount);
    if (post[0] == "cgroup" && !m.v1_cpu && HasToken(post[2], "cpu")) m.v1_cpu = std::move(mount);
  }
  return m;
}

// The process's cgroup paths: the unified one and the cpu controller's.
struct Paths {
  std::optional<std::string> v2, v1_cpu;
};

Paths FindPaths(std::string_view cgroup) {
  Paths p;
  for (std::string_view line : Split(cgroup, '\n')) {
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (id == "0" && controllers.empty()) {
      p.v2 = path;
    } else if (HasToken(controllers, "cpu")) {
      p.v1_cpu = path;
    }
  }
  return p;
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// CPUs one cgroup directory's quota allows; none when it sets none.
std::optional<int64_t> QuotaAt(const std::string& dir, bool v2) {
  if (v2) {
    auto text = ReadSmall(dir + "/cpu.max");
    if (!text) return std::nullopt;
    std::vector<std::string_view> f = Split(Trim(*text), ' ');
    if (f.size() != 2 || f[0] == "max") return std::nullopt;
    auto quota = Int(f[0]), period = Int(f[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return CeilDiv(*quota, *period);
  }
  auto q = ReadSmall(dir + "/cpu.cfs_quota_us");
  auto per = ReadSmall(dir + "/cpu.cfs_period_us");
  if (!q || !per) return std::nullopt;
  auto quota = Int(*q), period = Int(*per);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1: none
  return CeilDiv(*quota, *period);
}

// The smallest quota from the process's cgroup up to the mount's root: a
// parent's limit holds for all below it.
std::optional<int64_t> QuotaOf(const std::string& root, const Mount& mount, const std::string& path, bool v2) {
  std::string rel;
  if (mount.root == "/") {
    rel = path;
  } else if (path.compare(0, mount.root.size(), mount.root) == 0 &&
             (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
    rel = path.substr(mount.root.size());
  }
  // Otherwise the process sits outside what is mounted (another
  // namespace's view): only the mount's own directory is known.
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::optional<int64_t> least;
  for (size_t level = 0; level < kMaxLevels; ++level) {
    if (rel.find("/..") != std::string::npos) break;
    if (auto q = QuotaAt(root + mount.point + rel, v2); q && (!least || *q < *least)) least = q;
    if (rel.empty()) break;
    const size_t slash = rel.rfind('/');
    rel.erase(slash == std::string::npos ? 0 : slash);
  }
  return least;
}

size_t AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  // More CPUs than a cpu_set_t holds: grow the mask until it fits.
  for (int n = CPU_SETSIZE * 2; n <= (1 << 16); n *= 2) {
    cpu_set_t* big = CPU_ALLOC(n);
    if (big == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, big);
    const int rc = sched_getaffinity(0, bytes, big);
    const int err = errno;
    const size_t count = rc == 0 ? static_cast<size_t>(CPU_COUNT_S(bytes, big)) : 0;
    CPU_FREE(big);
    if (rc == 0) return count;
    if (err != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

size_t UsableCpus(const CpuProbe& probe) {
  size_t cpus = probe.affinity ? *probe.affinity : AffinityCount();
  cpus = std::max<size_t>(cpus, 1);
  const auto cgroup = ReadSmall(probe.root + "/proc/self/cgroup");
  if (!cgroup) return cpus;
  const Paths paths = FindPaths(*cgroup);
  const Mounts mounts = FindMounts(ReadSmall(probe.root + "/proc/self/mountinfo").value_or(""));
  std::optional<int64_t> quota;
  auto take = [&](std::optional<int64_t> q) {
    if (q && (!quota || *q < *quota)) quota = q;
  };
  if (paths.v2) take(QuotaOf(probe.root, mounts.v2.value_or(Mount{"/", "/sys/fs/cgroup"}), *paths.v2, true));
  if (paths.v1_cpu && mounts.v1_cpu) take(QuotaOf(probe.root, *mounts.v1_cpu, *paths.v1_cpu, false));
  if (quota) cpus = std::min(cpus, static_cast<size_t>(std::max<int64_t>(*quota, 1)));
  return cpus;
}

size_t UsableCpus() { return UsableCpus(CpuProbe{}); }

}  // namespace taskwren::exec
