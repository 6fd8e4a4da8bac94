/*
 * Tests the access logger's line format, AccessLog's buffering, ordering and back-pressure,
 * recovery from exceptions, and the duration, timestamp and quoting text. Capture pairs an
 * in-memory FILE from open_memstream with an AccessLog over it: written() shows only what already
 * reached the FILE, text() flushes the log first. Requests go through Router::Serve built by
 * MakeReq, and most checks match the produced lines with regexes.
 */
#include "libs/http/middleware.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/http/router.h"
#include "libs/log/log.h"

namespace taskwren::http {
namespace {

// The default remote address shows in the client IP column as host only, 192.0.2.1.
Request MakeReq(std::string method, std::string target, std::vector<HeaderField> headers = {},
                std::string remote = "192.0.2.1:1234") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.remote_addr = std::move(remote);
  return r;
}

// A FILE* whose contents can be read back, and an access log over it.
class Capture {
 public:
  // buf_ and size_ are declared before f_, so their initializers run before open_memstream stores
  // into them.
  explicit Capture(AccessLogOptions opts = {})
      : f_(open_memstream(&buf_, &size_)), log_(std::make_shared<AccessLog>(f_, opts)) {}
  ~Capture() {
    // The log goes first so its destructor writes pending lines into f_ while the stream is still
    // open; buf_ is freed only after fclose.
    log_.reset();
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::shared_ptr<AccessLog> log() { return log_; }
  void DropLog() { log_.reset(); }
  // What reached the FILE, without flushing the access log first.
  std::string written() {
    // fflush updates buf_ and size_ to the stream's current contents.
    std::fflush(f_);
    return std::string(buf_, size_);
  }
  std::string text() {
    if (log_) log_->Flush();
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* f_;
  std::shared_ptr<AccessLog> log_;
};

TEST(Logger, LineShape) {
  Capture out;
  Router r;
  r.Use(Logger({}, out.log()));
  r.GET("/items/:id", [](Context& c) { c.String(201, "ok"); });
  // The path appears decoded while the query stays raw, as the first regex expects.
  r.Serve(MakeReq("GET", "/items/%E4%B8%AD?q=1&x=%22", {}, "10.1.2.3:999"));
  // A bracketed IPv6 peer shows as "::1", right-aligned in 15.
  r.Serve(MakeReq("DELETE", "/missing", {}, "[::1]:1"));

  std::string text = out.text();
  std::regex line1(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 201 \| {0,12}[0-9.]+(ns|µs|ms|s) \|        10\.1\.2\.3 \| GET     "/items/中\?q=1&x=%22"\n)");
  std::regex line2(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 404 \| {0,12}[0-9.]+(ns|µs|ms|s) \|             ::1 \| DELETE  "/missing"\n)");
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  std::string first = text.substr(0, nl + 1), second = text.substr(nl + 1);
  EXPECT_TRUE(std::regex_match(first, line1)) << first;
  EXPECT_TRUE(std::regex_match(second, line2)) << second;
  // The latency column is 13 characters wide (µ counts as one).
  size_t bar1 = first.find(" | ", first.find(" | ") + 3);
  size_t bar2 = first.find(" | ", bar1 + 3);
  std::string latency = first.substr(bar1 + 3, bar2 - bar1 - 3);
  size_t runes = 0;
  for (unsigned char ch : latency) runes += (ch & 0xC0) != 0x80;
  EXPECT_EQ(runes, 13u) << latency;
}

TEST(Logger, RecordedErrorsFollowTheLine) {
  Capture out;
  Router r;
  r.Use(Logger({}, out.log()));
  r.GET("/members", [](Context& c) {
    RecordError(c, "first");
    RecordError(c, "second");
    c.AbortWithStatus(500);
  });
  r.Serve(MakeReq("GET", "/members"));
  std::string text = out.text();
  // Errors come right after their line, in the order recorded.
  EXPECT_NE(text.find("GET     \"/members\"\nError #01: first\nError #02: second\n"), std::string::npos) << text;
}

TEST(Logger, SkipsExactPathsOnly) {
  Capture out;
  Router r;
  r.Use(Logger({"/sync", "/ntp"}, out.log()));
  // A catch-all route, so every target is served and logged unless skipped.
  r.Any("/*any", [](Context& c) { c.Status(200); });
  for (std::string t : {"/sync", "/sync?x=1", "/ntp", "/sync/x", "/syn", "/ntp/"}) {
    r.Serve(MakeReq("GET", t));
  }
  std::string text = out.text();
  EXPECT_EQ(text.find("\"/sync\""), std::string::npos);
  EXPECT_EQ(text.find("\"/sync?x=1\""), std::string::npos);
  EXPECT_EQ(text.find("\"/ntp\""), std::string::npos);
  // Longer, shorter and slash-ended variants of a skipped path are still logged.
  EXPECT_NE(text.find("\"/sync/x\""), std::string::npos);
  EXPECT_NE(text.find("\"/syn\""), std::string::npos);
  EXPECT_NE(text.find("\"/ntp/\""), std::string::npos);
}

// Requests served on many threads at once: every line arrives once, whole,
// and each thread's lines in the order it served them. The small buffer
// sizes make the writer swap buffers and appenders wait for room often.
TEST(AccessLog, ManyThreadsEveryLineOnceWholeAndInOrder) {
  struct Case {
    std::string name;
    AccessLogOptions opts;
  } cases[] = {
      {"defaults", {}},
      {"tiny buffers", {std::chrono::milliseconds(1), 300, 2000}},
  };
  constexpr int kThreads = 8, kLines = 3000;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capture out(tc.opts);
    {
      Router r;
      r.Use(Logger({}, out.log()));
      r.GET("/t/:thread/:line", [](Context& c) { c.Status(200); });
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&r, t] {
          for (int i = 0; i < kLines; ++i) r.Serve(MakeReq("GET", "/t/" + std::to_string(t) + "/" + std::to_string(i)));
        });
      }
      for (auto& th : threads) th.join();
    }
    // Dropping the last owner joins the writer after it writes everything, so written() needs no
    // Flush.
    out.DropLog();  // the last owner goes: what is pending is written
    const std::string text = out.written();
    const std::regex shape(
        R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| 200 \| +[0-9.]+(ns|µs|ms|s) \|       192\.0\.2\.1 \| GET     "/t/(\d)/(\d+)")re");
    std::vector<int> next(kThreads, 0);
    size_t lines = 0, pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << "last line cut: " << text.substr(pos);
      const std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      std::smatch m;
      // m[1] is the unit, m[2] the thread index and m[3] the line number.
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      const int t = std::stoi(m[2].str()), i = std::stoi(m[3].str());
      ASSERT_LT(t, kThreads);
      // Each thread's lines must appear exactly once and consecutively numbered.
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or repeated";
      ++next[t];
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
  }
}

