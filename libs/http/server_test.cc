#include "libs/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "libs/base/blocking.h"
#include "libs/http/middleware.h"
#include "libs/http/router.h"

namespace taskwren::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    std::regex re("\r\n" + std::string(name) + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[1].str() : std::string();
  }
  bool HasHeader(std::string_view name) const {
    std::regex re("\r\n" + std::string(name) + ":", std::regex::icase);
    return std::regex_search(head, re);
  }
};

// A blocking client socket that speaks raw bytes.
class Conn {
 public:
  // receive_buffer > 0: set before connecting (a peer that reads little).
  static Conn Tcp(uint16_t port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    return Conn(fd);
  }
  static Conn Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    return Conn(fd);
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `n` bytes are pending; false on close or timeout.
  bool Fill(size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (pending_.size() < n) {
      if (!ReadSome(end)) return false;
    }
    return true;
  }

  // Reads up to and including `delim`.
  std::optional<std::string> ReadUntil(std::string_view delim, std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    size_t pos;
    while ((pos = pending_.find(delim)) == std::string::npos) {
      if (!ReadSome(end)) return std::nullopt;
    }
    std::string out = pending_.substr(0, pos + delim.size());
    pending_.erase(0, pos + delim.size());
    return out;
  }

  std::optional<RawResponse> Read(bool head_request = false, std::chrono::milliseconds timeout = 5s) {
    auto head = ReadUntil("\r\n\r\n", timeout);
    if (!head) return std::nullopt;
    RawResponse r;
    r.head = "\r\n" + *head;  // lets Header() anchor on the line start
    r.status = std::stoi(head->substr(9, 3));
    std::string cl = r.Header("Content-Length");
    size_t len = head_request || cl.empty() ? 0 : std::stoul(cl);
    if (!Fill(len, timeout)) return std::nullopt;
    r.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return r;
  }

