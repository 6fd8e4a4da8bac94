/*
 * Implements the tools' shared back end: the clock and background runner fall back to the system
 * clock and the bounded executor when their hooks are unset, and the LLM endpoint merges the
 * start-up record with the user's settings. Database access goes through a lease whose handle logs
 * statements; loadMissionAndOrder builds on database(), and NewActionManager feeds one database
 * source to both the back end and the deadline predictor.
 */
#include "modules/mcpserver/action_manager.h"

#include "libs/text/trim.h"
#include "modules/mcpserver/mission_db.h"

namespace taskwren::mcpserver {

timeutil::Time actionManager::now() const { return nowFunc ? nowFunc() : timeutil::Now(); }

void actionManager::runAsync(AsyncJob fn) const {
  if (!fn) return;
  if (asyncRunner) {
    asyncRunner(std::move(fn));
    return;
  }
  deadlinepredict::BackgroundExecutor().Submit("mcpserver", std::move(fn));
}

std::optional<models::LLMBaseConfig> actionManager::resolveLLMConfig(std::string_view uid) const {
  if (llmConfig == nullptr) return std::nullopt;
  const std::string_view trimmed = text::TrimSpace(uid);
  // The uid is trimmed once, and that trimmed form is what the settings service receives.
  if (configService == nullptr || trimmed.empty()) return config::ResolveLLMBaseConfig(llmConfig.get(), nullptr);
  auto settings = configService->GetConfigByUserID(trimmed);
  if (!settings) return config::ResolveLLMBaseConfig(llmConfig.get(), nullptr);
  return config::ResolveLLMBaseConfig(llmConfig.get(), &*settings);
}

Result<ToolDB> actionManager::database() const {
  if (!db) return Fail("database not configured");
  auto lease = db();
  if (!lease) return Fail(lease.error());
  // The logging handle is taken from the lease already moved into out, not from the moved-from
  // local.
  ToolDB out{std::move(*lease), {}};
  out.db = out.lease->Debug();
  return out;
}

Result<MissionAndOrder> actionManager::loadMissionAndOrder(std::string_view uid, std::string_view mission_id) const {
  auto conn = database();
  if (!conn) return Fail(conn.error());
  MissionAndOrder out;
  // out is filled only when the load succeeds; otherwise the load's error becomes the
  // transaction's status and is returned.
  Status st = conn->db.ReadTransaction([&](orm::Tx& tx) -> Status {
    auto loaded = loadMissionAndOrderWithDB(tx, uid, mission_id);
    if (!loaded) return Fail(loaded.error());
    out = std::move(*loaded);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

std::shared_ptr<actionManager> NewActionManager(db::DatabaseFn database,
                                                std::shared_ptr<const models::LLMBaseConfig> llm_config,
                                                std::string upload_path, std::string date_nlp_base_url) {
  auto am = std::make_shared<actionManager>();
  // database is copied here before it is moved into the predictor's options; the reverse order
  // would leave db empty.
  am->db = database;
  am->llmConfig = llm_config;
  am->configService = std::make_shared<config::configService>();
  deadlinepredict::ServiceOptions opts;
  opts.date_nlp_base_url = std::move(date_nlp_base_url);
  opts.database = std::move(database);
  am->deadlinePredictor = deadlinepredict::NewServiceWithOptions(std::move(opts));
  am->uploadPath = std::move(upload_path);
  return am;
}

}  // namespace taskwren::mcpserver
