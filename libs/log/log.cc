/*
 * Provides timestamped plain printing, a registry of named leveled loggers, exit-flush callbacks
 * and handling of termination signals. The registry, the exit flushes and the Termination state
 * are heap objects that are never destroyed, each guarded by its own mutex.
 * FlushOutputOnTermination blocks SIGTERM and SIGINT and starts a thread waiting in sigwait. On a
 * signal that thread runs the OnTermination stop and waits its grace for EndTermination, or else
 * runs the exit flushes and raises the signal again. EndTermination wakes and joins that thread,
 * and raises again any signal that came, so the exit status shows it.
 */
#include "libs/log/log.h"

#include <pthread.h>
#include <re2/re2.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/base/thread.h"

namespace taskwren::log {
namespace {

// localtime_r instead of localtime, so threads do not share a result buffer. If strftime finds the
// buffer too small it returns 0 and the stamp is empty.
std::string Stamp(const char* fmt_text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), fmt_text, &tm);
  return std::string(buf, n);
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};
Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive statics
  return *r;
}

bool NeedsQuote(std::string_view v) {
  // An empty value is quoted, so it shows as key="" rather than key=.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // Space and every control byte force quotes. Bytes at 0x80 and above do not.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendEscapedControls(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size());
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    // DEL (0x7f) is treated as a control and written as \x7f.
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // A tab is kept as is, unlike the other controls.
      case '\t': out.push_back('\t'); break;
      default: out += fmt::format("\\x{:02x}", u);
    }
  }
}

}  // namespace

void PrintTo(std::FILE* out, std::string_view message) {
  std::string line = Stamp("%Y/%m/%d %H:%M:%S");
  line.push_back(' ');
  // Messages carry request texts (paths, names, ids): a line break or other
  // control character in one must not start a forged line of its own. One
  // final line break is the line's end.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendEscapedControls(line, message);
  line.push_back('\n');
  // One write per line, flushed at once.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void Print(std::string_view message) { PrintTo(stderr, message); }

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for values outside the four enumerators.
  return "INFO";
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields) {
  // Checked first, so a disabled level costs no formatting.
  if (!Enabled(l)) return;
  std::string line = Stamp("%Y-%m-%dT%H:%M:%S%z");
  line.push_back(' ');
  line.append(LevelName(l));
  line.push_back(' ');
  line.append(name_);
  line.push_back(' ');
  line.append(msg);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    if (NeedsQuote(f.value)) {
      AppendQuoted(line, f.value);
    } else {
      line.append(f.value);
    }
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& Named(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.loggers.find(name);
  // Nothing here erases entries, so the returned reference stays valid.
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_unique<Logger>(std::string(name), stderr);
  Logger& ref = *logger;
  r.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

std::vector<std::string> Names() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> out;
  for (auto& [k, v] : r.loggers) out.push_back(k);
  return out;  // std::map keeps them sorted
}

void SetAllLevels(Level l) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& [k, v] : r.loggers) v->SetLevel(l);
}

Status SetLevelsMatching(std::string_view pattern, Level l) {
  RE2::Options opts;
  // Keeps RE2 from logging a bad pattern itself. The error is returned before the lock, so no
  // level changes.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) {
    return Fail("error parsing regexp: " + re.error());
  }
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& [k, v] : r.loggers) {
    if (RE2::PartialMatch(k, re)) v->SetLevel(l);
  }
  return {};
}

namespace {
struct ExitFlushes {
  std::mutex mu;  // held while they run, so removal waits for a running one
  std::array<std::function<void()>, kMaxExitFlushes> slots;
};
ExitFlushes& Flushes() {
  static ExitFlushes* f = new ExitFlushes();  // never destroyed: exit and the signal thread use it
  return *f;
}
}  // namespace

int AddExitFlush(std::function<void()> flush) {
  static std::once_flag at_exit;
  // atexit is registered once, on the first add.
  std::call_once(at_exit, [] { std::atexit(RunExitFlushes); });
  ExitFlushes& f = Flushes();
  std::lock_guard lock(f.mu);
  for (size_t i = 0; i < f.slots.size(); ++i) {
    if (!f.slots[i]) {
      f.slots[i] = std::move(flush);
      // The slot index is the handle. It is -1 when all slots are full.
      return static_cast<int>(i);
    }
  }
  return -1;
}

