#pragma once
// The "manage" route group: backups (create, list, restore, delete) and the
// data repairs, answered over the manager and the repairs.
#include "libs/http/router.h"
#include "modules/manage/files.h"
#include "modules/manage/manager.h"
#include "modules/manage/repairs.h"

namespace taskwren::manage {

// The eight routes of the "manage" group.
void RegisterHttp(http::RouterGroup& group, Options options = {});

}  // namespace taskwren::manage
