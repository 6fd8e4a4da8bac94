#include "libs/http/server.h"

// The server's life: listening (TCP on every address asked for, Unix
// sockets with their mode), accepting onto the loops in turn, running the
// crew until Stop, and closing the listeners once no chain runs. The
// connection cap is worked out here from the open-file limit.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/exec/cpus.h"
#include "libs/http/router.h"
#include "libs/http/server_impl.h"
#include "libs/http/session.h"

namespace taskwren::http {
namespace detail {

template <class Proto>
void ServerImpl::Accept(Listener<Proto>& acceptor) {
  IoThread& target = NextIo();
  acceptor.async_accept(target.ioc, [this, &acceptor, &target](error_code ec, Socket<Proto> s) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    auto accept_later = [this, &acceptor](std::chrono::milliseconds delay) {
      net::steady_timer& timer = acceptor.backoff;
      timer.expires_after(delay);
      timer.async_wait([this, &acceptor](error_code ec) {
        if (ec != net::error::operation_aborted && acceptor.is_open()) Accept(acceptor);
      });
    };
    // Out of descriptors and the like: back off instead of spinning.
    if (ec) return accept_later(std::chrono::milliseconds(50));
    // No strong reference stays here: a session must be destroyed on its
    // own thread, and this one may be closed there before we return.
    auto session = std::make_shared<Session<Proto>>(*this, target, std::move(s));
    session->List();
    std::weak_ptr<SessionBase> weak = session;
    const SessionBase* raw = session.get();
    net::post(target.ioc, [session = std::move(session)] { session->Start(); });
    if (connections.load(std::memory_order_relaxed) > max_connections) {
      Evict(std::move(weak), raw, &target, 3);
    }
    // Closing makes room a little later than accepting takes it: let the
    // closes catch up rather than run into the descriptor limit.
    if (connections.load(std::memory_order_relaxed) > accept_pause_at) {
      return accept_later(std::chrono::milliseconds(1));
    }
    Accept(acceptor);
  });
}

}  // namespace detail

using namespace detail;

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<detail::ServerImpl>(router, options)) {
  auto& o = impl_->opts;
  if (o.io_threads <= 0) {
    // One loop per CPU the process may use (its affinity and its cgroup's
    // quota, not the machine's count): a loop's leader then finds several
    // requests ready per wait instead of sleeping between each one, and
    // no loop waits in the run queue behind another. A chain that blocks
    // hands its loop on (see Crew), so few loops do not mean few waits.
    o.io_threads = static_cast<int>(std::clamp<size_t>(exec::UsableCpus(), 1, 64));
  }
  if (o.workers <= 0) o.workers = 1;
  impl_->body_budget.SetLimit(o.body_budget);
  for (int i = 0; i < o.io_threads; ++i) impl_->io.push_back(std::make_unique<IoThread>());
  auto shortest = std::min({o.read_timeout, o.idle_timeout, o.body_stall_timeout});
  impl_->sweep_interval = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                                     std::chrono::seconds(1));
}

Server::~Server() {
  Stop();
  // Acceptors live on the first io_context and must go before it.
  impl_->tcp_acceptors.clear();
  impl_->unix_acceptors.clear();
  for (const auto& p : impl_->unix_paths) ::unlink(p.c_str());
  // io_contexts go first (member order in IoThread), destroying sessions
  // still queued in them.
  impl_->io.clear();
}

