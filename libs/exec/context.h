#pragma once
// The bound of one call and of the calls it makes: an absolute deadline and
// an optional cancel token. Exchanges with other services run under it, so
// a caller's limit holds even when the other side is slow.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskwren::exec {

// A one-shot cancellation signal shared between a caller and the calls it
// makes; once fired it stays fired.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Fires the token and runs the registered callbacks. Any thread.
  void Cancel();
  bool Canceled() const;

  // Registers fn to run at Cancel; when the token has fired already, fn runs
  // at once and 0 is returned. Callbacks must be short and must not use the
  // token.
  uint64_t OnCancel(std::function<void()> fn);
  // After this returns the callback is neither running nor will it run.
  void RemoveOnCancel(uint64_t id);

 private:
  mutable std::mutex mu_;
  bool canceled_ = false;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

// Texts of an ended context, as callers and logs expect them.
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kContextCanceled = "context canceled";

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // Unbounded and never canceled.
  CallContext() = default;
  // Ends limit from now.
  static CallContext WithTimeout(std::chrono::milliseconds limit);
  static CallContext WithDeadline(Clock::time_point deadline);

  // The same bound, also ended when token fires.
  CallContext WithCancel(std::shared_ptr<CancelToken> token) const;

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const std::shared_ptr<CancelToken>& cancel_token() const { return cancel_; }

  // The deadline has passed or the token has fired.
  bool Done() const { return !Err().empty(); }
  // "" while running; "context deadline exceeded" once the deadline passed
  // (also when the token fired as well), else "context canceled" once the
  // token fired.
  std::string Err() const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CancelToken> cancel_;
};

}  // namespace taskwren::exec
