#pragma once
// The I/O loops and the threads that run them. Each loop is an io_context
// led by one thread at a time; that thread runs each request's handler
// chain itself. A watchman hands a loop whose leader is held up in one
// chain to an idle thread, so a blocking handler stalls its loop's other
// connections for a tick at most; with no thread idle the loop waits.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace taskwren::http::detail {

namespace net = boost::asio;

class SessionBase;

inline constexpr clockid_t kNoClock = -1;  // a leader whose CPU clock is unknown

// One I/O loop: its own io_context (so a connection's handlers never run
// concurrently and need no strand) and the list of its live sessions, which
// a periodic sweep checks against their deadlines. The list has a lock of
// its own: the last owner of a session may be a thread that lost the loop
// while running its chain, and eviction looks at every loop's list.
struct IoThread {
  std::mutex list_mu;
  SessionBase* sessions = nullptr;  // guarded by list_mu
  // Run by one leader at a time, but two threads are inside it while the
  // leader hands it over: not the single-threaded hint.
  net::io_context ioc;
  std::optional<net::steady_timer> sweep;
  std::FILE* error_log = nullptr;
  // Chains started by the leaders (written by the leader only) and the one
  // running now (0: none; kTakenOver), for the watchman.
  std::atomic<uint64_t> chains{0};
  std::atomic<uint64_t> running{0};
  // Answers given on the loop, counted as each connection waits for its
  // next request (see Session::StartRequest).
  std::atomic<uint64_t> answered{0};
  // The thread leading it now, and that thread's CPU clock.
  std::atomic<int> leader_tid{0};
  std::atomic<clockid_t> leader_clock{kNoClock};
  uint64_t seen = 0;  // the watchman's own
  // The watchman's own: the leader's CPU time when it first saw the
  // running chain held up.
  std::optional<int64_t> stuck_cpu;
  class Crew* crew = nullptr;  // set by Crew::Start
};

// The server's threads. Each I/O loop has one leader, the thread running
// its handlers, and the leader runs each request's handler chain itself:
// the request is served by the thread that read it, with no hand-over to
// another thread and none back. The other threads wait, idle. A chain that
// blocks (the database, an outgoing call) would hold up the loop's other
// connections, so a watchman looks at the loops every tick, and a loop
// whose leader has been in one chain for more than a tick is handed to an
// idle thread; the old leader finishes its one request (see
// SessionBase::RunAway) and then waits with the others. A leader that is
// computing rather than waiting keeps its loop for up to 8 ms more of its
// own CPU time: a second thread would only wait for the same CPUs beside
// it. A connection's handlers still never run concurrently. Threads beyond the loops' leaders
// are started by the watchman when a loop needs one and none is idle, up to
// the cap, and then stay; at the cap the loop waits for its leader, as
// requests would wait for a free worker.
class Crew {
 public:
  // Threads beyond the loops' leaders (started when first needed): as many
  // blocked chains at once.
  // name: of every thread (at most 15 bytes are kept).
  void Start(const std::vector<std::unique_ptr<IoThread>>& loops, int workers, std::string name);
  // After every loop's io_context was stopped: waits for running chains.
  void Stop();
  // The leader of `t`, whose chain `running` is about to sleep in a wait
  // others decide the end of, hands the loop on now rather than at the
  // watchman's next look (when someone can take it).
  void HandOnNow(IoThread& t, uint64_t running);

 private:
  void Loop();
  void Lead(IoThread& t);
  void Watch(const std::vector<IoThread*>& loops);
  // Under mu_: gives the loop, whose chain token was `running`, to an idle
  // or a new thread, unless nobody can take it (or it was taken).
  void HandOnLocked(IoThread& t, uint64_t running);

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::vector<IoThread*> leaderless_;  // guarded by mu_
  int idle_ = 0;                       // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::vector<std::thread> threads_;  // grown by the watchman under mu_
  size_t max_threads_ = 0;
  std::string name_;
  std::thread watchman_;
};

// A loop's chain token while its leader's chain was taken over.
constexpr uint64_t kTakenOver = UINT64_MAX;

// The loop this thread leads, or null; cleared when the watchman gave the
// loop to another thread while this one ran a chain.
inline thread_local IoThread* tl_leading = nullptr;

}  // namespace taskwren::http::detail
