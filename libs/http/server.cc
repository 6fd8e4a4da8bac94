#include "libs/http/server.h"

#include <fcntl.h>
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
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

constexpr size_t kWriteSlice = 1 << 20;   // refresh the write deadline per slice
constexpr size_t kFileChunk = 64 << 10;
constexpr size_t kKeepBufferBytes = 1 << 20;  // larger buffers are released after a request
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

// The request as parsed: strings copied into one arena so that the views
// handed to the Context stay valid until the response is written.
struct RequestData {
  struct Span {
    uint32_t off = 0, len = 0;
  };
  std::string arena;
  Span method, target;
  std::vector<std::pair<Span, Span>> fields;
  std::string body;
  int version = 11;

  Span Add(std::string_view s) {
    Span sp{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size())};
    arena.append(s);
    return sp;
  }
  std::string_view View(Span s) const { return std::string_view(arena).substr(s.off, s.len); }
  void Clear() {
    arena.clear();
    fields.clear();
    body.clear();
    if (body.capacity() > kKeepBufferBytes) std::string().swap(body);
    if (arena.capacity() > kKeepBufferBytes) std::string().swap(arena);
  }
};

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestData& d) : d_(d) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    d_.method = d_.Add(method);
    d_.target = d_.Add(target);
    d_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    d_.fields.emplace_back(d_.Add(name), d_.Add(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) d_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kKeepBufferBytes)));
  }
  std::size_t on_body_impl(beast::string_view s, error_code&) override {
    d_.body.append(s);
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
    d_.body.append(s);
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestData& d_;
};

class SessionBase;

// One I/O thread: its own io_context (so a connection's handlers never run
// concurrently and need no strand) and the list of its live sessions, which
// a periodic sweep checks against their deadlines.
struct IoThread {
  SessionBase* sessions = nullptr;
  net::io_context ioc{1};
  std::optional<net::steady_timer> sweep;
  std::thread thread;
};

// Handler chains run here. Idle workers sleep on the condition variable:
// one wake per request handed over, and no CPU spent waiting (a busy-wait
// took a quarter of the CPU at one connection).
class WorkerPool {
 public:
  void Start(int n);
  void Stop();
  void Push(std::shared_ptr<SessionBase> s);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SessionBase>> queue_;
  bool stop_ = false;
  int sleeping_ = 0;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

struct detail::ServerImpl {
  ServerImpl(Router& r, ServerOptions o) : router(r), opts(o) {}

  IoThread& NextIo() {
    IoThread& t = *io[next_io];
    next_io = (next_io + 1) % io.size();
    return t;
  }
  template <class Proto>
  void Accept(Acceptor<Proto>& acceptor);
  void ArmSweep(IoThread& io);
  void RunIo(IoThread& io);

  Router& router;
  ServerOptions opts;
  std::vector<std::unique_ptr<IoThread>> io;
  size_t next_io = 0;
  WorkerPool pool;
  std::vector<std::unique_ptr<Acceptor<tcp>>> tcp_acceptors;
  std::vector<std::unique_ptr<Acceptor<unix_socket>>> unix_acceptors;
  std::vector<std::string> unix_paths;
  uint16_t port = 0;
  Clock::duration sweep_interval{};

  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stopping = false;
};

namespace {

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  SessionBase(detail::ServerImpl& srv, IoThread& io) : srv_(srv), io_(io) {}
  virtual ~SessionBase() {
    if (prev_) prev_->next_ = next_;
    else if (io_.sessions == this) io_.sessions = next_;
    if (next_) next_->prev_ = prev_;
  }
  // Runs the handler chain on a worker, then hands the session back to its
  // I/O thread.
  void RunOnWorker(std::shared_ptr<SessionBase> self) {
    RunChain();
    net::post(io_.ioc, [self = std::move(self)] { self->Respond(); });
  }
  virtual void Close() = 0;

  Clock::time_point deadline = Clock::time_point::max();
  SessionBase* next_ = nullptr;

 protected:
  void Link() {
    next_ = io_.sessions;
    if (next_) next_->prev_ = this;
    io_.sessions = this;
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
  Context ctx_;
  detail::Outcome outcome_ = detail::Outcome::kNotFound;
};

template <class Proto>
class Session final : public SessionBase {
 public:
  Session(detail::ServerImpl& srv, IoThread& io, Socket<Proto> socket)
      : SessionBase(srv, io), socket_(std::move(socket)) {}
  ~Session() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Start() {
    Link();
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
    error_code ec;
    socket_.close(ec);
  }

 private:
  void StartRequest(std::chrono::milliseconds wait) {
    data_.Clear();
    detail::ContextAccess::Reset(ctx_);
    auto& body = detail::ContextAccess::Body(ctx_);
    if (body.capacity() > kKeepBufferBytes) std::string().swap(body);
    auto& resp = detail::ContextAccess::ResponseBody(ctx_);
    if (resp.capacity() > kKeepBufferBytes) std::string().swap(resp);
    if (buf_.size() == 0 && buf_.capacity() > kKeepBufferBytes) buf_.shrink_to_fit();
    parser_.emplace(data_);
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    header_handled_ = false;
    started_ = false;
    deadline = Clock::now() + wait;
    Parse();
  }

