#pragma once
// Request bodies are held in memory, so all connections together share one
// budget in bytes. A body is charged by the bytes that have arrived, never
// by the length its header declares: a sender that declares much and sends
// little holds little. The buffer grows in doubling steps up to the declared
// length, so what it reserves ahead stays within a few times what came.
// Only a body that asked first (Expect: 100-continue) and was told to come
// has its whole length promised ahead, so it is never refused midway; the
// session withdraws the promise from a body that falls behind. Bodies over
// kSmallBody may use only seven eighths of the budget, so small requests
// still pass while large uploads fill the rest. A connection that cannot
// take its next bytes is refused (503), never left half-charged.
//
// Each charge is counted for its holder too (a user). One holder may fill
// the budget while nobody else asks, but when another holder's bytes do not
// fit, the budget takes room back from the holder that holds the most once
// it holds more than half: that holder's charges are reclaimed one by one
// (the slowest body, or the oldest answer, first) until the bytes fit. A
// reclaimed charge's owner is told to give it back; the bytes it holds
// count as free from then on, so the other holder is taken at once.
// Taking and giving are atomic; the lock is held only to join a holder,
// on the step that finds no room, and by a reclaimed charge giving back.
// An owner giving back and the budget marking its charge see each other
// (sequentially consistent): either the mark is seen, and the bytes are
// given under the lock, or the budget counts only what is still held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taskwren::http::detail {

constexpr size_t kSmallBody = 64 << 10;  // bodies up to this may use the budget's last eighth

class BodyBudget;

// One body or one answer: what it holds of a budget, counted for its
// holder. Its owner takes and gives from one thread; the budget may reclaim
// it from another.
class Charge {
 public:
  explicit Charge(BodyBudget* budget = nullptr) : budget_(budget) {}
  ~Charge() { Leave(); }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  void SetBudget(BodyBudget* b) { budget_ = b; }
  // Counts it for `holder` from now on (what it holds moves along).
  void Join(std::string_view holder);
  // Whether the budget may reclaim it, and since when it holds (for the
  // order reclaiming goes in).
  void SetReclaimable(bool on, std::chrono::steady_clock::time_point since = {}) {
    since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    reclaimable_.store(on, std::memory_order_relaxed);
  }
  // Takes n bytes for something of `size_class` bytes; false, taking
  // nothing, when that would pass the limit for its size even after room
  // is taken back from the largest holder, or when this was reclaimed.
  bool Take(size_t n, size_t size_class);
  // Whether `size_class` more bytes would fit now, taking room back as
  // Take would; nothing is taken.
  bool Room(size_t size_class);
  // Charges bytes held already, past the limit if need be.
  void Add(size_t n);
  void Give(size_t n);
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  bool Reclaimed() const { return reclaimed_.load(std::memory_order_acquire); }
  // Gives back what it holds and leaves its holder.
  void Leave();

  // Called once when the budget reclaims it, with the budget's lock held,
  // on the thread that needed room: it must not block or call the budget.
  std::function<void()> on_reclaim;

 private:
  friend class BodyBudget;
  void Hold(size_t n);
  // A reclaimed charge holding nothing may take again (it gave all back
  // as it was marked); false while it still holds some.
  bool Renew();

  BodyBudget* budget_;
  struct Holder* holder_ = nullptr;
  Charge *prev_ = nullptr, *next_ = nullptr;  // the holder's charges
  std::atomic<size_t> held_{0};
  std::atomic<int64_t> since_{0};
  std::atomic<bool> reclaimable_{false};
  std::atomic<bool> reclaimed_{false};
  size_t noted_ = 0;  // under the lock: counted as on its way back
};

struct Holder {
  std::atomic<size_t> held{0};
  size_t noted = 0;  // under the lock
  Charge* charges = nullptr;
  std::string key;
};

// Bytes held for callers: request bodies over all connections, or answers.
class BodyBudget {
 public:
  enum class Order { kSlowestFirst, kOldestFirst };  // which charge of a holder goes first

