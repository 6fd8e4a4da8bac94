// Load client for one HTTP endpoint on loopback, keep-alive, one connection
// per client: either MCP tools/call of get_current_time (each client opens
// its own session first) or a plain GET. Every answer is checked; a wrong
// one ends the run with status 1.
//
// Usage: bench_mcp mcp <port> <path> <clients> <calls-per-client>
//        bench_mcp get <port> <path> <clients> <calls-per-client>
// Prints one line: calls/s, p50 and p99 in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace {

using namespace taskwren::bench;

// headers holds the status line and every header line, all lower-cased. It ends in "\r\n", so each
// header line is followed by CRLF.
struct Answer {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
  // The name must be lower case. The key starts with "\r\n", so it matches only at the start of a
  // line and never the status line. Only the first match is used, and leading spaces are stripped
  // from the value.
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ":";
    size_t at = headers.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    size_t end = headers.find("\r\n", at);
    std::string v = headers.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
};

// Each instance has one loopback connection. buf_ keeps any bytes received past the end of one
// answer for the next Round.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  Answer Round(const std::string& request) {
    // This loops over partial sends. MSG_NOSIGNAL turns a closed peer into a send error that ends
    // the run, not a SIGPIPE.
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) Die("send failed");
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    Answer a;
    // head keeps everything through the last header's CRLF, which Header relies on. The erase also
    // drops the blank line, leaving buf_ at the body.
    std::string head = buf_.substr(0, head_end + 2);
    buf_.erase(0, head_end + 4);
    // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 202 Accepted" gives 202.
    a.status = std::atoi(head.c_str() + 9);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers = head;
    // Each chunk is a hex size line, then the data and a CRLF. For example,
    // "5\r\nhello\r\n0\r\n\r\n" appends "hello", then reads size 0 and drops the final CRLF.
    // Trailer fields are not read.
    if (a.Header("transfer-encoding").find("chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos) Fill();
        // strtoul stops at the first character that is not a hex digit, so the CR ends the number.
        const size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, line + 2);
        while (buf_.size() < size + 2) Fill();
        a.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      const std::string cl = a.Header("content-length");
      // An answer without Content-Length is read as an empty body.
      const size_t size = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
      while (buf_.size() < size) Fill();
      a.body = buf_.substr(0, size);
      buf_.erase(0, size);
    }
    return a;
  }

 private:
  // recv blocks. End of stream or an error ends the whole run.
  void Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// The session id and protocol version headers are added only once a session exists, that is, for
// every request after initialize.
std::string Post(const std::string& path, const std::string& session, const std::string& body) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Accept: application/json, text/event-stream\r\nX-Zt-User-Id: bench\r\n"
                  "X-Zt-Timezone: Asia/Shanghai\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

struct Client {
  // For MCP the handshake runs in order: initialize, read the session id from the answer's
  // headers, then send the initialized notification, which must get 202. The tools/call request is
  // then built once and reused for every call. this->path is used because the parameter has been
  // moved into the member.
  Client(bool mcp, int port, std::string path) : mcp(mcp), conn(port), path(std::move(path)) {
    if (!mcp) {
      request = "GET " + this->path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zt-User-Id: bench\r\n\r\n";
      return;
    }
    Answer init = conn.Round(Post(this->path, "",
                                  R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                                  R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"));
    session = init.Header("mcp-session-id");
    if (init.status != 200 || session.empty()) Die("initialize failed: " + std::to_string(init.status) + " " + init.body);
    Answer note = conn.Round(Post(this->path, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    if (note.status != 202) Die("initialized notification: " + std::to_string(note.status));
    request = Post(this->path, session,
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_current_time","arguments":{}}})");
  }
  // Every call is checked, and any wrong answer ends the run with status 1.
  void Call() {
    Answer a = conn.Round(request);
    if (a.status != 200) Die("status " + std::to_string(a.status) + ": " + a.body);
    if (mcp) {
      if (a.body.find("\"structuredContent\"") == std::string::npos || a.body.find("\"current_time\"") == std::string::npos ||
          a.body.find("\"isError\":true") != std::string::npos) {
        Die("unexpected answer: " + a.body);
      }
    } else if (a.body.find("\"s1\"") == std::string::npos) {
      Die("unexpected answer: " + a.body);
    }
  }
  bool mcp;
  Conn conn;
  std::string path, session, request;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Die("usage: bench_mcp mcp|get <port> <path> <clients> <calls-per-client>");
  const bool mcp = std::string(argv[1]) == "mcp";
  const int port = std::atoi(argv[2]);
  const std::string path = argv[3];
  // Clients and calls are at least 1, so the percentile lookup never indexes an empty vector.
  const int clients = std::max(1, std::atoi(argv[4]));
  const int calls = std::max(1, std::atoi(argv[5]));

  std::vector<std::unique_ptr<Client>> cs;
  // Clients connect, and for MCP open their sessions, one after another before any timing.
  for (int i = 0; i < clients; ++i) cs.push_back(std::make_unique<Client>(mcp, port, path));
  for (auto& c : cs) {
    // Each client makes 100 untimed warm-up calls, one client after another.
    for (int i = 0; i < 100; ++i) c->Call();  // warm-up
  }
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    // Each thread uses only its own Client and its own lat[t], so no lock is needed.
    threads.emplace_back([&, t] {
      lat[t].reserve(calls);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        cs[t]->Call();
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The index is p times the sample count, clamped to the last element. With 1000 samples, p99 is
  // element 990.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  // The output is total calls over wall seconds, then p50 and p99 in microseconds.
  std::printf("%.0f %.0f %.0f\n", all.size() / secs, pct(0.50), pct(0.99));
  return 0;
}
