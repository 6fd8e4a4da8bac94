#pragma once
// The per-request object every handler receives: the parsed request, the
// response being built, the values handlers pass along, and the position in
// the handler chain. Response rules follow the router the clients were
// written against: the first render fixes status and headers ("written");
// later renders only append body bytes, later header changes are ignored.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskwren::http {

class Context;
using Handler = std::function<void(Context&)>;

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// A response body taken from a file: `length` bytes starting at `offset`.
// The server streams it; the handler is expected to have checked the file.
// With `beneath` set, `path` is relative to that directory and is opened
// with no symbolic link in any component (a path from a request).
struct FileBody {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string beneath;
};

inline constexpr std::string_view kMimeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kMimePlainUTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kMimeHTML = "text/html; charset=utf-8";

namespace detail {
struct RouteEntry;
struct ContextAccess;
}  // namespace detail

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  std::string_view Method() const { return method_; }
  // The path percent-decoded once; routing uses this.
  std::string_view Path() const { return path_; }
  // The path as sent, still escaped.
  std::string_view RawPath() const { return raw_path_; }
  // Everything after '?', as sent ("" when there is none).
  std::string_view RawQuery() const { return raw_query_; }
  // The pattern of the matched route ("/users/:id"); "" when none matched.
  std::string_view FullPath() const;

  // First value of a request header, name case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // Query values, '+' and %XX decoded. Pairs that fail to decode or contain
  // ';' are ignored.
  std::string Query(std::string_view key) const;
  std::optional<std::string> QueryOpt(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;

  // First cookie of that name, value query-unescaped ("" when the value
  // does not unescape); nullopt when there is no such cookie.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Value of a ":name" or "*name" path parameter; "" when absent. A
  // catch-all value keeps its leading '/'.
  std::string Param(std::string_view name) const;

  const std::string& Body() const { return body_; }
  // "ip:port" ("[ip]:port" for IPv6); "" on a Unix socket.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The client's IP: the first valid address of X-Forwarded-For, else
  // X-Real-IP, else the peer's address (forwarding headers are trusted
  // unless the router was told otherwise); "" on a Unix socket.
  std::string ClientIP() const;

  // ---- values shared along the chain
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // ---- response
  // Each render sets Content-Type unless one is set already, and writes the
  // body unless the status forbids one (1xx, 204, 304).
  void JSON(int status, std::string_view json);        // application/json; charset=utf-8
  void String(int status, std::string_view text);      // text/plain; charset=utf-8
  void Data(int status, std::string_view content_type, std::string body);
  // Streams a file as the body (Content-Length = file.length).
  void File(int status, std::string_view content_type, FileBody file);
  // Sets the status without writing; ignored once written. A response
  // nobody renders goes out with this status and an empty body.
  void Status(int status);
  // A redirect to `location` (relative locations are resolved against the
  // request path); status must be 201 or 300..308, else std::logic_error.
  void Redirect(int status, std::string_view location);

  // Header changes are ignored once the response is written.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // Appends "name=ESCAPED[; Path=P][; Domain=D][; Max-Age=N][; HttpOnly][; Secure]";
  // the value is query-escaped, an empty path becomes "/", Max-Age is
  // omitted for 0 and "Max-Age=0" when negative. Invalid names set nothing.
  void SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                 std::string_view domain = {}, bool secure = false, bool http_only = false);

  // ---- chain
  // Runs the remaining handlers, then returns. A handler that returns
  // without calling Next still lets the chain go on.
  void Next();
  // Stops handlers after the current one from running.
  void Abort();
  void AbortWithStatus(int status);  // Status + written + Abort
  void AbortWithStatusJSON(int status, std::string_view json);
  bool IsAborted() const;

  // ---- response as built so far
  int ResponseStatus() const { return status_; }
  bool Written() const { return written_; }
  std::string ResponseHeader(std::string_view name) const;
  const std::vector<HeaderField>& ResponseHeaders() const { return resp_headers_; }
  const std::string& ResponseBody() const { return resp_body_; }
  const FileBody* ResponseFile() const { return file_ ? &*file_ : nullptr; }

  // ---- connection
  // Closes the request's connection, from any thread, at any time (a no-op
  // once the request is over or the connection gone): an answer being sent
  // is cut off. Empty when the request came on no connection.
  std::function<void()> Closer() const {
    if (!closer_) return {};
    return [f = closer_, n = serial_] { f(n); };
  }

 private:
  friend struct detail::ContextAccess;
  using StringViewPair = std::pair<std::string_view, std::string_view>;
  static constexpr std::ptrdiff_t kAbortIndex = PTRDIFF_MAX / 2;

  void Render(int status, std::string_view content_type, std::string_view body);
  void SetContentTypeIfAbsent(std::string_view content_type);
  void ParseQuery() const;

  // request (views point into buffers owned by the server or the Request)
  std::string_view method_, target_, raw_path_, raw_query_, path_;
  std::string path_buf_;
  std::vector<StringViewPair> req_headers_;
  std::string body_;
  std::string remote_addr_;
  bool trust_forwarded_ = true;

  // routing
  const detail::RouteEntry* route_ = nullptr;
  std::vector<StringViewPair> params_;
  const std::vector<Handler>* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;

  std::vector<std::pair<std::string, std::any>> keys_;
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;

  // response
  int status_ = 200;
  bool written_ = false;
  std::vector<HeaderField> resp_headers_;
  std::string resp_body_;
  std::optional<FileBody> file_;

  std::function<void(uint64_t)> closer_;  // the connection's, kept across requests: closes request n
  uint64_t serial_ = 0;                   // which request of its connection this is
};

}  // namespace taskwren::http
