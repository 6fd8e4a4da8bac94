#include "modules/profile/first_active.h"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "modules/app/app.h"
#include "modules/db/db.h"
#include "modules/profile/profile.h"

namespace taskwren::profile {
namespace {

constexpr size_t kMaxRememberedId = 256;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The users whose first-active time is set. No route unsets the time, but a
// restore may put back a file without the row, so the memory holds for one
// handle generation only: the one read before the users' statements ran.
class KnownUsers {
 public:
  KnownUsers(size_t cap, std::function<uint64_t()> generation) : cap_(cap), generation_(std::move(generation)) {}
  uint64_t Generation() const { return generation_ ? generation_() : 0; }
  bool Has(std::string_view uid) const {
    const uint64_t now = Generation();
    std::shared_lock lk(mu_);
    return epoch_ == now && set_.find(uid) != set_.end();
  }
  // `seen`: the generation read before the user's statement ran.
  void Add(std::string_view uid, uint64_t seen) {
    if (cap_ == 0 || uid.size() > kMaxRememberedId) return;
    std::unique_lock lk(mu_);
    if (epoch_ != seen) {
      set_.clear();
      epoch_ = seen;
    }
    if (set_.size() >= cap_) set_.clear();
    set_.emplace(uid);
  }

 private:
  const size_t cap_;
  const std::function<uint64_t()> generation_;
  mutable std::shared_mutex mu_;
  uint64_t epoch_ = 0;
  std::unordered_set<std::string, StringHash, std::equal_to<>> set_;
};

}  // namespace

http::Handler TrackFirstActiveAt(size_t remember, std::function<uint64_t()> generation) {
  auto known = std::make_shared<KnownUsers>(remember, std::move(generation));
  return [known](http::Context& c) {
    models::DeviceKey key = app::GetDeviceKey(c);
    if (!key.UserId.empty() && !known->Has(key.UserId)) {
      const uint64_t seen = known->Generation();
      if (Status st = RecordFirstActiveAt(key.UserId); !st) {
        app::ErrResp(c, st.error());
        return;
      }
      known->Add(key.UserId, seen);
    }
    c.Next();
  };
}

}  // namespace taskwren::profile
