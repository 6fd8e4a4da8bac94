/*
 * Resolves a time phrase into a start and end range in a time zone, formatted as datetime and date
 * text. There are two paths. Flat slots (unit, offset, weekday, part of day, hour, minute) are
 * computed locally with civil-time arithmetic. A free expression is sent to a chat-completions
 * endpoint, and a small table of exact phrases is the last resort. parseTimeRange tries the flat
 * path first when any slot is set, and uses the expression when no slot is set or the flat path
 * fails. Answers from the endpoint are checked for strict formats, and its API key is scrubbed
 * from every error text that could echo it.
 */
#include "modules/mcpserver/parse_time_range.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "libs/http/client.h"
#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "libs/text/case.h"
#include "libs/text/utf8.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/time_tools.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

log::Logger& logger() { return log::Named("mcpserver"); }

// Years a time text can show; offsets beyond them would wrap or overflow.
constexpr int64_t kMinYear = 1;
constexpr int64_t kMaxYear = 9999;
// Far past any offset that stays inside those years (about 3.65 million days).
constexpr int64_t kMaxOffset = 4'000'000;

std::string lowerTrimmed(std::string_view s) { return text::AsciiLower(text::TrimSpace(s)); }

// Fields are zero-padded, with the year padded to four digits, matching the "YYYY-MM-DD HH:MM:SS"
// form that isDateTimeText accepts.
std::string formatDateTime(absl::Time t, absl::TimeZone zone) {
  const absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year(), c.month(), c.day(), c.hour(), c.minute(),
                     c.second());
}

std::string formatDate(absl::Time t, absl::TimeZone zone) {
  const absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year(), c.month(), c.day());
}

// The date texts come from the same two instants as the datetime texts, so the two always name the
// same days.
ParseTimeRangeResult rangeResult(absl::Time start, absl::Time end, absl::TimeZone zone, std::string description) {
  return {formatDateTime(start, zone), formatDateTime(end, zone), formatDate(start, zone), formatDate(end, zone),
          std::move(description)};
}

absl::Time atDay(absl::CivilDay day, int h, int m, int s, absl::TimeZone zone) {
  return absl::FromCivil(absl::CivilSecond(day.year(), day.month(), day.day(), h, m, s), zone);
}

absl::CivilDay dayOf(absl::Time t, absl::TimeZone zone) { return absl::CivilDay(absl::ToCivilSecond(t, zone)); }

// Monday of the week holding day; Sunday closes the week that began six days before.
absl::CivilDay mondayOf(absl::CivilDay day) {
  // absl numbers Monday as 0 through Sunday as 6, so this is the count of days back to Monday. A
  // Wednesday gives 2, and a Sunday gives 6, which lands on the Monday six days earlier.
  const int from_monday = (static_cast<int>(absl::GetWeekday(day)) - static_cast<int>(absl::Weekday::monday) + 7) % 7;
  return day - from_monday;
}

bool yearInRange(absl::civil_year_t y) { return y >= kMinYear && y <= kMaxYear; }

// 1 is Monday and 7 is Sunday. Any other value, including 0, gives an empty view, which
// buildFlatTimeDescription reads as "no weekday".
std::string_view weekdayName(int64_t weekday) {
  static constexpr std::array<std::string_view, 7> kNames = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  if (weekday < 1 || weekday > 7) return {};
  return kNames[static_cast<size_t>(weekday - 1)];
}

// At most limit bytes of s, cut on a character boundary, marked when cut.
std::string quoteCapped(std::string_view s, size_t limit = kTimeRangeLLMQuoteBytes) {
  // The loop advances one decoded character at a time, at least one byte even on invalid input,
  // and stops before a character would cross limit. The returned text can exceed limit by the
  // length of the marker.
  if (s.size() <= limit) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    const size_t next = end + std::max<size_t>(text::DecodeFirst(s.substr(end)).size, 1);
    if (next > limit) break;
    end = next;
  }
  return std::string(s.substr(0, end)) + "...(truncated)";
}

// The key never leaves in an error text (and so never in a log line), even
// when the endpoint echoes it back.
std::string scrubKey(std::string s, std::string_view key) {
  // An empty key is returned at once: find("") would match at every position and the loop would
  // never stop.
  if (key.empty()) return s;
  // The search resumes three bytes on, just past the inserted "***", so the replacement itself is
  // not searched again.
  for (size_t pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + 3)) s.replace(pos, key.size(), "***");
  return s;
}

