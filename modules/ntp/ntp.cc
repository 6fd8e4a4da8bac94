#include "modules/ntp/ntp.h"

#include <chrono>
#include <cstdio>

namespace taskwren::ntp {
namespace {

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void GetTime(http::Context& c) {
  int64_t s1 = NowMillis();
  int64_t s2 = NowMillis();
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "{\"s1\":%lld,\"s2\":%lld}", static_cast<long long>(s1),
                        static_cast<long long>(s2));
  c.JSON(200, std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

// Never blocks, so it runs on the I/O thread: no hand-off to the pool.
void RegisterHttp(http::RouterGroup& group) { group.GET("", GetTime).Inline(); }

}  // namespace taskwren::ntp
