#pragma once
// One connection: reads and parses requests, refuses what is malformed or
// too large before routing (400, 413, 417, 431, 501, 503, each answered and
// closed), answers a body that stops coming with 408 and closes, runs the
// handler chain on the thread that read the request, and writes the
// response (head and first slice in one write; files streamed in chunks).
// Deadlines are kept in atomics for the sweep and the eviction,
// which look at sessions from other threads; a session that a thread is
// running is never closed by them. Only the tcp and unix instantiations are
// made, in server.cc.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/open_beneath.h"
#include "libs/http/body_budget.h"
#include "libs/http/crew.h"
#include "libs/http/escape.h"
#include "libs/http/internal.h"
#include "libs/http/request_parser.h"
#include "libs/http/server_impl.h"
#include "libs/http/server_text.h"
#include "libs/http/status.h"

namespace taskwren::http::detail {

constexpr size_t kWriteSlice = 1 << 20;   // refresh the write deadline per slice
constexpr size_t kFileChunk = 64 << 10;
constexpr std::string_view kRetryAfter = "5";  // seconds, when the body budget is spent
constexpr auto kLingerTime = std::chrono::seconds(1);
// A body told to come (100 Continue) keeps the room promised to it while it
// brings at least kPromiseRate bytes a second after the first kPromiseGrace;
// one that falls behind is charged as its bytes arrive, like any other.
constexpr size_t kPromiseRate = 256 << 10;
constexpr auto kPromiseGrace = std::chrono::seconds(1);
constexpr auto kPromiseCheck = std::chrono::milliseconds(250);
// What every connection may keep of its buffers between requests; beyond
// it, kept buffers count against what idle connections keep together
// (ServerImpl::idle_kept), and are given back once that is full.
constexpr size_t kConnKeep = 16 << 10;
constexpr size_t kIdleKeep = 4 << 20;

// The session whose chain this thread runs, with what follows it up to the
// next wait on the socket, or null.
inline thread_local const SessionBase* tl_away = nullptr;
// Set when a pipelined request of tl_away is ready for this thread. Kept by
// the thread, not the session: after the socket wait is armed another
// thread may run the session while this one is still leaving it.
inline thread_local bool* tl_again = nullptr;

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  SessionBase(ServerImpl& srv, IoThread& io) : srv_(srv), io_(io) {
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
    bool again = false;
    struct Back {
      SessionBase* s;
      ~Back() {
        tl_away = nullptr;
        tl_again = nullptr;
        s->away_.fetch_sub(1, std::memory_order_release);
      }
    } back{this};
    tl_away = this;
    tl_again = &again;
    do {
      again = false;
      RunChain();
      Respond();
    } while (again);
    (void)self;  // this thread may be the last owner: the list is locked for it
  }
  virtual void Close() = 0;
  // Its deadline passed: a body being read is answered 408, anything else
  // is closed. On its loop, never while a thread runs it.
  virtual void Expire() = 0;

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
      *tl_again = true;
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
      RouterAccess::Run(srv_.router, ctx_, outcome_);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    LogLine(srv_.opts.error_log, "http: panic serving " + ctx_.RemoteAddr() + ": " + what);
    ContextAccess::ReplaceWithStatus(ctx_, 500);
  }
  virtual void Respond() = 0;

  ServerImpl& srv_;
  IoThread& io_;
  SessionBase* prev_ = nullptr;
  bool linked_ = false;
  bool counted_ = true;
  std::atomic<int> away_{0};  // threads running it: one, or briefly two
  Context ctx_;
  Outcome outcome_ = Outcome::kNotFound;
};

template <class Proto>
class Session final : public SessionBase {
 public:
  Session(ServerImpl& srv, IoThread& io, Socket<Proto> socket)
      : SessionBase(srv, io), socket_(std::move(socket)) {
    account_.charge.SetBudget(&srv.body_budget);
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
    Unpool();
    account_.charge.Leave();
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
    // Room taken back for another user, or an answer cut off: this
    // connection is closed on its own loop, if it still serves the request
    // it was meant for. A body's charge is reclaimed under the budget's
    // lock, and a reclaimed charge gives back under it before the next
    // request starts: the request read here is the one it was taken for.
    auto on_loop = [weak = std::weak_ptr<SessionBase>(shared_from_this()), &ioc = io_.ioc](bool body,
                                                                                          uint64_t request) {
      net::post(ioc, [weak, body, request] {
        if (auto s = weak.lock()) static_cast<Session&>(*s).CutOff(body, request);
      });
    };
    account_.charge.on_reclaim = [on_loop, &request = request_] {
      on_loop(true, request.load(std::memory_order_relaxed));
    };
    ContextAccess::SetCloser(ctx_, [on_loop](uint64_t request) { on_loop(false, request); });
    StartRequest(srv_.opts.read_timeout);
  }

