#pragma once
// Generic middleware: the access logger and exception recovery.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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
