/*
 * Implements the deadline prediction service. MaybeBackfillMissionDeadline trims the ids, logs the
 * start and the finish, and turns any exception into a skip result. Run walks a fixed chain of
 * steps: load the mission, check it against the caller's expectations, check its open order item,
 * read the title setting, predict, then make a guarded write. Each step can return a Stop that
 * ends the call with a reason word. Prediction first tries a local evening-home rule, otherwise it
 * asks the date-parsing service, using the creation time as the base. Database leases are taken
 * per step and never held across the HTTP exchange.
 */
#include "modules/deadlinepredict/service.h"

#include <absl/time/civil_time.h>
#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <exception>

#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "libs/text/utf8.h"
#include "modules/deadlinepredict/datenlp.h"
#include "modules/tools/task_time.h"

namespace taskwren::deadlinepredict {
namespace {

// The logger is looked up by name on each use; the tests' LogCapture listens on the same name.
log::Logger& Log() { return log::Named("deadlinepredict"); }

// Character limit passed to compactLogText for titles and matched text in log fields.
constexpr size_t kLogTextChars = 80;
// Appended to a "%Y-%m-%d" date to form the local rule's deadline text, for example "2025-03-01
// 19:00:00".
constexpr std::string_view kLocalRuleTimeOfDay = " 19:00:00";

// The local rule needs at least one of these home-scene words in the text.
constexpr std::array<std::string_view, 5> kHomeSceneWords = {"回家", "回去", "到家后", "回家后", "回去后"};
// Any of these makes a title count as predictable in HasPredictableDateText; it is not used by the
// local rule.
constexpr std::array<std::string_view, 16> kDayAndWeekWords = {"今天", "明天", "后天", "今晚", "明晚", "本周",
                                                               "这周", "下周", "周一", "周二", "周三", "周四",
                                                               "周五", "周六", "周日", "周天"};
// Wording that names a day other than today (or may): a weekday, a later
// day, week or month, a day of the month. The local rule stands aside for
// it and leaves the text to the date-parsing service.
const re2::RE2& otherDayPattern() {
  // Built once, on first use. Digits may be ASCII, full-width or Chinese numerals. 周 matches only
  // when a weekday character follows it, so words such as 周刊 or 周末 do not count. 号 counts only
  // after a numeral, so 账号 does not count.
  static const re2::RE2 re(
      "(?:星期|礼拜|周)[一二三四五六日天1-7]"
      "|后天|明天|明晚|本周|这周"
      "|下(?:周|星期|礼拜|个?月)"
      "|[0-9０-９一二三四五六七八九十两]+月[0-9０-９一二三四五六七八九十]+[日号]"
      "|[0-9０-９一二三四五六七八九十]+[日号]");
  return re;
}

// PartialMatch finds the pattern anywhere in the text, not only as the whole string.
bool NamesAnotherDay(std::string_view text) { return re2::RE2::PartialMatch(text, otherDayPattern()); }
// The local rule needs one of these evening words.
constexpr std::array<std::string_view, 2> kEveningWords = {"晚上", "今晚"};
// Words that tie the evening to today; without one, the text must pass isImplicitTodayEveningText
// instead.
constexpr std::array<std::string_view, 2> kTodayWords = {"今天", "今晚"};

// True when either the date-time pattern or the date-only pattern matches anywhere in the text.
bool HasDatePattern(std::string_view text) {
  return re2::RE2::PartialMatch(text, predictionDateTimePattern()) ||
         re2::RE2::PartialMatch(text, predictionDatePattern());
}

std::string FormatInZone(absl::Time t, const absl::TimeZone& zone, const char* layout) {
  return absl::FormatTime(layout, t, zone);
}

// Trims white space, then every trailing '/', so " /// " becomes empty and the service then
// reports datenlp_unavailable.
std::string TrimBaseURL(std::string_view url) {
  std::string_view s = text::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// An unset variable and one set to the empty string both fall back to def.
std::string EnvOr(const char* key, std::string_view def) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

// Every non-applied result is built here, so DeadlineAt is always 0 when Skipped is true.
BackfillMissionDeadlineResult Skip(std::string_view reason) {
  return {.Applied = false, .Skipped = true, .Reason = std::string(reason), .DeadlineAt = 0};
}

// What one prediction produced.
struct PredictionOutcome {
  // Unix seconds; 0 means nothing was predicted, which predict turns into prediction_empty.
  int64_t deadline = 0;
  // Filled only on the date-parsing path; on the local rule it stays empty and title_edited stays
  // false.
  std::string cleaned_title;
  bool title_edited = false;
  PredictionParseResult parse;
};

class ServiceImpl final : public Service {
 public:
  // Missing options are filled in here: a default HTTP client and the system clock. location_ may
  // stay nullopt; the zone is then resolved on each call.
  explicit ServiceImpl(ServiceOptions o)
      : db_(std::move(o.database)),
        http_client_(o.http_client ? std::move(o.http_client) : NewDefaultClient()),
        now_func_(o.now ? std::move(o.now) : timeutil::Clock(&timeutil::Now)),
        location_(std::move(o.location)),
        date_nlp_base_url_(std::move(o.date_nlp_base_url)) {}

  // Works on a copy so that every later step and log sees the trimmed ids; the other fields pass
  // through as given.
  BackfillMissionDeadlineResult MaybeBackfillMissionDeadline(const exec::CallContext& ctx,
                                                             const BackfillMissionDeadlineParams& in) const override {
    // A steady clock, so cost_ms does not jump when the wall clock is adjusted.
    const auto start = std::chrono::steady_clock::now();
    BackfillMissionDeadlineParams p = in;
    p.UID = std::string(text::TrimSpace(in.UID));
    p.MissionID = std::string(text::TrimSpace(in.MissionID));
    Log().Info("prediction_started",
               {{"uid", p.UID},
                {"mission_id", p.MissionID},
                {"baseline_updated_at", formatPredictionLogTime(p.BaselineUpdatedAt)},
                {"expected_title", compactLogText(p.ExpectedTitle, kLogTextChars)},
                {"expected_content_len", static_cast<int64_t>(text::CharCount(text::TrimSpace(p.ExpectedContent)))},
                {"timezone", text::TrimSpace(p.Timezone)}});

    BackfillMissionDeadlineResult result;
    // Run returns every expected outcome as a result; the handlers below only catch throws from
    // lower layers.
    try {
      result = Run(ctx, p);
    } catch (const db::NotInitializedError&) {
      // No database yet: the same as a service without one.
      result = Skip(kReasonInvalidInput);
    } catch (const std::exception& e) {
      Log().Warn("prediction_failed", {{"uid", p.UID}, {"mission_id", p.MissionID}, {"err", e.what()}});
      result = Skip(kReasonFailed);
    } catch (...) {
      Log().Warn("prediction_failed", {{"uid", p.UID}, {"mission_id", p.MissionID}, {"err", "unknown exception"}});
      result = Skip(kReasonFailed);
    }

    const int64_t cost_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Log().Info("prediction_finished", {{"uid", p.UID},
                                       {"mission_id", p.MissionID},
                                       {"applied", result.Applied},
                                       {"skipped", result.Skipped},
                                       {"reason", result.Reason},
                                       {"deadline_at", result.DeadlineAt},
                                       {"cost_ms", cost_ms}});
    return result;
  }

 private:
  // The 600 s timeout is only the upper bound; the caller's CallContext can end the exchange
  // sooner.
  static std::shared_ptr<const http::Client> NewDefaultClient() {
    http::ClientOptions opts;
    opts.timeout = kDateNLPClientTimeout;
    return std::make_shared<const http::Client>(opts);
  }

  timeutil::Time now() const { return now_func_(); }
  const http::Client& client() const { return *http_client_; }
  // The construction-time zone, else tools::DefaultTimezoneLocation.
  absl::TimeZone predictLocation() const { return location_ ? *location_ : tools::DefaultTimezoneLocation(); }
  // Trimmed on every use, so a base URL made only of spaces and slashes reads as empty.
  std::string dateNLPURL() const { return TrimBaseURL(date_nlp_base_url_); }

  void logSkip(std::string_view reason, const BackfillMissionDeadlineParams& p) const {
    Log().Info("prediction_skipped", {{"uid", p.UID}, {"mission_id", p.MissionID}, {"reason", reason}});
  }
  void logConflict(std::string_view conflict, const BackfillMissionDeadlineParams& p) const {
    Log().Info("prediction_aborted_conflict", {{"uid", p.UID}, {"mission_id", p.MissionID}, {"reason", conflict}});
  }
  void logFailure(std::string_view event, const BackfillMissionDeadlineParams& p, const Error& err) const {
    Log().Warn(event, {{"uid", p.UID}, {"mission_id", p.MissionID}, {"err", err}});
  }

  // Example: " UTC " is trimmed to "UTC", loads under that name, and is used. "Mars/Base" comes
  // back under the default zone's name, so the warning is logged and the service's own zone is
  // used.
  absl::TimeZone resolvePredictLocation(std::string_view name) const {
    const std::string_view trimmed = text::TrimSpace(name);
    if (trimmed.empty()) return predictLocation();
    const tools::TimezoneLocation loc = tools::LoadTimezoneLocation(trimmed);
    // The loader falls back to the default zone, whose name then differs.
    if (loc.name == trimmed) return loc.zone;
    Log().Warn("prediction_invalid_timezone_fallback",
               {{"timezone", trimmed}, {"err", "unknown time zone " + std::string(trimmed)}});
    return predictLocation();
  }

  // Order matters here. Empty text ends first, with an empty outcome (deadline 0). The local rule
  // is tried next. Only then is an HTTP request sent. Errors come back as unexpected values for
  // predict to sort into skips or failures.
  Result<PredictionOutcome> predictDeadlineOutcome(const exec::CallContext& ctx, const models::Mission& mission,
                                                   std::string_view zone_name) const {
    const absl::TimeZone zone = resolvePredictLocation(zone_name);
    const PredictionTextContext text_ctx = buildPredictionTextContext(mission.MissionTitle, mission.MissionContent);
    // Deadline 0 in the outcome; predict reports it as prediction_empty without sending a request.
    if (text_ctx.text.empty()) return PredictionOutcome{};

    // When the local rule applies, no request is sent and the title is never cleaned.
    const DeterministicPrediction local = tryDeterministicPrediction(mission, zone, now());
    if (local.applied) {
      Log().Info("prediction_local_rule_applied", {{"uid", mission.UserId},
                                                   {"mission_id", mission.MissionId},
                                                   {"deadline_at", local.deadline},
                                                   {"rule", local.rule}});
      return PredictionOutcome{.deadline = local.deadline};
    }

    // The base for relative words is the creation time (or its fallback), printed as wall time in
    // the request zone. For example, 10:00 in Shanghai is sent as "02:00:00" for UTC.
    const std::string time_base =
        FormatInZone(resolveMissionCreatedAt(mission, now()).instant, zone, "%Y-%m-%d %H:%M:%S");
    auto parsed =
        requestDateNLPParse(ctx, client(), dateNLPURL(), mission.UserId, mission.MissionId, text_ctx.text, time_base);
    if (!parsed) return std::unexpected(parsed.error());
    // An unmatched parse is not an error: the outcome keeps deadline 0.
    if (!parsed->matched) return PredictionOutcome{};
    const PredictionParseResult& r = *parsed;

    // An empty pick from the parse is logged with the raw fields, but the outcome still has
    // deadline 0.
    const std::string deadline_text = resolvePredictionDeadline(r);
    if (deadline_text.empty()) {
      Log().Info("prediction_datenlp_empty_deadline", {{"uid", mission.UserId},
                                                       {"mission_id", mission.MissionId},
                                                       {"prediction_type", r.type},
                                                       {"prediction_definition", r.definition},
                                                       {"prediction_start_time", r.start},
                                                       {"prediction_end_time", r.end}});
      return PredictionOutcome{.parse = r};
    }
    // The answer's wall time is read in the resolved zone, so the same answer gives different Unix
    // seconds in different zones.
    auto deadline = tools::NormalizeTaskDeadlineTimestampInLocation(deadline_text, zone);
    if (!deadline) return std::unexpected(Error::Wrap("normalize datenlp deadline", deadline.error()));

    PredictionOutcome out;
    out.deadline = *deadline;
    // The title is cleaned of the matched date words here; whether it is written is decided in Run
    // from the user's setting.
    out.cleaned_title = sanitizePredictedMissionTitle(mission.MissionTitle, text_ctx, r);
    // Compared with the stored title, so a span that removes nothing leaves title_edited false.
    out.title_edited = out.cleaned_title != mission.MissionTitle;
    out.parse = r;
    Log().Info("prediction_datenlp_parsed", {{"uid", mission.UserId},
                                             {"mission_id", mission.MissionId},
                                             {"prediction_type", r.type},
                                             {"prediction_definition", r.definition},
                                             {"prediction_start_time", r.start},
                                             {"prediction_end_time", r.end},
                                             {"deadline", deadline_text},
                                             {"deadline_at", out.deadline},
                                             {"matched_text", compactLogText(r.matched_text, kLogTextChars)},
                                             {"title_edited", out.title_edited}});
    return out;
  }

  // A step of Run that may end it: the result to give, or none to go on.
  using Stop = std::optional<BackfillMissionDeadlineResult>;

  // The user's mission. Each read takes its own lease; none is held across
  // the exchange with the date-parsing service.
  Stop loadMission(const BackfillMissionDeadlineParams& p, models::Mission& mission) const {
    // Each step asks db_ for its own lease, held only for this method's scope.
    auto lease = db_();
    if (!lease) {
      logFailure("prediction_load_mission_failed", p, lease.error());
      return Skip(kReasonMissionLoadFailed);
    }
    // Both the user id and the mission id must match. Soft-deleted rows are not returned, so they
    // end as mission_not_found.
    auto row = (*lease)->Model<models::Mission>().Where("user_id = ? AND mission_id = ?", p.UID, p.MissionID).First();
    if (!row) {
      // Not-found is an ordinary skip; any other read error gets a separate failure reason.
      if (orm::IsNotFound(row.error())) {
        logSkip(kReasonMissionNotFound, p);
        return Skip(kReasonMissionNotFound);
      }
      logFailure("prediction_load_mission_failed", p, row.error());
      return Skip(kReasonMissionLoadFailed);
    }
    mission = std::move(*row);
    Log().Info("prediction_mission_loaded",
               {{"uid", p.UID},
                {"mission_id", p.MissionID},
                {"title", compactLogText(mission.MissionTitle, kLogTextChars)},
                {"content_len", static_cast<int64_t>(text::CharCount(compactLogText(mission.MissionContent, 0)))},
                {"created_at", formatPredictionLogTime(mission.CreatedAt)},
                {"updated_at", formatPredictionLogTime(mission.UpdatedAt)}});
    return std::nullopt;
  }

  // The row still is what the caller saw, open and without a time.
  Stop checkMission(const BackfillMissionDeadlineParams& p, const models::Mission& mission) const {
    // With override allowed, an existing deadline or start text does not stop the call here; the
    // write then replaces both.
    if (hasExistingDeadline(mission) && !p.AllowOverrideExistingTime) {
      logSkip(kReasonDeadlineAlreadySet, p);
      return Skip(kReasonDeadlineAlreadySet);
    }
    if (mission.CompletedAt.has_value()) {
      logSkip(kReasonMissionCompleted, p);
      return Skip(kReasonMissionCompleted);
    }
    // A zero baseline turns this check off. Otherwise a row written after the caller's snapshot
    // means the caller's view is stale.
    if (!p.BaselineUpdatedAt.IsZero() && mission.UpdatedAt > p.BaselineUpdatedAt) {
      logConflict(kConflictUpdatedAfterBaseline, p);
      return Skip(kReasonAbortedConflict);
    }
    // An exact byte comparison, so even a trailing space counts as a change; an empty expectation
    // skips the check.
    if (!p.ExpectedTitle.empty() && p.ExpectedTitle != mission.MissionTitle) {
      logConflict(kConflictTitleChanged, p);
      return Skip(kReasonAbortedConflict);
    }
    if (!p.ExpectedContent.empty() && p.ExpectedContent != mission.MissionContent) {
      logConflict(kConflictContentChanged, p);
      return Skip(kReasonAbortedConflict);
    }
    return std::nullopt;
  }

  // The mission's order item is live, not deleted and not done.
  Stop checkOrderOpen(const BackfillMissionDeadlineParams& p) const {
    auto lease = db_();
    if (!lease) {
      logFailure("prediction_load_order_failed", p, lease.error());
      return Skip(kReasonOrderLoadFailed);
    }
    // The order item shares the mission's id. It must have deleted false, no deleted_at, and the
    // not-done type; anything else finds no row.
    auto item = (*lease)
                    ->Model<models::OrderItem>()
                    .Where("id = ? AND user_id = ? AND deleted = ? AND item_type = ? AND deleted_at IS NULL",
                           p.MissionID, p.UID, false, models::kItemTypeNotDone)
                    .First();
    if (!item) {
      // A missing open item is treated as a conflict (the task is closed or gone), not as a read
      // failure.
      if (orm::IsNotFound(item.error())) {
        logConflict(kConflictOrderNotOpen, p);
        return Skip(kReasonAbortedConflict);
      }
      logFailure("prediction_load_order_failed", p, item.error());
      return Skip(kReasonOrderLoadFailed);
    }
    return std::nullopt;
  }

  // Whether the user keeps the date words in titles (false without settings).
  Stop loadKeepDateText(const BackfillMissionDeadlineParams& p, bool& keep_date_text) const {
    auto lease = db_();
    if (!lease) {
      logFailure("prediction_load_config_failed", p, lease.error());
      return Skip(kReasonConfigLoadFailed);
    }
    auto config = (*lease)->Model<models::Config>().Where("user_id = ?", p.UID).First();
    // With no settings row, keep_date_text keeps the caller's false; only other read errors stop
    // the call.
    if (config) {
      keep_date_text = config->KeepTaskDateText;
    } else if (!orm::IsNotFound(config.error())) {
      logFailure("prediction_load_config_failed", p, config.error());
      return Skip(kReasonConfigLoadFailed);
    }
    return std::nullopt;
  }

  Stop predict(const exec::CallContext& ctx, const BackfillMissionDeadlineParams& p, const models::Mission& mission,
               PredictionOutcome& out) const {
    // Checked before any text work, so even text the local rule would handle is skipped when there
    // is no base URL.
    if (dateNLPURL().empty()) {
      logSkip(kReasonDateNLPUnavailable, p);
      return Skip(kReasonDateNLPUnavailable);
    }
    auto outcome = predictDeadlineOutcome(ctx, mission, p.Timezone);
    if (!outcome) {
      // A PredictionSkipError carries its own reason word, for example
      // prediction_unsupported_time_delta for an answer kind that is not supported.
      if (auto skip = PredictionSkipError::From(outcome.error())) {
        logSkip(skip->Reason, p);
        return Skip(skip->Reason);
      }
      logFailure("prediction_failed", p, outcome.error());
      return Skip(kReasonFailed);
    }
    // Below 1 covers both "nothing predicted" (0) and deadlines at or before the epoch. For
    // example, 1970-01-01 00:00:00 in Shanghai is -28800.
    if (outcome->deadline < 1) {
      logSkip(kReasonEmpty, p);
      return Skip(kReasonEmpty);
    }
    out = std::move(*outcome);
    return std::nullopt;
  }

  // The guarded write of the deadline (and the cleaned title).
  Stop writeDeadline(const BackfillMissionDeadlineParams& p, const models::Mission& mission,
                     const PredictionOutcome& outcome, bool retitle) const {
    // Holds the row count or an error from inside the transaction. It starts as a value, so a
    // commit error only replaces it when the update itself succeeded.
    Result<int64_t> changed = 0;
    {
      // The block bounds the lease to the write alone.
      auto lease = db_();
      if (!lease) {
        logFailure("prediction_update_failed", p, lease.error());
        return Skip(kReasonUpdateFailed);
      }
      // The row time is read with the write lock held: a sync that takes
      // its "syncAt" under the same lock then either sees this row
      // committed or hands out a time before its stamp.
      auto tx_status = (*lease)->Transaction([&](orm::Tx& tx) -> Status {
        // Read inside the transaction, so modify_at and updated_at carry the time of the write,
        // not the start of the call.
        const timeutil::Time t = now();
        // The start text is cleared on every write; without override the guard already requires it
        // to be empty.
        orm::Assignments set = {
            {"mission_deadline_at", outcome.deadline},
            {"mission_start_time", ""},
            {"modify_at", t},
            {"updated_at", t},
        };
        // The title is set only when Run decided to retitle; otherwise the stored title is left as
        // it is.
        if (retitle) set.emplace_back("mission_title", outcome.cleaned_title);
        // One statement that repeats every check against the row as it is
        // now: a concurrent edit, completion or deadline makes it miss.
        auto q = tx.Model<models::Mission>();
        // Title and content are compared with the values read at load time; the caller's
        // expectations were already checked against those values.
        q.Where("user_id = ? AND mission_id = ?", p.UID, p.MissionID)
            .Where("completed_at IS NULL")
            .Where("mission_title = ? AND mission_content = ?", mission.MissionTitle, mission.MissionContent)
            .Where(
                "EXISTS (SELECT 1 FROM order_items WHERE order_items.id = missions.mission_id AND "
                "order_items.user_id = missions.user_id AND order_items.deleted = ? AND order_items.item_type = ? AND "
                "order_items.deleted_at IS NULL)",
                false, models::kItemTypeNotDone);
        // Without override, a deadline or start text written during the exchange makes the update
        // match no row.
        if (!p.AllowOverrideExistingTime) {
          q.Where("mission_deadline_at = 0").Where("COALESCE(mission_start_time, '') = ''");
        }
        // instant_key compares instants, so a stamp stored in another offset still orders
        // correctly; a stamp equal to the baseline passes.
        if (!p.BaselineUpdatedAt.IsZero()) q.Where("instant_key(updated_at) <= instant_key(?)", p.BaselineUpdatedAt);
        changed = q.Update(set);
        if (!changed) return std::unexpected(changed.error());
        return {};
      });
      // A commit failure after a successful update replaces the row count; an update error that is
      // already in changed is kept.
      if (!tx_status && changed) changed = std::unexpected(tx_status.error());
    }
    if (!changed) {
      logFailure("prediction_update_failed", p, changed.error());
      return Skip(kReasonUpdateFailed);
    }
    // Zero rows means a guard failed after the earlier checks had passed; this is reported as
    // conditional_update_missed.
    if (*changed == 0) {
      logConflict(kConflictUpdateMissed, p);
      return Skip(kReasonAbortedConflict);
    }
    return std::nullopt;
  }

  BackfillMissionDeadlineResult Run(const exec::CallContext& ctx, const BackfillMissionDeadlineParams& p) const {
    // A null db_ means there is no database. It gets the same reason as blank ids and logs no skip
    // event.
    if (p.UID.empty() || p.MissionID.empty() || !db_) return Skip(kReasonInvalidInput);
    models::Mission mission;
    if (Stop stop = loadMission(p, mission)) return *stop;
    if (Stop stop = checkMission(p, mission)) return *stop;
    if (Stop stop = checkOrderOpen(p)) return *stop;
    bool keep_date_text = false;
    if (Stop stop = loadKeepDateText(p, keep_date_text)) return *stop;
    PredictionOutcome outcome;
    if (Stop stop = predict(ctx, p, mission, outcome)) return *stop;
    // Retitling needs the setting off and a real change. title_edited alone is still logged as
    // true when the setting keeps the title.
    const bool retitle = !keep_date_text && outcome.title_edited && outcome.cleaned_title != mission.MissionTitle;
    if (Stop stop = writeDeadline(p, mission, outcome, retitle)) return *stop;
    Log().Info("prediction_applied", {{"uid", p.UID},
                                      {"mission_id", p.MissionID},
                                      {"deadline_at", outcome.deadline},
                                      {"title_edited", outcome.title_edited}});
    return {.Applied = true, .Skipped = false, .Reason = std::string(kReasonApplied), .DeadlineAt = outcome.deadline};
  }

  // Called once per step; each call yields a fresh lease or an error.
  const db::DatabaseFn db_;
  const std::shared_ptr<const http::Client> http_client_;
  const std::function<timeutil::Time()> now_func_;
  const std::optional<absl::TimeZone> location_;
  const std::string date_nlp_base_url_;
};

}  // namespace

std::string DateNLPBaseURLFromEnv() {
  const std::string domain = EnvOr("NIMBREL_BOX_DOMAIN", "");
  const std::string host = domain.empty() ? "datenlp" : "datenlp." + domain;
  return EnvOr("DATENLP_URL", "http://" + host + ":8000");
}

// The URL is trimmed here and again on each use; the database, clock, client and zone keep their
// option defaults.
std::shared_ptr<const Service> NewService(const models::LLMBaseConfig* /*llm*/) {
  ServiceOptions o;
  o.date_nlp_base_url = TrimBaseURL(DateNLPBaseURLFromEnv());
  return NewServiceWithOptions(std::move(o));
}

std::shared_ptr<const Service> NewServiceWithOptions(ServiceOptions options) {
  return std::make_shared<const ServiceImpl>(std::move(options));
}

absl::Time truncatePredictDate(absl::Time t, const absl::TimeZone& zone) {
  // Goes to the civil day in zone and back. For example, 2025-03-01 02:00 Shanghai, read in UTC,
  // gives 2025-02-28 00:00 UTC.
  return absl::FromCivil(absl::CivilDay(absl::ToCivilDay(t, zone)), zone);
}

bool hasExistingDeadline(const models::Mission& mission) {
  // A start text made only of spaces does not count.
  return mission.MissionDeadlineAt > 0 || !text::TrimSpace(mission.MissionStartTime).empty();
}

std::string formatPredictionLogTime(const timeutil::Time& t) {
  if (t.IsZero()) return {};
  // Rebuilding from whole Unix seconds drops the fraction: 0.9 s after the epoch prints as
  // "1970-01-01T00:00:00Z".
  return timeutil::FormatRFC3339Nano(timeutil::Time{absl::FromUnixSeconds(t.UnixSeconds()), t.offset_seconds});
}

timeutil::Time resolveMissionCreatedAt(const models::Mission& mission, const timeutil::Time& now) {
  if (!mission.CreatedAt.IsZero()) return mission.CreatedAt;
  if (!mission.UpdatedAt.IsZero()) return mission.UpdatedAt;
  return now;
}

DeterministicPrediction tryDeterministicPrediction(const models::Mission& mission, const absl::TimeZone& zone,
                                                   const timeutil::Time& now) {
  const DeterministicPrediction none;
  const std::string text = buildPredictionTextContext(mission.MissionTitle, mission.MissionContent).text;
  if (text.empty()) return none;
  // Each failed filter returns the empty result; the word checks run before the pattern checks.
  if (!containsAnyPredictionToken(text, kHomeSceneWords)) return none;
  if (!containsAnyPredictionToken(text, kEveningWords)) return none;
  // A clock time, as in 晚上8点回家, leaves the exact time to the date-parsing service.
  if (containsPredictionClockTime(text)) return none;
  // Another day or a date is the date-parsing service's to read; 19:00 of
  // the creation day would be a day (or more) early.
  if (NamesAnotherDay(text) || HasDatePattern(text)) return none;
  // Text such as 晚上回家取快递 has no today word and is accepted only through
  // isImplicitTodayEveningText.
  if (!containsAnyPredictionToken(text, kTodayWords) && !isImplicitTodayEveningText(text)) return none;

  // Example: created 2025-03-01 10:00 in Shanghai gives the deadline 2025-03-01 19:00:00 Shanghai.
  const absl::Time day = truncatePredictDate(resolveMissionCreatedAt(mission, now).instant, zone);
  const std::string deadline_text = FormatInZone(day, zone, "%Y-%m-%d") + std::string(kLocalRuleTimeOfDay);
  auto deadline = tools::NormalizeTaskDeadlineTimestampInLocation(deadline_text, zone);
  if (!deadline) {
    Log().Warn("prediction_local_rule_normalize_failed", {{"uid", mission.UserId},
                                                          {"mission_id", mission.MissionId},
                                                          {"deadline", deadline_text},
                                                          {"err", deadline.error()}});
    return none;
  }
  return {.deadline = *deadline, .rule = std::string(kLocalRuleName), .applied = true};
}

bool HasPredictableDateText(std::string_view title) {
  // Spaces are removed first, so 明 天开会 is checked as 明天开会.
  const std::string t = removeTitleSpacesForPrediction(title).text;
  if (t.empty()) return false;
  // Returns on the first check that matches; an empty title is never predictable.
  if (containsPredictionClockTime(t) || HasDatePattern(t)) return true;
  if (containsAnyPredictionToken(t, kDayAndWeekWords)) return true;
  return detectImplicitTodayPartOfDayToken(t).has_value();
}

}  // namespace taskwren::deadlinepredict