  // True when the peer closes the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (true) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  const std::string& pending() const { return pending_; }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  bool ReadSome(Clock::time_point end) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

std::string Post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : errors_(std::tmpfile()) {
    router_.GET("/hello", [](Context& c) { c.String(200, "hello"); });
    router_.GET("/inline", [](Context& c) { c.JSON(200, "{\"ok\":true}"); }).Inline();
    router_.GET("/path/*rest", [](Context& c) { c.String(200, c.Param("rest")); });
    router_.HEAD("/hello", [](Context& c) { c.String(200, "hello"); });
    router_.POST("/echo", [](Context& c) { c.Data(200, "application/octet-stream", c.Body()); });
    router_.POST("/small", [](Context& c) { c.String(200, std::to_string(c.Body().size())); })
        .BodyLimit(8);
    router_.GET("/throw", [](Context&) { throw std::runtime_error("handler blew up"); });
    router_.GET("/peer", [](Context& c) { c.String(200, c.RemoteAddr() + "|" + c.ClientIP()); });
  }
  ~ServerTest() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    std::fclose(errors_);
  }

  void Start(ServerOptions o = {}) {
    if (o.io_threads == 0) o.io_threads = 2;
    if (o.workers == 64) o.workers = 8;
    o.error_log = errors_;
    server_ = std::make_unique<Server>(router_, o);
    auto st = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_NE(server_->Port(), 0);
    thread_ = std::thread([this] { server_->Run(); });
  }

  Conn Connect() { return Conn::Tcp(server_->Port()); }

  std::string ErrorLog() {
    std::fflush(errors_);
    std::rewind(errors_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, errors_)) > 0) out.append(buf, n);
    return out;
  }

  Router router_;
  std::FILE* errors_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, KeepAliveServesRequestsOnOneConnection) {
  Start();
  Conn c = Connect();
  for (std::string path : {"/hello", "/inline", "/hello"}) {
    c.Send(Get(path));
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->head.substr(2, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(std::regex_match(r->Header("Date"),
                                 std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << r->Header("Date");
    EXPECT_FALSE(r->HasHeader("Server"));
    EXPECT_FALSE(r->HasHeader("Connection"));
  }
  c.Send(Get("/hello", "Connection: close\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAlive) {
  Start();
  Conn plain = Connect();
  plain.Send("GET /hello HTTP/1.0\r\n\r\n");
  auto r = plain.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(plain.ClosedWithin(2s));

  Conn kept = Connect();
  for (int i = 0; i < 2; ++i) {
    kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto k = kept.Read();
    ASSERT_TRUE(k) << i;
    EXPECT_EQ(k->Header("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  Start();
  Conn c = Connect();
  c.Send(Get("/path/one") + Get("/path/two%20x") + Get("/hello"));
  for (std::string want : {"/one", "/two x", "hello"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(ServerTest, HeadSendsHeadersOnly) {
  Start();
  Conn c = Connect();
  c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "5");
  // Had a body been sent, it would be taken for the next response.
  c.Send(Get("/path/next"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/next");
}

TEST_F(ServerTest, ExpectContinue) {
  Start();
  Conn c = Connect();
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abcde");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcde");

  // Over the limit: refused at once, no 100.
  Conn big = Connect();
  big.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n");
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(big.ClosedWithin(3s));
}

TEST_F(ServerTest, BodyLimits) {
  ServerOptions o;
  o.default_body_limit = 16;
  Start(o);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {Post("/small", "12345678"), 200},
      {Post("/small", "123456789"), 413},
      {Post("/echo", std::string(16, 'x')), 200},
      {Post("/echo", std::string(17, 'x')), 413},
      {"POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n", 200},
      {"POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n", 413},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->status, tc.status) << tc.request;
    if (tc.status == 413) {
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(c.ClosedWithin(3s)) << tc.request;
    }
  }
}

TEST_F(ServerTest, ProtocolErrors) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  Start(o);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {Get("/hello", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
      {Get("/hello%zz"), 400},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {Get("/hello", "Expect: something\r\n"), 417},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.request.substr(0, 40);
    EXPECT_EQ(r->status, tc.status) << tc.request.substr(0, 40);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST_F(ServerTest, SlowClientHitsReadTimeout) {
  ServerOptions o;
  o.read_timeout = 300ms;
  Start(o);
  struct Case {
    const char* name;
    std::string partial;
  } cases[] = {
      {"header", "GET /hello HTTP/1.1\r\nHost:"},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    const auto start = Clock::now();
    c.Send(tc.partial);
    EXPECT_TRUE(c.ClosedWithin(3s)) << tc.name;
    EXPECT_GE(Clock::now() - start, 250ms) << tc.name;
    EXPECT_EQ(c.pending(), "") << tc.name;  // closed without an answer
  }
}

// A body must keep coming: one that stops, or trickles below the least rate
// over a window, is answered 408 and closed; a steady one passes, however
// long it takes.
TEST_F(ServerTest, ABodyThatStopsComingIsAnswered408) {
  ServerOptions o;
  o.read_timeout = 200ms;  // the header's; a body is not bound by it
  o.body_stall_timeout = 300ms;
  o.body_rate_window = 600ms;
  o.body_min_rate = 1024;
  Start(o);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n";
  struct Case {
    const char* name;
    std::string request;        // sent at once
    std::string piece;          // then sent every `every` until the answer
    std::chrono::milliseconds every, at_least;
    bool expect_continue;
  } cases[] = {
      {"nothing after the header", head + "\r\n", "", 0ms, 300ms, false},
      {"part of the body, then nothing", head + "\r\n" + std::string(1000, 'a'), "", 0ms, 300ms, false},
      {"chunked, stopped inside a chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
       "", 0ms, 300ms, false},
      {"nothing after 100 Continue", head + "Expect: 100-continue\r\n\r\n", "", 0ms, 300ms, true},
      // Never silent for the stall time, but far below the least rate.
      {"a byte every 100 ms", head + "\r\n", "x", 100ms, 600ms, false},
      {"a chunk of 16 bytes every 100 ms", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10\r\n" + std::string(16, 'c') + "\r\n", 100ms, 600ms, false},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    const auto start = Clock::now();
    c.Send(tc.request);
    if (tc.expect_continue) {
      ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n")) << tc.name;
    }
    std::optional<RawResponse> r;
    while (!r && Clock::now() - start < 5s) {
      r = c.Read(false, tc.every.count() > 0 ? tc.every : 5s);
      if (!r && tc.every.count() > 0) c.Send(tc.piece);
    }
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 408) << tc.name;
    EXPECT_EQ(r->Header("Connection"), "close") << tc.name;
    EXPECT_GE(Clock::now() - start, tc.at_least - 50ms) << tc.name;
    EXPECT_TRUE(c.ClosedWithin(3s)) << tc.name;
  }

  // 16 KiB every 50 ms, over two windows and far past the header's
  // time-out: served whole, and the connection stays usable.
  struct Steady {
    const char* name;
    bool chunked;
  } steady[] = {{"declared length", false}, {"chunked", true}};
  for (const auto& tc : steady) {
    constexpr int kPieces = 30;
    const std::string piece(16 << 10, 'p');
    Conn c = Connect();
    c.Send(tc.chunked ? "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      : "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kPieces * piece.size()) +
                            "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(50ms);
      c.Send(tc.chunked ? "4000\r\n" + piece + "\r\n" : piece);
    }
    if (tc.chunked) c.Send("0\r\n\r\n");
    auto r = c.Read(false, 5s);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->body.size(), kPieces * piece.size()) << tc.name;
    EXPECT_EQ(r->body.find_first_not_of('p'), std::string::npos) << tc.name;
    c.Send(Get("/hello"));
    auto next = c.Read();
    ASSERT_TRUE(next) << tc.name;
    EXPECT_EQ(next->body, "hello") << tc.name;
  }
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  Start(o);
  Conn c = Connect();
  c.Send(Get("/hello"));
  ASSERT_TRUE(c.Read());
  const auto start = Clock::now();
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST_F(ServerTest, ChunkedTrailersNeitherMergeNorCorruptHeaders) {
  // The handler reads its headers after the whole body, trailer included,
  // has been taken in.
  router_.POST("/who", [](Context& c) {
    c.String(200, c.Header("X-User") + "|" + c.Header("X-Device") + "|" + c.Header("X-Trailer") + "|" +
                      std::to_string(c.HeaderValues("X-User").size()) + "|" + c.Body());
  });
  Start();
  const std::string pad(200 << 10, 'p');  // the arena's old buffer is large: freed, it is unmapped
  struct Case {
    const char* name;
    std::string extra_header, trailer;
  } cases[] = {
      {"256-byte trailer", "", "X-Trailer: " + std::string(256, 't') + "\r\n"},
      {"trailer naming a header", "", "X-User: mallory\r\nX-Trailer: " + std::string(4000, 't') + "\r\n"},
      {"many trailer fields", "",
       [] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(64, 'v') + "\r\n";
         return t;
       }()},
      {"large header, then a trailer", "X-Pad: " + pad + "\r\n", "X-Trailer: " + std::string(300, 't') + "\r\n"},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send("POST /who HTTP/1.1\r\nHost: t\r\nX-User: alice\r\nX-Device: phone-1\r\n" + tc.extra_header +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n" + tc.trailer + "\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->body, "alice|phone-1||1|hello world") << tc.name;
    // The connection stays usable.
    c.Send(Get("/hello"));
    auto next = c.Read();
    ASSERT_TRUE(next) << tc.name;
    EXPECT_EQ(next->body, "hello") << tc.name;
  }
}

// Framing a proxy could read differently: every such request is refused and
// its connection closed, so no part of its body is taken for a request.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndCloses) {
  ServerOptions o;
  o.read_timeout = 400ms;
  o.body_stall_timeout = 400ms;
  Start(o);
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunked_smuggle = "0\r\n\r\n" + smuggled;
  auto post = [](std::string_view headers, std::string_view body) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(headers) + "\r\n" + std::string(body);
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", smuggled), 400},
      {"gzip", post("Transfer-Encoding: gzip\r\n", smuggled), 400},
      {"identity", post("Transfer-Encoding: identity\r\n", smuggled), 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", chunked_smuggle), 400},
      {"chunked twice in one list", post("Transfer-Encoding: chunked, chunked\r\n", chunked_smuggle), 400},
      {"chunked in two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_smuggle),
       400},
      {"gzip then chunked in two fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_smuggle),
       501},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n", chunked_smuggle), 400},
      {"empty coding list", post("Transfer-Encoding: ,\r\n", smuggled), 400},
      {"chunked and Content-Length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_smuggle), 400},
      {"Content-Length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_smuggle), 400},
      {"gzip and Content-Length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + smuggled), 400},
      {"Content-Length and gzip", post("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello" + smuggled), 400},
      {"two Content-Lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello" + smuggled), 400},
      {"bare-LF chunk lines", post("Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"), 400},
      {"bare-LF after the chunk size", post("Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"), 400},
      {"bare-LF in the trailer", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nX-T: 1\n\n"), 400},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), 400},
      // Waiting for the rest of the body: answered once it stops coming.
      {"missing last chunk", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"), 408},
      {"body shorter than its Content-Length", post("Content-Length: 10\r\n", "hello"), 408},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send(tc.request);
    auto r = c.Read(false, 3s);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->Header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.ClosedWithin(3s)) << tc.name;
    EXPECT_EQ(c.pending(), "") << tc.name << ": a second answer came";
  }
  // Sound framing still passes, trailer and all.
  Conn ok = Connect();
  ok.Send(post("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n") + smuggled);
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  auto next = ok.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, BodyBudgetAnswers503BeyondIt) {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  router_.POST("/hold", [&](Context& c) {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    c.String(200, std::to_string(c.Body().size()));
  });
  ServerOptions o;
  o.body_budget = 1 << 20;  // large bodies may use 896 KiB of it
  Start(o);
  const std::string big(500 << 10, 'b');
  Conn first = Connect();
  first.Send(Post("/hold", big));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding == 1; }));
  }
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"declared length past the budget", Post("/echo", big), 503},
      {"with Expect, refused before the body",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 512000\r\nExpect: 100-continue\r\n\r\n", 503},
      {"chunked, growing past the budget",
       [&] {
         std::string r = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 10; ++i) r += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
         return r + "0\r\n\r\n";
       }(),
       503},
      {"a small body still passes", Post("/echo", std::string(60 << 10, 's')), 200},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 503) {
      EXPECT_EQ(r->Header("Retry-After"), "5") << tc.name;
      EXPECT_EQ(r->Header("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.ClosedWithin(3s)) << tc.name;
    }
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto held = first.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, std::to_string(big.size()));
  // The budget comes back once bodies are done with, kept-alive or closed.
  for (int i = 0; i < 3; ++i) {
    Conn c = Connect();
    c.Send(Post("/echo", std::string(800 << 10, 'e')));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
}

TEST_F(ServerTest, ConnectionCapClosesIdleThenSlowConnections) {
  ServerOptions o;
  o.max_connections = 16;
  Start(o);
  struct Case {
    const char* name;
    std::string sent;  // by each of the connections that fill the server
  } cases[] = {
      {"idle", ""},
      {"kept alive", Get("/hello")},
      {"slow header", "GET /hello HTTP/1.1\r\nHost:"},
  };
  for (const auto& tc : cases) {
    std::vector<Conn> flood;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(Connect());
      flood.back().Send(tc.sent);
      if (!tc.sent.empty() && tc.sent.back() == '\n') {
        ASSERT_TRUE(flood.back().Read()) << tc.name;
      }
    }
    Conn fresh = Connect();
    fresh.Send(Get("/hello"));
    // Generous for slow (sanitized) builds; a server that never makes room
    // does not answer at all.
    auto r = fresh.Read(false, 8s);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->body, "hello") << tc.name;
    // The flood made room: about all that passed the cap was closed.
    int closed = 0;
    for (auto& c : flood) closed += c.ClosedWithin(100ms) ? 1 : 0;
    EXPECT_GE(closed, 40 + 1 - 16 - 4) << tc.name;
  }
}

// A body holds the budget by what it sent, not by what it declared: senders
// that declare much and send little leave room for others. A body whose next
// bytes do not fit is refused 503 midway, and closing gives every charge back.
TEST_F(ServerTest, BodiesAreChargedAsTheirBytesArrive) {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  router_.POST("/hold", [&](Context& c) {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    c.String(200, std::to_string(c.Body().size()));
  });
  ServerOptions o;
  o.body_budget = 1 << 20;  // large bodies may use 896 KiB of it
  Start(o);
  constexpr size_t kDeclared = 800 << 10;
  const std::string declared_head =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  std::vector<Conn> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(Connect());
    slow.back().Send(declared_head + std::string(1024, 's'));
  }
  slow.push_back(Connect());  // chunked: half of a 64 KiB chunk
  slow.back().Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                   std::string(32 << 10, 'c'));
  std::this_thread::sleep_for(100ms);

  struct Case {
    const char* name;
    std::string request;
    size_t size;
  } cases[] = {
      {"declared length", Post("/echo", std::string(kDeclared, 'b')), kDeclared},
      {"with Expect",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDeclared) +
           "\r\nExpect: 100-continue\r\n\r\n" + std::string(kDeclared, 'b'),
       kDeclared},
      // Without a declared length the buffer doubles; moving 256 KiB over
      // holds 512 KiB for a moment.
      {"chunked",
       [&] {
         std::string r = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 6; ++i) r += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
         return r + "0\r\n\r\n";
       }(),
       6 << 16},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    if (r->status == 100) r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->body.size(), tc.size) << tc.name;
    EXPECT_EQ(r->body.find_first_not_of('b'), std::string::npos) << tc.name;
  }

  // Budget short in the middle of a body: refused at once, to come back.
  Conn held = Connect();
  held.Send(Post("/hold", std::string(600 << 10, 'h')));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding == 1; }));
  }
  slow[0].Send(std::string(kDeclared - 1024, 's'));
  auto refused = slow[0].Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(slow[0].ClosedWithin(3s));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto held_answer = held.Read();
  ASSERT_TRUE(held_answer);
  EXPECT_EQ(held_answer->body, std::to_string(600 << 10));

  // Closed connections give their charge back: a body that needs almost the
  // whole large share (with what its read buffer holds) passes once they
  // are gone.
  slow.clear();
  std::optional<RawResponse> whole;
  for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
    Conn c = Connect();
    c.Send(Post("/echo", std::string(832 << 10, 'w')));
    whole = c.Read();
    if (whole && whole->status != 503) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), size_t{832} << 10);
}

