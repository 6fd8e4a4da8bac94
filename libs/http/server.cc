#include "libs/http/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libs/base/open_beneath.h"
#include "libs/http/escape.h"
#include "libs/http/internal.h"
#include "libs/http/middleware.h"
#include "libs/http/router.h"
#include "libs/http/status.h"

namespace taskwren::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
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

constexpr size_t kWriteSlice = 1 << 20;   // refresh the write deadline per slice
constexpr size_t kFileChunk = 64 << 10;
constexpr size_t kKeepBufferBytes = 1 << 20;  // larger buffers are released after a request
constexpr size_t kKeepBodyBytes = 64 << 10;    // a larger body buffer is released after its request
constexpr size_t kSmallBody = 64 << 10;        // bodies up to this may use the budget's last eighth
constexpr std::string_view kRetryAfter = "5";  // seconds, when the body budget is spent
constexpr auto kLingerTime = std::chrono::seconds(1);

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
std::string_view HttpDate() {
  thread_local std::time_t cached = -1;
  thread_local char buf[32];
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return std::string_view(buf, 29);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, buf + sizeof buf);
}

// Header values go out on one line: CR and LF become spaces.
void AppendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void LogLine(std::FILE* f, const std::string& msg) {
  if (!f) return;
  std::string line = LocalTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += msg;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

// Request body bytes held by all connections together.
class BodyBudget {
 public:
  void SetLimit(size_t n) {
    limit_ = n;
    large_limit_ = n - n / 8;
  }
  // Takes n bytes for a body that will hold `body_size`; false when that
  // would pass the limit for its size.
  bool Take(size_t n, size_t body_size) {
    const size_t cap = body_size > kSmallBody ? large_limit_ : limit_;
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap || used > cap - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Add(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  size_t limit_ = 0, large_limit_ = 0;
  std::atomic<size_t> used_{0};
};

// One connection's body buffer, charged to the budget by its capacity.
struct BodyAccount {
  BodyBudget* budget = nullptr;
  size_t charged = 0;
  size_t max = SIZE_MAX;         // the route's body limit
  bool exact = false;            // the length was declared: grow once, exactly
  bool over_budget = false;

  // Makes room in `body` for `need` bytes; false when the budget is spent.
  bool Grow(std::string& body, size_t need) {
    if (need <= body.capacity()) return true;
    size_t cap = need;
    if (!exact) cap = std::max(need, std::min(std::max(body.capacity() * 2, size_t{4096}), max));
    // The old buffer lives on while its bytes move over, so both count.
    if (!budget->Take(cap, need)) {
      over_budget = true;
      return false;
    }
    charged += cap;
    body.reserve(cap);
    Settle(body.capacity());
    return true;
  }
  // Charges exactly what is held now.
  void Settle(size_t held) {
    if (held < charged) budget->Give(charged - held);
    else if (held > charged) budget->Add(held - charged);
    charged = held;
  }
};

// A line of chunk framing or trailer with a bare LF (no CR before it).
bool HasBareLF(std::string_view s) {
  for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i == 0 || s[i - 1] != '\r') return true;
  }
  return false;
}

// The request as parsed: strings copied into one arena so that the views
// handed to the Context stay valid until the response is written. The arena
// takes the start line and the header fields only, and nothing once the
// header is handed over: trailer fields are dropped.
struct RequestData {
  struct Span {
    uint32_t off = 0, len = 0;
  };
  std::string arena;
  Span method, target;
  std::vector<std::pair<Span, Span>> fields;
  std::string body;
  int version = 11;
  bool has_request_line = false;

  Span Add(std::string_view s) {
    Span sp{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size())};
    arena.append(s);
    return sp;
  }
  std::string_view View(Span s) const { return std::string_view(arena).substr(s.off, s.len); }
  void Clear() {
    has_request_line = false;
    arena.clear();
    fields.clear();
    body.clear();
    if (body.capacity() > kKeepBodyBytes) std::string().swap(body);
    if (arena.capacity() > kKeepBufferBytes) std::string().swap(arena);
  }
};

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(RequestData& d, BodyAccount& account) : d_(d), account_(account) {}

  // Waiting for a chunk-size line (or the trailer after the last one).
  bool AtChunkLine() const { return at_chunk_line_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    d_.method = d_.Add(method);
    d_.target = d_.Add(target);
    d_.version = version;
    d_.has_request_line = true;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Trailer fields are not request headers, and the arena must not grow
    // under the views taken from it.
    if (header_done_) return;
    d_.fields.emplace_back(d_.Add(name), d_.Add(value));
  }
  void on_header_impl(error_code&) override {
    header_done_ = true;
    at_chunk_line_ = chunked();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view s, error_code& ec) override {
    return Append(s, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {
    at_chunk_line_ = false;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view s, error_code& ec) override {
    if (s.size() >= remain) at_chunk_line_ = true;
    return Append(s, ec);
  }
  void on_finish_impl(error_code&) override { at_chunk_line_ = false; }

  size_t Append(beast::string_view s, error_code& ec) {
    if (!account_.Grow(d_.body, d_.body.size() + s.size())) {
      ec = bhttp::error::body_limit;  // told apart by account_.over_budget
      return 0;
    }
    d_.body.append(s.data(), s.size());
    return s.size();
  }

  RequestData& d_;
  BodyAccount& account_;
  bool header_done_ = false;
  bool at_chunk_line_ = false;
};

class SessionBase;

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
  uint64_t seen = 0;  // the watchman's own
};

