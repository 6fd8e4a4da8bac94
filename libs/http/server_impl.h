#pragma once
// What the server's parts share: the socket types, the listener with its
// back-off timer, and ServerImpl, the state behind a Server (its loops,
// crew, listeners, body budget and connection count). Sessions reach the
// router, the options and the budget through it.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/http/body_budget.h"
#include "libs/http/crew.h"
#include "libs/http/router.h"
#include "libs/http/server.h"

namespace taskwren::http::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;
using Clock = std::chrono::steady_clock;

template <class Proto>
using Socket = net::basic_stream_socket<Proto, net::io_context::executor_type>;
template <class Proto>
using Acceptor = net::basic_socket_acceptor<Proto, net::io_context::executor_type>;

// An acceptor with its back-off timer, made with it: the back-off runs when
// descriptors are short, and nothing is allocated then.
template <class Proto>
struct Listener : Acceptor<Proto> {
  explicit Listener(net::io_context& ioc) : Acceptor<Proto>(ioc), backoff(ioc) {}
  net::steady_timer backoff;
};

class SessionBase;

struct ServerImpl {
  ServerImpl(Router& r, ServerOptions o) : router(r), opts(o) {}

  IoThread& NextIo() {
    IoThread& t = *io[next_io];
    next_io = (next_io + 1) % io.size();
    return t;
  }
  template <class Proto>
  void Accept(Listener<Proto>& acceptor);
  void ArmSweep(IoThread& io);

  Router& router;
  ServerOptions opts;
  std::vector<std::unique_ptr<IoThread>> io;
  size_t next_io = 0;
  Crew crew;
  std::vector<std::unique_ptr<Listener<tcp>>> tcp_acceptors;
  std::vector<std::unique_ptr<Listener<unix_socket>>> unix_acceptors;
  std::vector<std::string> unix_paths;
  uint16_t port = 0;
  Clock::duration sweep_interval{};
  BodyBudget body_budget;
  // Buffer bytes idle connections keep beyond kConnKeep each (session.h).
  std::atomic<size_t> idle_kept{0};
  std::atomic<size_t> connections{0};
  size_t max_connections = SIZE_MAX;
  size_t accept_pause_at = SIZE_MAX;  // connections past which accepting waits
  // Closes one connection to make room; see ServerOptions::max_connections.
  void Evict(std::weak_ptr<SessionBase> newcomer, const SessionBase* raw, IoThread* home, int tries);

  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopping = false;
};

}  // namespace taskwren::http::detail
