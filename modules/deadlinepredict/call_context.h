#pragma once
// The bound of one prediction call: an absolute deadline and an optional
// cancel token. The exchange with the date-parsing service runs under it,
// so a caller's limit (1.2 s inline in a sync, 600 s in the background)
// holds even when the service is slow.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/http/client.h"

namespace taskwren::deadlinepredict {

inline constexpr std::chrono::milliseconds kInlinePredictionLimit{1200};
inline constexpr std::chrono::milliseconds kBackgroundPredictionLimit{600'000};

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
  CallContext WithCancel(std::shared_ptr<http::CancelToken> token) const;

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const std::shared_ptr<http::CancelToken>& cancel_token() const { return cancel_; }

  // The deadline has passed or the token has fired.
  bool Done() const { return !Err().empty(); }
  // "" while running; "context deadline exceeded" once the deadline passed
  // (also when the token fired as well), else "context canceled" once the
  // token fired.
  std::string Err() const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<http::CancelToken> cancel_;
};

}  // namespace taskwren::deadlinepredict
