// The HTTP transport of the real binary under load and abuse: open-file
// limits and idle floods, refusals in the access log, memory held by
// concurrent uploads, slow senders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/raw_conn.h"

namespace taskwren::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a "Key:   value kB" line of /proc/<pid>/status, in kB.
long ProcStatusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST(Transport, OpenFileLimitIsRaisedAndIdleFloodsNeverLockOutAClient) {
  ServerOptions o;
  o.open_files_soft = 256;
  o.open_files_hard = 512;
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  {
    std::ifstream in("/proc/" + std::to_string(s.pid()) + "/limits");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(RE2::PartialMatch(ss.str(), R"(Max open files\s+512\s+512\s+files)")) << ss.str();
  }
  // More idle connections than the process could ever hold.
  std::vector<Conn> idle;
  for (int i = 0; i < 700; ++i) {
    idle.emplace_back(s.port());
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  Request req;
  req.target = "/ntp";
  Response r = Send(s.port(), req, 10s);
  EXPECT_EQ(r.status, 200) << s.Stderr();
  EXPECT_LT(Clock::now() - start, 3s);
  // Room was made by closing the oldest idle connections.
  int closed = 0;
  for (auto& c : idle) closed += c.Closed() ? 1 : 0;
  // At most 512 less a reserve stay open.
  EXPECT_GE(closed, 700 - 512 + 64);
  EXPECT_TRUE(s.Running());
}

TEST(Transport, RequestsRefusedBeforeRoutingGetAnAccessLine) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  struct Case {
    std::string request, status, line;
  } cases[] = {
      {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n", "413", R"(POST\s+"/upload")"},
      {"GET /config?x=1 HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "431",
       R"(GET\s+"/config\?x=1")"},
      {"GET /profile HTTP/1.1\r\nHost: t\r\nExpect: later\r\n\r\n", "417", R"(GET\s+"/profile")"},
  };
  for (const auto& tc : cases) {
    Conn c(s.port());
    c.Send(tc.request);
    auto r = c.ReadResponse(10s);
    ASSERT_TRUE(r) << tc.status;
    EXPECT_EQ(std::to_string(r->first), tc.status);
  }
  std::this_thread::sleep_for(200ms);
  const std::string out = s.Stdout();
  for (const auto& tc : cases) {
    EXPECT_TRUE(RE2::PartialMatch(out, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| )" + tc.status +
                                           R"( \| +\S+ \| +127\.0\.0\.1 \| )" + tc.line + "\n"))
        << tc.status << "\n" << out;
  }
}

// 30 clients upload 60 MB each at once; the server holds at most its body
// budget of them and asks the rest to come back, so its peak memory stays
// bounded while every upload is stored in the end.
TEST(Transport, ConcurrentLargeUploadsStayWithinMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak memory means nothing under the address sanitizer";
#endif
  constexpr int kClients = 30;
  constexpr size_t kFileBytes = size_t{60} << 20;
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const long base_kb = ProcStatusKB(s.pid(), "VmHWM");
  const std::string boundary = "----e2eUploadBoundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body.reserve(kFileBytes + 512);
  for (size_t i = 0; i < kFileBytes; ++i) body.push_back(static_cast<char>('a' + i % 23));
  body += "\r\n--" + boundary + "--\r\n";
  const std::string head = "POST /upload HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: alice\r\nX-Zt-Device-Id: d1\r\n"
                           "Content-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<int> stored{0}, retried{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int attempt = 0; attempt < 400; ++attempt) {
        Conn c(s.port());
        if (!c.connected() || !c.Send(head)) break;
        auto interim = c.ReadUntil("\r\n\r\n", 30s);
        if (!interim) break;
        if (interim->rfind("HTTP/1.1 503", 0) == 0) {
          if (interim->find("\r\nRetry-After: 5\r\n") == std::string::npos) break;
          ++retried;
          std::this_thread::sleep_for(100ms);  // sooner than asked: the test wants pressure
          continue;
        }
        if (interim->rfind("HTTP/1.1 100 ", 0) != 0 || !c.Send(body)) break;
        auto r = c.ReadResponse(60s);
        if (r && r->first == 200 && RE2::PartialMatch(r->second, R"(^\[\{"filename":"big.bin","source":"static/)")) {
          ++stored;
          return;
        }
        break;
      }
      ++failed;
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak_kb = ProcStatusKB(s.pid(), "VmHWM");
  std::printf("uploads: %d stored, %d refused with 503 and retried, %.1f s; VmHWM %ld kB at rest, %ld kB peak\n",
              stored.load(), retried.load(), seconds, base_kb, peak_kb);
  EXPECT_EQ(stored.load(), kClients);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 200 * 1024);
}

