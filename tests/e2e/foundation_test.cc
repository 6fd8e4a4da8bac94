// The service as a whole: options, banner, the clock route, routing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

// Starts a default server, matches its start-up banner on stderr, then checks that the clock route
// answers JSON with two integers where s1 does not exceed s2 and s1 is above 1.7e12.
TEST(Startup, BannerAndClockRoute) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // The version, the empty build stamp (three spaces before Status) and RELEASE are matched
  // literally, so changing any of them in the service breaks this test.
  EXPECT_TRUE(RE2::PartialMatch(s.Stderr(),
                                R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Taskwren Version: 0\.8\.15  Buildstamp:   Status: RELEASE\n)"))
      << s.Stderr();
  Response r = s.Get("/ntp");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  int64_t s1 = 0, s2 = 0;
  ASSERT_TRUE(RE2::FullMatch(r.body, R"(\{"s1":(\d+),"s2":(\d+)\})", &s1, &s2)) << r.body;
  EXPECT_LE(s1, s2);
  EXPECT_GT(s1, int64_t{1'700'000'000'000});
  EXPECT_FALSE(r.Header("Date").empty());
}

TEST(Startup, PortOptionSpellings) {
  for (const char* spelling : {"-port", "-port=", "--port="}) {
    int port = FreePort();
    ServerOptions o;
    o.port = port;
    std::string sp = spelling;
    // For example, "--port=" and port 40123 become the single argument "--port=40123", while
    // "-port" is passed as two arguments.
    if (sp.back() == '=') {
      o.port_args = {sp + std::to_string(port)};
    } else {
      o.port_args = {sp, std::to_string(port)};
    }
    Server s(o);
    ASSERT_TRUE(s.WaitReady()) << spelling << "\n" << s.Stderr();
    EXPECT_EQ(s.Get("/ntp").status, 200) << spelling;
  }
}

TEST(Startup, PortInUseExitsWithFailure) {
  // Port 0 lets the kernel pick a free port, and getsockname reads it back; the listening socket
  // then keeps that port busy so the server's own bind fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  std::string dir = MakeTempDir();
  ExitResult r = RunToExit({"-port", std::to_string(port), "-dbpath", dir + "/", "-fspath", dir + "/static"});
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR"), std::string::npos) << r.err;
}

TEST(Startup, UnknownOptionFails) {
  // Any nonzero exit status passes here, unlike the port-in-use case, which needs exactly 1.
  ExitResult r = RunToExit({"-no-such-option=1"});
  EXPECT_NE(r.status, 0);
}

TEST(Routing, TrailingSlashRedirectUnknownPathAndAccessLog) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();

  Response redirect = s.Get("/ntp/?a=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/ntp?a=1");

  Response missing = s.Get("/no/such/path");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");

  // The access log runs for unknown paths but skips the clock route.
  std::string out;
  // The log line can appear after the response arrives, so stdout is polled up to 100 times at 20
  // ms intervals, about 2 s in all.
  for (int i = 0; i < 100; ++i) {
    out = s.Stdout();
    if (out.find("/no/such/path") != std::string::npos) break;
    usleep(20000);
  }
  EXPECT_TRUE(RE2::PartialMatch(out, R"(\| 404 \|.*GET\s+"/no/such/path")")) << out;
  EXPECT_EQ(out.find("\"/ntp\""), std::string::npos) << out;
}

}  // namespace
}  // namespace taskwren::e2e