  void SetLimit(size_t n) {
    limit_ = n;
    large_limit_ = n - n / 8;
  }
  void SetOrder(Order o) { order_ = o; }
  // For tests: called under the lock once a charge is picked, before it
  // is marked.
  std::function<void(Charge&)> on_pick;
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }
  // What a holder holds now (0 for one unknown).
  size_t HeldBy(std::string_view holder) const {
    std::lock_guard lock(mu_);
    auto it = holders_.find(holder);
    return it == holders_.end() ? 0 : it->second.held.load(std::memory_order_relaxed);
  }

 private:
  friend class Charge;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  size_t Cap(size_t size_class) const { return size_class > kSmallBody ? large_limit_ : limit_; }

  // The fast step: n bytes within the cap, no lock.
  bool TryTake(size_t n, size_t size_class) {
    const size_t cap = Cap(size_class);
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap || used > cap - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }

  // Under the lock: whether n more bytes fit once reclaimed charges are
  // counted as free, reclaiming the largest holder's charges while it holds
  // more than half and they do not.
  bool MakeRoom(const Charge& asker, size_t n, size_t size_class) {
    const size_t cap = Cap(size_class);
    if (n > cap) return false;
    while (true) {
      const size_t used = used_.load(std::memory_order_relaxed);
      const size_t live = used > noted_ ? used - noted_ : 0;
      if (live <= cap - n) return true;
      Holder* largest = nullptr;
      size_t most = 0;
      for (auto& [key, h] : holders_) {
        const size_t held = h.held.load(std::memory_order_relaxed);
        const size_t live_held = held > h.noted ? held - h.noted : 0;
        if (&h != asker.holder_ && live_held > most) {
          largest = &h;
          most = live_held;
        }
      }
      if (!largest || most <= limit_ / 2) return false;
      Charge* pick = Pick(*largest);
      if (!pick) return false;
      if (on_pick) on_pick(*pick);
      pick->reclaimed_.store(true, std::memory_order_seq_cst);
      pick->noted_ = pick->held_.load(std::memory_order_seq_cst);
      if (pick->noted_ == 0) {
        // It gave all back meanwhile: nothing to take from it.
        pick->reclaimed_.store(false, std::memory_order_release);
        continue;
      }
      largest->noted += pick->noted_;
      noted_ += pick->noted_;
      if (pick->on_reclaim) pick->on_reclaim();
    }
  }

  Charge* Pick(Holder& h) const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    Charge* pick = nullptr;
    for (Charge* c = h.charges; c; c = c->next_) {
      if (c->reclaimed_.load(std::memory_order_relaxed) || !c->reclaimable_.load(std::memory_order_relaxed) ||
          c->held() == 0) {
        continue;
      }
      if (!pick) {
        pick = c;
        continue;
      }
      const int64_t a = c->since_.load(std::memory_order_relaxed), b = pick->since_.load(std::memory_order_relaxed);
      if (order_ == Order::kOldestFirst) {
        if (a < b) pick = c;
      } else {
        // The lower rate (bytes held over time held) goes first.
        const double ra = static_cast<double>(c->held()) / static_cast<double>(std::max<int64_t>(now - a, 1));
        const double rb = static_cast<double>(pick->held()) / static_cast<double>(std::max<int64_t>(now - b, 1));
        if (ra < rb) pick = c;
      }
    }
    return pick;
  }

  // Under the lock: a reclaimed charge gave back n bytes.
  void Unnote(Charge& c, size_t n) {
    const size_t k = std::min(n, c.noted_);
    c.noted_ -= k;
    noted_ -= k;
    if (c.holder_) c.holder_->noted -= k;
  }

  size_t limit_ = 0, large_limit_ = 0;
  Order order_ = Order::kSlowestFirst;
  std::atomic<size_t> used_{0};
  mutable std::mutex mu_;
  size_t noted_ = 0;  // under mu_: reclaimed bytes on their way back
  std::unordered_map<std::string, Holder, Hash, std::equal_to<>> holders_;
};

inline void Charge::Hold(size_t n) {
  // Release: a budget that reads this reads what the owner did before.
  held_.store(held() + n, std::memory_order_release);
  if (holder_) holder_->held.fetch_add(n, std::memory_order_relaxed);
}

