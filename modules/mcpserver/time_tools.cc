/*
 * Implements the two clock tools. getCurrentTime reads the action manager's clock and renders it
 * as civil time in a zone, and calculateTime parses two time strings in the request's zone and
 * splits their difference into days, hours and minutes. Zones go through LoadTimezoneLocation,
 * which falls back to a location instead of failing, so neither tool fails on a bad zone name. The
 * applyRequestTimezone hooks let the call wrapper fill a blank zone field from the request before
 * the tool runs. The WriteJSON methods fix the key order of each result.
 */
#include "modules/mcpserver/time_tools.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <array>
#include <limits>

#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

log::Logger& logger() { return log::Named("mcpserver"); }

void fillBlankZone(std::string& field, std::string_view zone) {
  // Only a blank field is replaced, so a zone given in the arguments wins over the request's. The
  // request zone is stored trimmed.
  if (text::TrimSpace(field).empty()) field = std::string(text::TrimSpace(zone));
}

// The span as a signed count of nanoseconds, clamped to the 64-bit range.
int64_t clampedNanos(absl::Duration d) {
  // The span between the parser's extreme years exceeds the int64 nanosecond range. Saturating at
  // either end keeps such spans finite, for example 106751 days 23 hours 47 minutes.
  if (d >= absl::Nanoseconds(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (d <= absl::Nanoseconds(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return absl::ToInt64Nanoseconds(d);
}

}  // namespace

std::string_view chineseWeekday(int weekday_from_sunday) {
  static constexpr std::array<std::string_view, 7> kNames = {"星期日", "星期一", "星期二", "星期三",
                                                              "星期四", "星期五", "星期六"};
  // The modulo maps 7 back to index 0, which is Sunday.
  return kNames[static_cast<size_t>(weekday_from_sunday % 7)];
}

void GetCurrentTimeArgs::applyRequestTimezone(std::string_view zone) { fillBlankZone(Timezone, zone); }
void CalculateTimeArgs::applyRequestTimezone(std::string_view zone) { fillBlankZone(RequestTimezone, zone); }

// The field order here is the key order the tests compare against.
void GetCurrentTimeResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("current_time", CurrentTime);
  w.Field("timestamp", Timestamp);
  w.Field("date", Date);
  w.Field("time", Time);
  w.Field("weekday", Weekday);
  w.Field("year", Year);
  w.Field("month", Month);
  w.Field("day", Day);
  w.EndObject();
}

void CalculateTimeResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("start_time", StartTime);
  w.Field("end_time", EndTime);
  w.Field("duration_days", DurationDays);
  w.Field("duration_hours", DurationHours);
  w.Field("duration_minutes", DurationMinutes);
  w.Field("total_hours", TotalHours);
  w.Field("total_minutes", TotalMinutes);
  w.Field("is_negative", IsNegative);
  w.EndObject();
}

Result<GetCurrentTimeResult> getCurrentTime(const actionManager& am, std::string_view uid, const GetCurrentTimeArgs& args) {
  logger().Info("[Action] 调用获取当前时间", {{"method", "getCurrentTime"}, {"uid", uid}, {"timezone", args.Timezone}});
  // An empty or unknown name still yields a location through the loader's fallback, so this step
  // cannot fail.
  const tools::TimezoneLocation loc = tools::LoadTimezoneLocation(args.Timezone);
  // now() goes through the manager's clock, which tests replace with a fixed time.
  const absl::Time t = am.now().instant;
  const absl::CivilSecond cs = absl::ToCivilSecond(t, loc.zone);
  GetCurrentTimeResult r;
  r.CurrentTime = absl::FormatCivilTime(cs);  // YYYY-MM-DDTHH:MM:SS
  // Position 10 is the 'T' of a four-digit-year timestamp. Replacing it with a space gives the
  // display form, and Date and Time are then the halves on either side of it.
  r.CurrentTime[10] = ' ';
  r.Timestamp = absl::ToUnixSeconds(t);
  r.Date = r.CurrentTime.substr(0, 10);
  r.Time = r.CurrentTime.substr(11);
  // absl numbers Monday 0 through Sunday 6, and adding one modulo 7 makes Sunday 0, the order
  // chineseWeekday expects. For example, Tuesday 1 becomes 2, which is 星期二.
  r.Weekday = std::string(chineseWeekday((static_cast<int>(absl::GetWeekday(absl::CivilDay(cs))) + 1) % 7));
  r.Year = cs.year();
  r.Month = cs.month();
  r.Day = cs.day();
  logger().Info("[Action] 获取当前时间成功", {{"current_time", r.CurrentTime}, {"weekday", r.Weekday}});
  return r;
}

Result<CalculateTimeResult> calculateTime(const actionManager& am, std::string_view uid, const CalculateTimeArgs& args) {
  logger().Info("[Action] 调用计算时间跨度", {{"method", "calculateTime"},
                                               {"uid", uid},
                                               {"start_time", args.StartTime},
                                               {"end_time", args.EndTime}});
  // The zone is loaded before the blank check so both strings parse in the same location.
  const tools::TimezoneLocation loc = tools::LoadTimezoneLocation(args.RequestTimezone);
  // A blank text would parse as the zero time and give a span of two
  // thousand years; it counts as missing.
  if (text::TrimSpace(args.StartTime).empty() || text::TrimSpace(args.EndTime).empty()) {
    return Fail("start_time 和 end_time 不能为空");
  }
  // Both strings parse in the one zone, and the span is a difference of instants. A civil day that
  // loses an hour to daylight saving therefore measures 23 hours.
  auto start = parseTimeString(args.StartTime, loc.zone);
  if (!start) return Fail(Error::WrapText("start_time 格式错误: " + start.error().message(), start.error()));
  auto end = parseTimeString(args.EndTime, loc.zone);
  if (!end) return Fail(Error::WrapText("end_time 格式错误: " + end.error().message(), end.error()));

  const int64_t span = clampedNanos(end->instant - start->instant);
  // The magnitude in unsigned arithmetic: the smallest span has no signed
  // opposite.
  const uint64_t magnitude = span < 0 ? uint64_t(0) - static_cast<uint64_t>(span) : static_cast<uint64_t>(span);
  // Integer division truncates: a span of 59 seconds yields 0 minutes. For a span of 37h45m,
  // total_minutes is 2265, total_hours is 37, days is 1, hours is 13 and minutes is 45.
  constexpr uint64_t kNanosPerMinute = 60'000'000'000ULL;
  constexpr uint64_t kNanosPerHour = 60 * kNanosPerMinute;
  const uint64_t total_hours = magnitude / kNanosPerHour;
  const uint64_t total_minutes = magnitude / kNanosPerMinute;

  CalculateTimeResult r;
  r.StartTime = args.StartTime;
  r.EndTime = args.EndTime;
  r.IsNegative = span < 0;
  // The magnitude is at most 2^63 nanoseconds, so the hour and minute counts fit in int64.
  r.TotalHours = static_cast<int64_t>(total_hours);
  r.TotalMinutes = static_cast<int64_t>(total_minutes);
  r.DurationDays = static_cast<int64_t>(total_hours / 24);
  r.DurationHours = static_cast<int64_t>(total_hours % 24);
  r.DurationMinutes = static_cast<int64_t>(total_minutes % 60);
  logger().Info("[Action] 计算时间跨度成功", {{"result", json::Marshal(r)}});
  return r;
}

}  // namespace taskwren::mcpserver
