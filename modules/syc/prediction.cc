#include "modules/syc/prediction.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "libs/http/client.h"
#include "libs/log/log.h"
#include "libs/text/quote.h"
#include "libs/text/trim.h"
#include "modules/db/db.h"
#include "modules/deadlinepredict/executor.h"

namespace taskwren::syc {
namespace {

using deadlinepredict::BackfillMissionDeadlineResult;
using exec::CallContext;
using deadlinepredict::Service;
using models::Mission;

// Keeps each IN list well below SQLite's variable limit.
constexpr size_t kIdChunk = 1000;
constexpr size_t kInlineCandidateLimit = 1;

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The user's live missions among ids; one lease per chunk.
Result<std::vector<Mission>> LoadMissions(const db::DatabaseFn& database, std::string_view uid,
                                          const std::vector<std::string>& ids) {
  std::vector<Mission> out;
  for (size_t first = 0; first < ids.size(); first += kIdChunk) {
    const size_t last = std::min(ids.size(), first + kIdChunk);
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                   ids.begin() + static_cast<std::ptrdiff_t>(last));
    auto lease = database();
    if (!lease) return Fail(lease.error());
    // "+": by key, not by a scan of the user's rows per chunk.
    auto rows = lease->get().Model<Mission>().Where("+user_id = ? AND mission_id IN ?", uid, chunk).Find();
    if (!rows) return Fail(rows.error());
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
  }
  return out;
}

std::vector<std::string> Keys(const MissionCandidates& candidates) {
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& [id, c] : candidates) ids.push_back(id);
  return ids;
}

BackfillMissionDeadlineResult FailedResult() {
  return {.Applied = false, .Skipped = true, .Reason = std::string(deadlinepredict::kReasonFailed), .DeadlineAt = 0};
}

struct InlineOutcome {
  BackfillMissionDeadlineResult result;
  bool timed_out = false;
};

// Calls the service on a helper thread and waits at most `limit`: the user's
// lock is held meanwhile, and a service that overruns its context (or hangs
// before it looks at it) must not hold the exchange. An abandoned call is
// canceled and left to end by itself; its outcome counts as a time-out.
// Without a free helper the call is not made (a failure, retried in the
// background).
InlineOutcome CallWithin(const HandOff& helper, const std::shared_ptr<const Service>& service,
                         const deadlinepredict::BackfillMissionDeadlineParams& params, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<InlineOutcome> done;
  };
  auto shared = std::make_shared<Shared>();
  auto token = std::make_shared<exec::CancelToken>();
  const CallContext ctx = CallContext::WithTimeout(limit).WithCancel(token);
  bool started = false;
  try {
    started = helper && helper([shared, service, ctx, params] {
      InlineOutcome o;
      try {
        o.result = service->MaybeBackfillMissionDeadline(ctx, params);
      } catch (...) {  // an escaped exception would end the process
        o.result = FailedResult();
      }
      // Expired by the time the call returned: a time-out, whatever the
      // result says.
      o.timed_out = ctx.Done();
      {
        std::lock_guard lock(shared->mu);
        shared->done = std::move(o);
      }
      shared->cv.notify_all();
    });
  } catch (const std::exception& e) {
    log::Println("ERROR tryPredictDeadlinesInline start", Error(e.what()));
    return {.result = FailedResult(), .timed_out = false};
  }
  if (!started) {
    log::Println("ERROR tryPredictDeadlinesInline start", Error("no helper thread free"));
    return {.result = FailedResult(), .timed_out = false};
  }
  std::unique_lock lock(shared->mu);
  if (shared->cv.wait_until(lock, *ctx.deadline(), [&] { return shared->done.has_value(); })) return *shared->done;
  lock.unlock();
  token->Cancel();
  return {.result = FailedResult(), .timed_out = true};
}

// A background prediction as queued: the row it is for and the baseline,
// not the texts. When the row, as stored after the merges, holds what the
// client sent (the usual case), the job reads the texts back at its start:
// a row not written since the baseline still holds them, and one written
// since is refused by the service's baseline check whatever is expected.
// Only a row that kept other texts (the client's mission was dropped) has
// the client's texts carried along.
struct queuedPrediction {
  std::string missionID;
  timeutil::Time baseline;
  bool allowOverride = false;
  std::shared_ptr<const std::pair<std::string, std::string>> texts = {};  // title, content
};