  void Parse() {
    while (true) {
      if (buf_.size() == 0) return Read();
      if (!started_) {
        started_ = true;
        deadline = Clock::now() + srv_.opts.read_timeout;
      }
      error_code ec;
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == bhttp::error::need_more) return Read();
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
    if (ec == bhttp::error::header_limit) return SendError(431);
    if (ec == bhttp::error::body_limit) return SendError(413);
    SendError(400);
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
    outcome_ = detail::RouterAccess::Resolve(srv_.router, ctx_);
    const detail::RouteEntry* route = A::RouteOf(ctx_);
    size_t limit = srv_.opts.default_body_limit;
    if (outcome_ == detail::Outcome::kRoute && route->body_limit) limit = route->body_limit;
    if (auto length = parser_->content_length(); length && *length > limit) {
      SendError(413);
      return false;
    }
    parser_->body_limit(static_cast<uint64_t>(limit));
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
    const detail::RouteEntry* route = A::RouteOf(ctx_);
    if (outcome_ == detail::Outcome::kRedirect ||
        (outcome_ == detail::Outcome::kRoute && route->run_inline)) {
      RunChain();
      Respond();
      return;
    }
    srv_.pool.Push(shared_from_this());
  }

  void Respond() override {
    using A = detail::ContextAccess;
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
    fd_ = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  // Head plus the first slice of the body in one write.
  void WriteHead() {
    const size_t first = std::min(body_.size(), kWriteSlice);
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_.data(), first)};
    body_.remove_prefix(first);
    deadline = Clock::now() + srv_.opts.read_timeout;
    net::async_write(socket_, bufs, [self = Self()](error_code ec, size_t) { self->OnWritten(ec); });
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

  // Protocol-level refusals answer and close.
  void SendError(int status) {
    keep_alive_ = false;
    is_head_ = false;
    detail::ContextAccess::Reset(ctx_);
    std::string body = std::to_string(status);
    body += ' ';
    body += StatusText(status);
    ctx_.Data(status, kMimePlainUTF8, std::move(body));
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
  std::optional<RequestParser> parser_;
  bool header_handled_ = false;
  bool started_ = false;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool close_after_ = false;
  std::string head_;
  std::string_view body_;
  int fd_ = -1;
  uint64_t file_left_ = 0;
  uint64_t file_offset_ = 0;
  std::string file_buf_;
};

void WorkerPool::Start(int n) {
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  queue_.clear();
}

void WorkerPool::Push(std::shared_ptr<SessionBase> s) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(s));
    wake = sleeping_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Loop() {
  while (true) {
    std::shared_ptr<SessionBase> s;
    {
      std::unique_lock lock(mu_);
      while (!stop_ && queue_.empty()) {
        ++sleeping_;
        cv_.wait(lock);
        --sleeping_;
      }
      if (stop_) return;
      s = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      SessionBase* p = s.get();
      p->RunOnWorker(std::move(s));
    } catch (...) {
      // RunOnWorker catches handler exceptions; this is allocation failure
      // while posting back. The connection is dropped with the session.
    }
  }
}

}  // namespace

template <class Proto>
void detail::ServerImpl::Accept(Acceptor<Proto>& acceptor) {
  IoThread& target = NextIo();
  acceptor.async_accept(target.ioc, [this, &acceptor, &target](error_code ec, Socket<Proto> s) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(io[0]->ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, &acceptor, timer](error_code) {
        if (acceptor.is_open()) Accept(acceptor);
      });
      return;
    }
    auto session = std::make_shared<Session<Proto>>(*this, target, std::move(s));
    net::post(target.ioc, [session] { session->Start(); });
    Accept(acceptor);
  });
}

void detail::ServerImpl::ArmSweep(IoThread& t) {
  t.sweep->expires_after(sweep_interval);
  t.sweep->async_wait([this, &t](error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (SessionBase* s = t.sessions; s;) {
      SessionBase* next = s->next_;
      if (s->deadline <= now) s->Close();
      s = next;
    }
    ArmSweep(t);
  });
}

void detail::ServerImpl::RunIo(IoThread& t) {
  while (true) {
    try {
      t.ioc.run();
      return;
    } catch (const std::exception& e) {
      LogLine(opts.error_log, std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      LogLine(opts.error_log, "http: I/O thread: unknown exception");
    }
  }
}

Server::Server(Router& router, ServerOptions options)
    : impl_(std::make_unique<detail::ServerImpl>(router, options)) {
  auto& o = impl_->opts;
  if (o.io_threads <= 0) {
    o.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  if (o.workers <= 0) o.workers = 1;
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
  std::vector<std::unique_ptr<Acceptor<tcp>>> made;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const bool optional_v6 = host.empty() && i == 1;
    auto a = std::make_unique<Acceptor<tcp>>(impl.io[0]->ioc);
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
  auto a = std::make_unique<Acceptor<unix_socket>>(impl.io[0]->ioc);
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

void Server::Run() {
  auto& impl = *impl_;
  impl.router.Freeze();
  {
    std::lock_guard lock(impl.run_mu);
    if (impl.stopping) return;
  }
  impl.pool.Start(impl.opts.workers);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& t : impl.io) {
    guards.push_back(net::make_work_guard(t->ioc));
    t->sweep.emplace(t->ioc);
    impl.ArmSweep(*t);
    IoThread* p = t.get();
    t->thread = std::thread([&impl, p] { impl.RunIo(*p); });
  }
  {
    std::unique_lock lock(impl.run_mu);
    impl.run_cv.wait(lock, [&] { return impl.stopping; });
  }
  // Acceptors belong to the first I/O context; close them while it runs no
  // handler: after the threads are joined.
  for (auto& t : impl.io) t->ioc.stop();
  for (auto& t : impl.io) t->thread.join();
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
  impl.pool.Stop();
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->stopping = true;
  }
  impl_->run_cv.notify_all();
}

}  // namespace taskwren::http
