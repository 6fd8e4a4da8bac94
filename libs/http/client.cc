/*
 * Sends a single HTTP/1.1 request over plain TCP or TLS and returns the parsed answer or a
 * classified error. Client::Do drives it: it parses the URL, builds the request, resolves the
 * host, connects, shakes hands for https, writes, then reads until a final answer. Each phase runs
 * one async operation on the call's own io_context, so the whole exchange stays on the calling
 * thread. The deadline and any cancel are checked before and after every phase. Name lookups run
 * on a shared thread pool that the caller can abandon, and the multipart helpers build form bodies
 * either as one string or as owned and borrowed pieces.
 */
#include "libs/http/client.h"
#include "libs/http/escape.h"
#include "libs/base/thread.h"

#include <absl/cleanup/cleanup.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

namespace taskwren::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The view is given length 3 so the NUL is part of the set; built from the bare literal it would
// stop at the first NUL and hold only CR and LF.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string RandomBoundary() {
  unsigned char raw[30];
  // Thirty random bytes give a 60-character lowercase hex boundary.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without the random source a fixed-seed fallback still frames correctly.
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Escapes a value for a quoted-string parameter: a"b becomes a\"b, and CR, LF and NUL become
// percent codes instead of being copied through.
std::string QuoteEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A line break in a (client-supplied) name would start a new header
    // line in the part: encode it the way browsers do.
    if (c == '\r') {
      out += "%0D";
      continue;
    }
    if (c == '\n') {
      out += "%0A";
      continue;
    }
    if (c == '\0') {
      out += "%00";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// ---- URL

struct Target {
  bool tls = false;
  std::string host;  // decoded, IPv6 without brackets
  bool host_is_ip = false;
  uint16_t port = 0;
  std::string host_header;
  std::string target;  // path?query as sent
};

// Splits an http or https URL into what the connection and request line need; every failure
// carries kClientBadRequest.
Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid URL: " + parsed.error().message(), std::string(kClientBadRequest));
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::http) {
    t.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else {
    return Fail("unsupported URL scheme \"" + std::string(u.scheme()) + "\"",
                std::string(kClientBadRequest));
  }
  // Other host types leave host empty, which the check below turns into a failure.
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    default:
      break;
  }
  if (t.host.empty()) return Fail("URL has no usable host", std::string(kClientBadRequest));
  t.port = t.tls ? 443 : 80;
  std::string_view port = u.port();
  if (u.has_port() && !port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars must consume the whole text, so "80x" fails, and 0 or anything above 65535 is
    // refused.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) {
      return Fail("invalid port \"" + std::string(port) + "\"", std::string(kClientBadRequest));
    }
    t.port = static_cast<uint16_t>(v);
    t.host_header = std::string(u.encoded_host()) + ":" + std::string(port);
  } else {
    t.host_header = std::string(u.encoded_host());
  }
  std::string_view target = u.encoded_target();
  // A target that does not start with '/' gets one in front: an empty target becomes "/" and
  // "?q=1" becomes "/?q=1".
  if (target.empty() || target.front() != '/') t.target = "/";
  t.target += target;
  return t;
}

// ---- one call

enum class Phase { kResolve, kConnect, kHandshake, kWrite, kRead };

