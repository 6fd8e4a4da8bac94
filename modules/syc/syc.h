#pragma once
// The sync route: POST on the group's own path exchanges one client's
// changes with the server's (see syncer.h for the exchange itself).
#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/models/models.h"
#include "modules/syc/sync_info.h"
#include "modules/syc/syncer.h"
#include "modules/user/user.h"

namespace taskwren::syc {

struct Options {
  bool debug = false;  // captures exchanges that carry changes
  std::shared_ptr<const models::LLMBaseConfig> llm_config;
  // The date-parsing service of the predictions (start-up reads it from
  // the environment); empty: none.
  std::string date_nlp_base_url;
  db::DatabaseFn database = &db::DB;
  timeutil::Clock now = &timeutil::Now;
};

// Loads the known time keys (a failure gives the error "new usermanager
// <cause>", which start-up treats as fatal, and registers nothing), builds
// the syncer registry and registers the route. Exchanges predict deadlines
// with the prediction service; background predictions run on the bounded
// prediction executor.
Status RegisterHttp(http::RouterGroup& group, Options options);

// The largest sync body: a first sync of a large list carries all of it.
// Within the server's share for large bodies.
constexpr size_t kSyncBodyLimit = size_t{128} << 20;

struct RouteOptions {
  std::shared_ptr<Manager> manager;
  user::Manager* users = nullptr;  // must outlive the route
  bool debug = false;
  db::DatabaseFn database = &db::DB;  // where captures go
  timeutil::Clock now = &timeutil::Now;
};
// The route alone, over the given registry and time-key manager.
void RegisterRoute(http::RouterGroup& group, RouteOptions options);

}  // namespace taskwren::syc
