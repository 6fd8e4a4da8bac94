/*
 * Serves runtime-profiling endpoints under /debug/pprof/ on an HTTP router and runs that router on
 * a Unix socket. RegisterHandlers installs one GET route that dispatches on the path tail and one
 * POST route for symbol look-ups; both share a lazily loaded symbol table and a command-line
 * answer built once. A CPU profile request claims a process-wide flag, has the gperftools profiler
 * write into a fresh temporary file for the asked duration, then sends that file back, with scope
 * guards giving up the flag and deleting the file on every return path. ListenPProfOnUnix prepares
 * the socket path, listens and serves until its stop token fires.
 */
#include "libs/pprof/pprof.h"

#include <absl/cleanup/cleanup.h>
#include <gperftools/profiler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/http/server.h"
#include "libs/pprof/symbols.h"

namespace taskwren::pprof {
namespace {

constexpr const char* kTraceNotAvailable = "Execution traces are not available in this build\n";

// One CPU profile at a time: the profiler is process-wide.
std::atomic<bool> g_cpu_profiling{false};

// "seconds" as a positive decimal, else the default; bounded so the sleep
// cannot overflow.
std::chrono::seconds ProfileSeconds(const std::string& text) {
  // Examples: "7" gives 7 s; "", "0", "-3", "abc" and "5s" (p stops before the end) give the 30 s
  // default; "99999999999" parses as int64 and is clamped to 86400 s.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v <= 0) return kDefaultProfileSeconds;
  return std::chrono::seconds(std::min<int64_t>(v, kMaxProfileSeconds.count()));
}

void ServeCPUProfile(http::Context& c, const ProfileOptions& opts) {
  const std::chrono::seconds seconds = ProfileSeconds(c.Query("seconds"));
  // exchange returns the previous value, so only the request that flipped it from false goes on;
  // the losing request returns before the release guard exists and so never clears the running
  // profile's flag.
  if (g_cpu_profiling.exchange(true)) {
    c.Data(409, "text/plain; charset=utf-8", "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  // Declared before the file guard, so on return the file is removed first and the flag is freed
  // last.
  absl::Cleanup release = [] { g_cpu_profiling.store(false); };

  // mkstemp overwrites the XXXXXX in path's own buffer, so afterwards path names the file it
  // created.
  std::string path = (std::filesystem::temp_directory_path() / "taskwren-cpu-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    c.Data(500, "text/plain; charset=utf-8",
           std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n");
    return;
  }
  ::close(fd);
  absl::Cleanup remove = [&path] { ::unlink(path.c_str()); };

  // ProfilerStart returns zero when it could not start; the guards still delete the file and free
  // the flag.
  if (ProfilerStart(path.c_str()) == 0) {
    c.Data(500, "text/plain; charset=utf-8", "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  // Blocks this request's thread for the whole duration while the profiler samples the entire
  // process.
  opts.sleep(seconds);
  ProfilerStop();

  // The profile is read back whole only after ProfilerStop has flushed it to the file.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that failed without reaching end of file answers 500 rather than sending a partial
  // profile.
  if (!in.good() && !in.eof()) {
    c.Data(500, "text/plain; charset=utf-8", "Could not read the CPU profile\n");
    return;
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  // An attachment named "profile" makes a browser save the binary rather than show it.
  c.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", data);
}

}  // namespace

void RegisterHandlers(http::Router& router, std::vector<std::string> args, ProfileOptions profile) {
  // Callers that leave sleep empty get a real sleep; tests pass a hook instead.
  if (!profile.sleep) profile.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  // Read on the first look-up: the executable's symbols take a while to
  // load (seconds in a sanitizer build) and are held only once asked for,
  // so start-up and stop never wait for them.
  struct LazyTable {
    // once_flag can be neither copied nor moved, which is why the table lives behind a shared_ptr
    // shared by both route lambdas.
    std::once_flag once;
    SymbolTable table;
    const SymbolTable& Get() {
      std::call_once(once, [this] { table = SymbolTable::Load("/proc/self/exe"); });
      return table;
    }
  };
  auto table = std::make_shared<LazyTable>();
  auto cmdline = std::make_shared<std::string>(CmdlineAnswer(args));
  // The wildcard keeps the leading slash: "/debug/pprof/" yields "/" and "/debug/pprof/cmdline"
  // yields "/cmdline".
  router.GET("/debug/pprof/*name", [table, cmdline, profile](http::Context& c) {
    std::string name = c.Param("name");
    if (name == "/") {
      c.Data(200, "text/html; charset=utf-8", IndexPage());
    } else if (name == "/cmdline") {
      c.SetHeader("X-Content-Type-Options", "nosniff");
      c.Data(200, "text/plain; charset=utf-8", *cmdline);
    } else if (name == "/symbol") {
      c.SetHeader("X-Content-Type-Options", "nosniff");
      // The GET form takes its addresses from the raw query, e.g.
      // "/debug/pprof/symbol?0x401000+0x401010".
      c.Data(200, "text/plain; charset=utf-8", SymbolAnswer(table->Get(), c.RawQuery()));
    } else if (name == "/profile") {
      ServeCPUProfile(c, profile);
    } else if (name == "/trace") {
      c.Data(501, "text/plain; charset=utf-8", kTraceNotAvailable);
    } else {
      c.Data(404, "text/plain; charset=utf-8", "Unknown profile\n");
    }
  });
  // The POST form reads the same '+'-separated address list from the body.
  router.POST("/debug/pprof/symbol", [table](http::Context& c) {
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.Data(200, "text/plain; charset=utf-8", SymbolAnswer(table->Get(), c.Body()));
  });
}

void ListenPProfOnUnix(const std::string& path, std::vector<std::string> args, std::stop_token stop) {
  ::unlink(path.c_str());
  // The socket's folder, made as the rest of the run tree is (0755); a
  // failure shows in the listen error below.
  if (const auto dir = std::filesystem::path(path).parent_path(); !dir.empty()) {
    // The error_code overloads keep a failure here from throwing; it surfaces later as the listen
    // error.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      // Only the deepest directory gets 0755; any parents created along the way keep the mode
      // create_directories gave them.
      if (!ec) ::chmod(dir.c_str(), 0755);
    }
  }
  http::Router router;
  // Default ProfileOptions, so CPU profiles here use the real sleep.
  RegisterHandlers(router, std::move(args));
  http::ServerOptions opts;
  opts.io_threads = 1;
  opts.workers = 2;
  opts.thread_name = "pprof";
  http::Server server(router, opts);
  // Mode 0600 leaves the socket usable only by its owner.
  if (Status st = server.ListenUnix(path, 0600); !st) {
    std::printf("can't listen on %s err:%s\n", path.c_str(), st.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  // The callback stops the server when stop is requested, which makes Run return; a default
  // stop_token can never be stopped, so then Run serves until the process ends.
  std::stop_callback stopping(stop, [&server] { server.Stop(); });
  server.Run();
}

}  // namespace taskwren::pprof
