#pragma once
// The request parser: Beast's basic parser feeding one RequestData. The
// start line and header fields are copied into an arena the Context's
// views point into; the body grows through its BodyAccount, which charges
// the shared budget for each byte as it arrives (the route's limit is the
// parser's). Trailer fields are
// read and dropped. Chunk-size lines are tracked so that the session can
// refuse a bare LF in chunk framing.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/http/body_budget.h"

namespace taskwren::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

constexpr size_t kKeepBufferBytes = 1 << 20;  // larger buffers are released after a request
constexpr size_t kKeepBodyBytes = 64 << 10;    // a larger body buffer is released after its request
// A chunk-size line with its extensions; a longer one answers 400.
constexpr size_t kMaxChunkLine = 4 << 10;

// A line of chunk framing or trailer with a bare LF (no CR before it).
inline bool HasBareLF(std::string_view s) {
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
  // put(), knowing where its input starts: a chunk-size line is measured
  // back from its extensions to there at most.
  size_t Put(net::const_buffer in, error_code& ec) {
    in_ = static_cast<const char*>(in.data());
    return put(in, ec);
  }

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
  // A line that came whole is bounded here (one still coming, by the
  // session): its size's digits, leading zeros too, and its extensions.
  void on_chunk_header_impl(std::uint64_t, beast::string_view ext, error_code& ec) override {
    at_chunk_line_ = false;
    const char* start = ext.data();
    while (start > in_ && IsHex(start[-1])) --start;
    if (static_cast<size_t>(ext.data() + ext.size() - start) > kMaxChunkLine) ec = bhttp::error::bad_chunk;
  }
  static bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view s, error_code& ec) override {
    if (s.size() >= remain) at_chunk_line_ = true;
    return Append(s, ec);
  }
  void on_finish_impl(error_code&) override { at_chunk_line_ = false; }

  size_t Append(beast::string_view s, error_code& ec) {
    if (!account_.Append(d_.body, std::string_view(s.data(), s.size()))) {
      ec = bhttp::error::body_limit;  // told apart by account_.over_budget
      return 0;
    }
    return s.size();
  }

  RequestData& d_;
  BodyAccount& account_;
  bool header_done_ = false;
  bool at_chunk_line_ = false;
  const char* in_ = nullptr;  // where the input of this put() starts
};

}  // namespace taskwren::http::detail
