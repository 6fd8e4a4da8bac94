#pragma once
// The outgoing HTTP/1.1 client: one request per connection (no pooling, no
// redirects followed), http:// and https:// URLs, one absolute deadline per
// call that covers name resolution, connect, TLS handshake, write and read,
// and an optional cancel token another thread can fire to abort the call.
//
// Calls are synchronous (callers are worker threads) and a Client may be
// used from many threads at once; each call runs its own small event loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/exec/context.h"
#include "libs/http/context.h"

namespace taskwren::http {

// Error kinds of a failed call (Error::kind()).
inline constexpr std::string_view kClientTimeout = "timeout";        // the deadline passed
inline constexpr std::string_view kClientCanceled = "canceled";      // the cancel token fired
inline constexpr std::string_view kClientConnect = "connect";        // resolve/refused/unreachable
inline constexpr std::string_view kClientTLS = "tls";                // handshake or verification
inline constexpr std::string_view kClientTooLarge = "too_large";     // answer over the cap
inline constexpr std::string_view kClientProtocol = "protocol";      // bad or cut-off answer
inline constexpr std::string_view kClientBadRequest = "bad_request"; // unusable URL/method/header


// One part of a multipart/form-data body: a value, or a file when filename
// is set.
struct FormEntry {
  std::string name;
  std::string filename;
  std::string content_type;  // files: "application/octet-stream" when empty
  std::string data;

  static FormEntry Field(std::string name, std::string value);
  static FormEntry File(std::string name, std::string filename, std::string data,
                        std::string content_type = "application/octet-stream");
};

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};

// Frames entries in order with CRLF line ends; names and file names are
// quoted with '\' and '"' escaped, and CR, LF and NUL written as %0D, %0A
// and %00 so that no name can end its header line. An empty boundary picks a random one.
MultipartBody BuildMultipart(const std::vector<FormEntry>& entries, std::string boundary = {});

// One piece of a request body: bytes it owns, or a view of bytes that the
// caller keeps alive until the call returns (sent without a copy).
struct BodyPiece {
  std::string owned;
  std::string_view borrowed;
  bool is_borrowed = false;

  std::string_view bytes() const { return is_borrowed ? borrowed : std::string_view(owned); }
  static BodyPiece Own(std::string s) { return BodyPiece{std::move(s), {}, false}; }
  static BodyPiece Borrow(std::string_view s) { return BodyPiece{{}, s, true}; }
};

// A multipart part whose content is borrowed: large uploads are relayed
// without a second copy in memory.
struct FormEntryView {
  std::string name;
  std::string filename;
  std::string content_type;  // files: "application/octet-stream" when empty
  std::string_view data;

  static FormEntryView Field(std::string name, std::string_view value);
  static FormEntryView File(std::string name, std::string filename, std::string_view data,
                            std::string content_type = "application/octet-stream");
};

struct MultipartPieces {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::vector<BodyPiece> pieces;
};

// The framing of BuildMultipart as owned pieces, each content borrowed.
MultipartPieces BuildMultipartPieces(const std::vector<FormEntryView>& entries, std::string boundary = {});

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // http:// or https://; a fragment is dropped
  // Sent as given, after Host, User-Agent and Connection, which the client
  // sets unless they appear here. Content-Length is always the client's.
  std::vector<HeaderField> headers{};
  std::string body{};
  // When not empty, the body is these pieces in order and `body` is unused.
  std::vector<BodyPiece> body_pieces{};
  // 0: the client's timeout; otherwise the smaller of the two.
  std::chrono::milliseconds timeout{0};
  // An absolute end (a caller's own deadline); the earliest limit wins.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::shared_ptr<exec::CancelToken> cancel{};
  // 0: the client's cap on the answer body.
  size_t max_response_bytes = 0;

  // Replaces every header of that name (case-insensitive) with one value.
  ClientRequest& SetHeader(std::string_view name, std::string_view value);
  ClientRequest& AddHeader(std::string_view name, std::string_view value);
  // Body with Content-Type "application/json".
  ClientRequest& JSONBody(std::string json);
  ClientRequest& RawBody(std::string_view content_type, std::string body);
  ClientRequest& MultipartFormBody(const std::vector<FormEntry>& entries);
  // The same framing with borrowed contents (see BodyPiece).
  ClientRequest& MultipartFormBodyViews(const std::vector<FormEntryView>& entries);
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  std::vector<HeaderField> headers;  // as received, in order
  std::string body;

  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" if absent
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // 0: none
  size_t max_response_bytes = 16 << 20;  // body only
  size_t max_header_bytes = 1 << 20;     // larger answer header: too_large
  // Trusted in addition to the system store (PEM, may hold several).
  // An unreadable file fails every https call with kClientTLS.
  std::string ca_file{};
  std::string user_agent = "taskwren";
};

namespace detail {
struct ClientImpl;
}

// Ends the name look-ups of every client in the process, for its stop: a
// call that needs one from now on fails (kClientConnect, "resolve: the
// resolver has stopped"), as do those queued, and the look-up threads are
// joined (one inside the system's resolver once it returns). Idempotent.
void StopResolvers();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  // Copies share the TLS setup.
  Client(const Client&);
  Client& operator=(const Client&);

  // Sends one request and reads the whole answer. Any status, 3xx included,
  // is a response; only transport failures are errors. Their messages read
  // `METHOD "url": ...` and their kinds are the kClient* values.
  Result<ClientResponse> Do(const ClientRequest& request) const;

  std::chrono::milliseconds Timeout() const;
  const ClientOptions& Options() const;

 private:
  std::shared_ptr<detail::ClientImpl> impl_;
};

}  // namespace taskwren::http
