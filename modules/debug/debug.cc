/*
 * Stores and lists captured sync exchanges through a database function called once per operation;
 * a failed lease returns its error unchanged. The GET route takes the user from the caller's
 * device key and lists that user's captures from every device, sending failures through
 * app::ErrResp.
 */
#include "modules/debug/debug.h"

#include "libs/json/json.h"
#include "modules/app/app.h"
#include "modules/db/db.h"

namespace taskwren::debug {

Status Store(const db::DatabaseFn& database, const models::DebugSync& record) {
  // Create is given a copy, so whatever it writes back, such as the ID, never reaches the caller's
  // record.
  models::DebugSync copy = record;
  auto lease = database();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Create(copy);
}

Result<std::vector<models::DebugSync>> loadAllSyncInfo(const db::DatabaseFn& database,
                                                       const models::DeviceKey& key) {
  auto lease = database();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->Model<models::DebugSync>().Where("user_id = ?", key.UserId).Find();
}

void RegisterHttp(http::RouterGroup& group, db::DatabaseFn database) {
  group.GET("", [database = std::move(database)](http::Context& c) {
    auto rows = loadAllSyncInfo(database, app::GetDeviceKey(c));
    if (!rows) return app::ErrResp(c, rows.error());
    c.JSON(200, json::Marshal(*rows));
  });
}

}  // namespace taskwren::debug
