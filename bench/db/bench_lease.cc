// Leases a second through db::DB() on a temporary database: N threads each
// take a lease, touch the handle and drop it, in a loop. The median of the
// rounds is printed per thread count.
//
//   bench_lease [--seconds S] [--rounds R] [threads...]   (default 1 8 32)
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "modules/db/db.h"

namespace taskwren::bench {
namespace {

// The threads spin until go is set so they all start together. Each counts in locals and adds to
// the atomics once at the end, so the totals are complete after join. The elapsed time runs from
// go to the last join.
double LeasesPerSecond(int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int64_t> total{0}, failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      int64_t n = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto l = db::DB();
        // A failed lease or an invalid handle is counted. Any such failure ends the run instead of
        // giving a rate.
        if (!l || !(*l)->valid()) ++bad;
        ++n;
      }
      total += n;
      failures += bad;
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double elapsed = Ms(Clock::now() - start) / 1000.0;
  if (failures.load() != 0) Die(fmt::format("{} leases failed", failures.load()));
  return static_cast<double>(total.load()) / elapsed;
}

int Main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 3;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The two flags need a following value. Any other argument must be a positive integer thread
    // count, so 0 or other text gives the usage error.
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (int n = std::atoi(a.c_str()); n > 0) {
      counts.push_back(n);
    } else {
      Die("usage: bench_lease [--seconds S] [--rounds R] [threads...]");
    }
  }
  if (counts.empty()) counts = {1, 8, 32};
  if (rounds < 1 || seconds <= 0) Die("rounds and seconds must be positive");

  char tmpl[] = "/tmp/bench_lease.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string dir = tmpl;
  if (auto db = db::InitDB(dir); !db) Die("InitDB: " + db.error().message());
  for (int threads : counts) {
    std::vector<double> v;
    // Each thread count runs the given number of rounds, and the median rate is printed. With
    // three rounds that is the middle one after sorting.
    for (int r = 0; r < rounds; ++r) v.push_back(LeasesPerSecond(threads, seconds));
    std::printf("threads=%d leases/s=%.0f\n", threads, Median(v));
    std::fflush(stdout);
  }
  (void)db::CloseDB();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace taskwren::bench

int main(int argc, char** argv) { return taskwren::bench::Main(argc, argv); }