// A body told to come (100 Continue) has its whole length promised: others
// that arrive meanwhile are refused before it is. A told body that does not
// come loses its promise within moments, and may still come later.
TEST_F(ServerTest, ABodyToldToComeKeepsItsRoomWhileItComes) {
  ServerOptions o;
  o.body_budget = 1 << 20;  // large bodies may use 896 KiB of it
  Start(o);
  auto expect = [](size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
           "\r\nExpect: 100-continue\r\n\r\n";
  };
  {
    Conn told = Connect();
    told.Send(expect(600 << 10));
    ASSERT_TRUE(told.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    told.Send(std::string(300 << 10, 't'));
    Conn other = Connect();
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 6; ++i) chunked += "10000\r\n" + std::string(0x10000, 'o') + "\r\n";
    other.Send(chunked + "0\r\n\r\n");
    auto refused = other.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    told.Send(std::string(300 << 10, 't'));
    auto r = told.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(600 << 10, 't'));
  }
  Conn idle = Connect();
  idle.Send(expect(800 << 10));
  ASSERT_TRUE(idle.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  const auto start = Clock::now();
  std::optional<RawResponse> other;
  while (Clock::now() - start < 5s) {
    Conn c = Connect();
    c.Send(Post("/echo", std::string(800 << 10, 'b')));
    other = c.Read();
    if (other && other->status != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body.size(), size_t{800} << 10);
  idle.Send(std::string(800 << 10, 'i'));
  auto late = idle.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body.size(), size_t{800} << 10);
}

