#pragma once
// get_mission_statistics: counts, completion rate and priority distribution
// of the caller's missions, optionally only those due in a range.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/json/json.h"
#include "libs/base/error.h"

namespace taskwren::mcpserver {

class actionManager;

struct GetMissionStatisticsArgs {
  std::string StartTime;
  std::string EndTime;
  std::string RequestTimezone;  // not in JSON

  void applyRequestTimezone(std::string_view zone);
  void BindJSON(json::FieldBinder& b) {
    b.Field("start_time", StartTime);
    b.Field("end_time", EndTime);
  }
};

struct GetMissionStatisticsResult {
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t NotDone = 0;
  int64_t Deleted = 0;
  double CompletionRate = 0;
  std::map<std::string, int64_t> PriorityDistribute;  // priority name -> count
  std::string Description;

  void WriteJSON(json::Writer& w) const;
};

// get_mission_statistics.
Result<GetMissionStatisticsResult> getMissionStatistics(const actionManager& am, std::string_view uid,
                                                        const GetMissionStatisticsArgs& args);

}  // namespace taskwren::mcpserver
