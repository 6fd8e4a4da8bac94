#pragma once
// Generic middleware: the access logger and exception recovery.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/adaptive_mutex.h"
#include "libs/http/context.h"

namespace taskwren::http {

// After the rest of the chain, writes one line per request:
//   YYYY/MM/DD HH:MM:SS | STS | LATENCY | CLIENTIP | METHOD "PATH"
// (local time; status 3 wide, latency right-aligned in 13, client IP
// right-aligned in 15, method left-aligned in 7; PATH is the decoded path
// plus "?" and the raw query, double-quoted with escapes). Requests whose
// decoded path equals one of skip_paths exactly are not logged.
// Errors recorded with RecordError follow the line, one per line, as
// "Error #01: message".
Handler Logger(std::vector<std::string> skip_paths, std::FILE* out = stdout);

// Where the access lines go: request threads only copy their line into one
// in-memory buffer (order kept, never split); a thread of its own writes
// and flushes it to out a short while after the first pending line, or at
// once when much is pending. When the pending bytes reach the cap (out
// blocks), appending waits. Pending lines are written when it is destroyed,
// at exit and when a signal ends the process (log::AddExitFlush). The
// thread is "access-log"; when it cannot start (logged), each append
// writes its lines itself.
struct AccessLogOptions {
  std::chrono::milliseconds delay{100};
  size_t soon_bytes = 64 << 10;  // written at once past this
  size_t cap_bytes = 4 << 20;    // appending waits at this
};
class AccessLog {
 public:
  explicit AccessLog(std::FILE* out, AccessLogOptions opts = {});
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Whole lines, each ending in "\n".
  void Append(std::string_view lines);
  // Returns once everything appended before the call is written and out
  // flushed.
  void Flush();

 private:
  void Run();

  std::FILE* out_;
  const AccessLogOptions opts_;
  // Held by appenders for a copy: spins rather than sleeps.
  AdaptiveMutex mu_;
  std::condition_variable_any writer_cv_, room_cv_, done_cv_;
  std::string pending_;  // guarded by mu_
  uint64_t appended_ = 0, written_ = 0;  // bytes, ever
  int blocked_ = 0, flushers_ = 0;
  bool stop_ = false;
  int exit_flush_ = -1;
  std::jthread thread_;  // not joinable: appenders write
};
Handler Logger(std::vector<std::string> skip_paths, std::shared_ptr<AccessLog> out);

// Records an error on the request for its access-log line.
void RecordError(Context& c, std::string message);
std::vector<std::string> RecordedErrors(const Context& c);

// Catches any exception escaping the rest of the chain, writes
//   YYYY/MM/DD HH:MM:SS [Recovery] panic recovered: METHOD PATH: WHAT
// to err and answers 500 (status only) unless a response was written.
Handler Recovery(std::FILE* err = stderr);

// Duration text as the access line shows it: "0s", "850ns", "12.5µs",
// "1.234567ms", "2.5s", "1m3.25s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted with backslash escapes for quotes, backslashes, control
// characters and invalid UTF-8 (printable Unicode kept).
std::string QuoteString(std::string_view s);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalTimestamp(std::chrono::system_clock::time_point t);

}  // namespace taskwren::http
