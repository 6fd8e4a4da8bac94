// Making room and keeping time: when the connection cap is passed, one
// connection is closed (idle longest first, then the slowest request being
// read, else the newcomer), and each loop's sweep expires the sessions whose
// deadline passed (a stalled body is answered 408, others are closed). Sessions a thread is running are never picked.
#include <memory>
#include <mutex>
#include <vector>

#include "libs/http/server_impl.h"
#include "libs/http/session.h"

namespace taskwren::http::detail {

// Idle connections go first, the one idle longest over all loops; then,
// when none is idle, the request that has been read longest (a slow client;
// a connection that has sent nothing yet counts from its accept). When
// every connection is busy the newcomer is the one closed.
// A session is only ever closed on its own loop: the pick travels there as
// a weak pointer and is checked again; when it changed meanwhile, the
// choice is made again (a few times at most).
void ServerImpl::Evict(std::weak_ptr<SessionBase> newcomer, const SessionBase* raw,
                               IoThread* home, int tries) {
  // Every list at once (always in the same order), so that the pick is
  // marked before another eviction looks.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(io.size());
  for (auto& t : io) locks.emplace_back(t->list_mu);
  for (const bool idle_pass : {true, false}) {
    auto since = [idle_pass](const SessionBase* s) {
      return idle_pass ? s->idle_since.load() : s->reading_since.load();
    };
    SessionBase* pick = nullptr;
    IoThread* owner = nullptr;
    Clock::time_point pick_since = Clock::time_point::max();
    for (auto& t : io) {
      for (SessionBase* s = t->sessions; s; s = s->next_) {
        if (s == raw || s->Away() || s->doomed.load(std::memory_order_relaxed)) continue;
        const Clock::time_point at = since(s);
        if (at < pick_since) {
          pick = s;
          owner = t.get();
          pick_since = at;
        }
      }
    }
    if (!pick) continue;
    pick->doomed.store(true, std::memory_order_relaxed);
    std::weak_ptr<SessionBase> weak = pick->weak_from_this();
    locks.clear();
    net::post(owner->ioc, [this, weak = std::move(weak), pick_since, idle_pass, newcomer = std::move(newcomer), raw,
                           home, tries]() mutable {
      auto s = weak.lock();
      if (!s) return;  // gone already: room was made
      const bool still = !s->Away() &&
                         (idle_pass ? s->idle_since.load() : s->reading_since.load()) == pick_since;
      if (still) return s->Close();
      s->doomed.store(false, std::memory_order_relaxed);
      if (connections.load(std::memory_order_relaxed) > max_connections && tries > 0) {
        Evict(std::move(newcomer), raw, home, tries - 1);
      }
    });
    return;
  }
  locks.clear();
  net::post(home->ioc, [newcomer = std::move(newcomer)] {
    if (auto fresh = newcomer.lock(); fresh && !fresh->Away()) fresh->Close();
  });
}

void ServerImpl::ArmSweep(IoThread& t) {
  t.sweep->expires_after(sweep_interval);
  t.sweep->async_wait([this, &t](error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    std::lock_guard lock(t.list_mu);
    for (SessionBase* s = t.sessions; s; s = s->next_) {
      if (s->deadline.load() <= now && !s->Away()) s->Expire();
    }
    ArmSweep(t);
  });
}

}  // namespace taskwren::http::detail