  void Close() override {
    deadline = Clock::time_point::max();
    idle_since = reading_since = Clock::time_point::max();
    stalled_ = false;
    error_code ec;
    socket_.close(ec);
    Uncount();
  }

  void Expire() override {
    if (!reading_body_) return Close();
    const auto now = Clock::now();
    if (account_.promised) KeepPromise(now);
    if (now < BodyDue()) {
      deadline = NextCheck();
      return;
    }
    // The read in flight gives up, and its completion answers.
    stalled_ = true;
    deadline = Clock::time_point::max();
    error_code ec;
    socket_.cancel(ec);
    if (ec) Close();
  }

  // On its loop: the body of `request` was reclaimed for another user
  // (answered 503, unless it came whole meanwhile), or its answer is cut
  // off. A request already over is left alone.
  void CutOff(bool body, uint64_t request) {
    // A thread running it owns what it reads: a body that came whole is
    // served, and an answer is closed by that thread when it writes.
    if (Away()) {
      if (!body) cut_.store(request, std::memory_order_relaxed);
      return;
    }
    if (request != request_.load(std::memory_order_relaxed)) return;
    if (body && !reading_body_) return;
    cut_.store(request, std::memory_order_relaxed);
    if (reading_body_) {
      deadline = Clock::time_point::max();
      error_code ec;
      socket_.cancel(ec);
      if (!ec) return;  // the read's completion answers
    }
    Close();
  }

 private:
  void StartRequest(std::chrono::milliseconds wait) {
    // The last body's buffer comes back for reuse (released when large);
    // only this one buffer is held, and charged, between requests.
    auto& body = ContextAccess::Body(ctx_);
    data_.body.swap(body);
    std::string().swap(body);
    data_.Clear();
    // Between requests nothing is charged: the buffers kept count against
    // what idle connections keep together.
    account_.Settle(0);
    account_.Frame(0);
    account_.max = SIZE_MAX;
    account_.declared = 0;
    account_.over_budget = false;
    ContextAccess::Reset(ctx_);
    // After its charges are given back: a cut meant for the last request
    // was decided before this.
    const uint64_t request = request_.load(std::memory_order_relaxed) + 1;
    request_.store(request, std::memory_order_relaxed);
    ContextAccess::SetSerial(ctx_, request);
    auto& resp = ContextAccess::ResponseBody(ctx_);
    if (resp.capacity() > kKeepBufferBytes) std::string().swap(resp);
    if (buf_.size() == 0 && buf_.capacity() > kKeepBufferBytes) buf_.shrink_to_fit();
    if (buf_.size() == 0) Pool();
    parser_.emplace(data_, account_);
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    header_handled_ = false;
    started_ = false;
    reading_body_ = false;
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
    if (served_ && buf_.size() == 0) {
      // Others answered on this loop since this connection's last answer:
      // the loop is shared by busy connections and has work queued.
      const uint64_t answered = io_.answered.fetch_add(1, std::memory_order_relaxed) + 1;
      const bool shared = answered - last_answered_ > 1;
      last_answered_ = answered;
      if (shared) return ReadNext();
    }
    Parse();
  }

  // The next request of a kept-alive connection. Its client has only just
  // been sent the answer, so a read now would find nothing and cost a
  // system call; asked for once the loop has run what was queued before
  // it, the request has often come by then and is read at once. On a loop
  // with nothing else queued the wait would only add a poll.
  void ReadNext() {
    net::post(socket_.get_executor(), [self = Self()] {
      if (self->socket_.is_open()) self->Parse();
    });
  }