// Request threads never write to the FILE themselves: the lines wait in
// memory for the writer, which writes them after the delay, at once past
// the size threshold, on Flush, on the exit flushes and on destruction.
TEST(AccessLog, WhenPendingLinesReachTheFile) {
  // A one-hour delay makes the timer never fire, so only the event under test writes.
  const auto kNever = std::chrono::hours(1);
  const std::string line = "a whole line\n";
  {
    // soon_bytes of 1 MiB keeps two short lines from being written early.
    Capture out({kNever, 1 << 20, 4 << 20});
    out.log()->Append(line);
    out.log()->Append(line);
    // written() does not flush the log, so empty output shows the lines are still in memory.
    EXPECT_EQ(out.written(), "");
    out.DropLog();
    EXPECT_EQ(out.written(), line + line) << "destruction writes what is pending";
  }
  {
    Capture out({kNever, 1 << 20, 4 << 20});
    out.log()->Append(line);
    log::RunExitFlushes();  // what exit and the termination signal thread run
    EXPECT_EQ(out.written(), line);
    out.log()->Append(line);
    out.log()->Flush();
    EXPECT_EQ(out.written(), line + line);
  }
  {
    // soon_bytes 64 with 13-byte lines: the fifth append goes from 52 to 65 bytes and wakes the
    // writer.
    Capture out({kNever, 64, 4 << 20});
    for (int i = 0; i < 5; ++i) out.log()->Append(line);  // 65 bytes: past 64
    std::string got;
    // Polls every 10 ms for up to 5 s.
    for (int i = 0; i < 500 && got.size() < 5 * line.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = out.written();
    }
    EXPECT_EQ(got.size(), 5 * line.size()) << "written without waiting for the delay";
  }
  {
    // 20 ms delay with a 1 MiB threshold, so only the delay can cause the write.
    Capture out({std::chrono::milliseconds(20), 1 << 20, 4 << 20});
    out.log()->Append(line);
    std::string got;
    for (int i = 0; i < 500 && got.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = out.written();
    }
    EXPECT_EQ(got, line) << "written a short while after the first pending line";
  }
}

