/*
 * Serves a user's profile figures: an overview of mission counts with the first-active time, a
 * per-day heatmap of completions for one local year, and the years that have completions.
 * httpHandler checks the user id and query, calls the Service, and writes either the result or the
 * error. service runs its queries through a DatabaseFn that hands out a lease per statement.
 * Overview facts are cached in an OverviewMemory under a DataStamp taken before the reads, so an
 * unchanged database answers without queries, while figures that depend on the current time are
 * worked out per request. RecordFirstActiveAt fills the first-active time once per user.
 */
#include "modules/profile/profile.h"

#include <absl/time/civil_time.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "libs/orm/orm.h"
#include "modules/app/app.h"
#include "modules/db/db.h"
#include "modules/models/models.h"
#include "modules/profile/overview_memory.h"

namespace taskwren::profile {

// ---- JSON

void OverviewResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("total_count", TotalCount)
      .Field("done_count", DoneCount)
      .Field("not_done_count", NotDoneCount)
      .Field("historical_done_count", HistoricalDoneCount)
      .Field("first_active_at", FirstActiveAt)
      .Field("usage_days", UsageDays)
      .Field("calculated_at", CalculatedAt)
      .EndObject();
}

void HeatmapBucket::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("date", Date).Field("count", Count).EndObject();
}

void HeatmapResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("year", Year)
      .Field("total_done", TotalDone)
      .Field("max_daily_count", MaxDailyCount)
      .Field("buckets", Buckets)
      .EndObject();
}

void HeatmapYearsResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("years", Years).Field("latest_year", LatestYear).EndObject();
}

namespace {

// One completion time of a mission.
struct completionRow {
  std::optional<timeutil::Time> CompletedAt;

