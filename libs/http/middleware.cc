/*
 * Implements the access logger, the error list it prints, exception recovery and the duration and
 * timestamp text those lines use. The Logger handler times the rest of the chain, formats one line
 * into thread-local buffers and passes it to AccessLog::Append. AccessLog collects lines in
 * pending_ under mu_, and its own thread (Run) swaps that buffer out and writes it to the FILE
 * without holding the lock. Flush waits until written_ reaches the byte count appended when it was
 * called. Recovery wraps Next in a try block, writes a report line to its own FILE and sets status
 * 500.
 */
#include "libs/http/middleware.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <exception>
#include <memory>

#include "libs/base/thread.h"
#include "libs/log/log.h"
#include "libs/text/quote.h"

namespace taskwren::http {
namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) before `w`; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // print turns on at the first nonzero digit from the right, so trailing zeros are dropped:
  // v=12500, prec=3 writes "5" and '.', leaving rest=12, which gives "12.5" once FmtInt runs.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Digits are written right to left so they end just before w; zero needs its own case because the
// loop would write nothing.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multibyte character such as
// the micro sign counts as one column.
size_t RuneCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Width is counted in characters; text longer than the width is appended whole, not cut.
void PadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t signed_ns = d.count();
  const bool neg = signed_ns < 0;
  // Negating in unsigned arithmetic also covers the most negative int64 value, which has no
  // positive int64 counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(signed_ns) : static_cast<uint64_t>(signed_ns);
  // Below one second a single unit is used: under 1000 is ns with no fraction, under 10^6 is µs
  // with 3 fraction digits, otherwise ms with 6. For 1234567 the ms branch writes "234567" and
  // '.', then FmtInt writes "1": "1.234567ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so B5 is stored before C2 to read C2 B5 front to back.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    // From one second up: 9 fraction digits of seconds, then seconds mod 60, minutes mod 60 and
    // hours. 61.5s gives ".5", "1", 'm', "1": "1m1.5s"; 7200s gives "0", "0m", "2h": "2h0m0s".
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  // The sign goes on last because the text is built right to left.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string QuoteString(std::string_view s) { return text::Quote(s); }

namespace {

// localtime_r takes the C library's time-zone lock; under load every request
// thread would queue on it for the same second. Each thread keeps the text
// of the last second it formatted.
void AppendLocalTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  struct Cached {
    std::time_t second = -1;
    size_t size = 0;
    char text[32];
  };
  // Per thread, so no lock is needed; second = -1 makes the first call format, and size == 0 also
  // reformats when strftime produced nothing.
  thread_local Cached cached;
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (tt != cached.second || cached.size == 0) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    cached.size = std::strftime(cached.text, sizeof cached.text, "%Y/%m/%d %H:%M:%S", &tm);
    cached.second = tt;
  }
  out.append(cached.text, cached.size);
}

// "%3d" without the format parser.
void AppendStatus(std::string& out, int status) {
  // Values outside 100..999 go through snprintf, so negative and longer numbers print in full; in
  // range the three digits are written directly.
  if (status < 100 || status > 999) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%3d", status);
    out.append(buf, static_cast<size_t>(std::max(n, 0)));
    return;
  }
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
}

// Key in the context's value store under which RecordError keeps a vector<string>.
constexpr std::string_view kErrorsKey = "taskwren.http.errors";

}  // namespace

std::string LocalTimestamp(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendLocalTimestamp(out, t);
  return out;
}

AccessLog::AccessLog(std::FILE* out, AccessLogOptions opts) : out_(out), opts_(opts) {
  auto started = base::StartThread("access-log", [this](std::stop_token) { Run(); });
  // On failure thread_ stays not joinable, which Append and the destructor read as direct-write
  // mode; no exit flush is registered then.
  if (!started) {
    log::Println("ERROR access log:", started.error(), "; each request writes its own line");
    return;
  }
  thread_ = std::move(*started);
  // Lets pending lines be written when the process exits or is ended by a signal.
  exit_flush_ = log::AddExitFlush([this] { Flush(); });
}

AccessLog::~AccessLog() {
  if (!thread_.joinable()) return;
  // Unregistered first, so no exit flush calls Flush on this object while it is being torn down.
  log::RemoveExitFlush(exit_flush_);
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so Run's wait predicate cannot miss the change.
    stop_ = true;
  }
  writer_cv_.notify_one();
  // Run returns only once pending_ is empty, so lines pending at destruction are written before
  // the join returns.
  thread_.join();
}

void AccessLog::Append(std::string_view lines) {
  std::unique_lock lk(mu_);
  if (!thread_.joinable()) {
    // Under the mutex: lines stay whole and in order.
    std::fwrite(lines.data(), 1, lines.size(), out_);
    std::fflush(out_);
    return;
  }
  // The check comes before appending, so pending_ may exceed cap_bytes by up to one call's lines.
  if (pending_.size() >= opts_.cap_bytes) {
    // Out is not keeping up (a blocked pipe): wait as a blocking write
    // would, rather than drop lines or grow without bound.
    ++blocked_;
    room_cv_.wait(lk, [&] { return pending_.size() < opts_.cap_bytes; });
    --blocked_;
  }
  const size_t before = pending_.size();
  pending_.append(lines);
  appended_ += lines.size();
  // Only the append that makes pending_ non-empty (starting the delay) or crosses soon_bytes wakes
  // the writer. With soon_bytes 64 and 13-byte lines, the fifth append goes from 52 to 65 bytes
  // and wakes it.
  const bool wake = before == 0 || (before < opts_.soon_bytes && pending_.size() >= opts_.soon_bytes);
  lk.unlock();
  if (wake) writer_cv_.notify_one();
}

