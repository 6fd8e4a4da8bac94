#include "modules/profile/first_active.h"

#include "modules/app/app.h"
#include "modules/profile/profile.h"

namespace taskwren::profile {

http::Handler TrackFirstActiveAt() {
  return [](http::Context& c) {
    models::DeviceKey key = app::GetDeviceKey(c);
    if (!key.UserId.empty()) {
      if (Status st = RecordFirstActiveAt(key.UserId); !st) {
        app::ErrResp(c, st.error());
        return;
      }
    }
    c.Next();
  };
}

}  // namespace taskwren::profile
