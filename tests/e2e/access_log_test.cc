// Access lines are buffered, not flushed one by one: none may be lost when
// the process is stopped, and a quiet server still shows its last lines
// soon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace taskwren::e2e
