#include "libs/http/middleware.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <exception>
#include <memory>

#include "libs/text/quote.h"

namespace taskwren::http {
namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) before `w`; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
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

size_t RuneCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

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
  uint64_t u = neg ? 0 - static_cast<uint64_t>(signed_ns) : static_cast<uint64_t>(signed_ns);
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
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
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
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string QuoteString(std::string_view s) { return text::Quote(s); }

std::string LocalTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

namespace {
// Access lines go into the stream's buffer; this flushes it a short while
// after the first unflushed line (a few flushes a second under load instead
// of one per line), when the logger goes away, and the process's exit
// flushes the rest (see log::FlushOutputOnTermination for signals).
class AccessFlusher {
 public:
  explicit AccessFlusher(std::FILE* out) : out_(out), thread_([this] { Loop(); }) {}
  AccessFlusher(const AccessFlusher&) = delete;
  AccessFlusher& operator=(const AccessFlusher&) = delete;
  ~AccessFlusher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Written() {
    if (dirty_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lk(mu_);
      dirty_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || dirty_.load(std::memory_order_relaxed); });
      if (!stop_) cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return stop_; });
      dirty_.store(false, std::memory_order_relaxed);
      lk.unlock();
      std::fflush(out_);
      lk.lock();
      if (stop_) return;
    }
  }
  std::FILE* out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> dirty_{false};
  bool stop_ = false;
  std::thread thread_;
};
}  // namespace

Handler Logger(std::vector<std::string> skip_paths, std::FILE* out) {
  auto skip = std::make_shared<const std::vector<std::string>>(std::move(skip_paths));
  auto flusher = std::make_shared<AccessFlusher>(out);
  return [skip, out, flusher](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    if (std::find(skip->begin(), skip->end(), c.Path()) != skip->end()) return;
    const auto end = std::chrono::steady_clock::now();
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    if (latency > std::chrono::minutes(1)) {
      latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    }
    std::string path(c.Path());
    if (!c.RawQuery().empty()) {
      path += '?';
      path += c.RawQuery();
    }
    char status[16];
    std::snprintf(status, sizeof status, "%3d", c.ResponseStatus());
    std::string line = LocalTimestamp(std::chrono::system_clock::now());
    line += " | ";
    line += status;
    line += " | ";
    PadLeft(line, FormatDuration(latency), 13);
    line += " | ";
    PadLeft(line, c.ClientIP(), 15);
    line += " | ";
    PadRight(line, c.Method(), 7);
    line += ' ';
    line += QuoteString(path);
    line += '\n';
    const std::vector<std::string> errors = RecordedErrors(c);
    for (size_t i = 0; i < errors.size(); ++i) {
      char num[16];
      std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
      line += num;
      line += errors[i];
      line += '\n';
    }
    std::fwrite(line.data(), 1, line.size(), out);
    flusher->Written();
  };
}

namespace {
constexpr std::string_view kErrorsKey = "taskwren.http.errors";
}  // namespace

void RecordError(Context& c, std::string message) {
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
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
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
