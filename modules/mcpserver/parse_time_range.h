#pragma once
// parse_time_range: an agent's reading of a user's time words turned into an
// absolute range in the caller's zone. Flat slots (unit, offset, weekday,
// part of day, clock) resolve by fixed calendar rules; a raw phrase goes to
// the user's LLM endpoint and, when that fails, to a fixed phrase table.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "modules/deadlinepredict/call_context.h"

namespace taskwren::mcpserver {

class actionManager;

struct ParseTimeRangeArgs {
  std::string Unit;                   // "unit"
  int64_t Offset = 0;                 // "offset"
  int64_t Weekday = 0;                // "weekday": 1 Monday .. 7 Sunday, 0 none
  std::string PartOfDay;              // "part_of_day"
  std::optional<int64_t> Hour;        // "hour"
  std::optional<int64_t> Minute;      // "minute"
  std::string Expression;             // "expression"
  std::string Timezone;               // "timezone"

  void applyRequestTimezone(std::string_view zone);
  void BindJSON(json::FieldBinder& b) {
    b.Field("unit", Unit);
    b.Field("offset", Offset);
    b.Field("weekday", Weekday);
    b.Field("part_of_day", PartOfDay);
    b.Field("hour", Hour);
    b.Field("minute", Minute);
    b.Field("expression", Expression);
    b.Field("timezone", Timezone);
  }
};

// The tool's output, and the JSON the LLM is asked to answer with.
struct ParseTimeRangeResult {
  std::string StartTime;  // YYYY-MM-DD HH:MM:SS
  std::string EndTime;
  std::string StartDate;  // YYYY-MM-DD
  std::string EndDate;
  std::string Description;

  void WriteJSON(json::Writer& w) const;
  void BindJSON(json::FieldBinder& b) {
    b.Field("start_time", StartTime);
    b.Field("end_time", EndTime);
    b.Field("start_date", StartDate);
    b.Field("end_date", EndDate);
    b.Field("description", Description);
  }
  bool operator==(const ParseTimeRangeResult&) const = default;
};

// --- flat slots ----------------------------------------------------------------

// "day", "week" or "month" from the accepted words (trimmed, lower-cased); "" otherwise.
std::string normalizeParseTimeUnit(std::string_view unit);
// "morning", "noon", "afternoon" or "evening" from the accepted words; "" otherwise.
std::string normalizeParseTimePartOfDay(std::string_view part);

struct partOfDayWindow {
  int startHour, startMin, startSec;
  int endHour, endMin, endSec;
};
// The four windows by normalised part, built once.
const std::map<std::string, partOfDayWindow, std::less<>>& partOfDayWindows();

struct ParseTimeDateRange {
  absl::Time start;
  absl::Time end;
  bool singleDay = false;
};

// The range of the normalised unit n = offset units from now, in the zone.
// "不支持的 unit: %s" for any other unit; offsets that leave the years
// 1..9999 are refused rather than wrapped.
Result<ParseTimeDateRange> resolveParseTimeDateRange(absl::Time now, absl::TimeZone zone, std::string_view unit,
                                                     int64_t offset, int64_t weekday);
// The 24-hour hour for an hour said with a normalised part of day.
Result<int64_t> normalizeParseTimeClock(int64_t hour, std::string_view part);
// "下周周五", "明天下午", "今天晚上08:00", ...
std::string buildFlatTimeDescription(std::string_view unit, int64_t offset, int64_t weekday, std::string_view part,
                                     std::optional<int64_t> hour, std::optional<int64_t> minute);

// Day boundaries of t as seen in the zone.
absl::Time truncateParseTimeDate(absl::Time t, absl::TimeZone zone);
absl::Time startOfParseTimeDay(absl::Time t, absl::TimeZone zone);
absl::Time endOfParseTimeDay(absl::Time t, absl::TimeZone zone);    // 23:59:59, no fraction
absl::Time startOfParseTimeWeek(absl::Time t, absl::TimeZone zone);  // Monday 00:00:00
absl::Time firstDayOfParseTimeMonth(absl::Time t, absl::TimeZone zone);

// --- expression path --------------------------------------------------------------

// The most of an LLM answer that is read; a chat completion for one phrase
// is a few hundred bytes.
inline constexpr size_t kTimeRangeLLMMaxResponseBytes = 1 << 20;
// The most of an LLM error body or content that is quoted in an error text.
inline constexpr size_t kTimeRangeLLMQuoteBytes = 2048;

struct TimeRangeLLMPrompts {
  std::string system;
  std::string user;
};
// The fixed system prompt and the user prompt with the current time in the
// zone and the trimmed phrase.
TimeRangeLLMPrompts buildTimeRangeLLMPrompts(absl::Time now, absl::TimeZone zone, std::string_view expression);
// The fixed system prompt alone.
const std::string& timeRangeLLMSystemPrompt();

// The chat-completions request body for the model and the prompts.
std::string buildTimeRangeLLMRequestBody(std::string_view model, const TimeRangeLLMPrompts& prompts);

// An answer is used only when both times read as YYYY-MM-DD HH:MM:SS and both
// dates as YYYY-MM-DD, each a real calendar value.
Status validateTimeRangeResult(const ParseTimeRangeResult& r);

// parse_time_range: the flat slots first, else (or when they fail) the
// expression by the LLM, else by the fixed phrases.
Result<ParseTimeRangeResult> parseTimeRange(const actionManager& am, std::string_view uid,
                                            const ParseTimeRangeArgs& args);
Result<ParseTimeRangeResult> parseTimeRangeFromFlatArgs(const actionManager& am, absl::Time now, absl::TimeZone zone,
                                                        const ParseTimeRangeArgs& args);
Result<ParseTimeRangeResult> parseTimeRangeByExpression(const actionManager& am, const exec::CallContext& ctx,
                                                        std::string_view uid, absl::Time now, absl::TimeZone zone,
                                                        std::string_view expression);
Result<ParseTimeRangeResult> callLLMForTimeRange(const actionManager& am, const exec::CallContext& ctx,
                                                 std::string_view uid, std::string_view systemPrompt,
                                                 std::string_view userPrompt);
Result<ParseTimeRangeResult> parseTimeRangeFallback(const actionManager& am, absl::Time now, absl::TimeZone zone,
                                                    std::string_view expression);

}  // namespace taskwren::mcpserver
