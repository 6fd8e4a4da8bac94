#pragma once
// get_current_time and calculate_time: a reliable clock and calendar
// arithmetic for agents. Neither touches the database.
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/json/json.h"
#include "libs/base/error.h"

namespace taskwren::mcpserver {

class actionManager;

struct GetCurrentTimeArgs {
  std::string Timezone;  // "timezone"

  void applyRequestTimezone(std::string_view zone);
  void BindJSON(json::FieldBinder& b) { b.Field("timezone", Timezone); }
};

struct GetCurrentTimeResult {
  std::string CurrentTime;  // YYYY-MM-DD HH:MM:SS
  int64_t Timestamp = 0;    // Unix seconds
  std::string Date;
  std::string Time;
  std::string Weekday;
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;

  void WriteJSON(json::Writer& w) const;
};

struct CalculateTimeArgs {
  std::string StartTime;        // "start_time"
  std::string EndTime;          // "end_time"
  std::string RequestTimezone;  // not in JSON; filled by the call wrapper

  void applyRequestTimezone(std::string_view zone);
  void BindJSON(json::FieldBinder& b) {
    b.Field("start_time", StartTime);
    b.Field("end_time", EndTime);
  }
};

struct CalculateTimeResult {
  std::string StartTime;
  std::string EndTime;
  int64_t DurationDays = 0;
  int64_t DurationHours = 0;
  int64_t DurationMinutes = 0;
  int64_t TotalHours = 0;
  int64_t TotalMinutes = 0;
  bool IsNegative = false;

  void WriteJSON(json::Writer& w) const;
};

// Chinese weekday names, Sunday first.
std::string_view chineseWeekday(int weekday_from_sunday);

// get_current_time and calculate_time.
Result<GetCurrentTimeResult> getCurrentTime(const actionManager& am, std::string_view uid,
                                            const GetCurrentTimeArgs& args);
Result<CalculateTimeResult> calculateTime(const actionManager& am, std::string_view uid, const CalculateTimeArgs& args);

}  // namespace taskwren::mcpserver