// What the jobs of one exchange share.
struct QueueContext {
  std::string uid;
  std::string timezone;  // trimmed
  db::DatabaseFn database;
  std::shared_ptr<const Service> service;
};

// The params of a queued prediction, with the texts read back when it
// carries none. A row not found (or not readable) leaves them empty: the
// service then loads nothing either and says so.
deadlinepredict::BackfillMissionDeadlineParams ParamsAtStart(const QueueContext& q, const queuedPrediction& job) {
  deadlinepredict::BackfillMissionDeadlineParams params{.UID = q.uid,
                                                        .MissionID = job.missionID,
                                                        .BaselineUpdatedAt = job.baseline,
                                                        .Timezone = q.timezone,
                                                        .AllowOverrideExistingTime = job.allowOverride};
  if (job.texts) {
    params.ExpectedTitle = job.texts->first;
    params.ExpectedContent = job.texts->second;
    return params;
  }
  auto rows = LoadMissions(q.database, q.uid, {job.missionID});
  if (rows && !rows->empty()) {
    params.ExpectedTitle = std::move(rows->front().MissionTitle);
    params.ExpectedContent = std::move(rows->front().MissionContent);
  }
  return params;
}

// The queued form of the requests preparePredictionRequests gives, read in
// chunks so that no more than a chunk of rows is held at once. In the order
// of the candidates' ids.
std::vector<queuedPrediction> prepareQueuedPredictions(std::string_view uid, const MissionCandidates& candidates,
                                                       const db::DatabaseFn& database) {
  const std::vector<std::string> ids = Keys(candidates);
  std::vector<queuedPrediction> out;
  std::unordered_map<std::string_view, const Mission*> by_id;
  for (size_t first = 0; first < ids.size(); first += kIdChunk) {
    const size_t last = std::min(ids.size(), first + kIdChunk);
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                         ids.begin() + static_cast<std::ptrdiff_t>(last));
    auto loaded = LoadMissions(database, uid, chunk);
    if (!loaded) {
      log::Println("ERROR preparePredictionRequests load missions", loaded.error());
      return {};
    }
    by_id.clear();
    for (const Mission& s : *loaded) by_id.insert_or_assign(s.MissionId, &s);
    for (const std::string& id : chunk) {
      auto row = by_id.find(id);
      if (row == by_id.end()) continue;
      const Mission& s = *row->second;
      const newMissionCandidate& c = candidates.find(id)->second;
      if (s.CompletedAt.has_value()) continue;
      if (!c.AllowOverrideExistingTime && !(s.MissionDeadlineAt <= 0 && Blank(s.MissionStartTime))) continue;
      queuedPrediction q{
          .missionID = s.MissionId, .baseline = s.UpdatedAt, .allowOverride = c.AllowOverrideExistingTime};
      if (c.Title != s.MissionTitle || c.Content != s.MissionContent)
        q.texts = std::make_shared<const std::pair<std::string, std::string>>(c.Title, c.Content);
      out.push_back(std::move(q));
    }
  }
  return out;
}

// One exchange's prediction step, made before the merges.
class syncPrediction final : public PendingPrediction {
 public:
  syncPrediction(std::string uid, const PredictorOptions& options, MissionCandidates candidates)
      : uid_(std::move(uid)), options_(options), candidates_(std::move(candidates)) {}

  void Run(const SyncInfo& request, const AsyncRunner& run_async) override {
    std::optional<MissionCandidates> rest = tryPredictDeadlinesInline(request, candidates_);
    schedulePredictedDeadlines(rest, request.RequestTimezone, run_async);
  }