  static const orm::Table<completionRow>& OrmTable() {
    // Built once on first use; it maps only completed_at, matching the single column that
    // loadHistoricalCompletionRows selects.
    static const orm::Table<completionRow> t =
        orm::Table<completionRow>("missions").Column(&completionRow::CompletedAt, "completed_at", "datetime");
    return t;
  }
};

// The same instant, shown with the offset of the server's zone.
timeutil::Time Local(const timeutil::Time& t) { return timeutil::InZone(t.instant, timeutil::LocalZone()); }

// RFC 3339 with whole seconds: the fraction is dropped, not rounded.
std::string FormatRFC3339Seconds(const timeutil::Time& t) {
  // For example, 10:15:30.999+08:00 becomes 10:15:30+08:00; the offset is kept, so the text stays
  // in the same zone.
  timeutil::Time whole{absl::FromUnixSeconds(absl::ToUnixSeconds(t.instant)), t.offset_seconds};
  return timeutil::FormatRFC3339Nano(whole);
}

absl::CivilDay LocalDay(const timeutil::Time& t) {
  return absl::ToCivilDay(t.instant, timeutil::LocalZone());
}

timeutil::Time StartOfLocalYear(int year) {
  // Midnight of January 1 in the local zone; the heatmap uses years y and y+1 as a half-open
  // range.
  return timeutil::InZone(absl::FromCivil(absl::CivilYear(year), timeutil::LocalZone()), timeutil::LocalZone());
}

// Runs fn with a lease on the database, held for that one statement.
template <class F>
auto WithDB(const db::DatabaseFn& database, F&& fn) -> decltype(fn(std::declval<const orm::Session&>())) {
  // The lease is a local, so it is given back when this returns; a failure to get one becomes the
  // result's error.
  Result<db::Lease> lease = database();
  if (!lease) return std::unexpected(lease.error());
  return fn(static_cast<const orm::Session&>(lease->get()));
}

// ---- queries (live rows only)

struct overviewCounts {
  int64_t total = 0, done = 0, not_done = 0, historical_done = 0;
};

// The overview's four counts in one pass over the user's live missions:
// the first three over those joined with an item that is not flagged
// deleted, the last over all of them (missions without an item too).
Result<overviewCounts> countOverview(const db::DatabaseFn& database, std::string_view user_id) {
  return WithDB(database, [&](const orm::Session& s) -> Result<overviewCounts> {
    // Parameters bind in order: false for the total, then false with Done, then false with
    // NotDone, then the user id. With the LEFT JOIN, a mission without an item has NULL item
    // columns, so deleted = ? is not true and it falls outside the first three counts;
    // count(completed_at) counts only non-NULL times.
    auto rs = s.Raw(
        "SELECT count(*) FILTER (WHERE order_items.deleted = ?), "
        "count(*) FILTER (WHERE order_items.deleted = ? AND order_items.item_type = ?), "
        "count(*) FILTER (WHERE order_items.deleted = ? AND order_items.item_type = ?), "
        "count(missions.completed_at) "
        "FROM missions LEFT JOIN order_items ON missions.mission_id = order_items.id "
        "WHERE missions.user_id = ? AND missions.deleted_at IS NULL",
        false, false, models::kItemTypeDone, false, models::kItemTypeNotDone, user_id);
    if (!rs) return std::unexpected(rs.error());
    overviewCounts out;
    // An unexpected result shape gives all-zero counts rather than an error, and a cell that is
    // not an integer leaves its count at 0.
    if (rs->rows.size() != 1 || rs->rows[0].size() != 4) return out;
    int64_t* dst[] = {&out.total, &out.done, &out.not_done, &out.historical_done};
    for (size_t i = 0; i < 4; ++i)
      if (const int64_t* v = std::get_if<int64_t>(&rs->rows[0][i])) *dst[i] = *v;
    return out;
  });
}

// The database's stamp, taken before the reads it stamps; none when the
// database cannot say (the reads then go on without being kept).
std::optional<DataStamp> stampNow(const db::DatabaseFn& database) {
  // The generation and version are read before any fact is read. If a commit lands during the
  // reads, the facts are kept under the older stamp, and the next request, stamped newer, misses
  // and reads again.
  const uint64_t generation = db::Generation();
  Result<db::Lease> lease = database();
  if (!lease) return std::nullopt;
  Result<uint64_t> version = lease->get().DataVersion();
  if (!version) return std::nullopt;
  return DataStamp{generation, *version};
}

Result<std::vector<completionRow>> loadHistoricalCompletionRows(const db::DatabaseFn& database,
                                                                std::string_view user_id,
                                                                std::optional<timeutil::Time> lower,
                                                                std::optional<timeutil::Time> upper) {
  return WithDB(database, [&](const orm::Session& s) {
    auto q = s.Model<models::Mission>()
                 .Select("completed_at")
                 .Where("user_id = ?", user_id)
                 .Where("completed_at IS NOT NULL");
    // Stored texts carry different offsets: bounds compare instants.
    if (lower) q.Where("instant_key(completed_at) >= instant_key(?)", *lower);
    if (upper) q.Where("instant_key(completed_at) < instant_key(?)", *upper);
    return q.template Scan<completionRow>();
  });
}

Result<std::optional<timeutil::Time>> getFirstActiveAt(const db::DatabaseFn& database, std::string_view user_id) {
  using Out = std::optional<timeutil::Time>;
  // An empty id yields no time without running a statement.
  if (user_id.empty()) return Out{};
  return WithDB(database, [&](const orm::Session& s) -> Result<Out> {
    Result<models::ProfileInfo> row = s.Model<models::ProfileInfo>().Where("user_id = ?", user_id).First();
    if (!row) {
      // No row means the time was never recorded, which is not an error.
      if (orm::IsNotFound(row.error())) return Out{};
      return std::unexpected(row.error());
    }
    if (!row->FirstActiveAt) return Out{};
    return Out{Local(*row->FirstActiveAt)};
  });
}

Status recordFirstActiveAt(const orm::Session& s, std::string_view user_id, const timeutil::Time& now) {
  if (user_id.empty()) return {};
  Result<models::ProfileInfo> row = s.Model<models::ProfileInfo>().Where("user_id = ?", user_id).First();
  // An existing row with a time set needs no write, so the first time recorded is kept.
  if (row) {
    if (row->FirstActiveAt) return {};
    // Only fills a missing time, so a concurrent earlier fill stays.
    auto updated = s.Model<models::ProfileInfo>()
                       .Where("user_id = ? AND first_active_at IS NULL", user_id)
                       .Update("first_active_at", now);
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  // Any error other than not-found is returned as is.
  if (!orm::IsNotFound(row.error())) return std::unexpected(row.error());

  models::ProfileInfo info;
  info.UserId = std::string(user_id);
  info.FirstActiveAt = now;
  // A failed insert is checked against a fresh read, because a concurrent request for the same
  // user may have created the row.
  Status created = s.Create(info);
  if (created) return {};
  // Another request of the same user may have created the row first (the
  // user id is unique); that is success.
  Result<models::ProfileInfo> again = s.Model<models::ProfileInfo>().Where("user_id = ?", user_id).First();
  if (again && again->FirstActiveAt) return {};
  // If the re-read fails or finds no time, the insert's own error is returned.
  return created;
}

// ---- service

class service final : public Service {
 public:
  service(Clock now, db::DatabaseFn database) : now_(std::move(now)), database_(std::move(database)) {}

  Result<OverviewResponse> GetOverview(const models::DeviceKey& key) override {
    auto facts = overviewFacts(key.UserId);
    if (!facts) return std::unexpected(facts.error());
    OverviewResponse out;
    out.TotalCount = facts->total;
    out.DoneCount = facts->done;
    out.NotDoneCount = facts->not_done;
    out.HistoricalDoneCount = facts->historical_done;

    const timeutil::Time now = Local(now_());
    if (facts->first_active) {
      const timeutil::Time& first = *facts->first_active;
      out.FirstActiveAt = FormatRFC3339Seconds(first);
      // Whole 24-hour days, truncated toward zero; a time in the future counts as today.
      absl::Duration rest;
      // Example: first at 10:00 on day 0 and now at 09:00 on day 2 gives 47h, so days is 1 and
      // UsageDays 2. First 5h in the future gives -5h, which truncates to 0, so UsageDays is 1.
      int64_t days = absl::IDivDuration(now.instant - first.instant, absl::Hours(24), &rest);
      out.UsageDays = std::max<int64_t>(days, 0) + 1;
    }
    out.CalculatedAt = FormatRFC3339Seconds(now);
    return out;
  }

  Result<HeatmapResponse> GetHeatmap(const models::DeviceKey& key, int year) override {
    // Completions count if they fall from local midnight of January 1 of year up to, but not
    // including, the same moment of the next year.
    auto rows = loadHistoricalCompletionRows(database_, key.UserId, StartOfLocalYear(year), StartOfLocalYear(year + 1));
    if (!rows) return std::unexpected(rows.error());
    std::map<absl::CivilDay, int64_t> per_day;
    HeatmapResponse out;
    out.Year = year;
    for (const completionRow& r : *rows) {
      if (!r.CompletedAt) continue;
      // Grouped by local calendar day; std::map keeps days ascending, so the buckets come out in
      // date order, and MaxDailyCount stays 0 when there are none.
      ++per_day[LocalDay(*r.CompletedAt)];
      ++out.TotalDone;
    }
    out.Buckets.reserve(per_day.size());
    for (const auto& [day, n] : per_day) {
      out.Buckets.push_back(HeatmapBucket{absl::FormatCivilTime(day), n});
      out.MaxDailyCount = std::max(out.MaxDailyCount, n);
    }
    return out;
  }

  Result<HeatmapYearsResponse> GetHeatmapYears(const models::DeviceKey& key) override {
    auto rows = loadHistoricalCompletionRows(database_, key.UserId, std::nullopt, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    std::set<int> years;
    for (const completionRow& r : *rows) {
      if (r.CompletedAt) years.insert(static_cast<int>(LocalDay(*r.CompletedAt).year()));
    }
    HeatmapYearsResponse out;
    out.Years.assign(years.begin(), years.end());
    // With no completions, the current local year is reported as the latest.
    out.LatestYear = out.Years.empty() ? static_cast<int>(LocalDay(now_()).year()) : out.Years.back();
    return out;
  }

 private:
  // The user's figures as last read while the database is unchanged since,
  // else read anew (and kept).
  Result<OverviewFacts> overviewFacts(const std::string& uid) {
    // When no stamp can be taken, the cache is neither consulted nor filled, so every request
    // reads afresh.
    const std::optional<DataStamp> seen = stampNow(database_);
    if (seen) {
      if (std::optional<OverviewFacts> kept = memory_.Find(uid, *seen)) return *kept;
    }
    auto first = getFirstActiveAt(database_, uid);
    if (!first) return std::unexpected(first.error());
    auto counts = countOverview(database_, uid);
    if (!counts) return std::unexpected(counts.error());
    // Both reads ran after the stamp was taken, so keeping the facts under it never claims a newer
    // state than the one they saw.
    OverviewFacts facts{counts->total, counts->done, counts->not_done, counts->historical_done, *first};
    if (seen) memory_.Keep(uid, *seen, facts);
    return facts;
  }

  // About 400 bytes a user at most.
  static constexpr size_t kRememberedUsers = 1024;

  Clock now_;
  db::DatabaseFn database_;
  // Each service instance has its own memory, so each NewService call starts with an empty one.
  OverviewMemory memory_{kRememberedUsers};
};

// ---- routes

// Strict integer text: optional sign, decimal digits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // A single leading plus is accepted, so "+2024" gives 2024. The second check rejects "++5",
  // from_chars handles a minus itself, and trailing text such as "2024x" fails the end-position
  // check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kMissingUserId = R"({"msg":"missing user id"})";
constexpr std::string_view kInvalidYear = R"({"msg":"invalid year"})";

class httpHandler {
 public:
  explicit httpHandler(std::shared_ptr<Service> s) : service_(std::move(s)) {}

  void getOverview(http::Context& c) {
    models::DeviceKey key = app::GetDeviceKey(c);
    if (key.UserId.empty()) return c.JSON(400, kMissingUserId);
    Answer(c, service_->GetOverview(key));
  }

  void getHeatmapYears(http::Context& c) {
    models::DeviceKey key = app::GetDeviceKey(c);
    if (key.UserId.empty()) return c.JSON(400, kMissingUserId);
    Answer(c, service_->GetHeatmapYears(key));
  }

  void getHeatmap(http::Context& c) {
    models::DeviceKey key = app::GetDeviceKey(c);
    if (key.UserId.empty()) return c.JSON(400, kMissingUserId);
    std::optional<int64_t> year = ParseDecimal(c.Query("year"));
    // The range is checked on the int64 before the cast to int, so the cast cannot overflow; empty
    // or non-numeric text also answers 400.
    if (!year || *year < 1970 || *year > 9999) return c.JSON(400, kInvalidYear);
    Answer(c, service_->GetHeatmap(key, static_cast<int>(*year)));
  }

 private:
  template <class T>
  static void Answer(http::Context& c, const Result<T>& r) {
    // Errors are answered through app::ErrResp; success marshals the value with status 200.
    if (!r) return app::ErrResp(c, r.error());
    c.JSON(200, json::Marshal(*r));
  }

  std::shared_ptr<Service> service_;
};

}  // namespace

std::shared_ptr<Service> NewService(Clock now, db::DatabaseFn database) {
  // A null clock falls back to timeutil::Now.
  if (!now) now = &timeutil::Now;
  return std::make_shared<service>(std::move(now), std::move(database));
}

void RegisterHttp(http::RouterGroup& group, std::shared_ptr<Service> svc) {
  // The three route lambdas share one handler, which keeps the service alive as long as the routes
  // are.
  auto h = std::make_shared<httpHandler>(std::move(svc));
  group.GET("/overview", [h](http::Context& c) { h->getOverview(c); });
  group.GET("/heatmap/years", [h](http::Context& c) { h->getHeatmapYears(c); });
  group.GET("/heatmap", [h](http::Context& c) { h->getHeatmap(c); });
}

// Each call builds its own service, with its own overview memory.
void RegisterHttp(http::RouterGroup& group) { RegisterHttp(group, NewService()); }

Status RecordFirstActiveAt(std::string_view user_id, const db::DatabaseFn& database, const Clock& now) {
  // An empty id succeeds without taking a lease.
  if (user_id.empty()) return {};
  Result<db::Lease> lease = database();
  if (!lease) return std::unexpected(lease.error());
  // The clock is read once here, so a created or updated row gets this call's time.
  return recordFirstActiveAt(lease->get(), user_id, now());
}

}  // namespace taskwren::profile
