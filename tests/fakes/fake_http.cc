/*
 * Runs a scriptable HTTP server on loopback for tests. Every request goes through the router's
 * no-route handler into Serve, which records the request. Under one lock, Serve takes the path's
 * next queued answer, or else its default, and a request to a path with neither gets 404. It then
 * optionally waits out the answer's delay and sends the answer. A mutex and condition variable
 * shared with the test thread guard the scripts and the log. The condition variable wakes
 * WaitForRequests on each new request and cuts delays short when Stop is called.
 */
#include "tests/fakes/fake_http.h"

#include <algorithm>
#include <stdexcept>

#include "libs/http/internal.h"
#include "libs/http/router.h"
#include "libs/http/server.h"

namespace taskwren::fakes {

namespace {

// The length check comes first, so std::equal never reads past b. The casts keep tolower defined
// for bytes with the high bit set.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The first matching header wins; an absent header and an empty value both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

ScriptedAnswer ScriptedAnswer::JSON(std::string body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::Text(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  // Serve sends this Content-Type in place of the JSON default.
  a.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  a.body = std::move(body);
  return a;
}

FakeHttpService::FakeHttpService() : router_(std::make_unique<http::Router>()) {
  // No routes are registered, so every method and path reaches Serve, and the answers are chosen
  // by scripts_ alone.
  router_->NoRoute({[this](http::Context& c) { Serve(c); }});
  http::ServerOptions opts;
  opts.io_threads = 1;
  opts.workers = 16;
  server_ = std::make_unique<http::Server>(*router_, opts);
  // Port 0 lets the system pick a free port, which is read back only after Listen succeeds.
  auto st = server_->Listen("127.0.0.1", 0);
  if (!st) throw std::runtime_error("fake http service: " + st.error().message());
  port_ = server_->Port();
  // Run goes on its own thread so the constructor returns while serving continues.
  thread_ = std::thread([this] { server_->Run(); });
}

FakeHttpService::~FakeHttpService() { Stop(); }

void FakeHttpService::Stop() {
  {
    std::lock_guard lk(mu_);
    // stopped_ makes a second call, including the one in the destructor, return at once; stopping_
    // is what delayed answers wait on.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  // Delayed answers are woken before the server is stopped, so their handlers can finish while it
  // shuts down.
  cv_.notify_all();
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpService::Enqueue(std::string path, ScriptedAnswer answer) {
  std::lock_guard lk(mu_);
  // The first use of a path creates its empty script.
  scripts_[std::move(path)].queue.push_back(std::move(answer));
}

void FakeHttpService::SetDefault(std::string path, ScriptedAnswer answer) {
  std::lock_guard lk(mu_);
  scripts_[std::move(path)].fallback = std::move(answer);
}

std::vector<RecordedRequest> FakeHttpService::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpService::RequestsTo(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeHttpService::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool FakeHttpService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is checked again on each wake-up; Serve notifies after every recorded request.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpService::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeHttpService::Serve(http::Context& c) {
  RecordedRequest rec;
  rec.method = std::string(c.Method());
  rec.path = std::string(c.Path());
  rec.query = std::string(c.RawQuery());
  // The full header list is only reachable through the server's own
  // accessor; the public one looks up single names.
  for (const auto& [name, value] : http::detail::ContextAccess::RequestHeaders(c)) {
    rec.headers.push_back({std::string(name), std::string(value)});
  }
  rec.body = c.Body();

  std::optional<ScriptedAnswer> answer;
  {
    std::lock_guard lk(mu_);
    // Scripts are found by the exact decoded path. A queued answer is taken once, while the
    // fallback is copied, so it stays for later requests.
    auto it = scripts_.find(rec.path);
    if (it != scripts_.end()) {
      if (!it->second.queue.empty()) {
        answer = std::move(it->second.queue.front());
        it->second.queue.pop_front();
      } else {
        answer = it->second.fallback;
      }
    }
    // The request is recorded under the same lock that picks the answer, so the log order matches
    // the order in which answers were used.
    requests_.push_back(std::move(rec));
  }
  cv_.notify_all();
  // A path with no script, or whose queue is empty and has no default, gets this 404.
  if (!answer) answer = ScriptedAnswer::Text(404, "no scripted answer");

  if (answer->delay.count() > 0) {
    std::unique_lock lk(mu_);
    // The lock is released while waiting, and the wait ends early once Stop sets stopping_.
    cv_.wait_for(lk, answer->delay, [&] { return stopping_; });
  }
  std::string content_type = "application/json";
  // Content-Type is pulled out for Data; all other headers are passed on as they are.
  for (const auto& h : answer->headers) {
    if (EqualFold(h.name, "Content-Type")) {
      content_type = h.value;
    } else {
      c.AddHeader(h.name, h.value);
    }
  }
  c.Data(answer->status, content_type, std::move(answer->body));
}

}  // namespace taskwren::fakes
