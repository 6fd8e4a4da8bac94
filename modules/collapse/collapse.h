#pragma once
// Per user and device, the opaque text in which a client records which
// parts of its task tree are folded.
#include <memory>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "modules/db/db.h"
#include "modules/models/device_key.h"
#include "modules/models/models.h"

namespace taskwren::collapse {

class CollapseService {
 public:
  virtual ~CollapseService() = default;
  // The device's first live row; an empty record when it has none.
  virtual Result<models::CollapseInfo> GetCollpase(const models::DeviceKey& key) = 0;
  // Inserts the device's row, or updates its live rows with the record's
  // non-empty fields (an empty text leaves the stored one).
  virtual Status SaveCollapse(const models::DeviceKey& key, models::CollapseInfo info) = 0;
};

// The stateless implementation over the given database.
std::shared_ptr<CollapseService> NewCollapseService(db::DatabaseFn database = &db::DB);

// GET and POST on the group.
void RegisterHttp(http::RouterGroup& group, std::shared_ptr<CollapseService> service = NewCollapseService());

}  // namespace taskwren::collapse