TEST_F(ServerTest, RefusalsBeforeRoutingGetAnAccessLine) {
  std::FILE* access = std::tmpfile();
  auto access_log = std::make_shared<AccessLog>(access);
  router_.OnRefused({Logger({}, access_log)});
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.default_body_limit = 16;
  o.body_stall_timeout = 200ms;
  Start(o);
  struct Case {
    std::string request;
    std::string status, request_line;  // as the access line shows them
  } cases[] = {
      {Post("/echo?x=1", std::string(17, 'x')), "413", "POST    \"/echo?x=1\""},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x') +
           "\r\n0\r\n\r\n",
       "413", "POST    \"/echo\""},
      {Get("/hello", "X-Big: " + std::string(2000, 'a') + "\r\n"), "431", "GET     \"/hello\""},
      {Get("/hello", "Expect: something\r\n"), "417", "GET     \"/hello\""},
      {Post("/echo", "", "Transfer-Encoding: gzip\r\n"), "400", "POST    \"/echo\""},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", "400", "POST    \"/echo\""},
      {"POST /echo?stalled HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab", "408",
       "POST    \"/echo?stalled\""},
  };
  for (const auto& tc : cases) {
    std::fflush(access);
    const long before = std::ftell(access);
    Conn c = Connect();
    c.Send(tc.request);
    ASSERT_TRUE(c.Read()) << tc.request_line;
    ASSERT_TRUE(c.ClosedWithin(3s)) << tc.request_line;
    access_log->Flush();
    std::string out(static_cast<size_t>(std::ftell(access) - before), '\0');
    std::fseek(access, before, SEEK_SET);
    ASSERT_EQ(std::fread(out.data(), 1, out.size(), access), out.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \| (\d{3}) \| +\S+ \| +127\.0\.0\.1 \| (.*)\n)")))
        << tc.status << ": " << out;
    EXPECT_EQ(m[1].str(), tc.status);
    EXPECT_EQ(m[2].str(), tc.request_line);
  }
  std::fclose(access);
}

