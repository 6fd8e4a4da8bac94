#include "modules/profile/first_active.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "modules/app/app.h"
#include "modules/profile/profile.h"

namespace taskwren::profile {
namespace {

constexpr size_t kMaxRememberedId = 256;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The users whose first-active time is set. The time is never unset by
// these routes, so a remembered user needs no further statement.
class KnownUsers {
 public:
  explicit KnownUsers(size_t cap) : cap_(cap) {}
  bool Has(std::string_view uid) const {
    std::shared_lock lk(mu_);
    return set_.find(uid) != set_.end();
  }
  void Add(std::string_view uid) {
    if (cap_ == 0 || uid.size() > kMaxRememberedId) return;
    std::unique_lock lk(mu_);
    if (set_.size() >= cap_) set_.clear();
    set_.emplace(uid);
  }

 private:
  const size_t cap_;
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> set_;
};

}  // namespace

http::Handler TrackFirstActiveAt(size_t remember) {
  auto known = std::make_shared<KnownUsers>(remember);
  return [known](http::Context& c) {
    models::DeviceKey key = app::GetDeviceKey(c);
    if (!key.UserId.empty() && !known->Has(key.UserId)) {
      if (Status st = RecordFirstActiveAt(key.UserId); !st) {
        app::ErrResp(c, st.error());
        return;
      }
      known->Add(key.UserId);
    }
    c.Next();
  };
}

}  // namespace taskwren::profile
