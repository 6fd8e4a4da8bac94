#pragma once
// The HTTP/1.1 server: I/O loops accept connections, parse requests and
// run each request's handler chain on the thread that read it, with no
// hand-over between threads. Handlers may block (the database): a loop
// whose thread is held up by one for more than a few milliseconds is taken
// over by an idle thread, so the loop's other connections go on. Every
// response carries Date and Content-Length (none for 1xx/204/304); there
// is no Server header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace taskwren::http {

class Router;
namespace detail {
struct ServerImpl;
}

// A request body must keep coming: one with no byte for kBodyStallTimeout,
// or with fewer than kBodyMinRate bytes a second over a kBodyRateWindow, is
// answered 408 and closed. A phone on poor Wi-Fi sends far more; a sender
// that declares a large body and trickles it does not hold its connection.
constexpr std::chrono::milliseconds kBodyStallTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kBodyRateWindow = std::chrono::seconds(60);
constexpr size_t kBodyMinRate = 1024;  // bytes a second
// A body may not take long as a whole either: after its first
// kBodyAverageGrace it must have brought kBodyMinAverage bytes a second on
// average, so that a steady trickle cannot hold room for hours.
constexpr std::chrono::milliseconds kBodyAverageGrace = std::chrono::seconds(30);
constexpr size_t kBodyMinAverage = 32 << 10;

struct ServerOptions {
  int io_threads = 0;  // I/O loops; 0: one per usable CPU, at most 64
  // Threads beyond the loops' own, started as first needed: they take over
  // loops held up by a blocking handler, so this many handlers may block at
  // once.
  int workers = 64;
  size_t max_header_bytes = 1 << 20;      // larger header: 431
  size_t default_body_limit = 32 << 20;   // per route: Route::BodyLimit; larger: 413
  // From a request's first byte to the end of its header, and for each
  // piece of a response write.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // The body's progress rule (see kBodyStallTimeout); a response must be
  // read by the same rule, or it is cut off.
  std::chrono::milliseconds body_stall_timeout = kBodyStallTimeout;
  std::chrono::milliseconds body_rate_window = kBodyRateWindow;
  size_t body_min_rate = kBodyMinRate;
  std::chrono::milliseconds body_average_grace = kBodyAverageGrace;
  size_t body_min_average = kBodyMinAverage;  // 0: no bound on the whole
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Request body bytes held at once over all connections, charged as they
  // arrive. A body whose declared length does not fit in what is left, or
  // whose next bytes would pass it, answers 503 with Retry-After; bodies
  // above 64 KB may use all but an eighth of it, so small requests still
  // pass while uploads fill it. Keep it above the largest route body limit.
  // Each body is counted for its user too (X-Zt-User-Id, else the peer's
  // address): when a body does not fit and the user holding the most holds
  // more than half, that user's slowest body is answered 503 and closed.
  size_t body_budget = size_t{160} << 20;
  // Open connections; 0: below the open-file limit at Run. Past it the
  // longest idle connection is closed first (then the slowest request
  // still being read; a connection that has sent nothing yet counts from
  // its accept), so a flood of idle or half-read requests never locks out
  // a new client.
  size_t max_connections = 0;
  // The name of the server's threads (at most 15 bytes are kept).
  std::string thread_name = "http";
  // Where the server reports exceptions that escaped every handler.
  std::FILE* error_log = stderr;
};

// Raises the soft open-file limit to the hard one; gives the limit now in
// force (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();

class Server {
 public:
  // The router must outlive the server; its registration ends at Run.
  explicit Server(Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. host "" listens on 0.0.0.0 and, when available, on
  // :: as well; port 0 picks a free port (see Port). Fails when the address
  // is taken or cannot be resolved.
  Status Listen(std::string_view host, uint16_t port);
  // Listens on a Unix socket at path (a stale socket file there is
  // replaced) with the file mode set to `mode`; the file is removed at Stop.
  Status ListenUnix(const std::string& path, unsigned mode);
  // The TCP port of the first Listen (0 before).
  uint16_t Port() const;

  // Serves until Stop; returns at once when Stop came first.
  void Run();
  // Makes Run return: stops accepting, drops open connections, waits for
  // running handlers. Callable from any thread (not from a signal handler).
  void Stop();

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace taskwren::http