const char* PhaseText(Phase p) {
  switch (p) {
    case Phase::kResolve: return "resolving host";
    case Phase::kConnect: return "connecting";
    case Phase::kHandshake: return "in TLS handshake";
    case Phase::kWrite: return "writing request";
    case Phase::kRead: return "reading response";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Name lookups run on a small process-wide pool: getaddrinfo cannot be
// interrupted, and a call must still end at its deadline or on cancel, so
// the caller waits on the job and walks away when it must. A job whose
// caller left is skipped. Threads are started on demand (up to kMaxThreads,
// so a hanging DNS server cannot take every lookup with it) and kept until
// StopResolvers, which joins them.
struct ResolveState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set by the caller or by Call::Abort; the worker then skips the job or its result goes unread.
  bool aborted = false;  // the caller gave up
  bool refused = false;  // the pool stopped before a thread took it
  // The getaddrinfo return code, read only once done is set.
  int rc = 0;
  std::vector<tcp::endpoint> endpoints;
  std::string host;
  std::string port;
};

class ResolverPool {
 public:
  // Never destroyed: a process that does not stop it leaves its threads to
  // its end.
  static ResolverPool& Get() {
    static ResolverPool* pool = new ResolverPool();
    return *pool;
  }
  // Room for every thread up front: a push that threw would drop a started
  // jthread under mu_, and its join would wait for a thread that needs mu_.
  ResolverPool() { threads_.reserve(kMaxThreads); }

  // "" when a thread will take the job; else why not.
  std::string_view Submit(std::shared_ptr<ResolveState> job) {
    // A new thread starts only when the queue is longer than the number of idle threads and fewer
    // than kMaxThreads exist.
    std::lock_guard lk(mu_);
    if (stopped_) return "the resolver has stopped";
    queue_.push_back(std::move(job));
    if (queue_.size() > static_cast<size_t>(idle_) && threads_.size() < kMaxThreads) {
      if (auto t = base::StartThread("resolver", [this](std::stop_token) { Work(); })) {
        threads_.push_back(std::move(*t));
      } else if (threads_.empty()) {
        queue_.pop_back();
        return "no thread for the lookup";
      }
    }
    // Wakes one idle worker for the new job.
    cv_.notify_one();
    return "";
  }

  // Refuses new look-ups and the queued ones, wakes the idle threads and
  // joins them all; one inside getaddrinfo is joined once the call returns.
  void Stop() {
    std::vector<std::jthread> threads;
    std::deque<std::shared_ptr<ResolveState>> left;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      // Threads and queue are moved out under the lock, so the joins below run without mu_ held,
      // while workers still need mu_ to see stopped_.
      threads.swap(threads_);
      left.swap(queue_);
    }
    cv_.notify_all();
    for (const auto& job : left) {
      {
        std::lock_guard lk(job->mu);
        job->refused = true;
      }
      job->cv.notify_all();
    }
    // Destroying each jthread joins it.
    threads.clear();  // joins
  }

 private:
  static constexpr size_t kMaxThreads = 8;

  void Work() {
    for (;;) {
      std::shared_ptr<ResolveState> job;
      {
        std::unique_lock lk(mu_);
        // idle_ counts the workers blocked in this wait; Submit compares it with the queue length.
        ++idle_;
        cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
        --idle_;
        // Once stopped, a worker exits even with jobs queued; Stop has already taken those and
        // marked them refused.
        if (stopped_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard lk(job->mu);
        // A job whose caller already left is dropped before the blocking lookup.
        if (job->aborted) continue;
      }
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(job->host.c_str(), job->port.c_str(), &hints, &res);
      std::vector<tcp::endpoint> eps;
      for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
        // Only IPv4 and IPv6 results whose address fits an endpoint's storage are copied in, then
        // the endpoint is resized to the real length.
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
            ai->ai_addrlen <= sizeof(sockaddr_in6)) {
          tcp::endpoint ep;
          std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
          ep.resize(ai->ai_addrlen);
          eps.push_back(ep);
        }
      }
      if (res) ::freeaddrinfo(res);
      {
        std::lock_guard lk(job->mu);
        // The result is published under the job's lock and the waiter woken; a waiter that already
        // left ignores it.
        job->rc = rc;
        job->endpoints = std::move(eps);
        job->done = true;
      }
      job->cv.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ResolveState>> queue_;
  std::vector<std::jthread> threads_;
  int idle_ = 0;
  bool stopped_ = false;
};

struct Call {
  // Concurrency hint 1: only the calling thread runs this loop.
  net::io_context ioc{1};
  Clock::time_point start;
  Clock::time_point deadline;
  std::atomic<bool> aborted{false};
  // Shared with the resolver pool, so a worker still holding it after the call returns touches no
  // freed memory.
  std::shared_ptr<ResolveState> resolve = std::make_shared<ResolveState>();
  // Runs on the call's own thread (inside ioc.run) to cut the socket off.
  std::function<void()> close_socket;

  // Any thread.
  void Abort() {
    // Three steps: flag the call, wake a wait in Resolve, and post the socket close into the loop.
    // A post made while no loop is running takes effect at the next Step.
    aborted.store(true);
    {
      std::lock_guard lk(resolve->mu);
      resolve->aborted = true;
    }
    resolve->cv.notify_all();
    net::post(ioc, [this] {
      if (close_socket) close_socket();
    });
  }

  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
};

// Starts one async operation and runs the loop until it has completed. A
// cancel posted from another thread in between runs at the next step.
template <class Start>
error_code Step(Call& call, Start&& start) {
  error_code result;
  // The handler only records the error code; the loop's return means the one operation has
  // completed.
  start([&result](error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it runs out of work, so it must be restarted before each
  // new phase.
  call.ioc.restart();
  call.ioc.run();
  return result;
}

class CallError {
 public:
  CallError(const Call& call, const ClientRequest& req) : call_(call), req_(req) {}

  Error Make(std::string_view kind, std::string detail) const {
    return Error(req_.method + " \"" + RedactURL(req_.url) + "\": " + detail, std::string(kind));
  }
  // The error for a failed phase when the cause was the deadline or a
  // cancel; nullopt when it was neither.
  std::optional<Error> Interrupted(Phase p, const error_code& ec = {}) const {
    // A passed deadline wins over a cancel: a caller that gives up at its
    // deadline cancels the call, and that is still a time-out.
    if (ec == beast::error::timeout || Clock::now() >= call_.deadline) {
      return Make(kClientTimeout, "deadline exceeded after " + std::to_string(call_.ElapsedMs()) +
                                      "ms while " + PhaseText(p));
    }
    if (call_.aborted.load()) return Make(kClientCanceled, std::string("canceled while ") + PhaseText(p));
    return std::nullopt;
  }

 private:
  const Call& call_;
  const ClientRequest& req_;
};

// IPv6 addresses are bracketed, as in "[::1]:443".
std::string EndpointText(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

Result<std::vector<tcp::endpoint>> Resolve(Call& call, const CallError& err, const Target& t) {
  error_code ec;
  // Address literals skip the pool; IPv6 hosts are already stored without brackets, so they parse
  // here.
  auto addr = net::ip::make_address(t.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, t.port)};

  std::shared_ptr<ResolveState> st = call.resolve;
  st->host = t.host;
  st->port = std::to_string(t.port);
  if (std::string_view refused = ResolverPool::Get().Submit(st); !refused.empty()) {
    return std::unexpected(err.Make(kClientConnect, "resolve: " + std::string(refused)));
  }
  std::unique_lock lk(st->mu);
  // Waits until the worker finishes, the pool refuses the job, the call is aborted, or the
  // deadline passes, whichever comes first.
  st->cv.wait_until(lk, call.deadline, [&] { return st->done || st->aborted || st->refused; });
  if (st->refused) return std::unexpected(err.Make(kClientConnect, "resolve: the resolver has stopped"));
  if (!st->done) {
    // Marking the job aborted while still holding its lock means the worker either skips it or
    // finishes into a result nobody reads.
    st->aborted = true;
    lk.unlock();
    if (auto e = err.Interrupted(Phase::kResolve)) return std::unexpected(*e);
    // The wait ended with neither result nor cancel, and Interrupted found no cause; this is still
    // reported as a time-out.
    return std::unexpected(err.Make(kClientTimeout, "resolve interrupted"));
  }
  if (st->rc != 0) {
    return std::unexpected(err.Make(kClientConnect, "resolve host \"" + t.host +
                                                        "\": " + ::gai_strerror(st->rc)));
  }
  if (st->endpoints.empty()) {
    return std::unexpected(err.Make(kClientConnect, "resolve host \"" + t.host + "\": no address"));
  }
  return std::move(st->endpoints);
}

// A request body of buffers owned elsewhere (the ClientRequest), written in
// one go without copying.
struct BuffersBody {
  using value_type = std::vector<net::const_buffer>;

  // Sums the buffer lengths; BuildRequest uses it for Content-Length.
  static std::uint64_t size(const value_type& v) {
    std::uint64_t n = 0;
    for (const auto& b : v) n += b.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = std::vector<net::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(error_code& ec) { ec = {}; }
    // The first call hands over every buffer at once with more=false; any later call reports no
    // more data.
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return std::make_pair(body_, false);
    }

   private:
    // A reference to the body, whose buffers point into the ClientRequest, so the request must
    // outlive the write.
    const value_type& body_;
    bool done_ = false;
  };
};

using Request = bhttp::request<BuffersBody>;

Result<Request> BuildRequest(const ClientRequest& in, const Target& t, const ClientOptions& opts,
                             const CallError& err) {
  // A method that is not a token would corrupt the request line.
  if (!IsToken(in.method)) {
    return std::unexpected(err.Make(kClientBadRequest, "invalid method"));
  }
  Request req;
  req.method_string(in.method);
  req.target(t.target);
  req.version(11);
  bool has_host = false, has_agent = false, has_connection = false;
  for (const auto& h : in.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) {
      return std::unexpected(
          err.Make(kClientBadRequest, "invalid header field \"" + h.name + "\""));
    }
    // Names are matched case-insensitively; the three flags decide which defaults are added below.
    has_host |= EqualsFold(h.name, "Host");
    has_agent |= EqualsFold(h.name, "User-Agent");
    has_connection |= EqualsFold(h.name, "Connection");
  }
  if (!has_host) req.set(bhttp::field::host, t.host_header);
  if (!has_agent && !opts.user_agent.empty()) req.set(bhttp::field::user_agent, opts.user_agent);
  // One request per connection: tell the server so it closes promptly.
  if (!has_connection) req.set(bhttp::field::connection, "close");
  for (const auto& h : in.headers) {
    // Caller-given framing headers are dropped, because the length is always computed from the
    // body actually sent.
    if (EqualsFold(h.name, "Content-Length") || EqualsFold(h.name, "Transfer-Encoding")) continue;
    req.insert(h.name, h.value);
  }
  auto& buffers = req.body();
  // body_pieces, when present, take precedence over body; empty pieces add no buffer.
  if (in.body_pieces.empty()) {
    if (!in.body.empty()) buffers.emplace_back(in.body.data(), in.body.size());
  } else {
    buffers.reserve(in.body_pieces.size());
    for (const auto& p : in.body_pieces) {
      if (!p.bytes().empty()) buffers.emplace_back(p.bytes().data(), p.bytes().size());
    }
  }
  const std::uint64_t length = BuffersBody::size(buffers);
  // An empty POST, PUT or PATCH still sends "Content-Length: 0", while other empty requests send
  // no length at all.
  if (length > 0 || in.method == "POST" || in.method == "PUT" || in.method == "PATCH") {
    req.content_length(length);
  }
  return req;
}

}  // namespace

