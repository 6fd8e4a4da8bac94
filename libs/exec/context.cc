#include "libs/exec/context.h"

namespace taskwren::exec {

void CancelToken::Cancel() {
  std::lock_guard lk(mu_);
  if (canceled_) return;
  canceled_ = true;
  // Run under the lock so RemoveOnCancel can promise the callback is done.
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

bool CancelToken::Canceled() const {
  std::lock_guard lk(mu_);
  return canceled_;
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!canceled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

CallContext CallContext::WithTimeout(std::chrono::milliseconds limit) { return WithDeadline(Clock::now() + limit); }

CallContext CallContext::WithDeadline(Clock::time_point deadline) {
  CallContext ctx;
  ctx.deadline_ = deadline;
  return ctx;
}

CallContext CallContext::WithCancel(std::shared_ptr<CancelToken> token) const {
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

}  // namespace taskwren::exec
