#pragma once
// Captured sync exchanges of a debug build: the sync route stores them, GET
// on the group shows the caller's.
#include <vector>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "modules/db/db.h"
#include "modules/models/device_key.h"
#include "modules/models/models.h"

namespace taskwren::debug {

// Inserts a copy of the record.
Status Store(const db::DatabaseFn& database, const models::DebugSync& record);

// Every live capture of the caller's user, all devices, in table order.
Result<std::vector<models::DebugSync>> loadAllSyncInfo(const db::DatabaseFn& database, const models::DeviceKey& key);

// GET on the group: the caller's captures as a JSON list.
void RegisterHttp(http::RouterGroup& group, db::DatabaseFn database = &db::DB);

}  // namespace taskwren::debug
