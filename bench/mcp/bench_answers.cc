// 64 query_sql calls at once whose rows' JSON is just under the 8 MiB cap,
// while another user syncs a small exchange every 50 ms; each binary given
// runs in turn (A, B, A, B, ...) with its own data directory. Per run: the
// server's peak memory growth, how the calls ended, the bystander's median
// and worst time. Not a test. Usage: bench_answers rounds bin...
// (pin with taskset; the server inherits it).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/e2e/answer_load.h"
#include "tests/e2e/harness.h"

int main(int argc, char** argv) {
  using namespace taskwren;
  if (argc < 3) bench::Die("usage: bench_answers rounds bin...");
  const int rounds = std::atoi(argv[1]);
  const int calls = std::getenv("CALLS") ? std::atoi(std::getenv("CALLS")) : 64;
  for (int r = 0; r < rounds; ++r) {
    for (int b = 2; b < argc; ++b) {
      setenv("TASKWREN_BIN", argv[b], 1);
      e2e::Server s;
      if (!s.WaitReady()) bench::Die(std::string("not ready: ") + argv[b]);
      const e2e::AnswerLoad l = e2e::RunAnswerLoad(s, calls);
      if (l.bystander_ms.empty()) bench::Die("no bystander sync");
      std::vector<double> ms = l.bystander_ms;
      std::sort(ms.begin(), ms.end());
      std::fprintf(stderr,
                   "%-40s round %d: peak +%zu MiB; %d results, %d error results, %d other%s%s; bystander %zu syncs, "
                   "%d failed, median %.1f ms, p99 %.1f ms, max %.1f ms; wall %.0f ms; first error result: %.120s\n",
                   argv[b], r, l.peak_growth >> 20, l.results, l.error_results, l.other,
                   l.other ? " first: " : "", l.other ? l.first_other.c_str() : "", ms.size(), l.bystander_failed,
                   bench::Median(ms), ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), l.wall_ms,
                   l.first_error.c_str());
      s.Stop();
    }
  }
}