inline bool Charge::Take(size_t n, size_t size_class) {
  if (Reclaimed() && !Renew()) return false;
  if (n == 0) return true;
  if (budget_->TryTake(n, size_class)) {
    Hold(n);
    return true;
  }
  std::lock_guard lock(budget_->mu_);
  if (!budget_->MakeRoom(*this, n, size_class)) return false;
  budget_->used_.fetch_add(n, std::memory_order_relaxed);
  Hold(n);
  return true;
}

inline bool Charge::Room(size_t size_class) {
  if (Reclaimed() && !Renew()) return false;
  const size_t cap = budget_->Cap(size_class);
  const size_t used = budget_->Used();
  if (size_class <= cap && used <= cap - size_class) return true;
  std::lock_guard lock(budget_->mu_);
  return budget_->MakeRoom(*this, size_class, size_class);
}

inline void Charge::Add(size_t n) {
  budget_->used_.fetch_add(n, std::memory_order_relaxed);
  Hold(n);
}

inline void Charge::Give(size_t n) {
  n = std::min(n, held());
  if (n == 0) return;
  held_.store(held() - n, std::memory_order_seq_cst);
  if (!reclaimed_.load(std::memory_order_seq_cst)) {
    if (holder_) holder_->held.fetch_sub(n, std::memory_order_relaxed);
    budget_->used_.fetch_sub(n, std::memory_order_relaxed);
    return;
  }
  // Marked: the bytes come back under the lock, so that the budget never
  // counts them free twice (as used no more and as noted).
  std::lock_guard lock(budget_->mu_);
  if (holder_) holder_->held.fetch_sub(n, std::memory_order_relaxed);
  budget_->used_.fetch_sub(n, std::memory_order_relaxed);
  budget_->Unnote(*this, noted_ > held() ? noted_ - held() : 0);
  // All given back (a body that came whole before it was stopped): it
  // may take again.
  if (held() == 0) reclaimed_.store(false, std::memory_order_release);
}

inline bool Charge::Renew() {
  if (held() != 0) return false;
  std::lock_guard lock(budget_->mu_);
  budget_->Unnote(*this, noted_);
  reclaimed_.store(false, std::memory_order_release);
  return true;
}

inline void Charge::Join(std::string_view key) {
  if (holder_ && holder_->key == key) return;
  std::lock_guard lock(budget_->mu_);
  auto it = budget_->holders_.find(key);
  if (it == budget_->holders_.end()) {
    it = budget_->holders_.try_emplace(std::string(key)).first;
    it->second.key = it->first;
  }
  Holder* to = &it->second;
  const size_t held = this->held();
  if (Holder* from = holder_) {
    from->held.fetch_sub(held, std::memory_order_relaxed);
    from->noted -= noted_;
    if (prev_) prev_->next_ = next_;
    else from->charges = next_;
    if (next_) next_->prev_ = prev_;
    if (!from->charges) budget_->holders_.erase(budget_->holders_.find(from->key));
  }
  to->held.fetch_add(held, std::memory_order_relaxed);
  to->noted += noted_;
  prev_ = nullptr;
  next_ = to->charges;
  if (next_) next_->prev_ = this;
  to->charges = this;
  holder_ = to;
}

inline void Charge::Leave() {
  if (!budget_) return;
  Give(held());
  if (!holder_ && !Reclaimed()) return;
  std::lock_guard lock(budget_->mu_);
  budget_->Unnote(*this, noted_);
  if (Holder* from = holder_) {
    if (prev_) prev_->next_ = next_;
    else from->charges = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    holder_ = nullptr;
    if (!from->charges) budget_->holders_.erase(budget_->holders_.find(from->key));
  }
}

// Who holds a request's bytes: its user (the gateway's X-Zt-User-Id), else
// the peer's address without its port.
inline std::string_view HolderOf(std::string_view user, std::string_view remote) {
  if (!user.empty()) return user;
  if (remote.starts_with('[')) return remote.substr(0, remote.find(']') + 1);
  return remote.substr(0, remote.rfind(':'));
}