// Call only at shutdown: the pool refuses every later lookup, so https and named-host calls then
// fail with kClientConnect.
void StopResolvers() { ResolverPool::Get().Stop(); }

// ---- multipart

FormEntry FormEntry::Field(std::string name, std::string value) {
  return FormEntry{std::move(name), {}, {}, std::move(value)};
}

FormEntry FormEntry::File(std::string name, std::string filename, std::string data,
                          std::string content_type) {
  return FormEntry{std::move(name), std::move(filename), std::move(content_type), std::move(data)};
}

namespace {

// "--boundary" and the part's header block, up to the blank line.
void AppendPartHead(std::string& out, std::string_view boundary, std::string_view name,
                    std::string_view filename, std::string_view content_type) {
  // The leading "--boundary" line; entries after the first follow the CRLF that closes the
  // previous part's data.
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += QuoteEscape(name);
  out += '"';
  std::string_view type = content_type;
  if (!filename.empty()) {
    out += "; filename=\"";
    out += QuoteEscape(filename);
    out += '"';
    // A file part with no given type is sent as application/octet-stream; a plain field with no
    // type gets no Content-Type line.
    if (type.empty()) type = "application/octet-stream";
  }
  out += "\r\n";
  if (!type.empty()) {
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

MultipartBody BuildMultipart(const std::vector<FormEntry>& entries, std::string boundary) {
  // An empty boundary means a random 60-hex-digit one.
  if (boundary.empty()) boundary = RandomBoundary();
  // Only a reserve estimate: about 8 bytes for the closing delimiter plus each entry's sizes and
  // 160 bytes of header overhead.
  size_t size = boundary.size() + 8;
  for (const auto& e : entries) size += e.data.size() + e.name.size() + e.filename.size() + 160;
  std::string body;
  body.reserve(size);
  for (const auto& e : entries) {
    AppendPartHead(body, boundary, e.name, e.filename, e.content_type);
    body += e.data;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  // The closing delimiter "--boundary--" ends the body.
  body += "--\r\n";
  return MultipartBody{"multipart/form-data; boundary=" + boundary, std::move(body)};
}

FormEntryView FormEntryView::Field(std::string name, std::string_view value) {
  return FormEntryView{std::move(name), {}, {}, value};
}

FormEntryView FormEntryView::File(std::string name, std::string filename, std::string_view data,
                                  std::string content_type) {
  return FormEntryView{std::move(name), std::move(filename), std::move(content_type), data};
}

// Yields the same bytes as BuildMultipart, but each entry's data is borrowed rather than copied,
// so the viewed data must outlive the request.
MultipartPieces BuildMultipartPieces(const std::vector<FormEntryView>& entries, std::string boundary) {
  if (boundary.empty()) boundary = RandomBoundary();
  MultipartPieces out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  std::string frame;
  for (const auto& e : entries) {
    AppendPartHead(frame, boundary, e.name, e.filename, e.content_type);
    out.pieces.push_back(BodyPiece::Own(std::move(frame)));
    frame.clear();
    if (!e.data.empty()) out.pieces.push_back(BodyPiece::Borrow(e.data));
    // The CRLF ending this part's data is carried at the front of the next frame. Two entries with
    // data give five pieces: head, data, CRLF plus head, data, CRLF plus closing delimiter.
    frame = "\r\n";
  }
  frame += "--";
  frame += boundary;
  frame += "--\r\n";
  out.pieces.push_back(BodyPiece::Own(std::move(frame)));
  return out;
}

// ---- ClientRequest / ClientResponse

ClientRequest& ClientRequest::SetHeader(std::string_view name, std::string_view value) {
  // Removes every existing header of that name, in any letter case, before appending the new one.
  std::erase_if(headers, [&](const HeaderField& h) { return EqualsFold(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

ClientRequest& ClientRequest::AddHeader(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
  return *this;
}

ClientRequest& ClientRequest::JSONBody(std::string json) {
  return RawBody("application/json", std::move(json));
}

ClientRequest& ClientRequest::RawBody(std::string_view content_type, std::string data) {
  // Replaces any earlier Content-Type, so the last body setter decides the type.
  SetHeader("Content-Type", content_type);
  body = std::move(data);
  return *this;
}

ClientRequest& ClientRequest::MultipartFormBody(const std::vector<FormEntry>& entries) {
  MultipartBody mp = BuildMultipart(entries);
  return RawBody(mp.content_type, std::move(mp.body));
}

ClientRequest& ClientRequest::MultipartFormBodyViews(const std::vector<FormEntryView>& entries) {
  MultipartPieces mp = BuildMultipartPieces(entries);
  SetHeader("Content-Type", mp.content_type);
  // The string body is emptied so it cannot be mistaken for the pieces.
  body.clear();
  body_pieces = std::move(mp.pieces);
  return *this;
}

// Returns the first match; a missing header and an empty value both give an empty string.
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsFold(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string> ClientResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualsFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// ---- Client

namespace detail {

struct ClientImpl {
  explicit ClientImpl(ClientOptions o) : options(std::move(o)) {}

  ClientOptions options;
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;
  std::string tls_error;

  // Built at the first https call; shared by every call after it (an
  // SSL_CTX is safe to use from many threads once set up).
  ssl::context* TLS() {
    // Runs once per client; when the CA file fails to load, tls stays null and every later https
    // call reports tls_error.
    std::call_once(tls_once, [this] {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      ctx->set_verify_mode(ssl::verify_peer);
      error_code ec;
      // Errors from the default paths are ignored; verification then fails at the handshake if no
      // root matches.
      ctx->set_default_verify_paths(ec);
      ec.clear();
      ctx->add_verify_path("/etc/ssl/certs", ec);  // when the built-in path differs
      if (!options.ca_file.empty()) {
        ec.clear();
        ctx->load_verify_file(options.ca_file, ec);
        if (ec) {
          tls_error = "load CA file \"" + options.ca_file + "\": " + ec.message();
          return;
        }
      }
      tls = std::move(ctx);
    });
    return tls.get();
  }
};

}  // namespace detail

namespace {

// Appends the certificate verification result to the socket error when verification was what
// failed.
std::string TLSFailureText(SSL* ssl, const error_code& ec) {
  std::string text = ec.message();
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(v);
  }
  return text;
}

template <class Stream>
Status Send(Call& call, const CallError& err, Stream& stream, Request& req) {
  // Checked first, because a deadline already passed or a cancel already made should stop the call
  // before it starts new I/O.
  if (auto e = err.Interrupted(Phase::kWrite)) return std::unexpected(*e);
  error_code ec = Step(call, [&](auto h) { bhttp::async_write(stream, req, std::move(h)); });
  if (ec) {
    if (auto e = err.Interrupted(Phase::kWrite, ec)) return std::unexpected(*e);
    return std::unexpected(err.Make(kClientProtocol, "write request: " + ec.message()));
  }
  return {};
}

// The error of a failed read of the answer.
Error ReadFailure(const CallError& err, const error_code& ec, const ClientOptions& opts, size_t body_cap) {
  if (auto e = err.Interrupted(Phase::kRead, ec)) return *e;
  if (ec == bhttp::error::body_limit) {
    return err.Make(kClientTooLarge, "response body exceeds " + std::to_string(body_cap) + " bytes");
  }
  if (ec == bhttp::error::header_limit) {
    return err.Make(kClientTooLarge, "response header exceeds " + std::to_string(opts.max_header_bytes) + " bytes");
  }
  if (ec == bhttp::error::end_of_stream) {
    return err.Make(kClientProtocol, "server closed the connection without a response");
  }
  return err.Make(kClientProtocol, "read response: " + ec.message());
}

ClientResponse TakeAnswer(bhttp::response<bhttp::string_body>& msg) {
  ClientResponse out;
  out.status = static_cast<int>(msg.result_int());
  out.reason = std::string(msg.reason());
  for (const auto& f : msg) {
    out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  out.body = std::move(msg.body());
  return out;
}

template <class Stream>
Result<ClientResponse> ReadAnswer(Call& call, const CallError& err, Stream& stream, bool head,
                                  const ClientOptions& opts, size_t body_cap) {
  // One buffer across iterations keeps bytes already read past an interim answer for the next
  // parse.
  beast::flat_buffer buffer;
  // Interim 1xx answers are skipped (101 is final: nothing else follows).
  for (int interim = 0;; ++interim) {
    if (auto e = err.Interrupted(Phase::kRead)) return std::unexpected(*e);
    // A fresh parser per message, since a parser reads exactly one answer.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(body_cap);
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // skip(true) tells the parser a HEAD answer has no body, even when it carries a
    // Content-Length.
    if (head) parser.skip(true);
    error_code ec = Step(call, [&](auto h) { bhttp::async_read(stream, buffer, parser, std::move(h)); });
    if (ec) return std::unexpected(ReadFailure(err, ec, opts, body_cap));
    auto& msg = parser.get();
    int status = static_cast<int>(msg.result_int());
    // With interim < 16 the loop skips at most 16 interim answers; a 17th 1xx is returned as if
    // final.
    if (status >= 100 && status < 200 && status != 101 && interim < 16) continue;
    return TakeAnswer(msg);
  }
}

template <class Stream>
Result<ClientResponse> Exchange(Call& call, const CallError& err, Stream& stream, Request& req,
                                bool head, const ClientOptions& opts, size_t body_cap) {
  if (auto sent = Send(call, err, stream, req); !sent) return std::unexpected(sent.error());
  return ReadAnswer(call, err, stream, head, opts, body_cap);
}

// The client's time-out, tightened by the request's own time-out and
// deadline; max() when there is none.
Clock::time_point CallDeadline(const ClientOptions& opts, const ClientRequest& request, Clock::time_point start) {
  // Example: a 30s client time-out and a 5s request time-out give 5s; a client time-out of 0 with
  // a 5s request time-out also gives 5s; both 0 give max(), which only an explicit request
  // deadline can shorten.
  std::chrono::milliseconds limit = opts.timeout;
  if (request.timeout.count() > 0) {
    limit = limit.count() > 0 ? std::min(limit, request.timeout) : request.timeout;
  }
  Clock::time_point deadline = limit.count() > 0 ? start + limit : Clock::time_point::max();
  if (request.deadline) deadline = std::min(deadline, *request.deadline);
  return deadline;
}

Status Connect(Call& call, const CallError& err, beast::tcp_stream& tcp_stream,
               const std::vector<tcp::endpoint>& endpoints) {
  if (auto e = err.Interrupted(Phase::kConnect)) return std::unexpected(*e);
  // The ranged connect tries each endpoint in order until one accepts.
  error_code ec = Step(call, [&](auto h) { tcp_stream.async_connect(endpoints, std::move(h)); });
  if (ec) {
    if (auto e = err.Interrupted(Phase::kConnect, ec)) return std::unexpected(*e);
    return std::unexpected(
        err.Make(kClientConnect, "connect to " + EndpointText(endpoints.back()) + ": " +
                                     ec.message()));
  }
  error_code ignored;
  // Disables Nagle so the request goes out without delay; a failure to set it is ignored.
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  return {};
}

// Sets the name or address the certificate must show, then shakes hands.
Status Handshake(Call& call, const CallError& err, beast::ssl_stream<beast::tcp_stream&>& stream,
                 const Target& target) {
  SSL* ssl = stream.native_handle();
  if (!target.host_is_ip) {
    // SNI carries names only, never address literals.
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    // Forbids wildcards that cover only part of a label, such as "w*.example.com".
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, target.host.c_str()) != 1) {
      return std::unexpected(err.Make(kClientTLS, "cannot verify host name \"" + target.host + "\""));
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
    return std::unexpected(err.Make(kClientTLS, "cannot verify address " + target.host));
  }
  if (auto e = err.Interrupted(Phase::kHandshake)) return std::unexpected(*e);
  error_code ec = Step(call, [&](auto h) { stream.async_handshake(ssl::stream_base::client, std::move(h)); });
  if (ec) {
    if (auto e = err.Interrupted(Phase::kHandshake, ec)) return std::unexpected(*e);
    std::string text = TLSFailureText(ssl, ec);
    // Clears OpenSSL's per-thread error queue so a later call on this thread does not see this
    // failure's errors.
    ERR_clear_error();
    return std::unexpected(
        err.Make(kClientTLS, "TLS handshake with " + target.host_header + ": " + text));
  }
  return {};
}

}  // namespace

Client::Client(ClientOptions options)
    : impl_(std::make_shared<detail::ClientImpl>(std::move(options))) {}
Client::~Client() = default;
// Copies share impl_, so they use the same options and the same TLS context.
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;

std::chrono::milliseconds Client::Timeout() const { return impl_->options.timeout; }
const ClientOptions& Client::Options() const { return impl_->options; }

Result<ClientResponse> Client::Do(const ClientRequest& request) const {
  const ClientOptions& opts = impl_->options;
  // Everything below runs on the calling thread; Do blocks until the answer, an error, the
  // deadline or a cancel.
  Call call;
  call.start = Clock::now();
  call.deadline = CallDeadline(opts, request, call.start);
  CallError err(call, request);

  auto target = ParseTarget(request.url);
  if (!target) return std::unexpected(err.Make(kClientBadRequest, target.error().message()));
  auto req = BuildRequest(request, *target, opts, err);
  if (!req) return std::unexpected(req.error());
  // A request's max_response_bytes of 0 means the client-wide limit applies.
  size_t body_cap = request.max_response_bytes ? request.max_response_bytes : opts.max_response_bytes;

  uint64_t cancel_id = 0;
  // The cancel callback captures call by reference; the cleanup below, destroyed before call,
  // removes it again.
  if (request.cancel) cancel_id = request.cancel->OnCancel([&call] { call.Abort(); });
  absl::Cleanup unregister = [token = request.cancel.get(), cancel_id] {
    if (token) token->RemoveOnCancel(cancel_id);
  };

  if (auto e = err.Interrupted(Phase::kResolve)) return std::unexpected(*e);
  auto endpoints = Resolve(call, err, *target);
  if (!endpoints) return std::unexpected(endpoints.error());

  ssl::context* tls = nullptr;
  if (target->tls) {
    tls = impl_->TLS();
    if (!tls) return std::unexpected(err.Make(kClientTLS, impl_->tls_error));
  }

  beast::tcp_stream tcp_stream(call.ioc);
  // With no deadline the stream never expires; otherwise every socket operation fails with a
  // timeout once the deadline passes.
  if (call.deadline == Clock::time_point::max()) {
    tcp_stream.expires_never();
  } else {
    tcp_stream.expires_at(call.deadline);
  }
  // Abort's posted handler closes the socket through this, which ends any pending operation in the
  // loop.
  call.close_socket = [&tcp_stream] { tcp_stream.close(); };
  // Declared after tcp_stream, so it runs first on return and the close hook never outlives the
  // stream it captures.
  absl::Cleanup clear_close = [&call] { call.close_socket = nullptr; };
  if (auto connected = Connect(call, err, tcp_stream, *endpoints); !connected) {
    return std::unexpected(connected.error());
  }

  const bool head = request.method == "HEAD";
  if (!target->tls) return Exchange(call, err, tcp_stream, *req, head, opts, body_cap);

  beast::ssl_stream<beast::tcp_stream&> stream(tcp_stream, *tls);
  if (auto shaken = Handshake(call, err, stream, *target); !shaken) return std::unexpected(shaken.error());
  auto result = Exchange(call, err, stream, *req, head, opts, body_cap);
  // Clears any OpenSSL errors left in this thread's queue by the exchange, whether it succeeded or
  // failed.
  ERR_clear_error();
  return result;
}

}  // namespace taskwren::http
