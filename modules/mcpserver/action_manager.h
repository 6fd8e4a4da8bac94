#pragma once
// The one back end of every agent tool: what the tools' handlers share
// (database, LLM endpoint, settings, deadline prediction, background runner,
// clock, upload directory). Made once at start-up and read-only afterwards,
// so calls may run concurrently. The handlers are free functions in their
// tools' files, taking this back end first.
#include <absl/time/time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"
#include "modules/config/config.h"
#include "modules/db/db.h"
#include "modules/deadlinepredict/executor.h"
#include "modules/deadlinepredict/service.h"
#include "modules/models/models.h"

namespace taskwren::mcpserver {

// Tool records (each declared in its tool's header).
struct MissionAndOrder;
struct SQLQueryArgs;
struct SQLQueryResult;

// A lease on the database and the handle under it, logging every statement.
struct ToolDB {
  db::Lease lease;
  orm::DB db;
};

class actionManager {
 public:
  using AsyncJob = exec::Executor::Job;

  db::DatabaseFn db;  // reach it through database()
  std::shared_ptr<const models::LLMBaseConfig> llmConfig;
  std::shared_ptr<const config::ConfigService> configService;
  std::shared_ptr<const deadlinepredict::Service> deadlinePredictor;
  std::function<void(AsyncJob)> asyncRunner;  // null: the bounded background executor
  std::function<timeutil::Time()> nowFunc;    // null: the system clock
  std::string uploadPath;
  std::chrono::milliseconds llmTimeout{30'000};  // the time-range LLM call's limit
  std::chrono::milliseconds sqlTimeBudget{0};  // query_sql; 0: kSQLTimeBudget

  // nowFunc, else the system clock. Every tool asks this for "now".
  timeutil::Time now() const;
  // Hands fn to asyncRunner, else queues it on the bounded background
  // executor (which bounds its time and catches what it throws). An empty
  // fn does nothing.
  void runAsync(AsyncJob fn) const;
  // The effective LLM endpoint for the user: none without llmConfig; the
  // start-up record alone without a settings service, for a blank user id,
  // or when the user's settings cannot be read.
  std::optional<models::LLMBaseConfig> resolveLLMConfig(std::string_view uid) const;
  // A lease whose handle logs its statements.
  Result<ToolDB> database() const;
  // loadMissionAndOrderWithDB inside one read transaction.
  Result<MissionAndOrder> loadMissionAndOrder(std::string_view uid, std::string_view mission_id) const;

};

// The back end over the database, the process-wide LLM endpoint and the
// upload directory: the settings service, a deadline prediction service
// over the same database and the given date-parsing service, the system
// clock and the background executor.
std::shared_ptr<actionManager> NewActionManager(db::DatabaseFn database,
                                                std::shared_ptr<const models::LLMBaseConfig> llm_config,
                                                std::string upload_path, std::string date_nlp_base_url);

}  // namespace taskwren::mcpserver
