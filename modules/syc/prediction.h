#pragma once
// Deadline prediction inside a sync exchange: which of the client's missions
// qualify, one prediction inline under the user's lock (bounded, so that the
// answer can already carry the deadline), everything else as background jobs.
// Prediction never fails an exchange; what goes wrong is only logged.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/deadlinepredict/call_context.h"
#include "modules/deadlinepredict/service.h"
#include "modules/db/db.h"
#include "modules/models/models.h"
#include "modules/syc/hand_off.h"
#include "modules/syc/sync_info.h"
#include "modules/syc/syncer.h"

namespace taskwren::syc {

// What the client sent for one mission, and whether a prediction may replace
// an existing deadline (a retitled mission).
struct newMissionCandidate {
  std::string Title;
  std::string Content;
  bool AllowOverrideExistingTime = false;

  bool operator==(const newMissionCandidate&) const = default;
};
// Keyed by mission id.
using MissionCandidates = std::map<std::string, newMissionCandidate>;

struct predictionRequest {
  std::string missionID;
  std::string title;  // as the client sent it, for the logs
  deadlinepredict::BackfillMissionDeadlineParams params;
};

// The request's missions that may get a predicted deadline, judged against
// the user's stored missions before this exchange merges anything. None when
// nothing qualifies or the stored missions cannot be read (logged).
std::optional<MissionCandidates> collectNewMissionCandidates(std::string_view uid, const SyncInfo& request,
                                                             const db::DatabaseFn& database = &db::DB);

// Whether an incoming mission that already has a stored row S is worth a
// prediction: a retitle with new date wording, or a row that had no text and
// no time and now gets text.
bool shouldSchedulePredictionForExistingMission(std::string_view title, std::string_view content,
                                                bool allow_override, const models::Mission& stored);

// The trimmed title or the trimmed content is not empty.
bool hasPredictionText(std::string_view title, std::string_view content);

// One request per candidate whose row, as stored after the merges, is still
// open and without a time (or may be overridden); the row's UpdatedAt is the
// baseline. In id order. None when the rows cannot be read (logged).
std::vector<predictionRequest> preparePredictionRequests(std::string_view uid, const MissionCandidates& candidates,
                                                         std::string_view timezone,
                                                         const db::DatabaseFn& database = &db::DB);

// An inline attempt earns one background attempt when it ran out of time or
// failed outright; a skip for any other reason is final.
bool shouldRetryPredictionAsync(const deadlinepredict::BackfillMissionDeadlineResult& result, bool timed_out);

struct PredictorOptions {
  // null: candidates are still collected, nothing is predicted (logged).
  std::shared_ptr<const deadlinepredict::Service> service;
  // Bounds the exchange itself: a service that overruns it is abandoned
  // (and canceled) and the mission goes to the background.
  std::chrono::milliseconds inline_limit = deadlinepredict::kInlinePredictionLimit;
  // Per background job, counted from the job's own start.
  std::chrono::milliseconds background_limit = deadlinepredict::kBackgroundPredictionLimit;
  // Where the stored missions are read.
  db::DatabaseFn database = &db::DB;
  // The inline call's helper thread, so the exchange can stop waiting for
  // it; when none is free at once the mission goes to the background.
  HandOff helper = ExchangeHandOff();
};

// The exchange's predictor: candidates from the request before the merges;
// exactly one candidate is predicted inline, two or more (and an inline
// attempt that ran out of time or failed) go to the exchange's async runner,
// one job each.
std::shared_ptr<ExchangePredictor> NewDeadlinePredictor(PredictorOptions options);

// Runs jobs on the process-wide bounded prediction executor, never one
// thread per job, each user's under the user's id.
KeyedRunner PredictionRunner();

}  // namespace taskwren::syc