TEST_F(ServerTest, HandlersRunInParallelOnWorkers) {
  constexpr int kParallel = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  router_.GET("/gather", [&](Context& c) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Succeeds only when all requests are inside a handler at the same time.
    bool all = cv.wait_for(lock, 5s, [&] { return arrived >= kParallel; });
    c.Status(all ? 200 : 504);
  });
  ServerOptions o;
  o.io_threads = 1;
  Start(o);
  std::vector<Conn> conns;
  for (int i = 0; i < kParallel; ++i) conns.push_back(Connect());
  for (auto& c : conns) c.Send(Get("/gather"));
  for (auto& c : conns) {
    auto r = c.Read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Kept-alive connections busy on one loop wait for their next request
// behind the loop's queued work: every request is still answered, in its
// connection's order, whether its chain ran on the loop's thread or inline,
// and a client gone right after its answer leaves no trace.
TEST_F(ServerTest, BusyKeptAliveConnectionsOnOneLoopAreAllAnswered) {
  ServerOptions o;
  o.io_threads = 1;
  Start(o);
  constexpr int kThreads = 4, kConnsPerThread = 3, kRequests = 60;
  std::atomic<int> answered{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::vector<std::unique_ptr<Conn>> conns;
      for (int k = 0; k < kConnsPerThread; ++k) conns.push_back(std::make_unique<Conn>(Connect()));
      for (int i = 0; i < kRequests && failures[t].empty(); ++i) {
        for (int k = 0; k < kConnsPerThread; ++k) {
          const std::string id = std::to_string(t) + "-" + std::to_string(k) + "-" + std::to_string(i);
          const bool inline_route = i % 3 == 2;
          conns[k]->Send(Get(inline_route ? "/inline" : "/path/" + id));
          auto r = conns[k]->Read(false, 10s);
          const std::string want = inline_route ? "{\"ok\":true}" : "/" + id;
          if (!r || r->status != 200 || r->body != want) {
            failures[t] = "request " + id + ": " + (r ? std::to_string(r->status) + " " + r->body : "no answer");
            return;
          }
          ++answered;
          // Every tenth round one connection goes away just after its answer
          // and a new one takes its place.
          if (i % 10 == 9 && k == i / 10 % kConnsPerThread) conns[k] = std::make_unique<Conn>(Connect());
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(answered.load(), kThreads * kConnsPerThread * kRequests);
  Conn late = Connect();
  late.Send(Get("/hello"));
  auto r = late.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(ErrorLog(), "");
}

// One loop: its thread runs the chains itself, so a chain that blocks must
// not hold up the loop's other connections (another thread takes the loop
// over), and the blocked connection's own pipelined request still comes
// after its answer.
TEST_F(ServerTest, BlockedHandlerDoesNotHoldUpItsLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  router_.GET("/block", [&](Context& c) {
    std::unique_lock lock(mu);
    bool released = cv.wait_for(lock, 10s, [&] { return release; });
    c.String(200, released ? "released" : "timed out");
  });
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 2;
  Start(o);
  Conn blocked = Connect();
  blocked.Send(Get("/block") + Get("/hello"));
  // While that chain blocks: new connections are accepted and served, and
  // a kept-alive one serves request after request.
  for (int round = 0; round < 2; ++round) {
    Conn other = Connect();
    for (int i = 0; i < 3; ++i) {
      other.Send(Get("/hello"));
      auto r = other.Read(false, 2s);
      ASSERT_TRUE(r) << "round " << round << ", request " << i;
      EXPECT_EQ(r->body, "hello");
    }
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto first = blocked.Read(false, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "released");
  auto second = blocked.Read(false, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");
}

size_t ThreadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

// Threads beyond the loops' leaders are started only when chains block,
// and then as many as block at once (up to the cap) are served together.
TEST_F(ServerTest, SpareThreadsStartOnlyWhenChainsBlock) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  router_.GET("/block", [&](Context& c) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool released = cv.wait_for(lock, 10s, [&] { return release; });
    c.String(200, released ? "released" : "timed out");
  });
  const size_t before = ThreadsOfThisProcess();
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 16;
  Start(o);
  {
    Conn c = Connect();
    c.Send(Get("/hello"));
    ASSERT_TRUE(c.Read(false, 2s));
  }
  EXPECT_EQ(ThreadsOfThisProcess() - before, 3u) << "the loop's leader, the watchman and the Run thread";

  constexpr int kBlocked = 3;
  std::vector<Conn> conns;
  for (int i = 0; i < kBlocked; ++i) {
    conns.push_back(Connect());
    conns.back().Send(Get("/block"));
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return inside == kBlocked; })) << inside << " chains ran at once";
    release = true;
  }
  cv.notify_all();
  for (auto& c : conns) {
    auto r = c.Read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
  EXPECT_LE(ThreadsOfThisProcess() - before, 3u + kBlocked);
}

// A chain that computes for a few milliseconds keeps its loop: another
// thread would only wait for the same CPUs. One that sleeps as long is
// handed a spare thread.
TEST_F(ServerTest, ComputingChainKeepsItsLoopASleepingOneIsTakenOver) {
  router_.GET("/spin", [](Context& c) {
    // 5 ms of this thread's CPU, however long a loaded machine makes it.
    auto cpu = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto until = cpu() + 5ms;
    while (cpu() < until) {
    }
    c.String(200, "spun");
  });
  const size_t before = ThreadsOfThisProcess();
  // Asleep until a spare thread has taken its loop (the watchman may be
  // late on a loaded machine).
  router_.GET("/sleep", [&](Context& c) {
    for (int i = 0; i < 5000 && ThreadsOfThisProcess() - before < 4; ++i) std::this_thread::sleep_for(1ms);
    c.String(200, "slept");
  });
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 16;
  Start(o);
  Conn c = Connect();
  c.Send(Get("/hello"));
  ASSERT_TRUE(c.Read(false, 2s));
  ASSERT_EQ(ThreadsOfThisProcess() - before, 3u);
  struct Case {
    const char* path;
    const char* body;
    size_t spare;  // threads started for it
  };
  for (const Case& k : {Case{"/spin", "spun", 0}, Case{"/sleep", "slept", 1}}) {
    SCOPED_TRACE(k.path);
    c.Send(Get(k.path));
    auto r = c.Read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(ThreadsOfThisProcess() - before, 3u + k.spare);
  }
}

// A chain about to sleep in a wait that others end (the database's writer
// queue) says so, and its loop goes to a spare thread at once, not at the
// watchman's next looks.
TEST_F(ServerTest, AChainAboutToWaitHandsItsLoopOnAtOnce) {
  const size_t before = ThreadsOfThisProcess();
  router_.GET("/waits", [&](Context& c) {
    BeforeBlocking();
    c.String(200, std::to_string(ThreadsOfThisProcess() - before));
  });
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 16;
  Start(o);
  Conn c = Connect();
  c.Send(Get("/hello"));
  ASSERT_TRUE(c.Read(false, 2s));
  ASSERT_EQ(ThreadsOfThisProcess() - before, 3u);
  c.Send(Get("/waits"));
  auto r = c.Read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4") << "no spare thread took the loop when the chain said it would wait";
  // Off a loop's leader the hint does nothing.
  BeforeBlocking();
  c.Send(Get("/hello"));
  ASSERT_TRUE(c.Read(false, 2s));
}

TEST_F(ServerTest, EscapedExceptionAnswers500AndServingGoesOn) {
  Start();
  Conn c = Connect();
  c.Send(Get("/throw"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  c.Send(Get("/hello"));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
  EXPECT_NE(ErrorLog().find("http: panic serving 127.0.0.1:"), std::string::npos) << ErrorLog();
  EXPECT_NE(ErrorLog().find("handler blew up"), std::string::npos);
}

TEST_F(ServerTest, PeerAddress) {
  Start();
  Conn c = Connect();
  c.Send(Get("/peer"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::regex_match(r->body, std::regex(R"(127\.0\.0\.1:\d+\|127\.0\.0\.1)"))) << r->body;
}

TEST_F(ServerTest, ListenOnTakenPortFails) {
  Start();
  Router other;
  Server second(other);
  auto st = second.Listen("127.0.0.1", server_->Port());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("listen tcp 127.0.0.1:" + std::to_string(server_->Port())),
            std::string::npos)
      << st.error().message();
}

TEST_F(ServerTest, StreamsFileBodies) {
  const auto dir = std::filesystem::temp_directory_path() / ("http_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "data.bin").string();
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(path, std::ios::binary) << content;
  router_.GET("/file", [&](Context& c) {
    uint64_t off = std::stoull(c.Query("off")), len = std::stoull(c.Query("len"));
    c.File(200, "application/octet-stream", FileBody{path, off, len});
  });
  router_.GET("/missing-file", [&](Context& c) {
    c.File(200, "text/plain", FileBody{(dir / "nope").string(), 0, 4});
  });
  Start();
  Conn c = Connect();
  c.Send(Get("/file?off=2&len=5"));
  auto small = c.Read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, content.substr(2, 5));
  c.Send(Get("/file?off=0&len=" + std::to_string(content.size())));
  auto whole = c.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, content);
  c.Send(Get("/missing-file"));
  auto missing = c.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  std::filesystem::remove_all(dir);
}

// A file body beneath a directory is opened again by the server with no
// symlink on the way: a link swapped in after the handler's check is refused.
TEST_F(ServerTest, FileBodiesBeneathADirectoryNeverFollowLinks) {
  const auto root = std::filesystem::temp_directory_path() / ("http_beneath_" + std::to_string(::getpid()));
  const auto dir = root / "static";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "inner") << "inner";
  std::ofstream(root / "secret") << "secret";
  std::filesystem::create_symlink("..", dir / "up");
  router_.GET("/beneath", [&](Context& c) {
    std::string rel = c.Query("p");
    c.File(200, "text/plain", FileBody{rel, 0, 5, dir.string()});
  });
  Start();
  for (const auto& [rel, status] : std::vector<std::pair<std::string, int>>{
           {"sub/inner", 200}, {"up/secret", 500}, {"../secret", 500}, {(root / "secret").string(), 500}}) {
    Conn c = Connect();
    c.Send(Get("/beneath?p=" + rel));
    auto r = c.Read();
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->status, status) << rel;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << rel;
    if (status == 200) {
      EXPECT_EQ(r->body, "inner");
    }
  }
  std::filesystem::remove_all(root);
}

// A chunk-size line with its extensions is bounded on its own: past 4 KiB
// the request answers 400 and closes, whatever the header limit.
TEST_F(ServerTest, ChunkSizeLinesAreBounded) {
  Start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A line of `length` bytes before its CRLF: chunk size 1 and extensions.
  auto line = [](size_t length) { return "1;" + std::string(length - 2, 'e'); };
  const std::string rest = "x\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string then;  // sent once the first part has been read
    int status;
    std::string body;
  } cases[] = {
      {"a line past 4 KiB, its end not come", head + "1;" + std::string(4100, 'e'), "", 400, ""},
      {"a later line past 4 KiB", head + "1\r\nx\r\n1;" + std::string(4100, 'e'), "", 400, ""},
      {"a long line within the bound", head + "1;" + std::string(4000, 'e') + "\r\nx\r\n0\r\n\r\n", "", 200, "x"},
      {"a line past 4 KiB come whole at once", head + line(4200) + "\r\n" + rest, "", 400, ""},
      {"a line one byte past 4 KiB come whole", head + line(4097) + "\r\n" + rest, "", 400, ""},
      {"a size past 4 KiB of leading zeros", head + std::string(4200, '0') + "1\r\n" + rest, "", 400, ""},
      {"a last line past 4 KiB come whole", head + "0;" + std::string(4200, 'e') + "\r\n\r\n", "", 400, ""},
      {"a line of 4 KiB come whole", head + line(4096) + "\r\n" + rest, "", 200, "x"},
      {"a line of 4 KiB, its LF in the next read", head + line(4096) + "\r", "\n" + rest, 200, "x"},
      {"a later line of 4 KiB, its LF in the next read", head + "1\r\ny\r\n" + line(4096) + "\r", "\n" + rest, 200, "yx"},
  };
  for (const auto& tc : cases) {
    Conn c = Connect();
    c.Send(tc.request);
    if (!tc.then.empty()) {
      std::this_thread::sleep_for(200ms);
      c.Send(tc.then);
    }
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.body) << tc.name;
    } else {
      EXPECT_TRUE(c.ClosedWithin(3s)) << tc.name;
    }
  }
}