 private:
  // The candidates left for the background, or none. The answer needs no
  // refresh here: the exchange reads the changes after this step.
  std::optional<MissionCandidates> tryPredictDeadlinesInline(const SyncInfo& request,
                                                             const MissionCandidates& candidates) const {
    if (!options_.service) return candidates;
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() > kInlineCandidateLimit) {
      log::Printf("INFO tryPredictDeadlinesInline skipped uid={} reason=too_many_candidates candidate_count={} limit={}",
                  uid_, candidates.size(), kInlineCandidateLimit);
      return candidates;
    }
    const std::vector<predictionRequest> requests =
        preparePredictionRequests(uid_, candidates, request.RequestTimezone, options_.database);
    if (requests.empty()) {
      log::Printf("INFO tryPredictDeadlinesInline skipped uid={} reason=no_requests", uid_);
      return std::nullopt;
    }
    MissionCandidates retry;
    for (const predictionRequest& req : requests) {
      const auto start = std::chrono::steady_clock::now();
      const InlineOutcome o = CallWithin(options_.helper, options_.service, req.params, options_.inline_limit);
      log::Printf(
          "INFO tryPredictDeadlinesInline finish uid={} mission_id={} applied={} skipped={} reason={} timeout={} "
          "cost_ms={}",
          uid_, req.missionID, o.result.Applied, o.result.Skipped, o.result.Reason, o.timed_out, ElapsedMs(start));
      if (o.result.Applied) continue;
      if (shouldRetryPredictionAsync(o.result, o.timed_out)) {
        if (auto it = candidates.find(req.missionID); it != candidates.end()) retry.insert(*it);
      }
    }
    if (retry.empty()) return std::nullopt;
    return retry;
  }

  void schedulePredictedDeadlines(const std::optional<MissionCandidates>& candidates, std::string_view timezone,
                                  const AsyncRunner& run_async) const {
    const size_t count = candidates ? candidates->size() : 0;
    if (!options_.service) {
      log::Printf("INFO schedulePredictedDeadlines skipped uid={} reason=no_predictor candidate_count={}", uid_,
                  count);
      return;
    }
    if (count == 0) return;
    std::vector<queuedPrediction> requests = prepareQueuedPredictions(uid_, *candidates, options_.database);
    log::Printf("INFO schedulePredictedDeadlines loaded uid={} candidate_count={} request_count={}", uid_, count,
                requests.size());
    const auto limit = options_.background_limit;
    auto shared = std::make_shared<const QueueContext>(QueueContext{.uid = uid_,
                                                                    .timezone = std::string(text::TrimSpace(timezone)),
                                                                    .database = options_.database,
                                                                    .service = options_.service});
    for (queuedPrediction& req : requests) {
      log::Printf("INFO schedulePredictedDeadlines enqueue uid={} mission_id={} timeout_sec={} title={}", uid_,
                  req.missionID, std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                  text::Quote(candidates->find(req.missionID)->second.Title));
      run_async([shared, req = std::move(req), limit](const CallContext& stop) {
        log::Printf("INFO schedulePredictedDeadlines start uid={} mission_id={}", shared->uid, req.missionID);
        const auto start = std::chrono::steady_clock::now();
        // The limit runs from the job's own start, not from its queueing;
        // the process's stop still ends it.
        const BackfillMissionDeadlineResult r = shared->service->MaybeBackfillMissionDeadline(
            CallContext::WithTimeout(limit).WithCancel(stop.cancel_token()), ParamsAtStart(*shared, req));
        log::Printf(
            "INFO schedulePredictedDeadlines finish uid={} mission_id={} applied={} skipped={} reason={} "
            "deadline_at={} cost_ms={}",
            shared->uid, req.missionID, r.Applied, r.Skipped, r.Reason, r.DeadlineAt, ElapsedMs(start));
      });
    }
  }

  const std::string uid_;
  const PredictorOptions options_;
  const MissionCandidates candidates_;
};

class deadlinePredictor final : public ExchangePredictor {
 public:
  explicit deadlinePredictor(PredictorOptions options) : options_(std::move(options)) {}

  std::unique_ptr<PendingPrediction> Prepare(std::string_view uid, const SyncInfo& request) override {
    std::optional<MissionCandidates> candidates = collectNewMissionCandidates(uid, request, options_.database);
    if (!candidates) return nullptr;
    return std::make_unique<syncPrediction>(std::string(uid), options_, std::move(*candidates));
  }

 private:
  const PredictorOptions options_;
};

}  // namespace

bool hasPredictionText(std::string_view title, std::string_view content) {
  return !Blank(title) || !Blank(content);
}

bool shouldSchedulePredictionForExistingMission(std::string_view title, std::string_view content,
                                                bool allow_override, const Mission& stored) {
  if (stored.CompletedAt.has_value()) return false;
  if (allow_override && !Blank(title)) {
    return title != stored.MissionTitle && deadlinepredict::HasPredictableDateText(title);
  }
  if (allow_override || stored.MissionDeadlineAt > 0 || !Blank(stored.MissionStartTime) ||
      hasPredictionText(stored.MissionTitle, stored.MissionContent)) {
    return false;
  }
  // Stored without any text or time and now given text: as good as new.
  return hasPredictionText(title, content);
}

