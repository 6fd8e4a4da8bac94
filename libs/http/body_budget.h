#pragma once
// Request bodies are held in memory, so all connections together share one
// budget in bytes. A body is charged by its buffer's capacity as it grows;
// bodies over kSmallBody may use only seven eighths of the budget, so small
// requests still pass while large uploads fill the rest. A connection that
// cannot grow its buffer is refused (503), never left half-charged.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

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
    const size_t cap = body_size > kSmallBody ? large_limit_ : limit_;
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap || used > cap - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Add(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  size_t limit_ = 0, large_limit_ = 0;
  std::atomic<size_t> used_{0};
};

// One connection's body buffer, charged to the budget by its capacity.
struct BodyAccount {
  BodyBudget* budget = nullptr;
  size_t charged = 0;
  size_t max = SIZE_MAX;         // the route's body limit
  bool exact = false;            // the length was declared: grow once, exactly
  bool over_budget = false;

  // Makes room in `body` for `need` bytes; false when the budget is spent.
  bool Grow(std::string& body, size_t need) {
    if (need <= body.capacity()) return true;
    size_t cap = need;
    if (!exact) cap = std::max(need, std::min(std::max(body.capacity() * 2, size_t{4096}), max));
    // The old buffer lives on while its bytes move over, so both count.
    if (!budget->Take(cap, need)) {
      over_budget = true;
      return false;
    }
    charged += cap;
    body.reserve(cap);
    Settle(body.capacity());
    return true;
  }
  // Charges exactly what is held now.
  void Settle(size_t held) {
    if (held < charged) budget->Give(charged - held);
    else if (held > charged) budget->Add(held - charged);
    charged = held;
  }
};

}  // namespace taskwren::http::detail

namespace taskwren::http {
// Other bytes held on callers' behalf (answers being built and sent) share
// a budget of the same kind, small ones again passing where large ones
// have filled their share.
using ByteBudget = detail::BodyBudget;
}  // namespace taskwren::http