// A connection is closed for the request its closer was taken for, while
// it is served; once that request is over, the closer leaves the
// connection's later requests alone.
TEST_F(ServerTest, AClosingCallMeantForARequestOverLeavesTheNextAlone) {
  std::mutex mu;
  std::function<void()> kept;
  router_.GET("/keep", [&](Context& c) {
    std::lock_guard lock(mu);
    kept = c.Closer();
    c.String(200, "kept");
  });
  constexpr size_t kBig = 32 << 20;
  router_.GET("/close", [](Context& c) {
    c.Closer()();
    c.Data(200, "application/octet-stream", std::string(kBig, 'c'));
  });
  Start();
  Conn c = Connect();
  c.Send(Get("/keep"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "kept");
  // The next request has begun: the closer kept is for one already over.
  c.Send(Get("/hello"));
  auto second = c.Read();
  ASSERT_TRUE(second);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(kept);
    kept();
  }
  EXPECT_FALSE(c.ClosedWithin(300ms));
  c.Send(Get("/hello"));
  auto third = c.Read();
  ASSERT_TRUE(third) << "a later request was cut off";
  EXPECT_EQ(third->body, "hello");
  // Called while its own request is served, it cuts that one off.
  Conn d = Conn::Tcp(server_->Port(), 4096);
  d.Send(Get("/close"));
  EXPECT_TRUE(d.ClosedWithin(5s));
  EXPECT_LT(d.pending().size(), kBig);
}

