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
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taskwren::http::detail {

constexpr size_t kSmallBody = 64 << 10;  // bodies up to this may use the budget's last eighth

// Request body bytes held by all connections together.
class BodyBudget {
 public:
  void SetLimit(size_t n) {
    limit_ = n;
    large_limit_ = n - n / 8;
  }
  // Takes n bytes for a body that will hold `body_size`; false when that
  // would pass the limit for its size.
  bool Take(size_t n, size_t body_size) {
    const size_t cap = Cap(body_size);
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap || used > cap - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Whether a body of `body_size` would fit now; nothing is taken.
  bool Fits(size_t body_size) const {
    const size_t cap = Cap(body_size);
    const size_t used = used_.load(std::memory_order_relaxed);
    return body_size <= cap && used <= cap - body_size;
  }
  void Add(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  size_t Cap(size_t body_size) const { return body_size > kSmallBody ? large_limit_ : limit_; }

  size_t limit_ = 0, large_limit_ = 0;
  std::atomic<size_t> used_{0};
};

// One connection's body buffer, charged to the budget by the bytes it holds.
// Pages of the buffer's capacity that no byte was written to are not yet
// memory the process holds, so they are not charged.
struct BodyAccount {
  BodyBudget* budget = nullptr;
  size_t charged = 0;
  size_t max = SIZE_MAX;         // the route's body limit
  size_t declared = 0;           // the declared length, 0 when there is none
  size_t promised = 0;           // taken ahead for bytes still to come
  bool over_budget = false;

  // Takes the rest of the declared length ahead, in one buffer; false when
  // it does not fit.
  bool Promise(std::string& body) {
    const size_t rest = declared > body.size() ? declared - body.size() : 0;
    if (!budget->Take(rest, declared)) return Refuse();
    promised = rest;
    body.reserve(declared);
    return true;
  }
  // The bytes still to come are charged as they arrive from now on.
  void Withdraw() {
    budget->Give(promised);
    promised = 0;
  }

  // Appends `s` to `body`, charging its bytes first; false (and nothing
  // appended) when the budget is spent.
  bool Append(std::string& body, std::string_view s) {
    const size_t need = body.size() + s.size();
    const size_t size_class = std::max(declared, need);
    if (promised) {
      const size_t covered = std::min(promised, s.size());
      promised -= covered;
      if (covered < s.size() && !budget->Take(s.size() - covered, size_class)) return Refuse();
      charged += s.size();
      body.append(s.data(), s.size());
      return true;
    }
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
      if (!budget->Take(moving, size_class)) return Refuse();
      body.reserve(cap);
      budget->Give(moving);
    }
    if (!budget->Take(s.size(), size_class)) return Refuse();
    charged += s.size();
    body.append(s.data(), s.size());
    return true;
  }
  // Charges exactly what is held now; a promise ends.
  void Settle(size_t held) {
    Withdraw();
    if (held < charged) budget->Give(charged - held);
    else if (held > charged) budget->Add(held - charged);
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
}  // namespace taskwren::http