Error scrubbed(const Error& e, std::string_view key) {
  // When the key does not occur, the error is returned as is, with its cause kept. Otherwise a new
  // error is built from only the scrubbed message and the kind.
  if (key.empty() || e.message().find(key) == std::string::npos) return e;
  return Error(scrubKey(e.message(), key), e.kind());
}

// Strict "YYYY-MM-DD" / "YYYY-MM-DD HH:MM:SS" with a real calendar value.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  // The caller checks the length beforehand, so the indexes stay inside s. Four digits at most
  // always fit in an int.
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isDateText(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, m) || !digitsAt(s, 8, 2, d)) return false;
  if (y < kMinYear || m < 1 || m > 12 || d < 1) return false;
  // CivilDay normalizes an out-of-range day, so a day such as the 30th of month 02 rolls into the
  // next month. The month check below then rejects it.
  const absl::CivilDay day(y, m, d);
  return day.month() == m && day.day() == d;
}

bool isDateTimeText(std::string_view s) {
  int h, mi, se;
  if (s.size() != 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  if (!isDateText(s.substr(0, 10))) return false;
  if (!digitsAt(s, 11, 2, h) || !digitsAt(s, 14, 2, mi) || !digitsAt(s, 17, 2, se)) return false;
  // Each field is at most two digits. Hours above 23 and minutes or seconds above 59 are refused,
  // so a leap second of 60 fails.
  return h <= 23 && mi <= 59 && se <= 59;
}

// The chat-completions answer, as far as it is read.
struct llmMessage {
  // Only these members are bound: the content of each choice's message.
  std::string Content;
  void BindJSON(json::FieldBinder& b) { b.Field("content", Content); }
};
struct llmChoice {
  llmMessage Message;
  void BindJSON(json::FieldBinder& b) { b.Field("message", Message); }
};
struct llmResponse {
  std::vector<llmChoice> Choices;
  void BindJSON(json::FieldBinder& b) { b.Field("choices", Choices); }
};

// Sent unchanged as the system message of every expression request. Its worked examples assume
// their own current time, and the real one goes in the user message.
const std::string kSystemPrompt = R"(你是一个时间范围解析助手。请结合用户给出的时间表达式和下面提供的当前时间信息，推算出这个表达式所指的具体开始时间和结束时间。

重要规则：
1. 一周从周一开始，到周日结束。
2. 开始时间通常是 00:00:00，结束时间通常是 23:59:59。
3. 如果表达式说的是一个具体时刻（例如"下午3点30分"），start_time 和 end_time 可以相同，都取这个时刻。
4. 必须返回有效的 JSON 格式。
5. 时间格式必须是: YYYY-MM-DD HH:MM:SS
6. 日期格式必须是: YYYY-MM-DD
7. 如果一句话讲的是单个任务、安排或截止事项，只提到"本周"、"这周"或"下周"而没有说周几，即使带着"看能不能"、"试试"、"安排一下"、"推进一下"这类不太确定的说法，也解析为那一周的周一（当天 00:00:00 到 23:59:59）。例如"下周看能不能把季度报告推进一下"解析为下周一。
8. 如果"下周"只出现在修饰语里（例如"关于下周的……"、"和下周相关的……"），而整句话仍然在说一件待办事项，同样解析为下周一。例如"整理一份关于下周出差的行程清单"解析为下周一。
9. "今天"、"明天"、"后天"、"今晚"这类日期锚点后面直接跟着一个动作时，即使没有"截止"、"到期"、"之前"等字眼，也用这个锚点确定日期；后面由"同时"、"另外"、"并且"、"顺便"、"还要注意"引出的补充内容沿用同一个锚点，不要另算日期。
10. 有"今天晚上"、"今晚"、"晚上"这类时间锚点时，"回家"、"回去"、"到家后"、"回家后"、"回去后"这些居家场景词只是在交代场景，不改变日期。

返回格式示例：
{
  "start_time": "2026-01-13 00:00:00",
  "end_time": "2026-01-13 23:59:59",
  "start_date": "2026-01-13",
  "end_date": "2026-01-13",
  "description": "今天"
}

常见表达式示例：
（以下示例假设当前时间是 2026-01-13 10:00:00，星期二）
- "今天" → 2026-01-13 00:00:00 至 2026-01-13 23:59:59
- "昨天" → 2026-01-12 00:00:00 至 2026-01-12 23:59:59
- "本周" → 2026-01-12 00:00:00 至 2026-01-18 23:59:59
- "上周" → 2026-01-05 00:00:00 至 2026-01-11 23:59:59
- "本月" → 2026-01-01 00:00:00 至 2026-01-31 23:59:59
- "最近7天" → 2026-01-06 00:00:00 至 2026-01-13 10:00:00（从七天前的零点到现在）
- "三周前的周日" → 2025-12-28 00:00:00 至 2025-12-28 23:59:59
- "三天后下午3点30分" → 2026-01-16 15:30:00 至 2026-01-16 15:30:00
- "下周看能不能把季度报告推进一下" → 2026-01-19 00:00:00 至 2026-01-19 23:59:59
- "整理一份关于下周出差的行程清单" → 2026-01-19 00:00:00 至 2026-01-19 23:59:59
- "今天把晴空日历的主题色改成蓝色，同时要注意别影响深色模式" → 2026-01-13 00:00:00 至 2026-01-13 23:59:59
- "今天晚上回家升级小鹿笔记" → 2026-01-13 18:00:00 至 2026-01-13 23:59:59
- "春节前后" → 按农历春节推算：2026 年春节是 2 月 17 日，取前后各一周，2026-02-10 00:00:00 至 2026-02-24 23:59:59
- "国庆期间" → 2026-10-01 00:00:00 至 2026-10-07 23:59:59

请严格按照 JSON 格式输出，不要添加任何其他文字说明。)";

}  // namespace

