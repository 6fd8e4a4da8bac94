#pragma once
// A user's activity: mission counts and first-active time (overview), the
// completions per day of one year (heatmap), and the years that have any.
// Calendar days and years are the server's local ones. Also records, once
// per user, the time of the user's first identified request.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "libs/json/json.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/models/device_key.h"

namespace taskwren::profile {

struct OverviewResponse {
  int64_t TotalCount = 0;
  int64_t DoneCount = 0;
  int64_t NotDoneCount = 0;
  int64_t HistoricalDoneCount = 0;  // missions with a completion time, whatever their item says now
  std::string FirstActiveAt;        // RFC 3339 in seconds; "" when unknown
  int64_t UsageDays = 0;            // 0 when the first-active time is unknown
  std::string CalculatedAt;

  void WriteJSON(json::Writer& w) const;
};

struct HeatmapBucket {
  std::string Date;  // YYYY-MM-DD
  int64_t Count = 0;

  void WriteJSON(json::Writer& w) const;
};

struct HeatmapResponse {
  int Year = 0;
  int64_t TotalDone = 0;
  int64_t MaxDailyCount = 0;
  std::vector<HeatmapBucket> Buckets;  // dates with completions, ascending

  void WriteJSON(json::Writer& w) const;
};

struct HeatmapYearsResponse {
  std::vector<int> Years;  // ascending
  int LatestYear = 0;      // the last of Years, or the current year

  void WriteJSON(json::Writer& w) const;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<HeatmapResponse> GetHeatmap(const models::DeviceKey& key, int year) = 0;
  virtual Result<HeatmapYearsResponse> GetHeatmapYears(const models::DeviceKey& key) = 0;
  virtual Result<OverviewResponse> GetOverview(const models::DeviceKey& key) = 0;
};

using Clock = timeutil::Clock;

// The statistics over the given database, which they take anew for each
// statement (so they follow a reopened file). The clock defaults to the
// system's.
std::shared_ptr<Service> NewService(Clock now = {}, db::DatabaseFn database = &db::DB);

// GET "/overview", "/heatmap/years" and "/heatmap?year=Y" on the group.
// Each needs a user id (400 {"msg":"missing user id"}); a bad year answers
// 400 {"msg":"invalid year"}, a service error 500 with the error.
void RegisterHttp(http::RouterGroup& group);
void RegisterHttp(http::RouterGroup& group, std::shared_ptr<Service> service);

// Records now as the user's first-active time unless one is recorded
// already; an empty user id records nothing. Safe against concurrent first
// requests of one user: one row, the earliest time kept.
Status RecordFirstActiveAt(std::string_view user_id, const db::DatabaseFn& database = &db::DB,
                           const Clock& now = &timeutil::Now);

}  // namespace taskwren::profile
