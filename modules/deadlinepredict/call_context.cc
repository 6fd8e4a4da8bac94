#include "modules/deadlinepredict/call_context.h"

namespace taskwren::deadlinepredict {

CallContext CallContext::WithTimeout(std::chrono::milliseconds limit) { return WithDeadline(Clock::now() + limit); }

CallContext CallContext::WithDeadline(Clock::time_point deadline) {
  CallContext ctx;
  ctx.deadline_ = deadline;
  return ctx;
}

CallContext CallContext::WithCancel(std::shared_ptr<http::CancelToken> token) const {
  CallContext ctx = *this;
  ctx.cancel_ = std::move(token);
  return ctx;
}

std::string CallContext::Err() const {
  // A passed deadline is the time-out even when the token fired too: callers
  // that give up at the deadline cancel the abandoned call, and operators
  // must still read it as a time-out, not a cancellation.
  if (deadline_ && Clock::now() >= *deadline_) return std::string(kContextDeadlineExceeded);
  if (cancel_ && cancel_->Canceled()) return std::string(kContextCanceled);
  return {};
}

}  // namespace taskwren::deadlinepredict