  void Parse() {
    while (true) {
      if (buf_.size() == 0) return Read();
      if (!started_) {
        started_ = true;
        Unpool();
        const auto now = Clock::now();
        deadline = now + srv_.opts.read_timeout;
        idle_since = Clock::time_point::max();
        if (served_) reading_since = now;
      }
      error_code ec;
      size_t n = parser_->Put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == bhttp::error::need_more) {
        // Chunk framing must end its lines in CRLF; a bare LF would only
        // leave us waiting for one. It is bounded like a header.
        // A chunk-size line still coming is bounded on its own (the
        // trailer after the last one like a header); its CR may have come
        // without its LF.
        if (parser_->AtChunkLine()) {
          const std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
          if (HasBareLF(rest) || rest.size() > srv_.opts.max_header_bytes) return SendError(400);
          std::string_view line = rest.substr(rest.starts_with("\r\n") ? 2 : 0);
          const size_t end = line.find("\r\n");
          if (end != std::string_view::npos) line = line.substr(0, end);
          else if (line.ends_with('\r')) line.remove_suffix(1);
          if (line.size() > kMaxChunkLine) return SendError(400);
        }
        return Read();
      }
      if (ec) return ParseError(ec);
      if (!header_handled_ && parser_->is_header_done()) {
        header_handled_ = true;
        if (!OnHeader()) return;
        if (!parser_->is_done()) BeginBody();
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
    if (ec) {
      if (ec == net::error::operation_aborted && reading_body_) {
        if (Cut()) return SendError(503);
        if (stalled_) return SendError(408);
      }
      return Close();
    }
    stalled_ = false;  // a byte came just as the deadline passed
    buf_.commit(n);
    // Cut off as these bytes came: the read cancelled had already ended.
    if (Cut()) return SendError(503);
    // While a body comes, what the read buffer holds at most (beyond what
    // every connection keeps) is held for it too.
    if (header_handled_ && buf_.size() > kConnKeep + account_.framing && !account_.Frame(buf_.size() - kConnKeep)) {
      return SendError(503);
    }
    if (reading_body_ && !Progress(n)) return SendError(408);
    Parse();
  }

  // The body is being read from now on: it must keep coming (see
  // ServerOptions::body_stall_timeout). The header's deadline is over.
  void BeginBody() {
    reading_body_ = true;
    window_start_ = last_byte_ = body_start_ = Clock::now();
    window_bytes_ = body_bytes_ = 0;
    account_.charge.SetReclaimable(true, body_start_);
    deadline = NextCheck();
  }

  // When the body is too late: no byte for the stall time, or, after its
  // first body_average_grace, fewer bytes than body_min_average a second
  // over its whole time.
  Clock::time_point BodyDue() const {
    const auto stall = last_byte_ + srv_.opts.body_stall_timeout;
    if (srv_.opts.body_min_average == 0) return stall;
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_bytes_) / static_cast<double>(srv_.opts.body_min_average)));
    return std::min(stall, body_start_ + std::max<Clock::duration>(srv_.opts.body_average_grace, earned));
  }

  Clock::time_point NextCheck() const {
    const auto due = BodyDue();
    return account_.promised ? std::min(due, Clock::now() + kPromiseCheck) : due;
  }

  // Withdraws the promise from a body that falls behind its pace.
  void KeepPromise(Clock::time_point now) {
    const auto spent = now - body_start_;
    if (spent <= kPromiseGrace) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent - kPromiseGrace).count();
    if (data_.body.size() * 1000 < kPromiseRate * static_cast<uint64_t>(ms)) account_.Withdraw();
  }

  // Counts n bytes of a window that began at `start`; false when the
  // window just ended brought fewer than the least rate asks.
  bool KeepsRate(Clock::time_point& start, uint64_t& bytes, size_t n, Clock::time_point now) const {
    bytes += n;
    if (const auto spent = now - start; spent >= srv_.opts.body_rate_window) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
      if (bytes * 1000 < srv_.opts.body_min_rate * static_cast<uint64_t>(ms)) return false;
      start = now;
      bytes = 0;
    }
    return true;
  }

  // Counts n body bytes that came now; false when the window just ended
  // brought fewer than the least rate asks.
  bool Progress(size_t n) {
    const auto now = Clock::now();
    body_bytes_ += n;
    if (!KeepsRate(window_start_, window_bytes_, n, now)) return false;
    last_byte_ = now;
    if (account_.promised) KeepPromise(now);
    if (now >= BodyDue()) return false;
    deadline = NextCheck();
    return true;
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
    if (!ContextAccess::SetRequest(ctx_, data_.View(data_.method), data_.View(data_.target))) {
      ContextAccess::Reset(ctx_);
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
    using A = ContextAccess;
    if (!A::SetRequest(ctx_, data_.View(data_.method), data_.View(data_.target))) {
      SendError(400);
      return false;
    }
    auto& headers = A::RequestHeaders(ctx_);
    std::string_view expect;
    bool has_expect = false;
    std::string_view user;
    for (const auto& [name, value] : data_.fields) {
      headers.emplace_back(data_.View(name), data_.View(value));
      if (!has_expect && EqualsFold(headers.back().first, "Expect")) {
        has_expect = true;
        expect = headers.back().second;
      }
      if (user.empty() && EqualsFold(headers.back().first, "X-Zt-User-Id")) user = headers.back().second;
    }
    A::RemoteAddr(ctx_) = remote_;
    if (int status = FramingError()) {
      SendError(status);
      return false;
    }
    outcome_ = RouterAccess::Resolve(srv_.router, ctx_);
    const RouteEntry* route = A::RouteOf(ctx_);
    size_t limit = srv_.opts.default_body_limit;
    if (outcome_ == Outcome::kRoute && route->body_limit) limit = route->body_limit;
    auto length = parser_->content_length();
    if (length && *length > limit) {
      SendError(413);
      return false;
    }
    parser_->body_limit(static_cast<uint64_t>(limit));
    account_.max = limit;
    // Nothing is charged before the bytes come, but a body that could not
    // fit now is refused before it is sent.
    if (!parser_->is_done()) account_.charge.Join(HolderOf(user, remote_));
    if (length && *length > 0) {
      account_.declared = static_cast<size_t>(*length);
      if (!account_.charge.Room(account_.declared)) {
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
        // Told to come, a body of known length is not refused midway.
        if (account_.declared && !account_.Promise(data_.body)) {
          SendError(503);
          return false;
        }
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline = Clock::now() + srv_.opts.read_timeout;
        net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = Self()](error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->BeginBody();
                           self->Parse();
                         });
        return false;
      }
    }
    return true;
  }

  void Dispatch() {
    using A = ContextAccess;
    // Reclaimed while its last bytes were already on their way: refused,
    // never handled and then left without an answer.
    if (Cut()) return SendError(503);
    std::swap(A::Body(ctx_), data_.body);
    keep_alive_ = parser_->keep_alive();
    is_head_ = ctx_.Method() == "HEAD";
    account_.charge.SetReclaimable(false);
    account_.Frame(0);  // the body is whole: the read buffer is not held for it
    deadline = Clock::time_point::max();
    reading_since = Clock::time_point::max();
    reading_body_ = false;
    served_ = true;
    const RouteEntry* route = A::RouteOf(ctx_);
    Hand(outcome_ == Outcome::kRedirect ||
         (outcome_ == Outcome::kRoute && route->run_inline));
  }

  void Respond() override {
    using A = ContextAccess;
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
    deadline = Clock::now() + std::min<Clock::duration>(srv_.opts.read_timeout, srv_.opts.body_stall_timeout);
    write_start_ = last_write_ = Clock::now();
    write_bytes_ = 0;
    if (tl_away == this) {
      if (Cut()) return Close();
      const ssize_t sent = SendNow(bufs);
      if (sent < 0) return Close();
      Consume(bufs, static_cast<size_t>(sent));
      if (bufs[0].size() == 0 && bufs[1].size() == 0) return OnWritten({});
    }
    WriteOut(bufs);
  }

  static void Consume(std::array<net::const_buffer, 2>& bufs, size_t n) {
    for (auto& b : bufs) {
      const size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
  }

  // Writes what the socket takes of `bufs`, as often as it takes some: the
  // peer must keep reading (see WriteProgress).
  void WriteOut(std::array<net::const_buffer, 2> bufs) {
    out_ = bufs;
    socket_.async_write_some(out_, [self = Self()](error_code ec, size_t n) {
      if (ec || self->Cut() || !self->WriteProgress(n)) return self->Close();
      Consume(self->out_, n);
      if (self->out_[0].size() + self->out_[1].size() > 0) return self->WriteOut(self->out_);
      self->OnWritten({});
    });
  }

  // A response must be read like a body is sent: no byte taken for the
  // stall time, or fewer than the least rate over a window, and it is cut
  // off (its connection closed), giving back what it holds at once.
  bool WriteProgress(size_t n) {
    const auto now = Clock::now();
    if (!KeepsRate(write_start_, write_bytes_, n, now)) return false;
    if (n > 0) last_write_ = now;
    deadline = last_write_ + std::min<Clock::duration>(srv_.opts.read_timeout, srv_.opts.body_stall_timeout);
    return true;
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
    if (ec || Cut()) return Close();
    if (!body_.empty()) {
      const size_t n = std::min(body_.size(), kWriteSlice);
      std::array<net::const_buffer, 2> bufs{net::buffer(body_.data(), n), net::const_buffer()};
      body_.remove_prefix(n);
      WriteOut(bufs);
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
    WriteOut({net::buffer(file_buf_.data(), static_cast<size_t>(n)), net::const_buffer()});
  }

  // Protocol-level refusals answer and close. The request line and header
  // read so far stay for the access log.
  void SendError(int status) {
    using A = ContextAccess;
    keep_alive_ = false;
    is_head_ = false;
    account_.charge.SetReclaimable(false);
    reading_since = Clock::time_point::max();
    reading_body_ = false;
    A::ClearResponse(ctx_);
    std::string body = std::to_string(status);
    body += ' ';
    body += StatusText(status);
    if (status == 503) ctx_.SetHeader("Retry-After", kRetryAfter);
    ctx_.Data(status, kMimePlainUTF8, std::move(body));
    if (!ctx_.Method().empty()) {
      A::RemoteAddr(ctx_) = remote_;
      try {
        RouterAccess::RunRefused(srv_.router, ctx_);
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

  // Between requests: the buffers kept beyond kConnKeep count against
  // what idle connections keep together; when that is full they are given
  // back.
  void Pool() {
    auto& resp = ContextAccess::ResponseBody(ctx_);
    const size_t kept = buf_.capacity() + data_.body.capacity() + data_.arena.capacity() + resp.capacity() +
                        head_.capacity() + file_buf_.capacity();
    if (kept <= kConnKeep) return;
    const size_t extra = kept - kConnKeep;
    if (srv_.idle_kept.fetch_add(extra, std::memory_order_relaxed) + extra <= kIdleKeep) {
      pooled_ = extra;
      return;
    }
    srv_.idle_kept.fetch_sub(extra, std::memory_order_relaxed);
    buf_.shrink_to_fit();
    std::string().swap(data_.body);
    std::string().swap(data_.arena);
    std::string().swap(resp);
    std::string().swap(head_);
    std::string().swap(file_buf_);
  }
  void Unpool() {
    if (pooled_) srv_.idle_kept.fetch_sub(pooled_, std::memory_order_relaxed);
    pooled_ = 0;
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  // The request being served was reclaimed or cut off: answer 503 or close.
  bool Cut() const { return cut_.load(std::memory_order_relaxed) == request_.load(std::memory_order_relaxed); }

  Socket<Proto> socket_;
  std::string remote_;
  beast::flat_buffer buf_;
  RequestData data_;
  BodyAccount account_;
  std::optional<RequestParser> parser_;
  bool header_handled_ = false;
  bool started_ = false;
  bool reading_body_ = false;  // after the header (and any 100 Continue), until the body is whole
  bool stalled_ = false;       // Expire cancelled the read: answer 408
  Clock::time_point window_start_{}, last_byte_{}, body_start_{};
  uint64_t window_bytes_ = 0;
  uint64_t body_bytes_ = 0;  // read since the body began
  // Which of this connection's requests is served (counted up at each
  // start), and which one was cut; read by the threads that cut.
  std::atomic<uint64_t> request_{0};
  std::atomic<uint64_t> cut_{UINT64_MAX};
  size_t pooled_ = 0;        // counted in srv_.idle_kept while idle
  std::array<net::const_buffer, 2> out_;  // what is left of the piece being written
  Clock::time_point write_start_{}, last_write_{};
  uint64_t write_bytes_ = 0;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool close_after_ = false;
  bool served_ = false;  // a request of this connection was read whole
  uint64_t last_answered_ = 0;  // the loop's answer count at this one's last
  std::string head_;
  std::string_view body_;
  int fd_ = -1;
  uint64_t file_left_ = 0;
  uint64_t file_offset_ = 0;
  std::string file_buf_;
};

}  // namespace taskwren::http::detail