// The server's threads. Each I/O loop has one leader, the thread running
// its handlers, and the leader runs each request's handler chain itself:
// the request is served by the thread that read it, with no hand-over to
// another thread and none back. The other threads wait, idle. A chain that
// blocks (the database, an outgoing call) would hold up the loop's other
// connections, so a watchman looks at the loops every tick, and a loop
// whose leader has been in one chain for more than a tick is handed to an
// idle thread; the old leader finishes its one request (see
// SessionBase::RunAway) and then waits with the others. A connection's
// handlers still never run concurrently. With no thread idle, the loop
// waits for its leader, as requests would wait for a free worker.
class Crew {
 public:
  // Threads beyond the loops' leaders: as many blocked chains at once.
  void Start(const std::vector<std::unique_ptr<IoThread>>& loops, int workers);
  // After every loop's io_context was stopped: waits for running chains.
  void Stop();

 private:
  void Loop();
  void Lead(IoThread& t);
  void Watch(const std::vector<IoThread*>& loops);

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::vector<IoThread*> leaderless_;  // guarded by mu_
  int idle_ = 0;                       // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::vector<std::thread> threads_;
  std::thread watchman_;
};

// A loop's chain token while its leader's chain was taken over.
constexpr uint64_t kTakenOver = UINT64_MAX;

// The loop this thread leads, or null; cleared when the watchman gave the
// loop to another thread while this one ran a chain.
thread_local IoThread* tl_leading = nullptr;

}  // namespace

struct detail::ServerImpl {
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
  std::atomic<size_t> connections{0};
  size_t max_connections = SIZE_MAX;
  size_t accept_pause_at = SIZE_MAX;  // connections past which accepting waits
  // Closes one connection to make room; see ServerOptions::max_connections.
  void Evict(std::weak_ptr<SessionBase> newcomer, const SessionBase* raw, IoThread* home, int tries);

  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopping = false;
};

namespace {

// The session whose chain this thread runs, with what follows it up to the
// next wait on the socket, or null.
thread_local const SessionBase* tl_away = nullptr;

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  SessionBase(detail::ServerImpl& srv, IoThread& io) : srv_(srv), io_(io) {
    srv_.connections.fetch_add(1, std::memory_order_relaxed);
  }
  virtual ~SessionBase() {
    Unlink();
    Uncount();
  }
  // Runs the handler chain, writes the response straight to the socket and
  // goes on with the connection (the next pipelined request included) until
  // it has to wait for the socket; the wait is armed from here and completes
  // on the loop. The loop may have passed to another thread meanwhile.
  void RunAway(std::shared_ptr<SessionBase> self) {
    struct Back {
      SessionBase* s;
      ~Back() {
        tl_away = nullptr;
        s->away_.fetch_sub(1, std::memory_order_release);
      }
    } back{this};
    tl_away = this;
    do {
      again_ = false;
      RunChain();
      Respond();
    } while (again_);
    (void)self;  // this thread may be the last owner: the list is locked for it
  }
  virtual void Close() = 0;

