// The statement log: failed and slow statements (every one in debug mode),
// one whole entry per call to the handle's sink, under one lock, with the
// statement's text (placeholders, never bound values), its time and rows.
#include <fmt/format.h>
#include <time.h>

#include <cstdio>
#include <ctime>

#include "libs/orm/internal.h"

namespace taskwren::orm::detail {

void DBState::Log(std::string_view entry) {
  std::lock_guard lk(log_mu);
  if (opts.log_sink) {
    opts.log_sink(entry);
  } else {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
  }
}

std::string LogStamp() {
  std::time_t t = std::time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void StatementLog::Done(std::string_view sql, int64_t rows, const Error* err) const {
  DBState* db = SessionAccess::db(s_);
  if (db == nullptr) return;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  bool failed = err != nullptr && !IsNotFound(*err);
  bool slow = db->opts.slow_threshold.count() > 0 && elapsed >= db->opts.slow_threshold;
  bool all = SessionAccess::debug(s_) || db->opts.log_statements;
  if (!failed && !slow && !all) return;
  std::string entry = "\r\n" + LogStamp() + " ";
  if (failed) {
    entry += "[error] " + err->message();
  } else if (slow) {
    entry += fmt::format("[warn] slow statement >= {}ms", db->opts.slow_threshold.count());
  } else {
    entry += "[debug]";
  }
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string shown = rows < 0 ? "-" : std::to_string(rows);
  entry += fmt::format("\n[{:.3f}ms] [rows:{}] {}\n", ms, shown, sql);
  db->Log(entry);
}

}  // namespace taskwren::orm::detail
