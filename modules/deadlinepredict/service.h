#pragma once
// Deadline prediction: takes one stored mission, decides whether a deadline
// may be predicted for it, obtains one (a local rule for "going home this
// evening", otherwise the box's date-parsing service) and writes it with a
// guarded update that only matches while the row is still what the caller
// saw. When the user's settings allow it, the matched date words are cut
// from the title in the same write.
//
// A call never fails its caller: every way out is a result with a reason
// word, and a "prediction_finished" event on the "deadlinepredict" logger.
// The service holds no mutable state and is shared by every caller.
#include <absl/time/time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/http/client.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/deadlinepredict/call_context.h"
#include "modules/models/models.h"

namespace taskwren::deadlinepredict {

// Reason words; callers rely on them.
inline constexpr std::string_view kReasonApplied = "prediction_applied";
inline constexpr std::string_view kReasonInvalidInput = "invalid_input";
inline constexpr std::string_view kReasonMissionNotFound = "mission_not_found";
inline constexpr std::string_view kReasonMissionLoadFailed = "mission_load_failed";
inline constexpr std::string_view kReasonDeadlineAlreadySet = "deadline_already_set";
inline constexpr std::string_view kReasonMissionCompleted = "mission_completed";
inline constexpr std::string_view kReasonAbortedConflict = "prediction_aborted_conflict";
inline constexpr std::string_view kReasonOrderLoadFailed = "order_load_failed";
inline constexpr std::string_view kReasonConfigLoadFailed = "config_load_failed";
inline constexpr std::string_view kReasonDateNLPUnavailable = "datenlp_unavailable";
inline constexpr std::string_view kReasonFailed = "prediction_failed";
inline constexpr std::string_view kReasonEmpty = "prediction_empty";
inline constexpr std::string_view kReasonUpdateFailed = "prediction_update_failed";
// Skips of unsupported kinds are "prediction_unsupported_<type>".

// The words of the "prediction_aborted_conflict" event.
inline constexpr std::string_view kConflictUpdatedAfterBaseline = "updated_after_baseline";
inline constexpr std::string_view kConflictTitleChanged = "title_changed";
inline constexpr std::string_view kConflictContentChanged = "content_changed";
inline constexpr std::string_view kConflictOrderNotOpen = "order_not_open";
inline constexpr std::string_view kConflictUpdateMissed = "conditional_update_missed";

inline constexpr std::string_view kLocalRuleName = "today_evening_home_scene";
inline constexpr std::chrono::milliseconds kDateNLPClientTimeout{600'000};

struct BackfillMissionDeadlineParams {
  std::string UID{};
  std::string MissionID{};
  // The row's UpdatedAt as the caller last saw or wrote it; zero: none.
  timeutil::Time BaselineUpdatedAt{};
  // Compared exactly with the row when not empty.
  std::string ExpectedTitle{};
  std::string ExpectedContent{};
  // IANA name of the originating request's zone; empty: the default zone.
  std::string Timezone{};
  // A deadline or legacy start text may be replaced (the start text is
  // then cleared).
  bool AllowOverrideExistingTime = false;
};

struct BackfillMissionDeadlineResult {
  bool Applied = false;
  bool Skipped = false;  // exactly one of Applied and Skipped is true
  std::string Reason{};
  int64_t DeadlineAt = 0;  // Unix seconds; 0 unless applied
};

class Service {
 public:
  virtual ~Service() = default;
  // ctx bounds the call, in particular the exchange with the date-parsing
  // service. Safe to call from many threads at once. Never throws.
  virtual BackfillMissionDeadlineResult MaybeBackfillMissionDeadline(
      const exec::CallContext& ctx, const BackfillMissionDeadlineParams& params) const = 0;
};

struct ServiceOptions {
  // Trimmed of white space and trailing '/'; empty: "datenlp_unavailable".
  std::string date_nlp_base_url;
  // null: a client with a 600 s time-out.
  std::shared_ptr<const http::Client> http_client;
  // null: the system clock.
  std::function<timeutil::Time()> now;
  // nullopt: the server's local zone (UTC when it has none).
  std::optional<absl::TimeZone> location;
  // null: the service has no database ("invalid_input").
  db::DatabaseFn database = &db::DB;
};

// DATENLP_URL, or plain HTTP on port 8000 at the box's date-parsing host
// ("datenlp." followed by NIMBREL_BOX_DOMAIN; "datenlp" without a domain).
std::string DateNLPBaseURLFromEnv();

// The service over the process-wide database, the base URL from
// DateNLPBaseURLFromEnv, a 600 s client, the server's zone and the system
// clock. The LLM endpoint is accepted for the callers' sake and not used.
std::shared_ptr<const Service> NewService(const models::LLMBaseConfig* llm = nullptr);
std::shared_ptr<const Service> NewServiceWithOptions(ServiceOptions options);

// Whether a title holds date or time wording worth a prediction.
bool HasPredictableDateText(std::string_view title);

// --- Building blocks (shared with the tests) -----------------------------

// The same calendar date at 00:00:00 in zone.
absl::Time truncatePredictDate(absl::Time t, const absl::TimeZone& zone);
// A deadline above 0, or a legacy start text that is not blank.
bool hasExistingDeadline(const models::Mission& mission);
// RFC 3339 in the time's own offset, seconds only; "" for the zero time.
std::string formatPredictionLogTime(const timeutil::Time& t);
// CreatedAt, else UpdatedAt, else now.
timeutil::Time resolveMissionCreatedAt(const models::Mission& mission, const timeutil::Time& now);

struct DeterministicPrediction {
  int64_t deadline = 0;
  std::string rule{};
  bool applied = false;
};
// The local rule "today_evening_home_scene": wording about going home in
// the evening, without a clock time, due at 19:00 on the creation date.
// It stands back when the text names another day or a date (the
// date-parsing service reads those), so 明天晚上回家 is not due today.
DeterministicPrediction tryDeterministicPrediction(const models::Mission& mission, const absl::TimeZone& zone,
                                                   const timeutil::Time& now);

}  // namespace taskwren::deadlinepredict
