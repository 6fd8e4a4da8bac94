/*
 * Exercises http::Client end to end against local servers only. A scripted fake service covers
 * well-formed exchanges, raw loopback sockets (RawServer, SilentListener, RefusedPort) give
 * answers the fake cannot, and a Boost.Asio TLS server presents certificates from a CA hierarchy
 * written to a temporary directory. Most tests are tables: each case builds a request, calls Do,
 * and checks either the response fields or the error kind plus a substring of its message, often
 * within elapsed-time bounds. The ClientTLS suite shares one TestPKI for all its tests, and the
 * resolver stop runs in a death-test child because StopResolvers acts on the whole process and
 * cannot be undone.
 */
#include "libs/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "libs/base/thread_testing.h"
#include "libs/http/multipart.h"
#include "tests/fakes/fake_http.h"

namespace taskwren::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeHttpService;
using fakes::ScriptedAnswer;
namespace fs = std::filesystem;

// Whole milliseconds since t, truncated toward zero, read from the steady clock so that wall-clock
// changes cannot move the timing bounds.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---- sockets for answers the fake service cannot give

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialized, so sin_port stays 0 and bind lets the kernel pick a free port, which
  // getsockname then reads back into *port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The backlog of 64 lets the kernel finish handshakes and queue connections that are never
  // accepted, which SilentListener depends on.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  // getsockname needs len set to the buffer size on input.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // The caller owns the listening descriptor and must close it.
  return fd;
}

// A listener that never accepts: the kernel completes the handshake, so
// the client connects, writes, and then hears nothing.
class SilentListener {
 public:
  // ListenLoopback writes port_ while fd_ is being initialized, so port_ must be declared before
  // fd_; otherwise its own `= 0` initializer would run afterwards and erase the port.
  SilentListener() : fd_(ListenLoopback(&port_)) {}
  ~SilentListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  // Declared before fd_ on purpose (see the constructor).
  uint16_t port_ = 0;
  // Never accepted from: connections wait in the backlog until the destructor closes it.
  int fd_;
};