// Four senders declare the largest sync body and send a byte a second.
// They hold only what they sent, so another user's 20 MiB first sync and a
// large body sent at a steady rate are served beside them, and each of them
// is answered 408 and closed once a window passes with too few bytes (the
// window is shortened for the test). A stalled body elsewhere gets its 408
// access line.
TEST(Transport, SlowSendersNeitherHoldTheBodyBudgetNorStayOpen) {
  constexpr auto kWindow = 4s;  // the stall time is half of it
  ServerOptions o;
  o.env["TASKWREN_TEST_BODY_WINDOW_MS"] = std::to_string(std::chrono::milliseconds(kWindow).count());
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  auto sync_head = [](const std::string& user, size_t length) {
    return "POST /sync HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: " + user +
           "\r\nX-Zt-Device-Id: d1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  // A first sync with one mission, padded in a key the exchange ignores.
  auto padded_sync = [](const std::string& id, size_t size) {
    const std::string head = R"({"diff":{"update":[{"missionId":")" + id +
                             R"(","missionTitle":"padded","modifyAt":"2026-01-02T03:04:05+08:00"}]},"pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };

  struct Slow {
    Conn conn;
    std::optional<int> status;
    Clock::duration after{};
  };
  std::vector<Slow> slow;
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    slow.push_back({Conn(s.port()), std::nullopt, {}});
    ASSERT_TRUE(slow.back().conn.connected());
    slow.back().conn.Send(sync_head("slow" + std::to_string(i), size_t{128} << 20) + "{");
  }
  Conn stalled(s.port());
  stalled.Send("POST /upload HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: slow\r\nContent-Length: 1000\r\n\r\n");
  std::thread trickle([&] {
    for (int tick = 0; tick < 16; ++tick) {
      bool open = false;
      for (auto& sl : slow) {
        if (sl.status) continue;
        if (auto r = sl.conn.ReadResponse(50ms)) {
          sl.status = r->first;
          sl.after = Clock::now() - start;
          continue;
        }
        open = true;
        sl.conn.Send("x");
      }
      if (!open) return;
      std::this_thread::sleep_for(950ms);
    }
  });

  // A large body at a modest steady rate, longer than a window.
  constexpr size_t kSteady = size_t{12} << 20, kPiece = 256 << 10;
  std::optional<std::pair<int, std::string>> steady;
  std::thread steady_sender([&] {
    Conn c(s.port());
    const std::string body = padded_sync("steady_1", kSteady);
    c.Send(sync_head("steady", body.size()));
    for (size_t at = 0; at < body.size(); at += kPiece) {
      std::this_thread::sleep_for(100ms);
      c.Send(std::string_view(body).substr(at, kPiece));
    }
    steady = c.ReadResponse(60s);
  });

  std::this_thread::sleep_for(500ms);
  Request big{"POST", "/sync", {{"X-Zt-User-Id", "other"}, {"X-Zt-Device-Id", "d1"}}, padded_sync("other_1", 20 << 20)};
  big.headers.push_back({"Content-Type", "application/json"});
  Response r = Send(s.port(), big, 60s);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find(R"("missionId":"other_1")"), std::string::npos) << r.body.substr(0, 200);

  steady_sender.join();
  trickle.join();
  ASSERT_TRUE(steady);
  EXPECT_EQ(steady->first, 200) << steady->second.substr(0, 200);
  EXPECT_NE(steady->second.find(R"("missionId":"steady_1")"), std::string::npos) << steady->second.substr(0, 200);
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i].status) << "slow sender " << i << " is still open";
    EXPECT_EQ(*slow[i].status, 408) << i;
    EXPECT_GE(slow[i].after, kWindow - 200ms) << i;
    bool closed = false;
    for (const auto end = Clock::now() + 3s; !closed && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      closed = slow[i].conn.Closed();
    }
    EXPECT_TRUE(closed) << i;
  }
  auto refused = stalled.ReadResponse(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, 408);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(RE2::PartialMatch(s.Stdout(), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 408 \| +\S+ \| +127\.0\.0\.1 \| POST\s+"/upload"\n)"))
      << s.Stdout();
}

}  // namespace
}  // namespace taskwren::e2e