// --- records -------------------------------------------------------------------

void ParseTimeRangeArgs::applyRequestTimezone(std::string_view zone) {
  // An explicit time zone in the arguments wins. Only a blank one takes the request's zone,
  // trimmed.
  if (text::TrimSpace(Timezone).empty()) Timezone = std::string(text::TrimSpace(zone));
}

void ParseTimeRangeResult::WriteJSON(json::Writer& w) const {
  // All five members are always written, even when empty.
  w.BeginObject();
  w.Field("start_time", StartTime);
  w.Field("end_time", EndTime);
  w.Field("start_date", StartDate);
  w.Field("end_date", EndDate);
  w.Field("description", Description);
  w.EndObject();
}

// --- words and windows ------------------------------------------------------------

std::string normalizeParseTimeUnit(std::string_view unit) {
  // Lowercasing affects only the ASCII words. An empty result means the unit is unsupported, and
  // the callers turn that into an error.
  const std::string u = lowerTrimmed(unit);
  if (u == "day" || u == "date" || u == "天" || u == "日") return "day";
  if (u == "week" || u == "周" || u == "星期") return "week";
  if (u == "month" || u == "月") return "month";
  return {};
}

std::string normalizeParseTimePartOfDay(std::string_view part) {
  const std::string p = lowerTrimmed(part);
  if (p == "morning" || p == "am" || p == "上午" || p == "早上" || p == "清晨") return "morning";
  if (p == "noon" || p == "midday" || p == "中午") return "noon";
  if (p == "afternoon" || p == "pm" || p == "下午") return "afternoon";
  // These words only choose the evening window. The day itself still comes from unit and offset.
  if (p == "evening" || p == "night" || p == "晚上" || p == "今晚" || p == "明晚") return "evening";
  return {};
}

const std::map<std::string, partOfDayWindow, std::less<>>& partOfDayWindows() {
  // The windows run back to back from 06:00:00 to 23:59:59, each end inclusive to the second.
  // Nothing covers the hours before 06:00.
  static const std::map<std::string, partOfDayWindow, std::less<>> kWindows = {
      {"morning", {6, 0, 0, 11, 59, 59}},
      {"noon", {12, 0, 0, 13, 59, 59}},
      {"afternoon", {14, 0, 0, 17, 59, 59}},
      {"evening", {18, 0, 0, 23, 59, 59}},
  };
  return kWindows;
}

// --- day functions ----------------------------------------------------------------

absl::Time truncateParseTimeDate(absl::Time t, absl::TimeZone zone) { return atDay(dayOf(t, zone), 0, 0, 0, zone); }
absl::Time startOfParseTimeDay(absl::Time t, absl::TimeZone zone) { return truncateParseTimeDate(t, zone); }
absl::Time endOfParseTimeDay(absl::Time t, absl::TimeZone zone) { return atDay(dayOf(t, zone), 23, 59, 59, zone); }
absl::Time startOfParseTimeWeek(absl::Time t, absl::TimeZone zone) {
  return atDay(mondayOf(dayOf(t, zone)), 0, 0, 0, zone);
}
absl::Time firstDayOfParseTimeMonth(absl::Time t, absl::TimeZone zone) {
  // Converting to CivilMonth drops the day and time, so CivilDay(month) is the 1st of that month.
  const absl::CivilMonth month(absl::ToCivilSecond(t, zone));
  return atDay(absl::CivilDay(month), 0, 0, 0, zone);
}