// Accepts connections one at a time, reads the request head (unless told
// to answer at once) and writes back fixed bytes, then closes.
class RawServer {
 public:
  // With read_request false the answer goes out at once, without waiting for a request head; this
  // is used when the client's first bytes are a TLS hello rather than HTTP. Every member is
  // initialized before the thread starts in the body.
  explicit RawServer(std::string answer, bool read_request = true)
      : answer_(std::move(answer)), read_request_(read_request), fd_(ListenLoopback(&port_)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // shutdown on the listening socket makes the blocked accept fail, so Loop returns; the join
  // comes before close so the thread never uses a closed or reused descriptor.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Serves one connection at a time, in order, on the server's own thread.
  void Loop() {
    for (;;) {
      // Fails once the destructor has shut the listener down, which ends the thread.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Reads only up to the blank line that ends the head; any body is not awaited. A read error
      // or an early close stops the loop, and the answer is still sent.
      while (read_request_ && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string_view out = answer_;
      while (!out.empty()) {
        // MSG_NOSIGNAL turns a send to a peer that has closed into an error return instead of a
        // SIGPIPE that would kill the test process.
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      // The SHUT_WR above ends the answer, which is how close-framed bodies and the empty answer
      // finish. Draining until the client closes keeps unread bytes from turning close into a
      // reset that could discard the answer before the client reads it.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  // Written byte for byte to every connection; it may be empty.
  std::string answer_;
  bool read_request_;
  uint16_t port_ = 0;
  // Declared before thread_, as are all fields Loop reads, and set before the thread starts.
  int fd_;
  std::thread thread_;
};

// Binds a free loopback port and closes it at once, so a connect to it is almost always refused;
// another socket could take the port in between.
uint16_t RefusedPort() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

// ---- test PKI, made fresh per run

struct KeyCert {
  // Raw OpenSSL handles; nothing frees them automatically, and TestPKI releases them by hand.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Builds a v3 extension from its config text. Setting issuer and subject in ctx lets values such
// as "hash" and "keyid:always" compute key identifiers. X509_add_ext stores a copy, so the local
// extension is freed right after.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: a self-signed CA.
KeyCert MakeCert(const char* cn, const KeyCert* issuer, const char* san, long serial) {
  // issuer == nullptr makes a self-signed CA; otherwise a server leaf signed by the issuer, with
  // san as its subjectAltName.
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  kc.cert = X509_new();
  // Version values start at zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(kc.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(kc.cert), serial);
  // Valid from one hour ago until one day ahead, leaving room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc.cert), 24 * 3600);
  X509_set_pubkey(kc.cert, kc.key);
  X509_NAME* name = X509_get_subject_name(kc.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // For a self-signed cert the issuer name, the key-identifier source and the signing key are all
  // the cert's own.
  X509* issuer_cert = issuer ? issuer->cert : kc.cert;
  X509_set_issuer_name(kc.cert, X509_get_subject_name(issuer_cert));
  // Every cert gets a subject key identifier; the leaf's "keyid:always" authority identifier below
  // needs the issuer to have one.
  AddExt(kc.cert, issuer_cert, NID_subject_key_identifier, "hash");
  // CA: allowed to sign certificates and marked as a CA with critical constraints.
  if (!issuer) {
    AddExt(kc.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(kc.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaf: not a CA and usable for server authentication. The names it is checked against come
    // from the SAN, which the verification tests rely on.
    AddExt(kc.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(kc.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    AddExt(kc.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExt(kc.cert, issuer_cert, NID_subject_alt_name, san);
  }
  // Signed with the issuer's key, or with its own key when self-signed.
  X509_sign(kc.cert, issuer ? issuer->key : kc.key, EVP_sha256());
  return kc;
}

// Writes the cert, then the key, into one PEM file; either may be null. TlsServer loads its chain
// and its key from the same file.
void WritePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Generated fresh each run, so no certificate is checked in and none can expire between runs.
struct TestPKI {
  fs::path dir;
  fs::path ca;           // the CA certificate
  fs::path localhost;    // cert + key for DNS:localhost, IP:127.0.0.1
  fs::path other;        // cert + key for DNS:other.example only

  TestPKI() {
    // mkdtemp fills in the XXXXXX part of the buffer in place and returns the same buffer.
    char tmpl[] = "/tmp/client_test_pki_XXXXXX";
    dir = ::mkdtemp(tmpl);
    KeyCert ca_kc = MakeCert("Test CA", nullptr, nullptr, 1);
    KeyCert local_kc = MakeCert("localhost", &ca_kc, "DNS:localhost,IP:127.0.0.1", 2);
    // Signed by the same trusted CA but for a different name, so only name or address checks can
    // reject it.
    KeyCert other_kc = MakeCert("other.example", &ca_kc, "DNS:other.example", 3);
    ca = dir / "ca.pem";
    localhost = dir / "localhost.pem";
    other = dir / "other.pem";
    // The CA file holds only the certificate; it is what ClientOptions::ca_file points to.
    WritePem(ca, ca_kc.cert, nullptr);
    WritePem(localhost, local_kc.cert, local_kc.key);
    WritePem(other, other_kc.cert, other_kc.key);
    // Once written, only the files are needed; the in-memory keys and certs are freed.
    for (KeyCert* kc : {&ca_kc, &local_kc, &other_kc}) {
      X509_free(kc->cert);
      EVP_PKEY_free(kc->key);
    }
  }
  // Removes the whole directory, including any file a test adds to it.
  ~TestPKI() { fs::remove_all(dir); }
};

// A TLS server answering every request with 200 "secure " + target; one
// connection at a time. Handshake failures are expected and skipped.
class TlsServer {
 public:
  // The context gets its cert and key before the accept thread starts. Binding to port 0 picks a
  // free port, which Port() then reports.
  explicit TlsServer(const fs::path& cert_and_key) : ctx_(boost::asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(cert_and_key.string());
    ctx_.use_private_key_file(cert_and_key.string(), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Loop(); });
  }
  // stop_ alone cannot wake a blocked accept; shutting the acceptor's socket makes accept fail,
  // and then the loop can be joined.
  ~TlsServer() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // The SNI name from the most recent successful handshake, guarded by mu_ because the server
  // thread writes it.
  std::string LastServerName() {
    std::lock_guard lk(mu_);
    return server_name_;
  }

 private:
  // Accepts, handshakes, reads one request and writes one answer per connection, one connection at
  // a time. After the answer the stream goes out of scope and the socket closes without a TLS
  // close_notify.
  void Loop() {
    namespace bhttp = boost::beast::http;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      // A two-second receive timeout keeps a client that connects and then stalls from blocking
      // the loop forever.
      timeval tv{2, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(std::move(sock), ctx_);
      s.handshake(boost::asio::ssl::stream_base::server, ec);
      // A failed handshake, such as a client rejecting the certificate in VerificationFailures,
      // just moves on to the next connection.
      if (ec) continue;
      // Null when the client sent no SNI; it is stored as "" so tests can compare strings.
      const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lk(mu_);
        server_name_ = sni ? sni : "";
      }
      boost::beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      if (ec) continue;
      // 11 is Beast's encoding of HTTP/1.1.
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.body() = "secure " + std::string(req.target());
      // Sets Content-Length from the body, so the client does not have to read until the
      // connection closes.
      res.prepare_payload();
      bhttp::write(s, res, ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  // Declared after ioc_, which must already exist when the acceptor is built from it.
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string server_name_;
};

// ---- plain HTTP

TEST(Client, JSONPostRoundTrip) {
  // The request body holds non-ASCII UTF-8, so the checks below cover byte-exact passing and a
  // Content-Length that counts bytes, not characters.
  FakeHttpService fake;
  ScriptedAnswer answer = ScriptedAnswer::JSON(R"({"ok":true})", 201);
  // Two values under one name check both order and HeaderValues.
  answer.headers.push_back({"X-Reply", "first"});
  answer.headers.push_back({"X-Reply", "second"});
  fake.Enqueue("/parse-time", answer);

  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/parse-time?lang=zh";
  req.AddHeader("X-Trace", "abc 123");
  req.JSONBody(R"({"text":"明天下午三点"})");
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, R"({"ok":true})");
  // Lookup ignores case and returns the first of the repeated values.
  EXPECT_EQ(res->Header("x-reply"), "first");
  EXPECT_EQ(res->HeaderValues("X-REPLY"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(res->Header("content-type"), "application/json");
  EXPECT_EQ(res->Header("X-Absent"), "");

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/parse-time");
  // The fake splits the target at '?'; the client must send the query unchanged.
  EXPECT_EQ(got[0].query, "lang=zh");
  EXPECT_EQ(got[0].body, R"({"text":"明天下午三点"})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(got[0].body.size()));
  EXPECT_EQ(got[0].Header("X-Trace"), "abc 123");
  // Host carries the explicit port from the URL.
  EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(fake.Port()));
  // The default user agent from ClientOptions, since the caller set none.
  EXPECT_EQ(got[0].Header("User-Agent"), "taskwren");
}

TEST(Client, CallerHeadersOverrideDefaultsAndSetHeaderReplaces) {
  FakeHttpService fake;
  fake.SetDefault("/h", ScriptedAnswer::JSON("{}"));
  ClientRequest req;
  req.url = fake.BaseURL() + "/h";
  // SetHeader with a different case must remove the earlier "X-One" as well as set the new value.
  req.AddHeader("User-Agent", "probe/1").AddHeader("X-One", "a").SetHeader("x-one", "b");
  // Ignored: the client computes Content-Length itself.
  req.AddHeader("Content-Length", "999");  // the client's own business
  ASSERT_TRUE(Client().Do(req).has_value());
  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("User-Agent"), "probe/1");
  int ones = 0;
  // Counts both spellings, because the stored name may be either one after the replacement.
  for (const auto& h : got[0].headers) ones += (h.name == "X-One" || h.name == "x-one");
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(got[0].Header("X-One"), "b");
  // With no body there is no Content-Length at all: neither the caller's 999 nor a "0".
  EXPECT_EQ(got[0].Header("Content-Length"), "");  // GET without a body
}

TEST(Client, RedirectIsReturnedNotFollowed) {
  FakeHttpService fake;
  ScriptedAnswer moved = ScriptedAnswer::Text(302, "");
  moved.headers.push_back({"Location", "/elsewhere"});
  fake.Enqueue("/old", moved);
  auto res = Client().Do({.url = fake.BaseURL() + "/old"});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/elsewhere");
  // A single request shows the Location header was not followed.
  EXPECT_EQ(fake.RequestCount(), 1u);
}

TEST(Client, ConnectionRefused) {
  uint16_t port = RefusedPort();
  auto start = Clock::now();
  auto res = Client().Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), kClientConnect);
  EXPECT_NE(res.error().message().find("GET \"http://127.0.0.1:" + std::to_string(port) + "/x\": "),
            std::string::npos)
      << res.error().message();
  EXPECT_NE(res.error().message().find("refused"), std::string::npos) << res.error().message();
  // A refusal on loopback comes back at once; the one-second bound shows the call did not wait for
  // the 60-second default timeout.
  EXPECT_LT(MsSince(start), 1000);
}

TEST(Client, NameResolution) {
  FakeHttpService fake;
  fake.SetDefault("/n", ScriptedAnswer::JSON("\"named\""));
  // "localhost" may list ::1 first; the fake listens on 127.0.0.1 only.
  // No time limit at all takes the same path.
  auto res = Client({.timeout = 0ms}).Do({.url = "http://localhost:" + std::to_string(fake.Port()) + "/n"});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "\"named\"");

  // Without a reachable DNS server the lookup may hang instead; either way
  // the call ends as a failure by its deadline.
  auto start = Clock::now();
  // The .invalid domain is reserved and never resolves.
  auto bad = Client().Do({.url = "http://no-such-host.invalid/", .timeout = 2s});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kClientConnect) || bad.error().Is(kClientTimeout))
      << bad.error().message();
  // The 2-second limit plus 600 ms of slack.
  EXPECT_LT(MsSince(start), 2600);
}

// The process's stop ends the look-ups for good: the resolver threads are
// joined and a call that needs a name fails at once. In a process of its
// own, since the resolvers are the process's.
TEST(ClientDeathTest, StopResolversJoinsTheirThreadsAndLaterLookUpsFail) {
  // The "threadsafe" style runs the child by re-executing the test binary instead of forking a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports only through stderr and its exit code, and ends with std::_Exit, so no
  // destructors or exit handlers run there. The single line "resolvers stopped cleanly" appears
  // only when every check passed.
  EXPECT_EXIT(
      {
        FakeHttpService fake;
        fake.SetDefault("/n", ScriptedAnswer::JSON("\"named\""));
        const std::string port = std::to_string(fake.Port());
        int bad = 0;
        auto fail = [&](const std::string& what) {
          // Each problem goes to stderr, where it shows in the death-test failure output, and is
          // counted; the exit code depends on the count.
          std::fprintf(stderr, "%s\n", what.c_str());
          ++bad;
        };
        if (!Client().Do({.url = "http://localhost:" + port + "/n", .timeout = 5s})) fail("no look-up before the stop");
        if (base::testing::ThreadsNamed("resolver") < 1) fail("no resolver thread before the stop");
        StopResolvers();
        if (base::testing::WaitThreadsNamed("resolver", 0) != 0) fail("resolver threads left after the stop");
        const auto start = Clock::now();
        auto after = Client().Do({.url = "http://localhost:" + port + "/n", .timeout = 5s});
        if (after) {
          // After StopResolvers, a name must fail and not be resolved again.
          fail("a look-up after the stop went through");
        } else if (!after.error().Is(kClientConnect) ||
                   after.error().message().find("resolve: the resolver has stopped") == std::string::npos) {
          // It must fail as a connect error carrying the resolver-stopped text, not as a timeout
          // or another kind.
          fail("not a resolve error: " + after.error().message());
        }
        if (MsSince(start) > 1000) fail("the refused call waited");
        if (!Client().Do({.url = "http://127.0.0.1:" + port + "/n", .timeout = 5s})) fail("an address needs no look-up");
        StopResolvers();
        if (bad == 0) std::fprintf(stderr, "resolvers stopped cleanly\n");
        std::_Exit(bad == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "resolvers stopped cleanly");
}

// Each case breaks a different part of the request; all must fail as bad_request before anything
// is written.
TEST(Client, UnusableRequestsFailBeforeSending) {
  FakeHttpService fake;
  const std::string base = fake.BaseURL();
  struct Case {
    const char* name;
    ClientRequest req;
  };
  // The port is over 65535, the method has a space, and the header cases carry CRLF in a value or
  // a colon in a name, either of which would change the request head on the wire.
  std::vector<Case> cases = {
      {"not a URL", {.url = "::not a url"}},
      {"other scheme", {.url = "ftp://127.0.0.1/file"}},
      {"no host", {.url = "http:///path"}},
      {"port out of range", {.url = "http://127.0.0.1:99999/"}},
      {"method with a blank", {.method = "GE T", .url = base + "/"}},
      {"header value with CRLF", {.url = base + "/", .headers = {{"X-A", "1\r\nX-Injected: 1"}}}},
      {"header name with colon", {.url = base + "/", .headers = {{"X:A", "1"}}}},
  };
  for (const auto& c : cases) {
    auto res = Client().Do(c.req);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().kind(), kClientBadRequest) << c.name << ": " << res.error().message();
  }
  // None of the cases reached the fake, so the checks happen before any connect.
  EXPECT_EQ(fake.RequestCount(), 0u);
}

// ---- deadlines and cancel

TEST(Client, DeadlineCutsTheExchangeOff) {
  FakeHttpService fake;
  ScriptedAnswer slow = ScriptedAnswer::JSON("{}");
  // Three seconds is well past every limit below, so an answer that arrives at all means the limit
  // did not apply.
  slow.delay = 3s;
  fake.SetDefault("/slow", slow);
  SilentListener silent;
  const std::string silent_port = std::to_string(silent.Port());

  // expect_ms is the limit that should win, and phase is the text expected in the error message.
  struct Case {
    const char* name;
    std::string url;
    ClientOptions options;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> deadline_in;
    long long expect_ms;
    const char* phase;
  };
  // The limit is the earliest of the client and request timeouts and the deadline. For example, a
  // 250 ms client timeout against a 2 s request timeout gives 250, and a 200 ms deadline against 2
  // s gives 200. In the TLS case the kernel completes the TCP connect, but no one answers the
  // hello, so the time runs out in the handshake.
  std::vector<Case> cases = {
      {"answer delayed past the request timeout", fake.BaseURL() + "/slow", {}, 300ms, {}, 300,
       "reading response"},
      {"client timeout smaller than the request's", fake.BaseURL() + "/slow", {.timeout = 250ms},
       2s, {}, 250, "reading response"},
      {"absolute deadline earlier than the timeout", fake.BaseURL() + "/slow", {}, 2s, 200ms, 200,
       "reading response"},
      {"server accepts and never answers", "http://127.0.0.1:" + silent_port + "/", {}, 300ms, {},
       300, "reading response"},
      // Long enough for the TLS set-up (the CA store) to be done before,
      // even under a sanitizer on a loaded machine.
      {"TLS server that never answers the handshake", "https://127.0.0.1:" + silent_port + "/",
       {}, 1500ms, {}, 1500, "in TLS handshake"},
  };
  for (const auto& c : cases) {
    Client client(c.options);
    ClientRequest req{.url = c.url, .timeout = c.timeout};
    auto start = Clock::now();
    // The deadline counts from the same start that `took` is measured from.
    if (c.deadline_in) req.deadline = start + *c.deadline_in;
    auto res = client.Do(req);
    long long took = MsSince(start);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().kind(), kClientTimeout) << c.name << ": " << res.error().message();
    EXPECT_NE(res.error().message().find(c.phase), std::string::npos)
        << c.name << ": " << res.error().message();
    // Two milliseconds of slack for truncation in MsSince and for clock granularity.
    EXPECT_GE(took, c.expect_ms - 2) << c.name;
    // Well before the 3 s answer: cut off, with room for a loaded machine.
    EXPECT_LT(took, c.expect_ms + 1500) << c.name;
  }
}

TEST(Client, CancelFromAnotherThread) {
  FakeHttpService fake;
  ScriptedAnswer slow = ScriptedAnswer::JSON("{}");
  slow.delay = 3s;
  fake.SetDefault("/slow", slow);
  SilentListener silent;

  // One call is canceled while reading the answer and the other during a TLS handshake that never
  // completes.
  for (std::string url : {fake.BaseURL() + "/slow",
                          "https://127.0.0.1:" + std::to_string(silent.Port()) + "/"}) {
    auto token = std::make_shared<exec::CancelToken>();
    // The thread holds the shared token, so the token outlives this loop iteration, whichever ends
    // first.
    std::thread canceller([token] {
      std::this_thread::sleep_for(150ms);
      token->Cancel();
    });
    auto start = Clock::now();
    auto res = Client().Do({.url = url, .timeout = 5s, .cancel = token});
    long long took = MsSince(start);
    // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread would call std::terminate.
    canceller.join();
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_EQ(res.error().kind(), kClientCanceled) << url << ": " << res.error().message();
    // 140 rather than 150 allows for sleep and clock granularity.
    EXPECT_GE(took, 140) << url;
    EXPECT_LT(took, 1500) << url;  // well under the 5 s limit, with slack for a loaded machine
  }
}

TEST(Client, TokenFiredBeforeTheCallSendsNothing) {
  FakeHttpService fake;
  fake.SetDefault("/x", ScriptedAnswer::JSON("{}"));
  auto token = std::make_shared<exec::CancelToken>();
  // Fired before Do, so the call must fail as canceled without connecting.
  token->Cancel();
  auto res = Client().Do({.url = fake.BaseURL() + "/x", .cancel = token});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), kClientCanceled);
  EXPECT_EQ(fake.RequestCount(), 0u);

  // A token that never fires leaves calls alone, and is reusable.
  auto idle = std::make_shared<exec::CancelToken>();
  // The same idle token is reused across calls, which shows that a call does not leave the token
  // fired.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Client().Do({.url = fake.BaseURL() + "/x", .cancel = idle}).has_value());
  }
}

TEST(CancelToken, CallbacksRunOnceAndRemovedOnesNever) {
  exec::CancelToken token;
  int a = 0, b = 0;
  // Each registration returns an id that RemoveOnCancel takes.
  uint64_t ida = token.OnCancel([&] { ++a; });
  uint64_t idb = token.OnCancel([&] { ++b; });
  // Removed before firing, so b must stay 0.
  token.RemoveOnCancel(idb);
  token.Cancel();
  // A second Cancel must not run the callbacks again; a stays at 1.
  token.Cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(token.Canceled());
  int late = 0;
  // Registering after the token fired runs the callback inline and returns id 0.
  EXPECT_EQ(token.OnCancel([&] { ++late; }), 0u);  // already fired: runs at once
  EXPECT_EQ(late, 1);
  // Removing an id whose callback already ran has no effect.
  token.RemoveOnCancel(ida);  // harmless after firing
}

// ---- answers: framing, caps, broken servers

TEST(Client, AnswerFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    int status;
    std::string body;
  };
  // The hex chunk sizes 5 and 7 add up to the 12 bytes of "hello, world"; the chunk extension and
  // the trailer are dropped. For HEAD the announced 50 bytes never arrive, and the client must not
  // wait for them, or the 2 s timeout would end the call. The 100 interim answer is skipped in
  // favour of the 202.
  std::vector<Case> cases = {
      {"chunked with extension and trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
       "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "hello, world"},
      {"body until the connection closes", "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length given", 200, "no length given"},
      {"interim 100 skipped", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", 202,
       "ok"},
      {"HEAD ignores the announced length", "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", 200, ""},
      {"204 without a body", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    // A new server for each case; its destructor at the end of the iteration stops the thread and
    // frees the port.
    RawServer server(c.raw);
    auto res = Client().Do({.method = c.method, .url = server.URL(), .timeout = 2s});
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
  }
}

TEST(Client, BrokenAnswersAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // The short body announces 10 bytes, sends 3 and closes. "zz" is not a hex chunk size. The
  // cut-off chunk announces 5 bytes and delivers 2 before the close. An empty answer closes right
  // after the request.
  std::vector<Case> cases = {
      {"closed without a response", ""},
      {"garbage status line", "HTTP/9 banana\r\n\r\n"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
      {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  for (const auto& c : cases) {
    RawServer server(c.raw);
    auto res = Client().Do({.url = server.URL(), .timeout = 2s});
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().kind(), kClientProtocol) << c.name << ": " << res.error().message();
  }
}

TEST(Client, AnswerSizeCap) {
  const std::string big(2000, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1f4 is hex for 500, so the four chunks carry 2000 bytes in all, the same as with_length.
  for (int i = 0; i < 4; ++i) chunked += "1f4\r\n" + std::string(500, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  // A head of more than 5000 bytes against a 4096-byte header cap in the last case.
  std::string huge_header =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'h') + "\r\nContent-Length: 0\r\n\r\n";
  const std::string with_length =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;

  struct Case {
    const char* name;
    std::string raw;
    ClientOptions options;
    size_t request_cap;
    bool ok;
  };
  // The cap is checked on body bytes only. 2000 bytes against a cap of 1999 fails and against 2000
  // passes, so the limit is inclusive. A request cap of 1000 wins over the 16 MiB default.
  std::vector<Case> cases = {
      {"Content-Length over the client cap", with_length, {.max_response_bytes = 1999}, 0, false},
      {"Content-Length exactly at the cap", with_length, {.max_response_bytes = 2000}, 0, true},
      {"request cap overrides the client's", with_length, {}, 1000, false},
      {"chunked total over the cap", chunked, {.max_response_bytes = 1500}, 0, false},
      {"chunked total at the cap", chunked, {.max_response_bytes = 2000}, 0, true},
      {"header over the header cap", huge_header, {.max_header_bytes = 4096}, 0, false},
  };
  for (const auto& c : cases) {
    RawServer server(c.raw);
    auto res = Client(c.options).Do(
        {.url = server.URL(), .timeout = 2s, .max_response_bytes = c.request_cap});
    if (c.ok) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      // Every accepted case carries a 2000-byte body.
      EXPECT_EQ(res->body.size(), 2000u) << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().kind(), kClientTooLarge) << c.name << ": " << res.error().message();
    }
  }
}

// ---- multipart

TEST(ClientMultipart, BuildsExactFraming) {
  MultipartBody mp = BuildMultipart({FormEntry::Field("lang", "zh"),
                                     FormEntry::File("audio", "a \"b\".wav", "RIFF", "audio/wav"),
                                     FormEntry::File("raw", "x.bin", "\x01\x02")},
                                    "BND");
  EXPECT_EQ(mp.content_type, "multipart/form-data; boundary=BND");
  // The expected bytes show the escaped quotes in the file name, the default octet-stream type on
  // the file with none given, CRLF after each part, and the closing delimiter with "--".
  EXPECT_EQ(mp.body,
            "--BND\r\n"
            "Content-Disposition: form-data; name=\"lang\"\r\n"
            "\r\n"
            "zh\r\n"
            "--BND\r\n"
            "Content-Disposition: form-data; name=\"audio\"; filename=\"a \\\"b\\\".wav\"\r\n"
            "Content-Type: audio/wav\r\n"
            "\r\n"
            "RIFF\r\n"
            "--BND\r\n"
            "Content-Disposition: form-data; name=\"raw\"; filename=\"x.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "\x01\x02\r\n"
            "--BND--\r\n");
  // Random boundaries differ per body.
  EXPECT_NE(BuildMultipart({}).content_type, BuildMultipart({}).content_type);
}

TEST(ClientMultipart, SentBodyParsesBackOnTheServer) {
  FakeHttpService fake;
  fake.SetDefault("/upload", ScriptedAnswer::JSON("{}"));
  // Binary data holding what looks like framing must survive intact.
  static constexpr char kAudio[] = "\0\xff\r\n--not-the-boundary\r\n\r\nend";
  // Built from the array size minus its terminator, so the embedded NUL stays in the data;
  // construction from a plain char pointer would stop at it.
  const std::string audio(kAudio, sizeof kAudio - 1);
  ClientRequest req{.method = "POST", .url = fake.BaseURL() + "/upload"};
  req.MultipartFormBody({FormEntry::Field("model", "base"), FormEntry::Field("lang", "中文"),
                         FormEntry::File("file", "voice.webm", audio, "audio/webm")});
  ASSERT_TRUE(Client().Do(req).has_value());

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  // The boundary is read back from the Content-Type the client sent, and it must frame the body so
  // the binary file data parses intact.
  auto boundary = FormDataBoundary(got[0].Header("Content-Type"));
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  auto form = ParseMultipart(got[0].body, *boundary);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  ASSERT_EQ(form->parts.size(), 3u);
  EXPECT_EQ(form->Value("model"), "base");
  EXPECT_EQ(form->Value("lang"), "中文");
  auto files = form->Files("file");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->filename, "voice.webm");
  EXPECT_EQ(files[0]->content_type, "audio/webm");
  EXPECT_EQ(files[0]->data, audio);
}

TEST(ClientMultipart, BorrowedPiecesFrameLikeTheOwnedForm) {
  // An explicit length keeps the embedded NUL. The data also holds a line that looks like the
  // boundary; only byte equality between the two builders is checked here.
  const std::string audio("RIFF\0data\r\n--BND\r\n", 19);
  MultipartBody owned = BuildMultipart({FormEntry::File("file", "a.wav", audio), FormEntry::Field("lang", "zh"),
                                        FormEntry::Field("empty", "")},
                                       "BND");
  MultipartPieces borrowed = BuildMultipartPieces(
      {FormEntryView::File("file", "a.wav", audio), FormEntryView::Field("lang", "zh"), FormEntryView::Field("empty", "")},
      "BND");
  EXPECT_EQ(borrowed.content_type, owned.content_type);
  std::string joined;
  for (const auto& p : borrowed.pieces) joined += p.bytes();
  EXPECT_EQ(joined, owned.body);
  // A line break in a name cannot start a header line of its own.
  MultipartBody injected = BuildMultipart({FormEntry::File("f", std::string("a\r\nContent-Type: text/html\0.wav", 31), "x")}, "B");
  EXPECT_EQ(injected.body,
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a%0D%0AContent-Type: text/html%00.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nx\r\n--B--\r\n");
  // The content is a view of the caller's bytes, not a copy.
  bool shares = false;
  // Pointer equality with the caller's buffer proves the piece is a view of it and not a copy.
  for (const auto& p : borrowed.pieces) shares |= p.is_borrowed && p.bytes().data() == audio.data();
  EXPECT_TRUE(shares);
}

TEST(ClientMultipart, BorrowedPiecesAreSentWhole) {
  FakeHttpService fake;
  fake.SetDefault("/upload", ScriptedAnswer::JSON("{}"));
  // 3 MiB, large enough that the body is written as several separate pieces.
  std::string audio(3 << 20, '\0');
  // The byte pattern changes along the buffer, so a dropped, repeated or reordered range would
  // change the content.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 131 + (i >> 12));
  ClientRequest req{.method = "POST", .url = fake.BaseURL() + "/upload"};
  req.MultipartFormBodyViews({FormEntryView::File("file", "voice.webm", audio), FormEntryView::Field("model", "base")});
  ASSERT_TRUE(Client().Do(req).has_value());

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  // Content-Length must equal the sum of all piece sizes.
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(got[0].body.size()));
  auto boundary = FormDataBoundary(got[0].Header("Content-Type"));
  ASSERT_TRUE(boundary.has_value()) << boundary.error().message();
  auto form = ParseMultipart(got[0].body, *boundary);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  ASSERT_EQ(form->parts.size(), 2u);
  ASSERT_EQ(form->Files("file").size(), 1u);
  // EXPECT_TRUE on == keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(form->Files("file")[0]->data == audio);
  EXPECT_EQ(form->Value("model"), "base");
}

// ---- HTTPS

class ClientTLS : public ::testing::Test {
 protected:
  // Built once for the whole suite and reached through a static pointer, so every ClientTLS test
  // sees the same files.
  static void SetUpTestSuite() { pki_ = new TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Trusts the generated CA in addition to the system store.
  static ClientOptions Trusting() { return {.ca_file = pki_->ca.string()}; }
  static TestPKI* pki_;
};
TestPKI* ClientTLS::pki_ = nullptr;

TEST_F(ClientTLS, TrustedServerByNameAndByAddress) {
  TlsServer server(pki_->localhost);
  Client client(Trusting());
  const std::string port = std::to_string(server.Port());

  auto res = client.Do({.url = "https://localhost:" + port + "/hello?x=1", .timeout = 3s});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "secure /hello?x=1");
  // A name in the URL is sent as SNI.
  EXPECT_EQ(server.LastServerName(), "localhost");  // SNI

  res = client.Do({.url = "https://127.0.0.1:" + port + "/ip", .timeout = 3s});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "secure /ip");
  // An address literal is not sent as SNI, so the server records "". The same client is reused,
  // and the call runs on a new connection.
  EXPECT_EQ(server.LastServerName(), "");  // no SNI for an address
}

TEST_F(ClientTLS, VerificationFailures) {
  TlsServer local(pki_->localhost);
  TlsServer other(pki_->other);
  struct Case {
    const char* name;
    ClientOptions options;
    std::string url;
    const char* detail;
  };
  // The first case leaves out the CA, so the chain fails. The next two trust the CA but reach the
  // "other" cert, so the name or address check fails. The last points at a file that does not
  // exist, and the call fails before any handshake succeeds.
  std::vector<Case> cases = {
      {"CA not trusted", {}, "https://localhost:" + std::to_string(local.Port()) + "/",
       "certificate verify failed"},
      {"name not in the certificate", Trusting(),
       "https://localhost:" + std::to_string(other.Port()) + "/", "hostname mismatch"},
      {"address not in the certificate", Trusting(),
       "https://127.0.0.1:" + std::to_string(other.Port()) + "/", "IP address mismatch"},
      {"unreadable CA file", {.ca_file = (pki_->dir / "missing.pem").string()},
       "https://localhost:" + std::to_string(local.Port()) + "/", "load CA file"},
  };
  for (const auto& c : cases) {
    auto res = Client(c.options).Do({.url = c.url, .timeout = 3s});
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().kind(), kClientTLS) << c.name << ": " << res.error().message();
    EXPECT_NE(res.error().message().find(c.detail), std::string::npos)
        << c.name << ": " << res.error().message();
  }
}

TEST_F(ClientTLS, PlainHTTPServerIsATLSError) {
  // read_request false makes the server send plain HTTP at once, so the client's handshake gets a
  // non-TLS answer.
  RawServer server("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false);
  auto res = Client(Trusting()).Do(
      {.url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/", .timeout = 2s});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), kClientTLS) << res.error().message();
}

// ---- many threads, one client

TEST_F(ClientTLS, ConcurrentCallsShareOneClient) {
  FakeHttpService fake;
  // Twelve threads times 25 plain calls gives the 300 requests counted at the end. The single TLS
  // call per thread goes to TlsServer, not to the fake.
  constexpr int kThreads = 12, kCalls = 25;
  for (int t = 0; t < kThreads; ++t) {
    fake.SetDefault("/t/" + std::to_string(t), ScriptedAnswer::JSON(std::to_string(t)));
  }
  TlsServer tls(pki_->localhost);
  Client client(Trusting());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread keeps its own path and expected body.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ClientRequest req{.method = "POST", .url = fake.BaseURL() + "/t/" + std::to_string(t)};
        req.JSONBody(std::to_string(i));
        auto res = client.Do(req);
        // A failure is counted atomically and checked once on the main thread after the joins.
        if (!res || res->body != std::to_string(t)) ++failures;
      }
      // The TLS calls run while other threads make plain calls on the same client. TlsServer
      // handles one connection at a time, so these calls queue, hence the 5 s limit.
      auto res = client.Do(
          {.url = "https://localhost:" + std::to_string(tls.Port()) + "/t", .timeout = 5s});
      if (!res || res->body != "secure /t") ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.RequestCount(), size_t{kThreads * kCalls});
}

}  // namespace
}  // namespace taskwren::http
