/*
 * Implements the stamped per-user cache. Find answers only under exactly the stamp the facts were
 * kept under. Keep moves the stamp forward, clearing everything older, and refuses facts read
 * under an older stamp. Lookups take a shared lock, changes an exclusive one.
 */
#include "modules/profile/overview_memory.h"

#include <mutex>

namespace taskwren::profile {

std::optional<OverviewFacts> OverviewMemory::Find(std::string_view user_id, const DataStamp& now) const {
  std::shared_lock lk(mu_);
  if (stamp_ != now) return std::nullopt;
  auto it = facts_.find(user_id);
  if (it == facts_.end()) return std::nullopt;
  return it->second;
}

void OverviewMemory::Keep(std::string_view user_id, const DataStamp& seen, const OverviewFacts& facts) {
  if (max_users_ == 0 || user_id.size() > kMaxUserIdBytes) return;
  std::unique_lock lk(mu_);
  if (seen < stamp_) return;  // read before a change that newer facts saw
  if (seen > stamp_) {
    facts_.clear();
    stamp_ = seen;
  }
  if (auto it = facts_.find(user_id); it != facts_.end()) {
    it->second = facts;
    return;
  }
  // Evicts whichever entry the map iterates first, which is not necessarily the oldest.
  if (facts_.size() >= max_users_) facts_.erase(facts_.begin());
  facts_.emplace(std::string(user_id), facts);
}

size_t OverviewMemory::size() const {
  std::shared_lock lk(mu_);
  return facts_.size();
}

}  // namespace taskwren::profile
