#include "modules/debug/debug.h"

#include "libs/json/json.h"
#include "modules/app/app.h"
#include "modules/db/db.h"

namespace taskwren::debug {

Status Store(const models::DebugSync& record) {
  models::DebugSync copy = record;
  auto lease = db::DB();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Create(copy);
}

Result<std::vector<models::DebugSync>> loadAllSyncInfo(const models::DeviceKey& key) {
  auto lease = db::DB();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Model<models::DebugSync>().Where("user_id = ?", key.UserId).Find();
}

void RegisterHttp(http::RouterGroup& group) {
  group.GET("", [](http::Context& c) {
    auto rows = loadAllSyncInfo(app::GetDeviceKey(c));
    if (!rows) return app::ErrResp(c, rows.error());
    c.JSON(200, json::Marshal(*rows));
  });
}

}  // namespace taskwren::debug