// --- flat slots ----------------------------------------------------------------------

Result<ParseTimeDateRange> resolveParseTimeDateRange(absl::Time now, absl::TimeZone zone, std::string_view unit,
                                                     int64_t offset, int64_t weekday) {
  // unit must already be normalized by normalizeParseTimeUnit. The raw words are not accepted
  // here.
  if (unit != "day" && unit != "week" && unit != "month") return Fail(fmt::format("不支持的 unit: {}", unit));
  const auto outOfRange = [offset] { return Fail(fmt::format("offset 超出支持的时间范围: {}", offset)); };
  // The offset is bounded before any arithmetic, so offset * 7 and the civil additions below
  // cannot overflow.
  if (offset > kMaxOffset || offset < -kMaxOffset) return outOfRange();
  const absl::CivilDay today = dayOf(now, zone);

  absl::CivilDay first, last;
  bool single = false;
  if (unit == "day") {
    first = last = today + offset;
    single = true;
  } else if (unit == "week") {
    // The offset counts whole weeks from this week's Monday. A weekday of 1 to 7, already checked
    // by the caller, picks one day of that week.
    const absl::CivilDay monday = mondayOf(today) + offset * 7;
    if (weekday != 0) {
      first = last = monday + (weekday - 1);
      single = true;
    } else {
      first = monday;
      last = monday + 6;
    }
  } else {
    const absl::CivilMonth month = absl::CivilMonth(today) + offset;
    first = absl::CivilDay(month);
    // The last day is the day before the 1st of the next month, so month lengths and leap years
    // come out right. An offset of 1 from any January day gives February 1st through February's
    // last day.
    last = absl::CivilDay(month + 1) - 1;
  }
  // Both ends are checked because a week can straddle a year boundary.
  if (!yearInRange(first.year()) || !yearInRange(last.year())) return outOfRange();
  // singleDay tells the caller whether a part of day or a clock time may be laid on the range.
  return ParseTimeDateRange{atDay(first, 0, 0, 0, zone), atDay(last, 23, 59, 59, zone), single};
}

// Reads a 12-hour clock by part of day. For example, 3 in the afternoon becomes 15, 12 in the
// morning becomes 0, and 12 at noon or in the evening stays 12. Hours outside 1 to 11 (1 to 10 for
// noon) are kept as 24-hour values. An empty part keeps the hour unchanged.
Result<int64_t> normalizeParseTimeClock(int64_t hour, std::string_view part) {
  if (part.empty()) return hour;
  if (part == "morning") return hour == 12 ? 0 : hour;
  if (part == "noon") return hour >= 1 && hour <= 10 ? hour + 12 : hour;
  if (part == "afternoon" || part == "evening") return hour >= 1 && hour <= 11 ? hour + 12 : hour;
  return Fail(fmt::format("不支持的 part_of_day: {}", part));
}

std::string buildFlatTimeDescription(std::string_view unit, int64_t offset, int64_t weekday, std::string_view part,
                                     std::optional<int64_t> hour, std::optional<int64_t> minute) {
  std::string out;
  if (unit == "day") {
    switch (offset) {
      case -1: out = "昨天"; break;
      case 0: out = "今天"; break;
      case 1: out = "明天"; break;
      case 2: out = "后天"; break;
      // For example, an offset of -3 gives "3天前" and 5 gives "5天后".
      default: out = offset < 0 ? fmt::format("{}天前", -offset) : fmt::format("{}天后", offset);
    }
  } else if (unit == "week") {
    const std::string_view day = weekdayName(weekday);
    if (day.empty()) {
      switch (offset) {
        case -1: out = "上周"; break;
        case 0: out = "本周"; break;
        case 1: out = "下周"; break;
        default: out = offset < 0 ? fmt::format("{}周前", -offset) : fmt::format("{}周后", offset);
      }
    } else {
      switch (offset) {
        case -1: out = fmt::format("上周{}", day); break;
        case 0: out = fmt::format("本周{}", day); break;
        case 1: out = fmt::format("下周{}", day); break;
        default: out = offset < 0 ? fmt::format("{}周前的{}", -offset, day) : fmt::format("{}周后的{}", offset, day);
      }
    }
  } else if (unit == "month") {
    switch (offset) {
      case -1: out = "上月"; break;
      case 0: out = "本月"; break;
      case 1: out = "下月"; break;
      default: out = offset < 0 ? fmt::format("{}个月前", -offset) : fmt::format("{}个月后", offset);
    }
  }
  // A part of day is appended after the day or week text, and the clock follows as HH:MM, with
  // minute 0 when it is absent.
  if (part == "morning") out += "上午";
  else if (part == "noon") out += "中午";
  else if (part == "afternoon") out += "下午";
  else if (part == "evening") out += "晚上";
  if (hour) out += fmt::format("{:02d}:{:02d}", *hour, minute.value_or(0));
  return out;
}