void RemoveExitFlush(int handle) {
  // Out-of-range handles, including -1 from a full AddExitFlush, are ignored.
  if (handle < 0 || handle >= kMaxExitFlushes) return;
  ExitFlushes& f = Flushes();
  std::lock_guard lock(f.mu);
  f.slots[static_cast<size_t>(handle)] = nullptr;
}

void RunExitFlushes() {
  ExitFlushes& f = Flushes();
  // mu is held while the flushes run, which is why a flush that adds or removes one would block on
  // the same mutex.
  std::lock_guard lock(f.mu);
  for (auto& flush : f.slots) {
    if (flush) flush();
  }
}

namespace {
// The termination signals and what the process does on one.
struct Termination {
  sigset_t set;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> stop;  // under mu, which is held while it runs
  std::chrono::milliseconds grace{0};
  int signal = 0;        // the one that came; under mu
  bool leaving = false;  // EndTermination was called; under mu
  std::jthread thread;
};
Termination& Term() {
  static Termination* t = new Termination();  // never destroyed: the signal thread uses it
  return *t;
}

// What the process did on a signal before it stopped in order: the pending
// output is written and the signal ends it.
[[noreturn]] void EndBySignal(Termination& t, int sig) {
  RunExitFlushes();
  std::fflush(stdout);
  std::fflush(stderr);
  // The default action is restored and the signals unblocked, so raise ends the process by that
  // signal. _Exit(128 + sig) runs only if raise returns.
  std::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &t.set, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

void WaitForSignal(Termination& t) {
  int sig = 0;
  if (sigwait(&t.set, &sig) != 0) return;
  std::unique_lock lk(t.mu);
  // mu is held from here, so OnTermination waits while stop runs.
  if (t.leaving) return;  // EndTermination's wake-up, or a signal too late to matter
  t.signal = sig;
  if (!t.stop) {
    lk.unlock();
    EndBySignal(t, sig);
  }
  t.stop();
  // wait_for releases mu while it waits. EndTermination sets leaving and notifies. If the grace
  // passes first, the process ends by the signal.
  if (!t.cv.wait_for(lk, t.grace, [&] { return t.leaving; })) {
    lk.unlock();
    EndBySignal(t, sig);
  }
}
}  // namespace

Status FlushOutputOnTermination() {
  Termination& t = Term();
  sigemptyset(&t.set);
  sigaddset(&t.set, SIGTERM);
  sigaddset(&t.set, SIGINT);
  // Blocked before the thread starts, so the new thread inherits the mask and only sigwait
  // receives them.
  if (pthread_sigmask(SIG_BLOCK, &t.set, nullptr) != 0) return Fail("log: the termination signals cannot be blocked");
  auto started = base::StartThread("signals", [&t](std::stop_token) { WaitForSignal(t); });
  if (!started) {
    pthread_sigmask(SIG_UNBLOCK, &t.set, nullptr);
    return Fail(started.error());
  }
  t.thread = std::move(*started);
  return {};
}

void OnTermination(std::function<void()> stop, std::chrono::milliseconds grace) {
  Termination& t = Term();
  std::lock_guard lk(t.mu);
  t.stop = std::move(stop);
  t.grace = grace;
}

int EndTermination(int code) {
  Termination& t = Term();
  // Without a started signal thread there is nothing to join or raise.
  if (!t.thread.joinable()) return code;
  int sig;
  {
    std::lock_guard lk(t.mu);
    t.leaving = true;
    t.stop = nullptr;
    sig = t.signal;
  }
  t.cv.notify_all();
  // Blocked everywhere, so it goes to the thread's sigwait.
  if (sig == 0) pthread_kill(t.thread.native_handle(), SIGTERM);
  t.thread.join();
  // A signal that came during the run ends the process here, after main's work has finished.
  if (sig != 0) EndBySignal(t, sig);
  return code;
}

}  // namespace taskwren::log