// Gives back n bytes of a charge unless dismissed: what was taken just
// before a step that may throw.
struct TakenBack {
  Charge& charge;
  size_t n;
  ~TakenBack() { charge.Give(n); }
};

// One connection's body buffer, charged to the budget by the bytes it holds.
// Pages of the buffer's capacity that no byte was written to are not yet
// memory the process holds, so they are not charged; a buffer kept from the
// last request is charged whole once a body starts using it.
struct BodyAccount {
  Charge charge;
  size_t charged = 0;            // for the body's buffer
  size_t framing = 0;            // for the read buffer beyond what every connection keeps
  size_t max = SIZE_MAX;         // the route's body limit
  size_t declared = 0;           // the declared length, 0 when there is none
  size_t promised = 0;           // taken ahead for bytes still to come
  bool over_budget = false;

  size_t SizeClass(size_t need) const { return std::max({declared, need, charged + framing}); }

  // Takes the rest of the declared length ahead, in one buffer; false when
  // it does not fit.
  bool Promise(std::string& body) {
    const size_t rest = declared > body.size() ? declared - body.size() : 0;
    if (!charge.Take(rest, declared)) return Refuse();
    TakenBack back{charge, rest};
    body.reserve(declared);
    back.n = 0;
    promised = rest;
    return true;
  }
  // The bytes still to come are charged as they arrive from now on.
  void Withdraw() {
    charge.Give(promised);
    promised = 0;
  }
  // Charges the read buffer's `bytes` as held for this request.
  bool Frame(size_t bytes) {
    if (bytes > framing) {
      if (!charge.Take(bytes - framing, SizeClass(bytes - framing))) return Refuse();
    } else {
      charge.Give(framing - bytes);
    }
    framing = bytes;
    return true;
  }

  // Appends `s` to `body`, charging its bytes first; false (and nothing
  // appended) when the budget is spent.
  bool Append(std::string& body, std::string_view s) {
    const size_t need = body.size() + s.size();
    const size_t size_class = SizeClass(need);
    if (promised) {
      const size_t covered = std::min(promised, s.size());
      if (covered < s.size() && !charge.Take(s.size() - covered, size_class)) return Refuse();
      promised -= covered;
      charged += s.size();
      body.append(s.data(), s.size());
      return true;
    }
    // A buffer kept from the last request was written to whole.
    size_t kept = body.empty() ? body.capacity() : 0;
    if (need > body.capacity()) {
      // The next step doubles (a declared body starts at kSmallBody, others
      // at 4 KiB), never past the route's limit; a declared body takes its
      // whole length once the step passes half of it, so it moves at most
      // half of itself. While the bytes move over both copies are held: the
      // copy is charged until the old one is freed, and a declared body
      // never peaks above its own length.
      size_t cap = std::max({need, body.capacity() * 2, declared ? kSmallBody : size_t{4096}});
      if (declared && cap > declared / 2) cap = declared;
      cap = std::max(std::min(cap, max), need);
      const size_t moving = body.size();
      if (!charge.Take(moving, size_class)) return Refuse();
      TakenBack back{charge, moving};
      body.reserve(cap);
      kept = 0;
    }
    const size_t want = std::max(need, kept);
    if (want > charged) {
      if (!charge.Take(want - charged, size_class)) return Refuse();
      charged = want;
    }
    body.append(s.data(), s.size());
    return true;
  }
  // Charges exactly what the body buffers hold now; a promise ends.
  void Settle(size_t held) {
    Withdraw();
    if (held < charged) charge.Give(charged - held);
    else if (held > charged) charge.Add(held - charged);
    charged = held;
  }

 private:
  bool Refuse() {
    over_budget = true;
    return false;
  }
};

}  // namespace taskwren::http::detail

namespace taskwren::http {
// Other bytes held on callers' behalf (answers being built and sent) share
// a budget of the same kind, small ones again passing where large ones
// have filled their share.
using ByteBudget = detail::BodyBudget;
using BudgetCharge = detail::Charge;
}  // namespace taskwren::http
