#pragma once
// Two kinds of logging: the plain logger ("YYYY/MM/DD HH:MM:SS message" on
// standard error, values joined by single spaces) and a registry of named,
// leveled loggers writing structured entries with key-value fields.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/error.h"

namespace taskwren::log {

// Plain logger ---------------------------------------------------------------

// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" (local time) as one write.
void Print(std::string_view message);
void PrintTo(std::FILE* out, std::string_view message);

namespace detail {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, const Error& e) { out.append(e.message()); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T>
  requires std::is_arithmetic_v<T>
void Append(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
}  // namespace detail

// Values joined by single spaces.
template <class... A>
void Println(const A&... values) {
  std::string line;
  bool first = true;
  ((first ? void(first = false) : line.push_back(' '), detail::Append(line, values)), ...);
  Print(line);
}

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Print(fmt::format(f, std::forward<A>(args)...));
}

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards; call it first in main. A thread of its own,
// "signals", waits for them. On one, without a stop set (OnTermination)
// it runs the exit flushes (below), flushes the buffered standard output and
// error, and lets the signal end the process. With a stop set it runs it and
// waits up to its grace for main to reach EndTermination, and past the grace
// ends the process as without one. An error when the thread cannot start
// (the signals are then left unblocked).
Status FlushOutputOnTermination();
// What a termination signal does first from now on: asks the process to stop
// (say, makes the server's Run return). Null: nothing, the signal ends the
// process at once. It runs on the signal thread; replacing it waits for a
// running one.
void OnTermination(std::function<void()> stop, std::chrono::milliseconds grace);
// Main's last call, once everything it started has ended: joins the signal
// thread, and when a signal came, ends the process by it as above, so a
// supervisor sees how it ended. Otherwise gives `code`.
int EndTermination(int code);

// Output buffered outside stdio (the access lines) registers a function
// that writes it out; it runs before standard output and error are flushed
// when a signal ends the process (see above), and at normal exit. At most
// kMaxExitFlushes at once: AddExitFlush gives -1 when all are taken. The
// function must not add or remove exit flushes itself.
inline constexpr int kMaxExitFlushes = 32;
int AddExitFlush(std::function<void()> flush);
// After it returns the function is not running and will not run.
void RemoveExitFlush(int handle);
// Runs every registered function (what the signal thread and exit do).
void RunExitFlushes();

// Named leveled loggers ------------------------------------------------------

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const taskwren::Error& e) : key(k), value(e.message()) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

class Logger {
 public:
  Logger(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}
  const std::string& name() const { return name_; }
  Level level() const { return level_; }
  void SetLevel(Level l) { level_ = l; }
  bool Enabled(Level l) const { return l >= level_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields = {});
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::Debug, msg, fields); }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::Info, msg, fields); }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::Warn, msg, fields); }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) { Log(Level::Error, msg, fields); }
  void SetOutput(std::FILE* out) { out_ = out; }

 private:
  std::string name_;
  std::FILE* out_;
  volatile Level level_ = Level::Info;
};

// Registers (or returns) the logger of that name; writes to standard error.
Logger& Named(std::string_view name);
std::vector<std::string> Names();  // sorted
void SetAllLevels(Level l);
// Sets every registered logger whose name matches the RE2 pattern (partial
// match) to the level. An invalid pattern is an error and changes nothing.
Status SetLevelsMatching(std::string_view pattern, Level l);
std::string_view LevelName(Level l);

}  // namespace taskwren::log