// Out is a pipe nobody reads: once the cap is pending, appending waits
// (memory stays bounded, nothing is dropped); once the pipe is read, every
// line arrives in order.
TEST(AccessLog, BlockedOutputMakesAppendersWaitAtTheCap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // F_GETPIPE_SZ gives the pipe's capacity in bytes, used in the memory bound below.
  const long pipe_bytes = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(pipe_bytes, 0);
  std::FILE* w = ::fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  // Delay 1 ms, soon 4 KiB, cap 32 KiB.
  AccessLogOptions opts{std::chrono::milliseconds(1), 4 << 10, 32 << 10};
  auto log = std::make_shared<AccessLog>(w, opts);

  constexpr int kLines = 40000;  // 4 MB: far more than the pipe and the cap
  auto numbered = [](int i) {
    char buf[128];
    // Each line is 8 digits, a space, 90 zeros and a newline: 100 bytes, so 40000 lines are 4 MB.
    std::snprintf(buf, sizeof buf, "%08d %090d\n", i, 0);
    return std::string(buf);
  };
  const size_t line_bytes = numbered(0).size();
  std::atomic<int> appended{0};
  std::thread appender([&] {
    for (int i = 0; i < kLines; ++i) {
      log->Append(numbered(i));
      appended.store(i + 1);
    }
  });
  // Wait until the appender stops making progress.
  int last = -1;
  // Polls every 20 ms until the count stops changing between polls or everything is appended, for
  // at most 10 s.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = appended.load();
    if (now == last || now == kLines) break;
    last = now;
  }
  const size_t held = static_cast<size_t>(appended.load()) * line_bytes;
  // In the pipe, in the FILE's buffer, being written, pending.
  const size_t bound = static_cast<size_t>(pipe_bytes) + BUFSIZ + 2 * (opts.cap_bytes + line_bytes);
  EXPECT_LT(appended.load(), kLines) << "appending never waited";
  EXPECT_LE(held, bound) << "more than the cap was held in memory";

  std::string got;
  // Draining the pipe unblocks the writer and then the appender.
  std::thread reader([&] {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  appender.join();
  // Destroying the log joins the writer after it writes everything; fclose then flushes and closes
  // the write end so read returns 0.
  log.reset();
  std::fclose(w);  // the reader sees the end
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), kLines * line_bytes);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(got.compare(static_cast<size_t>(i) * line_bytes, line_bytes, numbered(i)), 0) << i;
  }
}

TEST(LocalTimestamp, SameTextAsTheCLibrary) {
  using namespace std::chrono;
  const auto base = system_clock::now();
  // Twice within a second (the cached text) and across seconds.
  for (auto t : {base, base + milliseconds(1), base + seconds(1), base - hours(24 * 200), base + seconds(1)}) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &tm);
    EXPECT_EQ(LocalTimestamp(t), want);
  }
}

TEST(Recovery, ExceptionBecomes500AndReport) {
  Capture err;
  Capture log;
  Router r;
  r.Use(Logger({}, log.log()));
  r.Use(Recovery(err.file()));
  // The header set before the throw does not show: the answer is a bare 500 with an empty body.
  r.GET("/boom", [](Context& c) {
    c.SetHeader("X-Partial", "1");
    throw std::runtime_error("kaboom");
  });
  // A thrown int is not a std::exception and takes the catch-all.
  r.GET("/odd", [](Context&) { throw 42; });
  r.GET("/late", [](Context& c) {
    c.JSON(201, "{}");
    throw std::runtime_error("after write");
  });

  Response boom = r.Serve(MakeReq("GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_NE(err.text().find("[Recovery] panic recovered: GET /boom: kaboom\n"), std::string::npos)
      << err.text();
  // Logger is registered before Recovery, so it runs outside it and logs the 500.
  EXPECT_NE(log.text().find("| 500 |"), std::string::npos);  // the outer logger saw the 500

  EXPECT_EQ(r.Serve(MakeReq("GET", "/odd")).status, 500);
  EXPECT_NE(err.text().find("GET /odd: unknown exception"), std::string::npos);

  // A response written before the throw keeps its status and body.
  Response late = r.Serve(MakeReq("GET", "/late"));
  EXPECT_EQ(late.status, 201);
  EXPECT_EQ(late.body, "{}");
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1us, "1µs"},
      {12500ns, "12.5µs"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {61500ms, "1m1.5s"},
      {hours(2), "2h0m0s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(QuoteString, Escapes) {
  EXPECT_EQ(QuoteString("plain/path?q=1"), "\"plain/path?q=1\"");
  EXPECT_EQ(QuoteString("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  // Control bytes, DEL and a byte that is not valid UTF-8 are all written as \x escapes.
  EXPECT_EQ(QuoteString(std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(QuoteString("\xe4\xb8\xad\xe2\x80\xa8"), "\"\xe4\xb8\xad\\u2028\"");
}

}  // namespace
}  // namespace taskwren::http
