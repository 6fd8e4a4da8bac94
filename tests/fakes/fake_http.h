#pragma once
// A scriptable HTTP service on loopback for tests: it records every request
// and answers each path from a queue of scripted answers, then from the
// path's default, then with 404. Accessors are thread-safe; the service
// stops when destroyed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/http/context.h"

namespace taskwren::http {
class Router;
class Server;
}  // namespace taskwren::http

namespace taskwren::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded
  std::string query;  // raw, without '?'
  std::vector<http::HeaderField> headers;  // as sent, in order
  std::string body;

  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" if absent
};

struct ScriptedAnswer {
  int status = 200;
  // A Content-Type here replaces the default "application/json".
  std::vector<http::HeaderField> headers;
  std::string body;
  // Waited before answering; cut short when the service stops.
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer JSON(std::string body, int status = 200);
  static ScriptedAnswer Text(int status, std::string body);
};

class FakeHttpService {
 public:
  // Listens on 127.0.0.1 at a free port and serves at once.
  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  uint16_t Port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:PORT", no trailing '/'

  // Answers the next request to path (any method); queued answers are used
  // in order, each once.
  void Enqueue(std::string path, ScriptedAnswer answer);
  // Answers requests to path once its queue is empty.
  void SetDefault(std::string path, ScriptedAnswer answer);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Stops serving; answers still waiting out a delay are cut short.
  // Idempotent.
  void Stop();

 private:
  struct Script {
    std::deque<ScriptedAnswer> queue;
    std::optional<ScriptedAnswer> fallback;
  };
  void Serve(http::Context& c);

  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // new requests, stop
  bool stopping_ = false;
  bool stopped_ = false;
  std::map<std::string, Script, std::less<>> scripts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace taskwren::fakes