Result<ParseTimeRangeResult> parseTimeRangeFromFlatArgs(const actionManager& am, absl::Time now, absl::TimeZone zone,
                                                        const ParseTimeRangeArgs& args) {
  const std::string unit = normalizeParseTimeUnit(args.Unit);
  // The checks run in a fixed order: unit, weekday, minute without hour, and part of day, all
  // before any range is computed.
  if (unit.empty()) return Fail("unit 不能为空，且必须是 day/week/month");
  if (args.Weekday != 0 && unit != "week") return Fail("weekday 仅支持 unit=week");
  if (args.Weekday < 0 || args.Weekday > 7) return Fail("weekday 必须在 1 到 7 之间");
  if (args.Minute && !args.Hour) return Fail("minute 不能单独提供，必须和 hour 一起使用");
  const std::string part = normalizeParseTimePartOfDay(args.PartOfDay);
  // A blank part means no part, but a nonblank word that does not normalize is an error rather
  // than being ignored.
  if (part.empty() && !text::TrimSpace(args.PartOfDay).empty()) {
    return Fail(fmt::format("不支持的 part_of_day: {}", args.PartOfDay));
  }
  auto range = resolveParseTimeDateRange(now, zone, unit, args.Offset, args.Weekday);
  if (!range) return Fail(range.error());
  // A part of day or a clock time can refine only a single day. A whole week or month with either
  // is refused.
  if ((!part.empty() || args.Hour || args.Minute) && !range->singleDay) {
    return Fail("只有单日范围才支持叠加时段或具体时刻");
  }
  absl::Time start = range->start;
  absl::Time end = range->end;
  // For a single-day range, start and end fall on the same day, so the day of start serves both.
  const absl::CivilDay day = dayOf(start, zone);
  // The window applies only without an hour. With an hour, the part instead shifts the hour to its
  // 12-hour reading.
  if (!part.empty() && !args.Hour) {
    const partOfDayWindow& w = partOfDayWindows().at(part);
    start = atDay(day, w.startHour, w.startMin, w.startSec, zone);
    end = atDay(day, w.endHour, w.endMin, w.endSec, zone);
  }
  if (args.Hour) {
    // The hour is range-checked before it is normalized. For example, hour 3, part "afternoon" and
    // minute 30 give 15:30:00 for both start and end.
    if (*args.Hour > 23 || *args.Hour < 0) return Fail("hour 必须在 0 到 23 之间");
    const int64_t minute = args.Minute.value_or(0);
    if (minute > 59 || minute < 0) return Fail("minute 必须在 0 到 59 之间");
    auto hour = normalizeParseTimeClock(*args.Hour, part);
    if (!hour) return Fail(hour.error());
    start = end = atDay(day, static_cast<int>(*hour), static_cast<int>(minute), 0, zone);
  }
  const std::string_view expression = text::TrimSpace(args.Expression);
  // The caller's own expression text, when present, becomes the description even though the flat
  // slots produced the range.
  std::string description = !expression.empty() ? std::string(expression)
                                                 : buildFlatTimeDescription(unit, args.Offset, args.Weekday, part,
                                                                            args.Hour, args.Minute);
  return rangeResult(start, end, zone, std::move(description));
}

// --- the handler ------------------------------------------------------------------------

