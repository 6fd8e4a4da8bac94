#pragma once
// The one back end of every agent tool: the tools' handlers are its
// methods, and it holds what they share (database, LLM endpoint, settings,
// deadline prediction, background runner, clock, upload directory). Made
// once at start-up and read-only afterwards, so calls may run concurrently.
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
struct todosCountReq;
struct QueryMissionsArgs;
struct QueryMissionsResult;
struct GetMissionStatisticsArgs;
struct GetMissionStatisticsResult;
struct FindDuplicateMissionResult;
struct todosCountRes;
struct GetCurrentTimeArgs;
struct GetCurrentTimeResult;
struct CalculateTimeArgs;
struct CalculateTimeResult;
struct ParseTimeRangeArgs;
struct ParseTimeRangeResult;
struct SQLQueryArgs;
struct SQLQueryResult;
struct createMissionsItemArgs;
struct CreateMissionArgs;
struct CreateMissionResult;
struct BatchCreateMissionResult;
struct CompleteMissionResult;
struct ReopenMissionResult;
struct repeatMissionChild;
struct updateMissionsItemArgs;
struct UpdateMissionArgs;
struct UpdateMissionResult;
struct BatchUpdateMissionResult;

// A lease on the database and the handle under it, logging every statement.
struct ToolDB {
  db::Lease lease;
  orm::DB db;
};

class actionManager {
 public:
  using AsyncJob = deadlinepredict::Executor::Job;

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

  // --- tool handlers (uid first); one block per tool ---
  Result<todosCountRes> todosCount(std::string_view uid, const todosCountReq& req) const;
  Result<QueryMissionsResult> queryMissions(std::string_view uid, const QueryMissionsArgs& args) const;
  Result<QueryMissionsResult> searchMissions(std::string_view uid, const QueryMissionsArgs& args) const;
  Result<GetMissionStatisticsResult> getMissionStatistics(std::string_view uid,
                                                          const GetMissionStatisticsArgs& args) const;
  Result<FindDuplicateMissionResult> findDuplicateMissions(std::string_view uid, int64_t limit_groups,
                                                           std::string_view zone) const;
  Result<GetCurrentTimeResult> getCurrentTime(std::string_view uid, const GetCurrentTimeArgs& args) const;
  Result<CalculateTimeResult> calculateTime(std::string_view uid, const CalculateTimeArgs& args) const;

  // parse_time_range (parse_time_range.cc).
  Result<ParseTimeRangeResult> parseTimeRange(std::string_view uid, const ParseTimeRangeArgs& args) const;
  Result<ParseTimeRangeResult> parseTimeRangeFromFlatArgs(absl::Time now, absl::TimeZone zone,
                                                          const ParseTimeRangeArgs& args) const;
  Result<ParseTimeRangeResult> parseTimeRangeByExpression(const deadlinepredict::CallContext& ctx, std::string_view uid,
                                                          absl::Time now, absl::TimeZone zone,
                                                          std::string_view expression) const;
  Result<ParseTimeRangeResult> callLLMForTimeRange(const deadlinepredict::CallContext& ctx, std::string_view uid,
                                                   std::string_view systemPrompt, std::string_view userPrompt) const;
  Result<ParseTimeRangeResult> parseTimeRangeFallback(absl::Time now, absl::TimeZone zone,
                                                      std::string_view expression) const;
  Result<SQLQueryResult> querySQL(std::string_view uid, const SQLQueryArgs& args) const;
  // create_missions: every item's content is resolved before anything is
  // created; then one creation per item, a failed item not stopping the rest.
  Result<BatchCreateMissionResult> createMissions(std::string_view uid, std::string_view batch_zone,
                                                  const std::vector<createMissionsItemArgs>& items) const;
  Result<BatchCreateMissionResult> batchCreateMissions(std::string_view uid, std::string_view batch_zone,
                                                       std::vector<CreateMissionArgs> items) const;
  // One mission and its order item in one write transaction; an open one
  // without a deadline gets a background prediction.
  Result<CreateMissionResult> createMission(std::string_view uid, const CreateMissionArgs& args) const;

  // Completion (used by update_missions): by id, else by a keyword naming
  // one open mission.
  Result<CompleteMissionResult> completeMission(std::string_view uid, std::string_view mission_id,
                                                std::string_view keyword, std::string_view zone) const;
  Result<std::string> resolveMissionIDForCompletion(std::string_view uid, std::string_view keyword) const;
  Result<CompleteMissionResult> completeMissionByID(std::string_view uid, std::string_view mission_id,
                                                    std::string_view zone) const;
  // Inside the completion's transaction; `completed` as loaded before any change.
  Status createNextRepeatMissionIfNeeded(const orm::Tx& tx, std::string_view uid, const timeutil::Time& completed_at,
                                         const absl::TimeZone& zone, const repeatMissionChild& completed) const;
  // Reopening (used by update_missions): by id whatever its state, else by a
  // keyword naming one done mission.
  Result<ReopenMissionResult> reopenMission(std::string_view uid, std::string_view mission_id,
                                            std::string_view keyword, std::string_view zone) const;
  Result<std::string> resolveMissionIDForReopen(std::string_view uid, std::string_view keyword) const;
  Result<ReopenMissionResult> reopenMissionByID(std::string_view uid, std::string_view mission_id,
                                                std::string_view zone) const;
  // update_missions: items one after another; a mission named twice by id
  // is skipped the second time.
  Result<BatchUpdateMissionResult> updateMissions(std::string_view uid, std::string_view batch_zone,
                                                  const std::vector<updateMissionsItemArgs>& items) const;
  Result<UpdateMissionResult> updateMissionUnifiedItem(std::string_view uid,
                                                       const updateMissionsItemArgs& item) const;
  // The item's content: rendered blocks (with the merge mode left to the
  // write) or the trimmed text; the flag tells whether any was given.
  Result<std::pair<std::string, bool>> resolveUpdateMissionContent(const updateMissionsItemArgs& item,
                                                                   std::string* merge_mode) const;
  // Field changes and a move in one write transaction.
  Result<UpdateMissionResult> updateMission(std::string_view uid, const UpdateMissionArgs& args) const;
  Result<std::string> resolveMissionIDForUpdate(std::string_view uid, std::string_view keyword) const;
};

// The back end over the database, the process-wide LLM endpoint and the
// upload directory: the settings service, a deadline prediction service
// over the same database and the given date-parsing service, the system
// clock and the background executor.
std::shared_ptr<actionManager> NewActionManager(db::DatabaseFn database,
                                                std::shared_ptr<const models::LLMBaseConfig> llm_config,
                                                std::string upload_path, std::string date_nlp_base_url);

}  // namespace taskwren::mcpserver
