#pragma once
// A raw loopback connection for tests that write requests byte by byte
// and read answers as they come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace taskwren::e2e {

// A raw loopback connection.
class Conn {
 public:
  // receive_buffer > 0: the socket's receive buffer, set before it
  // connects (a peer that reads slowly or not at all).
  explicit Conn(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), in_(std::move(o.in_)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      connected_ = o.connected_;
      in_ = std::move(o.in_);
    }
    return *this;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `delim` has come; what came, or nullopt on close or time-out.
  std::optional<std::string> ReadUntil(std::string_view delim, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (in_.find(delim) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return std::nullopt;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
    size_t at = in_.find(delim) + delim.size();
    std::string out = in_.substr(0, at);
    in_.erase(0, at);
    return out;
  }
  // Reads one response head and a Content-Length body.
  std::optional<std::pair<int, std::string>> ReadResponse(std::chrono::milliseconds timeout) {
    auto head = ReadUntil("\r\n\r\n", timeout);
    if (!head || head->size() < 12) return std::nullopt;
    int status = std::stoi(head->substr(9, 3));
    size_t length = 0;
    static const RE2 cl(R"((?i)\r\nContent-Length: (\d+)\r\n)");
    RE2::PartialMatch(*head, cl, &length);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (in_.size() < length && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    if (in_.size() < length) return std::nullopt;
    std::string body = in_.substr(0, length);
    in_.erase(0, length);
    return std::make_pair(status, body);
  }
  // True when the server closed the connection (end of stream or reset).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;
};

}  // namespace taskwren::e2e