Result<ParseTimeRangeResult> parseTimeRange(const actionManager& am, std::string_view uid, const ParseTimeRangeArgs& args) {
  logger().Info("[Action] 调用解析时间范围", {{"method", "parseTimeRange"},
                                               {"uid", uid},
                                               {"unit", args.Unit},
                                               {"offset", args.Offset},
                                               {"weekday", args.Weekday},
                                               {"part_of_day", args.PartOfDay},
                                               {"expression", args.Expression}});
  // The zone comes from args.Timezone, which applyRequestTimezone may already have filled from the
  // request.
  const tools::TimezoneLocation loc = tools::LoadTimezoneLocation(args.Timezone);
  // The clock comes from the manager's now, which tests can fix.
  const absl::Time t = am.now().instant;
  // A nonzero offset alone does not count as a flat slot, because it cannot be told apart from the
  // default of 0 without a unit.
  const bool hasFlat = !text::TrimSpace(args.Unit).empty() || !text::TrimSpace(args.PartOfDay).empty() ||
                       args.Weekday != 0 || args.Hour.has_value() || args.Minute.has_value();
  const bool hasExpression = !text::TrimSpace(args.Expression).empty();
  // The expression path has no deadline of its own; the LLM call has its limit.
  const exec::CallContext ctx;
  const auto byExpression = [&]() -> Result<ParseTimeRangeResult> {
    auto r = parseTimeRangeByExpression(am, ctx, uid, t, loc.zone, args.Expression);
    if (r) {
      logger().Info("[Action] 使用 expression fallback 解析时间范围成功",
                    {{"start_time", r->StartTime}, {"end_time", r->EndTime}, {"description", r->Description}});
    }
    return r;
  };

  // With no slots set, the expression is the only path, and it is required.
  if (!hasFlat) {
    if (!hasExpression) return Fail("parse_time_range 至少需要提供扁平槽位或 expression");
    return byExpression();
  }
  auto flat = parseTimeRangeFromFlatArgs(am, t, loc.zone, args);
  if (flat) {
    logger().Info("[Action] 使用扁平槽位解析时间范围成功",
                  {{"start_time", flat->StartTime}, {"end_time", flat->EndTime}, {"description", flat->Description}});
    return flat;
  }
  // When the flat path fails and no expression was given, the flat error is returned unchanged.
  if (!hasExpression) {
    logger().Warn("[Action] 扁平槽位解析失败，且没有 expression 可回退", {{"err", flat.error()}});
    return flat;
  }
  logger().Warn("[Action] 扁平槽位解析失败，尝试 expression fallback",
                {{"err", flat.error()}, {"expression", args.Expression}});
  auto fallback = byExpression();
  if (fallback) return fallback;
  // Both messages are joined, and the flat error is kept as the cause.
  return Fail(Error::WrapText(flat.error().message() + "; fallback failed: " + fallback.error().message(),
                              flat.error()));
}

// --- expression path ------------------------------------------------------------------------

const std::string& timeRangeLLMSystemPrompt() { return kSystemPrompt; }

TimeRangeLLMPrompts buildTimeRangeLLMPrompts(absl::Time now, absl::TimeZone zone, std::string_view expression) {
  const absl::CivilSecond c = absl::ToCivilSecond(now, zone);
  const std::string full = formatDateTime(now, zone);
  // Renumbers the weekday so that Sunday is 0, Monday 1, and so on through Saturday 6, which is
  // the index passed to chineseWeekday.
  const int from_sunday = (static_cast<int>(absl::GetWeekday(absl::CivilDay(c))) + 1) % 7;
  std::string user;
  user += "当前时间信息：\n";
  user += fmt::format("- 完整时间: {}\n", full);
  // The formatted text has a fixed layout: its first ten characters are the date, and from index
  // 11 on is the clock.
  user += fmt::format("- 日期: {}\n", full.substr(0, 10));
  user += fmt::format("- 时间: {}\n", full.substr(11));
  user += fmt::format("- 年份: {}\n", c.year());
  user += fmt::format("- 月份: {}\n", c.month());
  user += fmt::format("- 日: {}\n", c.day());
  user += fmt::format("- 星期: {}\n", chineseWeekday(from_sunday));
  user += fmt::format("- 时间戳: {}\n", absl::ToUnixSeconds(now));
  user += "\n";
  user += fmt::format("用户的时间表达式: \"{}\"\n", text::TrimSpace(expression));
  user += "\n";
  user += "请解析这个时间表达式，返回对应的时间范围。";
  return {kSystemPrompt, std::move(user)};
}