void AccessLog::Flush() {
  std::unique_lock lk(mu_);
  // The target is fixed here, so lines appended later do not lengthen the wait.
  const uint64_t target = appended_;
  if (written_ >= target) return;
  // A nonzero flushers_ ends the writer's delay wait early.
  ++flushers_;
  writer_cv_.notify_one();
  done_cv_.wait(lk, [&] { return written_ >= target; });
  --flushers_;
}

void AccessLog::Run() {
  // A buffer that grew past this in a burst is given back once written.
  const size_t keep = std::max<size_t>(opts_.soon_bytes * 2, 256 << 10);
  std::string writing;
  std::unique_lock lk(mu_);
  for (;;) {
    // First wait: until there is something to write or a stop.
    writer_cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
    // With stop_ set and pending_ empty everything is written; with lines still pending the loop
    // writes them first.
    if (pending_.empty()) return;  // stopping, all written
    // Second wait: lets lines gather for up to the delay, cut short by a stop, a Flush or
    // soon_bytes pending.
    writer_cv_.wait_for(lk, opts_.delay,
                        [&] { return stop_ || flushers_ > 0 || pending_.size() >= opts_.soon_bytes; });
    // The swap takes the whole batch at once and gives pending_ the previous round's emptied
    // buffer, so appenders reuse its capacity.
    writing.swap(pending_);
    // Read under the lock together with the swap, so written_ later equals exactly the bytes in
    // this batch.
    const uint64_t upto = appended_;
    // The swap emptied pending_, so appenders waiting at the cap can go on.
    if (blocked_ > 0) room_cv_.notify_all();
    // Writing without the lock lets appenders keep filling pending_ meanwhile.
    lk.unlock();
    std::fwrite(writing.data(), 1, writing.size(), out_);
    std::fflush(out_);
    writing.clear();
    if (writing.capacity() > keep) std::string().swap(writing);
    lk.lock();
    written_ = upto;
    // Flushers compare written_ with their own targets, so all of them are woken.
    if (flushers_ > 0) done_cv_.notify_all();
  }
}

Handler Logger(std::vector<std::string> skip_paths, std::FILE* out) {
  return Logger(std::move(skip_paths), std::make_shared<AccessLog>(out));
}

Handler Logger(std::vector<std::string> skip_paths, std::shared_ptr<AccessLog> out) {
  // Copies of the returned handler share one const list.
  auto skip = std::make_shared<const std::vector<std::string>>(std::move(skip_paths));
  return [skip, out](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    // Latency covers everything after this middleware in the chain.
    c.Next();
    // Matched on the decoded path only, so "/sync?x=1" is skipped like "/sync".
    if (std::find(skip->begin(), skip->end(), c.Path()) != skip->end()) return;
    const auto end = std::chrono::steady_clock::now();
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    // Over a minute the fraction is dropped: 61.5s becomes 61s and prints "1m1s".
    if (latency > std::chrono::minutes(1)) {
      latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    }
    // Each thread formats into buffers of its own, kept between requests.
    thread_local std::string path, line;
    path.assign(c.Path());
    if (!c.RawQuery().empty()) {
      path += '?';
      path += c.RawQuery();
    }
    line.clear();
    AppendLocalTimestamp(line, std::chrono::system_clock::now());
    line += " | ";
    AppendStatus(line, c.ResponseStatus());
    line += " | ";
    PadLeft(line, FormatDuration(latency), 13);
    line += " | ";
    PadLeft(line, c.ClientIP(), 15);
    line += " | ";
    PadRight(line, c.Method(), 7);
    line += ' ';
    text::AppendQuoted(line, path);
    line += '\n';
    // Numbered from 1 with two digits: "Error #01: ".
    if (const auto* errors = c.GetAs<std::vector<std::string>>(kErrorsKey)) {
      for (size_t i = 0; i < errors->size(); ++i) {
        char num[32];
        const int n = std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
        line.append(num, static_cast<size_t>(std::max(n, 0)));
        line += (*errors)[i];
        line += '\n';
      }
    }
    // May block when the log already holds its cap of pending bytes.
    out->Append(line);
    // A rare huge line (a long error) does not stay with the thread.
    constexpr size_t kKeep = 16 << 10;
    if (line.capacity() > kKeep) std::string().swap(line);
    if (path.capacity() > kKeep) std::string().swap(path);
  };
}

void RecordError(Context& c, std::string message) {
  // Each call copies the stored list, adds one message and stores the whole list again.
  std::vector<std::string> errors = RecordedErrors(c);
  errors.push_back(std::move(message));
  c.Set(std::string(kErrorsKey), std::move(errors));
}

std::vector<std::string> RecordedErrors(const Context& c) {
  const auto* errors = c.GetAs<std::vector<std::string>>(kErrorsKey);
  return errors ? *errors : std::vector<std::string>{};
}

Handler Recovery(std::FILE* err) {
  return [err](Context& c) {
    std::string what;
    // Returning on success skips the report; the catch-all also covers values that are not
    // std::exception, reported as "unknown exception".
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // Written and flushed straight to err, not through an AccessLog.
    std::string line = LocalTimestamp(std::chrono::system_clock::now());
    line += " [Recovery] panic recovered: ";
    line += c.Method();
    line += ' ';
    line += c.Path();
    line += ": ";
    line += what;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
    c.AbortWithStatus(500);
  };
}

}  // namespace taskwren::http