// When another user's body does not fit, room comes back from the user
// holding more than half of the budget: its slowest body is answered 503
// with Retry-After and closed, and the other user's body is taken at once.
TEST_F(ServerTest, TheBodyBudgetIsTakenBackFromTheUserHoldingMoreThanHalf) {
  ServerOptions o;
  o.body_budget = 4 << 20;  // large bodies may use 3.5 MiB of it
  Start(o);
  auto head = [](const char* user, size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: " + std::string(user) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Alice's slowest body first, then two that brought 1.2 MiB at once.
  Conn slowest = Connect();
  slowest.Send(head("alice", 3 << 19) + std::string(256 << 10, 's'));
  std::this_thread::sleep_for(300ms);
  std::vector<Conn> fast;
  for (int i = 0; i < 2; ++i) {
    fast.push_back(Connect());
    fast.back().Send(head("alice", 3 << 19) + std::string(1200 << 10, 'f'));
  }
  std::this_thread::sleep_for(200ms);
  Conn bob = Connect();
  bob.Send(head("bob", 1 << 20) + std::string(1 << 20, 'b'));
  auto r = bob.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
  auto refused = slowest.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_TRUE(slowest.ClosedWithin(3s));
}

// Kept-alive connections between requests hold nothing of the body
// budget: however many sit idle, a body that fits is taken.
TEST_F(ServerTest, IdleConnectionsHoldNothingOfTheBodyBudget) {
  ServerOptions o;
  o.body_budget = 1 << 20;
  Start(o);
  std::vector<Conn> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(Connect());
    idle.back().Send(Post("/echo", std::string(60 << 10, 'i')));
    auto r = idle.back().Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  Conn c = Connect();
  c.Send(Post("/echo", std::string(800 << 10, 'w')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size_t{800} << 10);
}

// A body must bring a least average rate once its first moments have
// passed, however steadily it trickles.
TEST_F(ServerTest, ABodyTooSlowOnTheWholeIsAnswered408) {
  ServerOptions o;
  o.body_stall_timeout = 2s;
  o.body_rate_window = 10s;
  o.body_average_grace = 300ms;
  o.body_min_average = 64 << 10;
  Start(o);
  struct Case {
    const char* name;
    size_t piece;  // sent every 50 ms
    int status;
  } cases[] = {
      {"20 KiB/s", 1 << 10, 408},
      {"320 KiB/s", 16 << 10, 200},
  };
  constexpr size_t kLength = 400 << 10;
  for (const auto& tc : cases) {
    Conn c = Connect();
    const auto start = Clock::now();
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (size_t sent = 0; sent < kLength && !stop; sent += tc.piece) {
        c.Send(std::string(std::min(tc.piece, kLength - sent), 'a'));
        std::this_thread::sleep_for(50ms);
      }
    });
    auto r = c.Read(false, 5s);
    stop = true;
    sender.join();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 408) {
      EXPECT_GE(Clock::now() - start, 300ms) << tc.name;
      EXPECT_LT(Clock::now() - start, 2s) << tc.name;
    }
  }
}