std::string buildTimeRangeLLMRequestBody(std::string_view model, const TimeRangeLLMPrompts& prompts) {
  json::Writer w;
  w.BeginObject();
  w.Field("model", model);
  w.Key("messages").BeginArray();
  w.BeginObject().Field("role", "system").Field("content", prompts.system).EndObject();
  w.BeginObject().Field("role", "user").Field("content", prompts.user).EndObject();
  w.EndArray();
  // A low temperature is used, and the response_format object asks the endpoint for a JSON object
  // reply.
  w.Field("temperature", 0.1);
  w.Key("response_format").BeginObject().Field("type", "json_object").EndObject();
  w.EndObject();
  return w.Take();
}

// Checks only the text formats of the four values. It does not check that start comes before end
// or that the dates match the times. A bad value is quoted in the message, capped at 64 bytes.
Status validateTimeRangeResult(const ParseTimeRangeResult& r) {
  const std::pair<std::string_view, const std::string*> times[] = {{"start_time", &r.StartTime},
                                                                   {"end_time", &r.EndTime}};
  for (const auto& [key, value] : times) {
    if (!isDateTimeText(*value)) {
      return Fail(fmt::format("LLM 返回的 {} 不是 YYYY-MM-DD HH:MM:SS: {}", key, quoteCapped(*value, 64)));
    }
  }
  const std::pair<std::string_view, const std::string*> dates[] = {{"start_date", &r.StartDate},
                                                                   {"end_date", &r.EndDate}};
  for (const auto& [key, value] : dates) {
    if (!isDateText(*value)) {
      return Fail(fmt::format("LLM 返回的 {} 不是 YYYY-MM-DD: {}", key, quoteCapped(*value, 64)));
    }
  }
  return {};
}

Result<ParseTimeRangeResult> parseTimeRangeByExpression(const actionManager& am, const exec::CallContext& ctx,
                                                        std::string_view uid, absl::Time now,
                                                        absl::TimeZone zone,
                                                        std::string_view expression) {
  const std::string_view phrase = text::TrimSpace(expression);
  // A blank expression is refused before any request is made.
  if (phrase.empty()) return Fail("expression 不能为空");
  const TimeRangeLLMPrompts prompts = buildTimeRangeLLMPrompts(now, zone, phrase);
  auto llm = callLLMForTimeRange(am, ctx, uid, prompts.system, prompts.user);
  // On any failure of the endpoint path (missing config, transport error, bad status, bad answer),
  // the error is only logged. The phrase table then decides, and its error is the one returned.
  if (llm) return llm;
  logger().Warn("[Action] expression fallback 的 LLM 解析失败，尝试规则匹配",
                {{"error", llm.error()}, {"expression", phrase}});
  return parseTimeRangeFallback(am, now, zone, phrase);
}

