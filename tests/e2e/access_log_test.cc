// Access lines are buffered, not flushed one by one: none may be lost when
// the process is stopped, and a quiet server still shows its last lines
// soon.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(AccessLog, NoLineLostWhenStoppedAndQuietLinesShowSoon) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  ASSERT_EQ(s.Get("/no/such/first").status, 404);
  ASSERT_EQ(s.Get("/no/such/second").status, 404);
  // The second line came within the first one's flush delay; it shows once
  // the server has been quiet for a moment.
  std::string out;
  for (int i = 0; i < 100 && out.find("/no/such/second") == std::string::npos; ++i) {
    usleep(20000);
    out = s.Stdout();
  }
  EXPECT_NE(out.find("/no/such/second"), std::string::npos) << out;

  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(s.Get("/no/such/burst").status, 404);
  s.Stop();  // SIGTERM right after the last answer
  EXPECT_EQ(Count(s.Stdout(), "\"/no/such/burst\""), static_cast<size_t>(kRequests));
}

// A request's access line on standard output, byte for byte but for the
// time and the latency.
TEST(AccessLog, LineShapeOnStandardOutput) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  ASSERT_EQ(s.Get("/config?from=e2e", {{"X-Zt-User-Id", "alice"}, {"X-Zt-Device-Id", "phone-1"}}).status, 200);
  std::string out;
  for (int i = 0; i < 100 && out.find("\"/config?from=e2e\"") == std::string::npos; ++i) {
    usleep(20000);
    out = s.Stdout();
  }
  EXPECT_TRUE(RE2::PartialMatch(
      out, R"((?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 200 \| [ 0-9.]{0,12}[0-9](ns|µs|ms|s) \|       127\.0\.0\.1 \| GET     "/config\?from=e2e"$)"))
      << out;
}

// The skipped paths are exact: a trailing-slash redirect of a skipped route
// is logged unless its own path is skipped too.
TEST(AccessLog, SkippedPathsAreExactRedirectsIncluded) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  struct Case {
    const char* path;
    int status;
    bool logged;
  } cases[] = {
      {"/ntp/", 301, true},
      {"/ntp", 200, false},
      {"/collapse/", 301, false},
      {"/config/", 301, true},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Get(c.path).status, c.status) << c.path;
  ASSERT_EQ(s.Get("/no/such/last").status, 404);
  std::string out;
  for (int i = 0; i < 100 && out.find("/no/such/last") == std::string::npos; ++i) {
    usleep(20000);
    out = s.Stdout();
  }
  for (const auto& c : cases) {
    const std::string line = R"((?m)^.*\| )" + std::to_string(c.status) + R"( \|.*GET     ")" + RE2::QuoteMeta(c.path) + R"("$)";
    const bool found = RE2::PartialMatch(out, line);
    EXPECT_EQ(found, c.logged) << c.path << "\n" << out;
  }
}

// Many clients at once, then a termination signal right after the last
// answer: every line is on standard output once and whole.
TEST(AccessLog, ConcurrentLinesAllWrittenOnTerminationSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Server s;
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    constexpr int kClients = 6, kRequests = 60;
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          if (s.Get("/no/such/" + std::to_string(t) + "/" + std::to_string(i)).status != 404) ++failed;
        }
      });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(failed.load(), 0);
    ::kill(s.pid(), sig);
    for (int i = 0; i < 500 && s.Running(); ++i) usleep(10000);
    ASSERT_FALSE(s.Running());
    const std::string out = s.Stdout();
    for (int t = 0; t < kClients; ++t) {
      for (int i = 0; i < kRequests; ++i) {
        const std::string path = "/no/such/" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_EQ(Count(out, "| GET     \"" + path + "\"\n"), 1u) << path;
      }
    }
  }
}

}  // namespace
}  // namespace taskwren::e2e