std::optional<MissionCandidates> collectNewMissionCandidates(std::string_view uid, const SyncInfo& request,
                                                             const db::DatabaseFn& database) {
  if (request.Diff.Update.empty()) return std::nullopt;
  MissionCandidates candidates;
  // Both lists come from the client: one set, not a scan per mission.
  std::unordered_set<std::string_view> retitle_ids;
  for (const std::string& id : request.BusinessRetitlePredictionMissionIDs) {
    std::string_view t = text::TrimSpace(id);
    if (!t.empty()) retitle_ids.insert(t);
  }
  for (const std::optional<Mission>& m : request.Diff.Update) {
    if (!m || Blank(m->MissionId)) continue;
    const bool retitled = retitle_ids.contains(text::TrimSpace(m->MissionId));
    if (!retitled && (m->MissionDeadlineAt > 0 || !Blank(m->MissionStartTime))) continue;
    candidates.insert_or_assign(m->MissionId, newMissionCandidate{.Title = m->MissionTitle,
                                                                  .Content = m->MissionContent,
                                                                  .AllowOverrideExistingTime = retitled});
  }
  if (candidates.empty()) return std::nullopt;

  auto stored = LoadMissions(database, uid, Keys(candidates));
  if (!stored) {
    log::Println("ERROR collectNewMissionCandidates existing query", stored.error());
    return std::nullopt;
  }
  for (const Mission& s : *stored) {
    auto it = candidates.find(s.MissionId);
    if (it == candidates.end()) continue;
    const newMissionCandidate& c = it->second;
    if (!shouldSchedulePredictionForExistingMission(c.Title, c.Content, c.AllowOverrideExistingTime, s))
      candidates.erase(it);
  }
  if (candidates.empty()) return std::nullopt;
  return candidates;
}

std::vector<predictionRequest> preparePredictionRequests(std::string_view uid, const MissionCandidates& candidates,
                                                         std::string_view timezone, const db::DatabaseFn& database) {
  if (candidates.empty()) return {};
  const std::vector<std::string> ids = Keys(candidates);
  auto loaded = LoadMissions(database, uid, ids);
  if (!loaded) {
    log::Println("ERROR preparePredictionRequests load missions", loaded.error());
    return {};
  }
  std::map<std::string, predictionRequest, std::less<>> by_id;
  for (const Mission& s : *loaded) {
    auto it = candidates.find(s.MissionId);
    if (it == candidates.end() || s.CompletedAt.has_value()) continue;
    const newMissionCandidate& c = it->second;
    const bool eligible =
        c.AllowOverrideExistingTime || (s.MissionDeadlineAt <= 0 && Blank(s.MissionStartTime));
    if (!eligible) continue;
    by_id.insert_or_assign(s.MissionId, predictionRequest{
                                            .missionID = s.MissionId,
                                            .title = c.Title,
                                            .params = {.UID = std::string(uid),
                                                       .MissionID = s.MissionId,
                                                       .BaselineUpdatedAt = s.UpdatedAt,
                                                       .ExpectedTitle = c.Title,
                                                       .ExpectedContent = c.Content,
                                                       .Timezone = std::string(text::TrimSpace(timezone)),
                                                       .AllowOverrideExistingTime = c.AllowOverrideExistingTime},
                                        });
  }
  std::vector<predictionRequest> out;
  out.reserve(by_id.size());
  for (const std::string& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(std::move(it->second));
  }
  return out;
}

bool shouldRetryPredictionAsync(const BackfillMissionDeadlineResult& result, bool timed_out) {
  if (result.Applied) return false;
  return timed_out || result.Reason == deadlinepredict::kReasonFailed;
}

std::shared_ptr<ExchangePredictor> NewDeadlinePredictor(PredictorOptions options) {
  return std::make_shared<deadlinePredictor>(std::move(options));
}

KeyedRunner PredictionRunner() {
  return [](const std::string& uid, BackgroundJob job) {
    // The job sets its own limit from its start and takes only the cancel
    // at shutdown from the executor's context. Each user's jobs queue under
    // the user's id and take turns with other users'.
    deadlinepredict::BackgroundExecutor().SubmitFor(uid, "sync deadline prediction", std::move(job));
  };
}

}  // namespace taskwren::syc