Status Server::Listen(std::string_view host, uint16_t port) {
  auto& impl = *impl_;
  const std::string where = std::string(host) + ":" + std::to_string(port);
  std::vector<net::ip::address> addrs;
  error_code ec;
  if (host.empty()) {
    addrs = {net::ip::address_v4::any(), net::ip::address_v6::any()};
  } else {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto addr = net::ip::make_address(h, ec);
    if (ec) {
      net::io_context tmp;
      tcp::resolver resolver(tmp);
      auto results = resolver.resolve(h, "", ec);
      if (ec || results.empty()) {
        return Fail("listen tcp " + where + ": lookup " + h + ": " +
                    (ec ? ec.message() : std::string("no such host")));
      }
      addr = results.begin()->endpoint().address();
    }
    addrs = {addr};
  }
  uint16_t bound = port;
  std::vector<std::unique_ptr<Listener<tcp>>> made;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const bool optional_v6 = host.empty() && i == 1;
    auto a = std::make_unique<Listener<tcp>>(impl.io[0]->ioc);
    tcp::endpoint ep(addrs[i], bound);
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && ep.protocol() == tcp::v6()) a->set_option(net::ip::v6_only(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      if (optional_v6) break;
      return Fail("listen tcp " + where + ": " + ec.message());
    }
    bound = a->local_endpoint().port();
    made.push_back(std::move(a));
  }
  if (impl.port == 0) impl.port = bound;
  for (auto& a : made) {
    impl.tcp_acceptors.push_back(std::move(a));
    impl.Accept(*impl.tcp_acceptors.back());
  }
  return {};
}

Status Server::ListenUnix(const std::string& path, unsigned mode) {
  auto& impl = *impl_;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Fail("listen unix " + path + ": invalid socket path length");
  }
  auto a = std::make_unique<Listener<unix_socket>>(impl.io[0]->ioc);
  error_code ec;
  unix_socket::endpoint ep(path);
  a->open(ep.protocol(), ec);
  if (!ec) a->bind(ep, ec);
  if (ec) return Fail("listen unix " + path + ": " + ec.message());
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(path.c_str());
    return Fail("listen unix " + path + ": chmod: " + err);
  }
  a->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return Fail("listen unix " + path + ": " + ec.message());
  }
  impl.unix_paths.push_back(path);
  impl.unix_acceptors.push_back(std::move(a));
  impl.Accept(*impl.unix_acceptors.back());
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // An unlimited hard limit is still capped by the kernel's nr_open.
    if (want.rlim_cur == RLIM_INFINITY) want.rlim_cur = 1 << 20;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

void Server::Run() {
  auto& impl = *impl_;
  impl.router.Freeze();
  {
    std::lock_guard lock(impl.run_mu);
    if (impl.stopping) return;
  }
  impl.max_connections = impl.opts.max_connections;
  if (impl.max_connections == 0) {
    // Room below the limit for files, database handles and outgoing calls.
    impl.max_connections = SIZE_MAX;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      const size_t limit = static_cast<size_t>(rl.rlim_cur);
      const size_t reserve = std::clamp<size_t>(limit / 4, 16, 1024);
      impl.max_connections = limit > 2 * reserve ? limit - reserve : std::max<size_t>(1, limit / 2);
    }
  }
  if (impl.max_connections != SIZE_MAX) {
    impl.accept_pause_at = impl.max_connections + std::max<size_t>(8, impl.max_connections / 16);
  }
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& t : impl.io) {
    guards.push_back(net::make_work_guard(t->ioc));
    t->error_log = impl.opts.error_log;
    t->sweep.emplace(t->ioc);
    impl.ArmSweep(*t);
  }
  impl.crew.Start(impl.io, impl.opts.workers, impl.opts.thread_name);
  {
    std::unique_lock lock(impl.run_mu);
    impl.run_cv.wait(lock, [&] { return impl.stopping; });
  }
  // Acceptors belong to the first I/O context; close them while it runs no
  // handler: after the threads are joined (running chains finish first).
  for (auto& t : impl.io) t->ioc.stop();
  impl.crew.Stop();
  for (auto& a : impl.tcp_acceptors) {
    error_code ec;
    a->close(ec);
  }
  for (auto& a : impl.unix_acceptors) {
    error_code ec;
    a->close(ec);
  }
  for (const auto& p : impl.unix_paths) ::unlink(p.c_str());
  impl.unix_paths.clear();
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->stopping = true;
  }
  impl_->run_cv.notify_all();
}

}  // namespace taskwren::http