// A response its peer does not read is cut off once no byte is taken for
// the stall time, not at the write deadline.
TEST_F(ServerTest, AResponseThePeerDoesNotReadIsCutOff) {
  constexpr size_t kBig = 32 << 20;
  router_.GET("/big", [](Context& c) { c.Data(200, "application/octet-stream", std::string(kBig, 'r')); });
  ServerOptions o;
  o.read_timeout = 10s;
  o.body_stall_timeout = 300ms;
  Start(o);
  Conn c = Conn::Tcp(server_->Port(), 4096);
  c.Send(Get("/big"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(c.Fill(kBig, 5s)) << "the whole answer came";
  EXPECT_LT(c.pending().size(), kBig);
}

TEST(ServerUnix, ListenUnixSetsModeAndServes) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("http_unix_" + std::to_string(::getpid()) + ".sock"))
          .string();
  Router router;
  router.GET("/peer", [](Context& c) { c.String(200, "[" + c.RemoteAddr() + "|" + c.ClientIP() + "]"); });
  std::thread t;
  {
    ServerOptions o;
    o.io_threads = 1;
    o.workers = 2;
    Server server(router, o);
    {
      // A stale socket file from an earlier run is replaced.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      path.copy(a.sun_path, sizeof a.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(fd);
      ASSERT_TRUE(std::filesystem::exists(path));
    }
    auto st = server.ListenUnix(path, 0600);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    t = std::thread([&] { server.Run(); });
    Conn c = Conn::Unix(path);
    c.Send(Get("/peer", "X-Forwarded-For: 1.2.3.4\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "[|]");
    server.Stop();
    t.join();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace taskwren::http
