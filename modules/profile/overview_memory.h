#pragma once
// A bounded memory of the overview's figures per user, good for as long as
// the database has not changed since they were read.
#include <cstddef>
#include <cstdint>
#include <compare>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/timeutil/time.h"

namespace taskwren::profile {

// The state of the database a read saw: the handle replacements so far
// (db::Generation) and the file's data version (orm::DB::DataVersion), both
// taken before the read. Both only grow, so a later stamp compares greater.
struct DataStamp {
  uint64_t generation = 0;
  uint64_t version = 0;
  auto operator<=>(const DataStamp&) const = default;
};

// What the overview reads from the database for one user; the parts that
// depend on the time of the request are worked out from these each time.
struct OverviewFacts {
  int64_t total = 0, done = 0, not_done = 0, historical_done = 0;
  std::optional<timeutil::Time> first_active;  // in the server's zone
};

// Facts of at most `max_users` users (ids of at most 256 bytes), all read
// under one stamp: facts kept under a newer stamp drop the older ones, which
// are stale by then anyway. When full, one user makes room for the next.
class OverviewMemory {
 public:
  static constexpr size_t kMaxUserIdBytes = 256;

  explicit OverviewMemory(size_t max_users) : max_users_(max_users) {}
  // The user's facts when they were read under `now`.
  std::optional<OverviewFacts> Find(std::string_view user_id, const DataStamp& now) const;
  // `seen`: the stamp taken before the facts were read.
  void Keep(std::string_view user_id, const DataStamp& seen, const OverviewFacts& facts);
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const size_t max_users_;
  mutable std::shared_mutex mu_;
  DataStamp stamp_;
  std::unordered_map<std::string, OverviewFacts, Hash, std::equal_to<>> facts_;
};

}  // namespace taskwren::profile