  // Read by the sweep and the eviction (on other threads) while the thread
  // running the chain may be writing them.
  std::atomic<Clock::time_point> deadline{Clock::time_point::max()};
  // Waiting for a kept-alive connection's next request since; max otherwise.
  std::atomic<Clock::time_point> idle_since{Clock::time_point::max()};
  // Reading a request (its first byte came, or, for a new connection, since
  // it was accepted) since; max otherwise.
  std::atomic<Clock::time_point> reading_since{Clock::time_point::max()};
  SessionBase* next_ = nullptr;
  IoThread& io() { return io_; }
  // A thread runs its chain (or what follows it): the sweep and the
  // eviction must neither close nor pick it.
  bool Away() const { return away_.load(std::memory_order_acquire) > 0; }
  // Chosen to be closed for room (its loop closes it): not chosen twice.
  std::atomic<bool> doomed{false};
  // Its descriptor is closed (or about to be): it no longer counts against
  // the connection cap.
  void Uncount() {
    if (counted_) srv_.connections.fetch_sub(1, std::memory_order_relaxed);
    counted_ = false;
  }

 protected:
  void Link() {
    std::lock_guard lock(io_.list_mu);
    next_ = io_.sessions;
    if (next_) next_->prev_ = this;
    io_.sessions = this;
    linked_ = true;
  }
  // First thing in the most derived destructor: a sweep that holds the list
  // may still be closing this session.
  void Unlink() {
    std::lock_guard lock(io_.list_mu);
    if (!linked_) return;
    linked_ = false;
    if (prev_) prev_->next_ = next_;
    else if (io_.sessions == this) io_.sessions = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }
  // The request is complete: runs its chain here, as the loop's leader
  // (watched, unless the route never blocks), or, on the thread already
  // running this session's chain, next.
  void Hand(bool run_inline) {
    if (tl_away == this) {
      again_ = true;
      return;
    }
    if (run_inline) {
      RunChain();
      Respond();
      return;
    }
    away_.fetch_add(1, std::memory_order_relaxed);
    IoThread& loop = io_;
    const uint64_t token = loop.chains.load(std::memory_order_relaxed) + 1;
    loop.chains.store(token, std::memory_order_relaxed);
    loop.running.store(token, std::memory_order_release);
    struct Done {
      IoThread& loop;
      uint64_t token;
      ~Done() {
        uint64_t expect = token;
        if (!loop.running.compare_exchange_strong(expect, 0, std::memory_order_acq_rel)) {
          tl_leading = nullptr;  // the watchman gave the loop away meanwhile
        }
      }
    } done{loop, token};
    // Nothing of this session is touched after this returns: the loop may
    // have a new leader by then.
    RunAway(shared_from_this());
  }
  void RunChain() {
    std::string what;
    try {
      detail::RouterAccess::Run(srv_.router, ctx_, outcome_);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    LogLine(srv_.opts.error_log, "http: panic serving " + ctx_.RemoteAddr() + ": " + what);
    detail::ContextAccess::ReplaceWithStatus(ctx_, 500);
  }
  virtual void Respond() = 0;

  detail::ServerImpl& srv_;
  IoThread& io_;
  SessionBase* prev_ = nullptr;
  bool linked_ = false;
  bool counted_ = true;
  bool again_ = false;  // a pipelined request is ready for the thread running this
  std::atomic<int> away_{0};  // threads running it: one, or briefly two
  Context ctx_;
  detail::Outcome outcome_ = detail::Outcome::kNotFound;
};

template <class Proto>
class Session final : public SessionBase {
 public:
  Session(detail::ServerImpl& srv, IoThread& io, Socket<Proto> socket)
      : SessionBase(srv, io), socket_(std::move(socket)) {
    account_.budget = &srv.body_budget;
  }
  // On the accepting thread, once owned: listed on its loop at once, before
  // it starts there, since eviction must see every connection that counts.
  void List() {
    reading_since = Clock::now();
    Link();
  }
  ~Session() override {
    Unlink();
    if (fd_ >= 0) ::close(fd_);
    account_.Settle(0);
  }

