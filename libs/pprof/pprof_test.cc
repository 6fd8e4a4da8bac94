/*
 * Exercises the pprof handlers through Router::Serve without any socket, plus two tests that run
 * ListenPProfOnUnix on a real Unix socket. The CPU profile test swaps the sleep for a hook that
 * records the asked duration, burns CPU so samples exist, then blocks until released, so a second
 * request can arrive while the first still holds the profiler. The symbol tests resolve a noinline
 * function of this test binary both directly and through both HTTP forms.
 */
#include "libs/pprof/pprof.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "libs/pprof/symbols.h"

namespace taskwren::pprof {
namespace {

http::Response Get(http::Router& r, const std::string& target) {
  return r.Serve(http::Request{.method = "GET", .target = target});
}

TEST(PprofHandlers, IndexCmdlineAndUnavailableProfiles) {
  http::Router r;
  RegisterHandlers(r, {"/bin/taskwren", "-port", "8080"});
  auto idx = Get(r, "/debug/pprof/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_NE(idx.body.find("cmdline"), std::string::npos);

  auto cmd = Get(r, "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  // The expected body holds NUL separators, so its length must be passed: 13 + 1 + 5 + 1 + 4 = 24
  // bytes; built from a plain char pointer it would stop at the first NUL.
  EXPECT_EQ(cmd.body, std::string("/bin/taskwren\0-port\0" "8080", 24));

  auto trace = Get(r, "/debug/pprof/trace");
  EXPECT_EQ(trace.status, 501);
  EXPECT_NE(trace.body.find("not available"), std::string::npos);
  EXPECT_EQ(Get(r, "/debug/pprof/heapz").status, 404);
}

// A CPU profile of the asked duration in the profiler's binary format, one
// at a time.
TEST(PprofHandlers, CPUProfileOneAtATime) {
  // State shared between the sleep hook on the request thread and the test thread.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::chrono::seconds> asked;
  http::Router r;
  RegisterHandlers(r, {"/bin/taskwren"}, ProfileOptions{.sleep = [&](std::chrono::seconds d) {
                     {
                       std::lock_guard lock(mu);
                       asked.push_back(d);
                     }
                     // Wakes the test thread: by now the flag is claimed and the profiler is
                     // running.
                     cv.notify_all();
                     // Busy for a while so the profile holds samples, then wait to be let go.
                     const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                     // volatile keeps the busy loop from being optimized away, so CPU time really
                     // accrues.
                     volatile double x = 0;
                     while (std::chrono::steady_clock::now() < until) x = x + 1.5;
                     std::unique_lock lock(mu);
                     // Holds the profile open until the test has seen the second request refused.
                     cv.wait(lock, [&] { return release; });
                   }});

  http::Response first;
  std::thread t([&] { first = Get(r, "/debug/pprof/profile?seconds=5"); });
  {
    std::unique_lock lock(mu);
    // Waits until the first request is inside the hook, so the 409 below is certain rather than
    // timing-dependent.
    cv.wait(lock, [&] { return !asked.empty(); });
  }
  auto second = Get(r, "/debug/pprof/profile");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();

  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first.Header("Content-Disposition"), "attachment; filename=\"profile\"");
  // The legacy CPU profile header: 0, 3 (header words), 0 (version), the
  // sampling period in microseconds, 0; then the samples and the maps.
  ASSERT_GE(first.body.size(), 5 * sizeof(uint64_t));
  uint64_t words[5];
  std::memcpy(words, first.body.data(), sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  // Relies on the test binary being named taskwren_pprof_test, as the profile's memory map lists
  // it.
  EXPECT_NE(first.body.find("taskwren_pprof_test"), std::string::npos) << "the memory map names the binary";

  // Free again; the duration defaults to 30 s and unreadable values take it.
  for (auto [q, want] : std::vector<std::pair<std::string, int>>{
           {"", 30}, {"?seconds=0", 30}, {"?seconds=-3", 30}, {"?seconds=abc", 30}, {"?seconds=7", 7},
           {"?seconds=99999999999", 86400}}) {
    auto resp = Get(r, "/debug/pprof/profile" + q);
    EXPECT_EQ(resp.status, 200) << q;
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty()) << q;
    EXPECT_EQ(asked.back(), std::chrono::seconds(want)) << q;
  }
}

// A function of this test binary that the symbol table must find.
__attribute__((noinline)) int MarkerFunctionForSymbolLookup(int x) { return x * 3 + 1; }

TEST(PprofSymbols, ResolvesOwnFunctions) {
  SymbolTable t = SymbolTable::Load("/proc/self/exe");
  ASSERT_GT(t.size(), 0u);
  // The function's address in the running process, which Lookup must map back to the function even
  // if the executable was loaded at a bias.
  auto addr = reinterpret_cast<uint64_t>(&MarkerFunctionForSymbolLookup);
  auto name = t.Lookup(addr);
  ASSERT_TRUE(name.has_value());
  EXPECT_NE(name->find("MarkerFunctionForSymbolLookup"), std::string::npos) << *name;

  char req[64];
  // Builds a two-word request such as "0x4012a0+0x1"; only the marker's address is expected to
  // come back with a name.
  std::snprintf(req, sizeof(req), "%#llx+0x1", static_cast<unsigned long long>(addr));
  std::string answer = SymbolAnswer(t, req);
  EXPECT_EQ(answer.rfind("num_symbols: 1\n", 0), 0u);
  EXPECT_NE(answer.find("MarkerFunctionForSymbolLookup"), std::string::npos) << answer;
  // Empty and unparsable requests still return the header line alone.
  EXPECT_EQ(SymbolAnswer(t, ""), "num_symbols: 1\n");
  EXPECT_EQ(SymbolAnswer(t, "nonsense+0xzz"), "num_symbols: 1\n");
}

TEST(PprofSymbols, PostAndGetForms) {
  http::Router r;
  RegisterHandlers(r, {"x"});
  char q[64];
  std::snprintf(q, sizeof(q), "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<uint64_t>(&MarkerFunctionForSymbolLookup)));
  auto viaGet = Get(r, std::string("/debug/pprof/symbol?") + q);
  EXPECT_NE(viaGet.body.find("MarkerFunctionForSymbolLookup"), std::string::npos);
  // The POST body carries the same bare address that the GET form put in the query.
  auto viaPost = r.Serve(http::Request{.method = "POST", .target = "/debug/pprof/symbol", .body = q});
  EXPECT_NE(viaPost.body.find("MarkerFunctionForSymbolLookup"), std::string::npos);
}

TEST(PprofSocket, ReplacesOldFileAndListensWithMode0600) {
  char tmpl[] = "/tmp/pprof_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/sub/nbk_todo.sock";
  std::filesystem::create_directories(dir + "/sub");
  // A stale regular file at the socket path, which ListenPProfOnUnix must unlink before it can
  // bind there.
  std::FILE* old = std::fopen(path.c_str(), "w");
  std::fputs("stale", old);
  std::fclose(old);

  // Detached because no stop token is passed, so the server runs until the test process ends.
  std::thread([path] { ListenPProfOnUnix(path, {"prog"}); }).detach();
  // The socket file appears at bind, before its mode is set and before it
  // listens: wait for all three.
  struct stat st {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  int fd = -1;
  // Up to 500 tries 10 ms apart, about 5 s, for the socket to exist, have mode 0600 and accept.
  for (int i = 0; i < 500; ++i) {
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
      ::close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_GE(fd, 0) << "never accepted a connection";
  // Connection: close makes the server close after the response, so the read loop ends at end of
  // file.
  std::string req = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  // The command line starts the body directly after the blank line that ends the headers.
  EXPECT_NE(got.find("\r\n\r\nprog"), std::string::npos) << got;
}

TEST(PprofSocket, ListenFailureIsPrintedAndReturns) {
  testing::internal::CaptureStdout();
  // A path under a regular file cannot be made or listened on.
  char tmpl[] = "/tmp/pprof_file_XXXXXX";
  // A regular file, so a path beneath it can be neither created as a directory nor bound.
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  std::string path = std::string(tmpl) + "/x.sock";
  ListenPProfOnUnix(path, {"prog"});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("can't listen on " + path + " err:", 0), 0u) << out;
  ::unlink(tmpl);
}

}  // namespace
}  // namespace taskwren::pprof