Result<ParseTimeRangeResult> callLLMForTimeRange(const actionManager& am, const exec::CallContext& ctx,
                                                 std::string_view uid, std::string_view systemPrompt,
                                                 std::string_view userPrompt) {
  // The configuration is resolved per user. Both no configuration and a blank base URL or model
  // give the same "not set" error.
  const std::optional<models::LLMBaseConfig> endpoint = am.resolveLLMConfig(uid);
  if (!endpoint) return Fail("LLM 配置未设置");
  const std::string_view base = text::TrimSpace(endpoint->BaseURL);
  const std::string_view model = text::TrimSpace(endpoint->Model);
  const std::string_view key = text::TrimSpace(endpoint->ApiKey);
  if (base.empty() || model.empty()) return Fail("LLM 配置未设置");

  const std::string body =
      buildTimeRangeLLMRequestBody(endpoint->Model, {std::string(systemPrompt), std::string(userPrompt)});
  http::ClientRequest req;
  req.method = "POST";
  // The path is appended to the trimmed base URL.
  req.url = std::string(base) + "/chat/completions";
  req.JSONBody(body);
  // The Authorization header is sent only when the key is nonblank.
  if (!key.empty()) req.SetHeader("Authorization", fmt::format("Bearer {}", key));
  req.deadline = ctx.deadline();
  req.cancel = ctx.cancel_token();
  // The deadline and cancel token come from ctx, and the response size is capped, so a large body
  // fails in the client instead of being read whole.
  req.max_response_bytes = kTimeRangeLLMMaxResponseBytes;

  // One client per call, with its own limit.
  const http::Client client(http::ClientOptions{.timeout = am.llmTimeout});
  auto resp = client.Do(req);
  if (!resp) {
    const Error& err = resp.error();
    // A bad-request kind of failure means the request could not be built, and it is reported apart
    // from other request failures. Both are scrubbed.
    if (err.Is(http::kClientBadRequest)) return Fail(scrubbed(Error::Wrap("创建请求失败", err), key));
    return Fail(scrubbed(Error::Wrap("LLM 请求失败", err), key));
  }
  if (resp->status != 200) {
    // Scrubbed before the cut, so no piece of the key survives at the edge.
    return Fail(fmt::format("LLM 返回错误: {}, {}", resp->status, quoteCapped(scrubKey(resp->body, key))));
  }
  llmResponse answer;
  // This parses only the envelope. The range itself is JSON inside the content text and is parsed
  // next.
  if (Status st = json::Unmarshal(resp->body, answer); !st) {
    return Fail(scrubbed(Error::Wrap("解析 LLM 响应失败", st.error()), key));
  }
  // Only the first choice is read. Any others are ignored.
  if (answer.Choices.empty()) return Fail("LLM 返回空响应");
  const std::string& content = answer.Choices.front().Message.Content;
  ParseTimeRangeResult result;
  // The content must itself be JSON of the result shape. Both the parse error and the quoted
  // content are scrubbed before the quote is cut short.
  if (Status st = json::Unmarshal(content, result); !st) {
    return Fail(fmt::format("解析时间范围 JSON 失败: {}, content: {}", scrubKey(st.error().message(), key),
                            quoteCapped(scrubKey(content, key))));
  }
  if (Status st = validateTimeRangeResult(result); !st) {
    // The message quotes the bad value cut short: scrub the values first.
    const ParseTimeRangeResult shown{scrubKey(result.StartTime, key), scrubKey(result.EndTime, key),
                                     scrubKey(result.StartDate, key), scrubKey(result.EndDate, key), {}};
    // If the scrubbed copy fails, its error quotes only scrubbed values. If it passes, the key
    // text was what failed the check, so the original error's message is scrubbed instead.
    Status again = validateTimeRangeResult(shown);
    return Fail(again ? scrubbed(st.error(), key) : again.error());
  }
  return result;
}

Result<ParseTimeRangeResult> parseTimeRangeFallback(const actionManager& am, absl::Time now, absl::TimeZone zone,
                                                    std::string_view expression) {
  // Phrases match exactly after trimming. No partial or fuzzy matching is done.
  const std::string_view phrase = text::TrimSpace(expression);
  const absl::CivilDay today = dayOf(now, zone);
  const auto days = [&](absl::CivilDay first, absl::CivilDay last, std::string description) {
    return rangeResult(atDay(first, 0, 0, 0, zone), atDay(last, 23, 59, 59, zone), zone, std::move(description));
  };
  const auto week = [&](int64_t n, std::string description) {
    // The week lies n weeks from this week's Monday and runs Monday through Sunday, as on the flat
    // path.
    const absl::CivilDay monday = mondayOf(today) + n * 7;
    return days(monday, monday + 6, std::move(description));
  };
  const auto month = [&](int64_t n, std::string description) {
    const absl::CivilMonth m = absl::CivilMonth(today) + n;
    // The month runs from its 1st through the day before the next month's 1st.
    return days(absl::CivilDay(m), absl::CivilDay(m + 1) - 1, std::move(description));
  };

  if (phrase == "今天" || phrase == "今日") return days(today, today, "今天");
  if (phrase == "明天") return days(today + 1, today + 1, "明天");
  if (phrase == "后天") return days(today + 2, today + 2, "后天");
  if (phrase == "昨天" || phrase == "昨日") return days(today - 1, today - 1, "昨天");
  if (phrase == "本周" || phrase == "这周") return week(0, "本周");
  if (phrase == "上周") return week(-1, "上周");
  if (phrase == "下周") return week(1, "下周");
  if (phrase == "本月" || phrase == "这个月") return month(0, "本月");
  if (phrase == "上月" || phrase == "上个月") return month(-1, "上月");
  if (phrase == "下月" || phrase == "下个月") return month(1, "下月");
  if (phrase == "最近7天") {
    // Until now, to the second.
    const absl::Time until = absl::FromUnixSeconds(absl::ToUnixSeconds(now));
    return rangeResult(atDay(today - 7, 0, 0, 0, zone), until, zone, "最近7天");
  }
  // Any other phrase is refused, quoted after trimming.
  return Fail(fmt::format("不支持的时间表达式: {}", phrase));
}

}  // namespace taskwren::mcpserver