  void Start() {
    if constexpr (std::is_same_v<Proto, tcp>) {
      error_code ec;
      socket_.set_option(tcp::no_delay(true), ec);
      auto ep = socket_.remote_endpoint(ec);
      if (!ec) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
          addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
        }
        remote_ = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
        remote_ += ':';
        remote_ += std::to_string(ep.port());
      }
    }
    StartRequest(srv_.opts.read_timeout);
  }

  void Close() override {
    deadline = Clock::time_point::max();
    idle_since = reading_since = Clock::time_point::max();
    error_code ec;
    socket_.close(ec);
    Uncount();
  }

 private:
  void StartRequest(std::chrono::milliseconds wait) {
    // The last body's buffer comes back for reuse (released when large);
    // only this one buffer is held, and charged, between requests.
    auto& body = detail::ContextAccess::Body(ctx_);
    data_.body.swap(body);
    std::string().swap(body);
    data_.Clear();
    account_.Settle(data_.body.capacity() + body.capacity());
    account_.max = SIZE_MAX;
    account_.exact = false;
    account_.over_budget = false;
    detail::ContextAccess::Reset(ctx_);
    auto& resp = detail::ContextAccess::ResponseBody(ctx_);
    if (resp.capacity() > kKeepBufferBytes) std::string().swap(resp);
    if (buf_.size() == 0 && buf_.capacity() > kKeepBufferBytes) buf_.shrink_to_fit();
    parser_.emplace(data_, account_);
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    header_handled_ = false;
    started_ = false;
    const auto now = Clock::now();
    deadline = now + wait;
    // A connection that has not sent its first request yet is not idle: it
    // counts as a request being read since it was accepted, so that under
    // a flood of half-read requests a new client is not the first to go.
    if (served_) {
      idle_since = now;
      reading_since = Clock::time_point::max();
    } else {
      idle_since = Clock::time_point::max();  // reading since the accept
    }
    Parse();
  }

  void Parse() {
    while (true) {
      if (buf_.size() == 0) return Read();
      if (!started_) {
        started_ = true;
        const auto now = Clock::now();
        deadline = now + srv_.opts.read_timeout;
        idle_since = Clock::time_point::max();
        if (served_) reading_since = now;
      }
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == bhttp::error::need_more) {
        // Chunk framing must end its lines in CRLF; a bare LF would only
        // leave us waiting for one. It is bounded like a header.
        if (parser_->AtChunkLine()) {
          const std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
          if (HasBareLF(rest) || rest.size() > srv_.opts.max_header_bytes) return SendError(400);
        }
        return Read();
      }
      if (ec) return ParseError(ec);
      if (!header_handled_ && parser_->is_header_done()) {
        header_handled_ = true;
        if (!OnHeader()) return;
      }
      if (parser_->is_done()) return Dispatch();
    }
  }

  void Read() {
    const size_t want = header_handled_ ? 64 << 10 : 8 << 10;
    socket_.async_read_some(buf_.prepare(want),
                            [self = Self()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    if (ec) return Close();
    buf_.commit(n);
    Parse();
  }

  void ParseError(error_code ec) {
    if (!header_handled_) SetRequestLineFromBuffer();
    if (ec == bhttp::error::header_limit) return SendError(431);
    if (ec == bhttp::error::body_limit) return SendError(account_.over_budget ? 503 : 413);
    SendError(400);
  }

  // For the access line of a header that did not parse: its request line,
  // when that much was read.
  void SetRequestLineFromBuffer() {
    if (!data_.has_request_line) return;
    if (!detail::ContextAccess::SetRequest(ctx_, data_.View(data_.method), data_.View(data_.target))) {
      detail::ContextAccess::Reset(ctx_);
    }
  }

  // Message framing (RFC 9112 6.1, 6.3): a Transfer-Encoding must end in
  // chunked, once, and never comes with a Content-Length; otherwise the end
  // of the body is unknown and what follows could be read as a request of
  // its own. 0 when the framing is sound, else the status to refuse with.
  int FramingError() const {
    bool has_te = false, has_length = false;
    std::vector<std::string_view> codings;
    for (const auto& [name, value] : data_.fields) {
      std::string_view n = data_.View(name);
      if (EqualsFold(n, "Content-Length")) has_length = true;
      if (!EqualsFold(n, "Transfer-Encoding")) continue;
      has_te = true;
      std::string_view list = data_.View(value);
      while (true) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) codings.push_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (!has_te) return 0;
    if (has_length || codings.empty() || !EqualsFold(codings.back(), "chunked")) return 400;
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualsFold(codings[i], "chunked")) return 400;
    }
    // Codings we cannot undo before chunked: well framed, not understood.
    return codings.size() > 1 ? 501 : 0;
  }

  // False when the request was answered already or parsing resumes later.
  bool OnHeader() {
    using A = detail::ContextAccess;
    if (!A::SetRequest(ctx_, data_.View(data_.method), data_.View(data_.target))) {
      SendError(400);
      return false;
    }
    auto& headers = A::RequestHeaders(ctx_);
    std::string_view expect;
    bool has_expect = false;
    for (const auto& [name, value] : data_.fields) {
      headers.emplace_back(data_.View(name), data_.View(value));
      if (!has_expect && EqualsFold(headers.back().first, "Expect")) {
        has_expect = true;
        expect = headers.back().second;
      }
    }
    A::RemoteAddr(ctx_) = remote_;
    if (int status = FramingError()) {
      SendError(status);
      return false;
    }
    outcome_ = detail::RouterAccess::Resolve(srv_.router, ctx_);
    const detail::RouteEntry* route = A::RouteOf(ctx_);
    size_t limit = srv_.opts.default_body_limit;
    if (outcome_ == detail::Outcome::kRoute && route->body_limit) limit = route->body_limit;
    auto length = parser_->content_length();
    if (length && *length > limit) {
      SendError(413);
      return false;
    }
    parser_->body_limit(static_cast<uint64_t>(limit));
    account_.max = limit;
    if (length && *length > 0) {
      account_.exact = true;
      if (!account_.Grow(data_.body, static_cast<size_t>(*length))) {
        SendError(503);
        return false;
      }
    }
    if (has_expect && data_.version >= 11) {
      if (!EqualsFold(expect, "100-continue")) {
        SendError(417);
        return false;
      }
      if (!parser_->is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline = Clock::now() + srv_.opts.read_timeout;
        net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = Self()](error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->Parse();
                         });
        return false;
      }
    }
    return true;
  }

  void Dispatch() {
    using A = detail::ContextAccess;
    std::swap(A::Body(ctx_), data_.body);
    keep_alive_ = parser_->keep_alive();
    is_head_ = ctx_.Method() == "HEAD";
    deadline = Clock::time_point::max();
    reading_since = Clock::time_point::max();
    served_ = true;
    const detail::RouteEntry* route = A::RouteOf(ctx_);
    Hand(outcome_ == detail::Outcome::kRedirect ||
         (outcome_ == detail::Outcome::kRoute && route->run_inline));
  }

  void Respond() override {
    using A = detail::ContextAccess;
    // The handler is done with the body: a large one goes back to the
    // budget now rather than after the response (or the linger) is over.
    for (std::string* b : {&data_.body, &A::Body(ctx_)}) {
      if (b->capacity() > kKeepBodyBytes) std::string().swap(*b);
    }
    account_.Settle(data_.body.capacity() + A::Body(ctx_).capacity());
    auto& file = A::File(ctx_);
    if (file && !OpenFile(*file)) {
      LogLine(srv_.opts.error_log, "http: cannot open " + file->path + " for " + remote_);
      A::ReplaceWithStatus(ctx_, 500);
    }
    int status = ctx_.ResponseStatus();
    if (status < 100 || status > 999) status = 500;
    close_after_ = !keep_alive_;

    head_.clear();
    head_ += "HTTP/1.1 ";
    AppendUint(head_, static_cast<uint64_t>(status));
    head_ += ' ';
    std::string_view text = StatusText(status);
    if (text.empty()) {
      head_ += "status code ";
      AppendUint(head_, static_cast<uint64_t>(status));
    } else {
      head_ += text;
    }
    head_ += "\r\n";
    bool has_date = false, has_connection = false;
    std::string_view user_length;
    for (const auto& h : ctx_.ResponseHeaders()) {
      if (EqualsFold(h.name, "Content-Length")) {
        user_length = h.value;
        continue;
      }
      if (EqualsFold(h.name, "Transfer-Encoding")) continue;  // we always frame by length
      if (EqualsFold(h.name, "Date")) has_date = true;
      if (EqualsFold(h.name, "Connection")) {
        has_connection = true;
        if (HasToken(h.value, "close")) close_after_ = true;
      }
      head_ += h.name;
      head_ += ": ";
      AppendHeaderValue(head_, h.value);
      head_ += "\r\n";
    }
    const bool body_allowed = BodyAllowedForStatus(status);
    body_ = {};
    uint64_t length = 0;
    if (body_allowed) {
      length = file ? file->length : ctx_.ResponseBody().size();
      head_ += "Content-Length: ";
      if (is_head_ && !user_length.empty()) {
        AppendHeaderValue(head_, user_length);
      } else {
        AppendUint(head_, length);
      }
      head_ += "\r\n";
    }
    if (!has_date) {
      head_ += "Date: ";
      head_ += HttpDate();
      head_ += "\r\n";
    }
    if (!has_connection) {
      if (close_after_) {
        head_ += "Connection: close\r\n";
      } else if (data_.version < 11) {
        head_ += "Connection: keep-alive\r\n";
      }
    }
    head_ += "\r\n";
    if (body_allowed && !is_head_) {
      if (file) {
        file_left_ = length;
        file_offset_ = file->offset;
      } else {
        body_ = ctx_.ResponseBody();
      }
    } else if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    WriteHead();
  }

  // Regular files only, never through a symlink and never blocking on a
  // FIFO: the entry may have changed since the handler checked it.
  bool OpenFile(const FileBody& f) {
    fd_ = f.beneath.empty() ? ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                            : OpenBeneath(f.beneath, f.path, O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  // Head plus the first slice of the body in one write. The thread running
  // the chain writes what the socket takes at once and goes on from there;
  // only the rest is left to the loop.
  void WriteHead() {
    const size_t first = std::min(body_.size(), kWriteSlice);
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_.data(), first)};
    body_.remove_prefix(first);
    deadline = Clock::now() + srv_.opts.read_timeout;
    if (tl_away == this) {
      const ssize_t sent = SendNow(bufs);
      if (sent < 0) return Close();
      size_t n = static_cast<size_t>(sent);
      for (auto& b : bufs) {
        const size_t k = std::min(n, b.size());
        b += k;
        n -= k;
      }
      if (bufs[0].size() == 0 && bufs[1].size() == 0) return OnWritten({});
    }
    net::async_write(socket_, bufs, [self = Self()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  // What the socket takes without waiting; -1 when the connection failed.
  ssize_t SendNow(const std::array<net::const_buffer, 2>& bufs) {
    iovec iov[2];
    for (int i = 0; i < 2; ++i) {
      iov[i].iov_base = const_cast<void*>(bufs[i].data());
      iov[i].iov_len = bufs[i].size();
    }
    const size_t total = iov[0].iov_len + iov[1].iov_len;
    size_t done = 0;
    while (done < total) {
      msghdr msg{};
      iovec rest[2];
      int cnt = 0;
      size_t skip = done;
      for (const auto& v : iov) {
        if (skip >= v.iov_len) {
          skip -= v.iov_len;
          continue;
        }
        rest[cnt].iov_base = static_cast<char*>(v.iov_base) + skip;
        rest[cnt].iov_len = v.iov_len - skip;
        skip = 0;
        ++cnt;
      }
      msg.msg_iov = rest;
      msg.msg_iovlen = static_cast<size_t>(cnt);
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void OnWritten(error_code ec) {
    if (ec) return Close();
    if (!body_.empty()) {
      const size_t n = std::min(body_.size(), kWriteSlice);
      auto buf = net::buffer(body_.data(), n);
      body_.remove_prefix(n);
      deadline = Clock::now() + srv_.opts.read_timeout;
      net::async_write(socket_, buf, [self = Self()](error_code ec, size_t) { self->OnWritten(ec); });
      return;
    }
    if (file_left_ > 0) return WriteFileChunk();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (close_after_) return Linger();
    StartRequest(srv_.opts.idle_timeout);
  }

  void WriteFileChunk() {
    file_buf_.resize(kFileChunk);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(file_left_, kFileChunk));
    ssize_t n = ::pread(fd_, file_buf_.data(), want, static_cast<off_t>(file_offset_));
    if (n <= 0) {
      // The length was promised already; all we can do is cut the connection.
      LogLine(srv_.opts.error_log, "http: short read streaming a file to " + remote_);
      return Close();
    }
    file_left_ -= static_cast<uint64_t>(n);
    file_offset_ += static_cast<uint64_t>(n);
    deadline = Clock::now() + srv_.opts.read_timeout;
    net::async_write(socket_, net::buffer(file_buf_.data(), static_cast<size_t>(n)),
                     [self = Self()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  // Protocol-level refusals answer and close. The request line and header
  // read so far stay for the access log.
  void SendError(int status) {
    using A = detail::ContextAccess;
    keep_alive_ = false;
    is_head_ = false;
    reading_since = Clock::time_point::max();
    A::ClearResponse(ctx_);
    std::string body = std::to_string(status);
    body += ' ';
    body += StatusText(status);
    if (status == 503) ctx_.SetHeader("Retry-After", kRetryAfter);
    ctx_.Data(status, kMimePlainUTF8, std::move(body));
    if (!ctx_.Method().empty()) {
      A::RemoteAddr(ctx_) = remote_;
      try {
        detail::RouterAccess::RunRefused(srv_.router, ctx_);
      } catch (const std::exception& e) {
        LogLine(srv_.opts.error_log, std::string("http: logging a refusal: ") + e.what());
      } catch (...) {
      }
    }
    Respond();
  }

  // Half-closes, then reads and discards what the client still sends for a
  // moment, so that our response is not destroyed by a reset.
  void Linger() {
    error_code ec;
    socket_.shutdown(net::socket_base::shutdown_send, ec);
    if (ec) return Close();
    deadline = Clock::now() + std::min<Clock::duration>(kLingerTime, srv_.opts.read_timeout);
    Drain();
  }

  void Drain() {
    buf_.clear();
    socket_.async_read_some(buf_.prepare(16 << 10), [self = Self()](error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  Socket<Proto> socket_;
  std::string remote_;
  beast::flat_buffer buf_;
  RequestData data_;
  BodyAccount account_;
  std::optional<RequestParser> parser_;
  bool header_handled_ = false;
  bool started_ = false;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool close_after_ = false;
  bool served_ = false;  // a request of this connection was read whole
  std::string head_;
  std::string_view body_;
  int fd_ = -1;
  uint64_t file_left_ = 0;
  uint64_t file_offset_ = 0;
  std::string file_buf_;
};

void Crew::Start(const std::vector<std::unique_ptr<IoThread>>& loops, int workers) {
  std::vector<IoThread*> all;
  {
    std::lock_guard lock(mu_);
    stop_ = false;
    for (const auto& t : loops) {
      leaderless_.push_back(t.get());
      all.push_back(t.get());
    }
  }
  const size_t n = loops.size() + static_cast<size_t>(workers);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  watchman_ = std::thread([this, all] { Watch(all); });
}

void Crew::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  if (watchman_.joinable()) watchman_.join();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  leaderless_.clear();
}

void Crew::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!leaderless_.empty()) {
      IoThread* t = leaderless_.back();
      leaderless_.pop_back();
      lock.unlock();
      Lead(*t);
      lock.lock();
      continue;
    }
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

void Crew::Lead(IoThread& t) {
  t.running.store(0, std::memory_order_relaxed);
  tl_leading = &t;
  while (tl_leading == &t) {
    try {
      // One handler at a time: its chain may lose the loop to the watchman.
      if (t.ioc.run_one() == 0) break;  // stopped
    } catch (const std::exception& e) {
      LogLine(t.error_log, std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      LogLine(t.error_log, "http: I/O thread: unknown exception");
    }
  }
  tl_leading = nullptr;
}

// A tick of 2 ms while requests come, 50 ms after a quiet second: a
// blocked chain holds its loop's other connections up for 2-4 ms (about
// 50 ms for the first request after a quiet spell).
void Crew::Watch(const std::vector<IoThread*>& loops) {
  using namespace std::chrono_literals;
  std::vector<uint64_t> last_chains(loops.size(), 0);
  int quiet_ticks = 0;
  std::unique_lock lock(mu_);
  while (!stop_) {
    watch_cv_.wait_for(lock, quiet_ticks >= 500 ? 50ms : 2ms);
    if (stop_) break;
    bool active = false;
    for (size_t i = 0; i < loops.size(); ++i) {
      IoThread& t = *loops[i];
      const uint64_t chains = t.chains.load(std::memory_order_relaxed);
      if (chains != last_chains[i]) active = true;
      last_chains[i] = chains;
      uint64_t running = t.running.load(std::memory_order_acquire);
      const bool stuck = running != 0 && running != kTakenOver && running == t.seen;
      t.seen = running;
      if (!stuck) continue;
      active = true;
      if (static_cast<size_t>(idle_) <= leaderless_.size()) continue;  // nobody to take it
      if (!t.running.compare_exchange_strong(running, kTakenOver, std::memory_order_acq_rel)) continue;
      leaderless_.push_back(&t);
      cv_.notify_one();
    }
    quiet_ticks = active ? 0 : quiet_ticks + 1;
  }
}

}  // namespace

template <class Proto>
void detail::ServerImpl::Accept(Listener<Proto>& acceptor) {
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

// Idle connections go first, the one idle longest over all loops; then,
// when none is idle, the request that has been read longest (a slow client;
// a connection that has sent nothing yet counts from its accept). When
// every connection is busy the newcomer is the one closed.
// A session is only ever closed on its own loop: the pick travels there as
// a weak pointer and is checked again; when it changed meanwhile, the
// choice is made again (a few times at most).
void detail::ServerImpl::Evict(std::weak_ptr<SessionBase> newcomer, const SessionBase* raw,
                               IoThread* home, int tries) {
  // Every list at once (always in the same order), so that the pick is
  // marked before another eviction looks.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(io.size());
  for (auto& t : io) locks.emplace_back(t->list_mu);
  for (const bool idle_pass : {true, false}) {
    auto since = [idle_pass](const SessionBase* s) {
      return idle_pass ? s->idle_since.load() : s->reading_since.load();
    };
    SessionBase* pick = nullptr;
    IoThread* owner = nullptr;
    Clock::time_point pick_since = Clock::time_point::max();
    for (auto& t : io) {
      for (SessionBase* s = t->sessions; s; s = s->next_) {
        if (s == raw || s->Away() || s->doomed.load(std::memory_order_relaxed)) continue;
        const Clock::time_point at = since(s);
        if (at < pick_since) {
          pick = s;
          owner = t.get();
          pick_since = at;
        }
      }
    }
    if (!pick) continue;
    pick->doomed.store(true, std::memory_order_relaxed);
    std::weak_ptr<SessionBase> weak = pick->weak_from_this();
    locks.clear();
    net::post(owner->ioc, [this, weak = std::move(weak), pick_since, idle_pass, newcomer = std::move(newcomer), raw,
                           home, tries]() mutable {
      auto s = weak.lock();
      if (!s) return;  // gone already: room was made
      const bool still = !s->Away() &&
                         (idle_pass ? s->idle_since.load() : s->reading_since.load()) == pick_since;
      if (still) return s->Close();
      s->doomed.store(false, std::memory_order_relaxed);
      if (connections.load(std::memory_order_relaxed) > max_connections && tries > 0) {
        Evict(std::move(newcomer), raw, home, tries - 1);
      }
    });
    return;
  }
  locks.clear();
  net::post(home->ioc, [newcomer = std::move(newcomer)] {
    if (auto fresh = newcomer.lock(); fresh && !fresh->Away()) fresh->Close();
  });
}

void detail::ServerImpl::ArmSweep(IoThread& t) {
  t.sweep->expires_after(sweep_interval);
  t.sweep->async_wait([this, &t](error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    std::lock_guard lock(t.list_mu);
    for (SessionBase* s = t.sessions; s; s = s->next_) {
      if (s->deadline.load() <= now && !s->Away()) s->Close();
    }
    ArmSweep(t);
  });
}

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<detail::ServerImpl>(router, options)) {
  auto& o = impl_->opts;
  if (o.io_threads <= 0) {
    // One loop per hardware thread: a loop's leader then finds several
    // requests ready per wait instead of sleeping between each one (four
    // per thread cost a context switch per request). A chain that blocks
    // hands its loop on (see Crew), so few loops do not mean few waits.
    o.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 64u));
  }
  if (o.workers <= 0) o.workers = 1;
  impl_->body_budget.SetLimit(o.body_budget);
  for (int i = 0; i < o.io_threads; ++i) impl_->io.push_back(std::make_unique<IoThread>());
  auto shortest = std::min(o.read_timeout, o.idle_timeout);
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
  impl.crew.Start(impl.io, impl.opts.workers);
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
