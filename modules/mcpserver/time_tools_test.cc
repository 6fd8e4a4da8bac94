/*
 * Tests the clock tools with a fixed clock and known zones. At parses RFC 3339 text, and Clocked
 * builds an actionManager whose nowFunc returns that instant, so getCurrentTime is deterministic.
 * The cases check per-zone rendering, the fallback to the server's zone, the Sunday-first weekday
 * mapping, span splitting across daylight-saving changes, clamping, truncation, error messages
 * with their causes, and the JSON key order of the result.
 */
#include "modules/mcpserver/time_tools.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "libs/json/json.h"
#include "modules/mcpserver/action_manager.h"

namespace taskwren::mcpserver {
namespace {

timeutil::Time At(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  // A bad literal records a failure but returns a default time, so the remaining checks still run.
  return t.value_or(timeutil::Time{});
}

actionManager Clocked(timeutil::Time now) {
  actionManager am;
  // The lambda captures the instant by value, so the manager stays valid after `now` goes away.
  am.nowFunc = [now] { return now; };
  return am;
}

// The same instant lands on a different date and weekday per zone, while the timestamp stays the
// same. An unknown name and an empty name both render in the server's zone, one hour ahead of UTC
// here.
TEST(GetCurrentTime, ZonesAndFields) {
  const actionManager am = Clocked(At("2026-03-10T01:30:00Z"));
  struct Case {
    std::string zone, json;
  };
  // The server's zone in this binary is Europe/Berlin.
  const std::vector<Case> cases = {
      {"Asia/Shanghai",
       R"({"current_time":"2026-03-10 09:30:00","timestamp":1773106200,"date":"2026-03-10","time":"09:30:00",)"
       R"("weekday":"星期二","year":2026,"month":3,"day":10})"},
      {"America/Los_Angeles",
       R"({"current_time":"2026-03-09 18:30:00","timestamp":1773106200,"date":"2026-03-09","time":"18:30:00",)"
       R"("weekday":"星期一","year":2026,"month":3,"day":9})"},
      {"Nowhere/Land",
       R"({"current_time":"2026-03-10 02:30:00","timestamp":1773106200,"date":"2026-03-10","time":"02:30:00",)"
       R"("weekday":"星期二","year":2026,"month":3,"day":10})"},
      {"",
       R"({"current_time":"2026-03-10 02:30:00","timestamp":1773106200,"date":"2026-03-10","time":"02:30:00",)"
       R"("weekday":"星期二","year":2026,"month":3,"day":10})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.zone);
    GetCurrentTimeArgs args;
    args.Timezone = tc.zone;
    auto r = getCurrentTime(am, "u", args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(json::Marshal(*r), tc.json);
  }
}

// The dates reach both ends of the mapping, including Sunday, which wraps from absl's 6 to 0.
TEST(GetCurrentTime, SundayIsFirst) {
  GetCurrentTimeArgs args;
  args.Timezone = "UTC";
  const std::vector<std::pair<std::string, std::string>> days = {
      {"2026-03-08T12:00:00Z", "星期日"}, {"2026-03-09T12:00:00Z", "星期一"}, {"2026-03-13T12:00:00Z", "星期五"},
      {"2026-03-14T12:00:00Z", "星期六"}};
  for (const auto& [when, want] : days) {
    auto r = getCurrentTime(Clocked(At(when)), "u", args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Weekday, want) << when;
  }
}

// These are the six numeric and sign fields of CalculateTimeResult, in the order ExpectSpan
// compares them.
struct Span {
  int64_t days, hours, minutes, total_hours, total_minutes;
  bool negative;
};

void ExpectSpan(const CalculateTimeResult& r, const Span& s) {
  EXPECT_EQ(r.DurationDays, s.days);
  EXPECT_EQ(r.DurationHours, s.hours);
  EXPECT_EQ(r.DurationMinutes, s.minutes);
  EXPECT_EQ(r.TotalHours, s.total_hours);
  EXPECT_EQ(r.TotalMinutes, s.total_minutes);
  EXPECT_EQ(r.IsNegative, s.negative);
}

TEST(CalculateTime, Spans) {
  const actionManager am;
  struct Case {
    std::string start, end, zone;
    Span want;
  };
  // Swapping the ends keeps the magnitude and sets only the sign. Date-only text parses as
  // midnight, and "08:00" equals "08:00:00". Seconds are truncated, so 59 seconds count as 0
  // minutes. The daylight-saving days measure 23 and 25 hours. The extreme years clamp to 2^63-1
  // nanoseconds in both directions.
  const std::vector<Case> cases = {
      {"2026-03-01", "2026-03-02 13:45", "Asia/Shanghai", {1, 13, 45, 37, 2265, false}},
      {"2026-03-02 13:45", "2026-03-01", "Asia/Shanghai", {1, 13, 45, 37, 2265, true}},
      {"2026-03-01 08:00:00", "2026-03-01 08:00", "", {0, 0, 0, 0, 0, false}},
      {"2026-03-01 08:00:59", "2026-03-01 08:01:58", "UTC", {0, 0, 0, 0, 0, false}},
      {"2026-03-01 08:00:00", "2026-03-01 08:01:00", "UTC", {0, 0, 1, 0, 1, false}},
      // Berlin moves to summer time on 2026-03-29: that calendar day has 23 hours.
      {"2026-03-29", "2026-03-30", "Europe/Berlin", {0, 23, 0, 23, 1380, false}},
      {"2026-10-25", "2026-10-26", "Europe/Berlin", {1, 1, 0, 25, 1500, false}},
      // The same dates in a zone without daylight saving.
      {"2026-03-29", "2026-03-30", "Asia/Shanghai", {1, 0, 0, 24, 1440, false}},
      // No zone given: the server's zone (Europe/Berlin here).
      {"2026-03-29", "2026-03-30", "", {0, 23, 0, 23, 1380, false}},
      // Beyond the 64-bit nanosecond range: clamped at about 292 years.
      {"0001-01-01", "9999-12-31 23:59:59", "UTC", {106751, 23, 47, 2562047, 153722867, false}},
      {"9999-12-31 23:59:59", "0001-01-01", "UTC", {106751, 23, 47, 2562047, 153722867, true}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.start + " -> " + tc.end + " in " + tc.zone);
    CalculateTimeArgs args;
    args.StartTime = tc.start;
    args.EndTime = tc.end;
    args.RequestTimezone = tc.zone;
    auto r = calculateTime(am, "u", args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ExpectSpan(*r, tc.want);
    EXPECT_EQ(r->StartTime, tc.start);
    EXPECT_EQ(r->EndTime, tc.end);
  }
}

TEST(CalculateTime, Errors) {
  const actionManager am;
  struct Case {
    std::string start, end, message;
  };
  // Whitespace-only input counts as empty. start_time is parsed first, so when both ends are bad
  // only start_time is reported.
  const std::vector<Case> cases = {
      {"", "2026-03-01", "start_time 和 end_time 不能为空"},
      {"2026-03-01", "", "start_time 和 end_time 不能为空"},
      {"   ", "2026-03-01", "start_time 和 end_time 不能为空"},
      {"2026/03/01", "2026-03-02", "start_time 格式错误: 无法解析时间: 2026/03/01"},
      {"2026/03/01", "bad", "start_time 格式错误: 无法解析时间: 2026/03/01"},
      {"2026-03-01", "tomorrow", "end_time 格式错误: 无法解析时间: tomorrow"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.start + " -> " + tc.end);
    CalculateTimeArgs args;
    args.StartTime = tc.start;
    args.EndTime = tc.end;
    auto r = calculateTime(am, "u", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.message);
    if (tc.message.find("格式错误") != std::string::npos) {
      // Format errors keep the parser's own message as their cause.
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_TRUE(r.error().cause()->message().starts_with("无法解析时间: "));
    }
  }
}

TEST(CalculateTime, ResultJSONKeys) {
  CalculateTimeArgs args;
  args.StartTime = "2026-03-01";
  args.EndTime = "2026-03-02 13:45";
  args.RequestTimezone = "UTC";
  auto r = calculateTime(actionManager{}, "u", args);
  ASSERT_TRUE(r.has_value());
  // The keys appear in the order CalculateTimeResult::WriteJSON writes them.
  EXPECT_EQ(json::Marshal(*r),
            R"({"start_time":"2026-03-01","end_time":"2026-03-02 13:45","duration_days":1,"duration_hours":13,)"
            R"("duration_minutes":45,"total_hours":37,"total_minutes":2265,"is_negative":false})");
}

}  // namespace
}  // namespace taskwren::mcpserver
