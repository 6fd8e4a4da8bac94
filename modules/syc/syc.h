#pragma once
// The sync route: POST on the group's own path exchanges one client's
// changes with the server's (see syncer.h for the exchange itself).
#include <memory>

#include "libs/http/router.h"
#include "modules/models/models.h"
#include "modules/syc/sync_info.h"
#include "modules/syc/syncer.h"
#include "modules/user/user.h"

namespace taskwren::syc {

// Loads the known time keys (a failure logs "new usermanager <error>" and
// ends the process with status 1), builds the syncer registry and registers
// the route. `debug` captures exchanges that carry changes. Exchanges
// predict deadlines with the prediction service made over the LLM record;
// background predictions run on the bounded prediction executor.
void RegisterHttp(http::RouterGroup& group, bool debug, std::shared_ptr<const models::LLMBaseConfig> llm_config);

struct RouteOptions {
  std::shared_ptr<Manager> manager;
  user::Manager* users = nullptr;  // must outlive the route
  bool debug = false;
};
// The route alone, over the given registry and time-key manager.
void RegisterRoute(http::RouterGroup& group, RouteOptions options);

}  // namespace taskwren::syc
