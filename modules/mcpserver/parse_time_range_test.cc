/*
 * Tests for parse_time_range. Each test freezes the clock with Clocked, picks a zone, and either
 * configures a FakeLLM endpoint or leaves the endpoint out. It then compares the JSON of the
 * result, or the error text, through Show. The flat-slot tests pin the calendar arithmetic and the
 * order in which argument checks fire. The table tests pin parseTimeRangeFallback. The LLM tests
 * pin the exact request sent, the choice of endpoint from the user's config, both time limits, key
 * masking, and that every LLM failure lands on the phrase table. MCPLog captures the "mcpserver"
 * logger so a test can assert on the lines written while it lives.
 */
#include "modules/mcpserver/parse_time_range.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "modules/mcpserver/action_manager.h"
#include "tests/fakes/fake_llm.h"

namespace taskwren::mcpserver {
namespace {

using namespace std::chrono_literals;
using fakes::FakeLLM;

// Parses an RFC 3339 text into a timeutil::Time. A bad text fails the running test but still
// returns a default Time, so the caller can carry on and report its own mismatch.
timeutil::Time At(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time{});
}

// Wednesday 2026-03-11 10:00:00 in Shanghai.
constexpr std::string_view kWednesday = "2026-03-11T10:00:00+08:00";

// Loads an IANA zone by name. If loading fails the test is marked failed and the zone returned is
// the default-constructed one, which absl makes UTC.
absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// The "mcpserver" logger's lines while it lives.
class MCPLog {
 public:
  // Points the named logger at a fresh temporary file. The destructor puts stderr back before
  // closing the file, so the logger never holds a closed FILE.
  MCPLog() : file_(std::tmpfile()) { log::Named("mcpserver").SetOutput(file_); }
  ~MCPLog() {
    log::Named("mcpserver").SetOutput(stderr);
    std::fclose(file_);
  }
  // Flushes pending writes, rewinds and reads everything logged so far. It then seeks back to the
  // end, because by the C rules a read on an update stream must be followed by a positioning call
  // before the logger writes again.
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0, appending exactly the n bytes each read
    // produced.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) all.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
  }
  bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  std::FILE* file_;
};

// Settings by user id.
class FakeConfigs final : public config::ConfigService {
 public:
  // Configs keyed by user id. The transparent std::less<> lets GetConfigByUserID look up a
  // string_view without building a std::string.
  std::map<std::string, models::Config, std::less<>> rows;
  // The device-key lookup is not reached by these tests, so it just fails.
  Result<models::Config> GetConfig(const models::DeviceKey*) const override { return Fail("unused"); }
  // A user with no row gets config::DefaultConfig(). Only ids placed in rows can change which
  // endpoint and model a request uses.
  Result<models::Config> GetConfigByUserID(std::string_view uid) const override {
    auto it = rows.find(uid);
    return it == rows.end() ? config::DefaultConfig() : it->second;
  }
  // Accepts and drops any save.
  Status SaveConfig(const models::DeviceKey*, const config::ConfigUpdate*) const override { return {}; }
};

// Builds an actionManager whose nowFunc always returns the parsed instant. llmConfig is set only
// for a non-empty base_url, so Clocked(now) alone has no LLM endpoint and expression paths end at
// the phrase table. The key is passed through untrimmed, so tests can check how padded or blank
// keys are sent.
actionManager Clocked(std::string_view now, std::string base_url = {}, std::string key = "sk-base") {
  actionManager am;
  const timeutil::Time t = At(now);
  // The lambda captures t by value, so the frozen time outlives this function's locals.
  am.nowFunc = [t] { return t; };
  if (!base_url.empty()) {
    am.llmConfig = std::make_shared<models::LLMBaseConfig>(models::LLMBaseConfig{base_url, key, ""});
  }
  return am;
}

// A base URL where nothing listens.
std::string ClosedURL() {
  // Starts a FakeLLM only to learn a valid URL, then stops its service. The URL is returned after
  // the fake is gone, so requests to it fail at connect time.
  FakeLLM gone;
  std::string url = gone.BaseURL();
  gone.Service().Stop();
  return url;
}

// Expected result whose dates are the first ten characters, the YYYY-MM-DD part, of each
// YYYY-MM-DD HH:MM:SS time.
ParseTimeRangeResult Range(std::string start, std::string end, std::string description) {
  return {start, end, start.substr(0, 10), end.substr(0, 10), std::move(description)};
}

// Folds success and failure into one string, so a single EXPECT_EQ shows either the five JSON
// fields or "error: " plus the message.
std::string Show(const Result<ParseTimeRangeResult>& r) {
  return r ? json::Marshal(*r) : "error: " + r.error().message();
}

// Flat slots in Asia/Shanghai with an empty Expression, so any flat failure in these cases has
// nothing to fall back to.
ParseTimeRangeArgs Slots(std::string unit, int64_t offset = 0, int64_t weekday = 0, std::string part = {},
                         std::optional<int64_t> hour = std::nullopt, std::optional<int64_t> minute = std::nullopt) {
  ParseTimeRangeArgs a;
  a.Unit = std::move(unit);
  a.Offset = offset;
  a.Weekday = weekday;
  a.PartOfDay = std::move(part);
  a.Hour = hour;
  a.Minute = minute;
  a.Timezone = "Asia/Shanghai";
  return a;
}

// Every case resolves in Shanghai with the clock frozen at its own `now`. For example, week,
// offset 1, weekday 5 from a Wednesday: the Monday of this week, plus seven days, plus four days,
// gives a single Friday from 00:00:00 to 23:59:59.
TEST(ParseTimeRange, FlatSlots) {
  struct Case {
    std::string now;
    ParseTimeRangeArgs args;
    ParseTimeRangeResult want;
  };
  // Copied into a std::string because Case::now is a string and is concatenated in SCOPED_TRACE.
  const std::string W(kWednesday);
  const std::string sunday = "2026-03-15T12:00:00+08:00";
  // Unit words are accepted in several spellings and cases, trimmed and lower-cased, and
  // part-of-day words likewise. Offsets of ±1 and 2 get named words, larger ones a count. A clock
  // time makes start and end the same instant. An hour already past 12 with "evening", or 12 with
  // "morning", shows the adjustment normalizeParseTimeClock makes.
  const std::vector<Case> cases = {
      {W, Slots("day"), Range("2026-03-11 00:00:00", "2026-03-11 23:59:59", "今天")},
      {W, Slots(" Day ", -1), Range("2026-03-10 00:00:00", "2026-03-10 23:59:59", "昨天")},
      {W, Slots("天", 1), Range("2026-03-12 00:00:00", "2026-03-12 23:59:59", "明天")},
      {W, Slots("date", 2), Range("2026-03-13 00:00:00", "2026-03-13 23:59:59", "后天")},
      {W, Slots("日", -2), Range("2026-03-09 00:00:00", "2026-03-09 23:59:59", "2天前")},
      {W, Slots("day", -3), Range("2026-03-08 00:00:00", "2026-03-08 23:59:59", "3天前")},
      {W, Slots("day", 5), Range("2026-03-16 00:00:00", "2026-03-16 23:59:59", "5天后")},
      {W, Slots("week"), Range("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")},
      {W, Slots("周", 1), Range("2026-03-16 00:00:00", "2026-03-22 23:59:59", "下周")},
      {W, Slots("星期", -1), Range("2026-03-02 00:00:00", "2026-03-08 23:59:59", "上周")},
      {W, Slots("WEEK", 2), Range("2026-03-23 00:00:00", "2026-03-29 23:59:59", "2周后")},
      {W, Slots("week", -2), Range("2026-02-23 00:00:00", "2026-03-01 23:59:59", "2周前")},
      {W, Slots("week", 1, 5), Range("2026-03-20 00:00:00", "2026-03-20 23:59:59", "下周周五")},
      {W, Slots("week", 0, 7), Range("2026-03-15 00:00:00", "2026-03-15 23:59:59", "本周周日")},
      {W, Slots("week", -1, 6), Range("2026-03-07 00:00:00", "2026-03-07 23:59:59", "上周周六")},
      {W, Slots("week", 2, 3), Range("2026-03-25 00:00:00", "2026-03-25 23:59:59", "2周后的周三")},
      {W, Slots("week", -2, 1), Range("2026-02-23 00:00:00", "2026-02-23 23:59:59", "2周前的周一")},
      {W, Slots("week", 3, 7), Range("2026-04-05 00:00:00", "2026-04-05 23:59:59", "3周后的周日")},
      // Sunday belongs to the week that began the Monday before.
      {sunday, Slots("week"), Range("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")},
      {sunday, Slots("week", 0, 1), Range("2026-03-09 00:00:00", "2026-03-09 23:59:59", "本周周一")},
      {sunday, Slots("week", 1, 1), Range("2026-03-16 00:00:00", "2026-03-16 23:59:59", "下周周一")},
      {W, Slots("month"), Range("2026-03-01 00:00:00", "2026-03-31 23:59:59", "本月")},
      {W, Slots("月", -1), Range("2026-02-01 00:00:00", "2026-02-28 23:59:59", "上月")},
      {W, Slots("month", 1), Range("2026-04-01 00:00:00", "2026-04-30 23:59:59", "下月")},
      {W, Slots("month", 2), Range("2026-05-01 00:00:00", "2026-05-31 23:59:59", "2个月后")},
      {W, Slots("month", -3), Range("2025-12-01 00:00:00", "2025-12-31 23:59:59", "3个月前")},
      {W, Slots("month", 12), Range("2027-03-01 00:00:00", "2027-03-31 23:59:59", "12个月后")},
      // Month ends never overflow into the next month.
      {"2026-03-31T09:00:00+08:00", Slots("month", -1), Range("2026-02-01 00:00:00", "2026-02-28 23:59:59", "上月")},
      {"2026-01-31T09:00:00+08:00", Slots("month", 1), Range("2026-02-01 00:00:00", "2026-02-28 23:59:59", "下月")},
      {"2028-02-10T09:00:00+08:00", Slots("month"), Range("2028-02-01 00:00:00", "2028-02-29 23:59:59", "本月")},
      // Parts of day.
      {W, Slots("day", 1, 0, "下午"), Range("2026-03-12 14:00:00", "2026-03-12 17:59:59", "明天下午")},
      {W, Slots("day", 0, 0, "AM"), Range("2026-03-11 06:00:00", "2026-03-11 11:59:59", "今天上午")},
      {W, Slots("day", 0, 0, "早上"), Range("2026-03-11 06:00:00", "2026-03-11 11:59:59", "今天上午")},
      {W, Slots("day", 0, 0, "midday"), Range("2026-03-11 12:00:00", "2026-03-11 13:59:59", "今天中午")},
      {W, Slots("day", 0, 0, "night"), Range("2026-03-11 18:00:00", "2026-03-11 23:59:59", "今天晚上")},
      {W, Slots("week", 1, 5, "morning"), Range("2026-03-20 06:00:00", "2026-03-20 11:59:59", "下周周五上午")},
      // 今晚 and 明晚 pick the evening; the day comes from unit and offset.
      {W, Slots("day", 0, 0, "今晚"), Range("2026-03-11 18:00:00", "2026-03-11 23:59:59", "今天晚上")},
      {W, Slots("day", 0, 0, "明晚"), Range("2026-03-11 18:00:00", "2026-03-11 23:59:59", "今天晚上")},
      {W, Slots("day", 1, 0, "明晚"), Range("2026-03-12 18:00:00", "2026-03-12 23:59:59", "明天晚上")},
      // Clock times, adjusted by the part of day; the description keeps the hour as said.
      {W, Slots("day", 0, 0, "evening", 8), Range("2026-03-11 20:00:00", "2026-03-11 20:00:00", "今天晚上08:00")},
      {W, Slots("day", 0, 0, "", 15, 30), Range("2026-03-11 15:30:00", "2026-03-11 15:30:00", "今天15:30")},
      {W, Slots("day", 0, 0, "", 0), Range("2026-03-11 00:00:00", "2026-03-11 00:00:00", "今天00:00")},
      {W, Slots("day", 0, 0, "morning", 12), Range("2026-03-11 00:00:00", "2026-03-11 00:00:00", "今天上午12:00")},
      {W, Slots("day", 0, 0, "morning", 9, 5), Range("2026-03-11 09:05:00", "2026-03-11 09:05:00", "今天上午09:05")},
      {W, Slots("day", 0, 0, "noon", 1), Range("2026-03-11 13:00:00", "2026-03-11 13:00:00", "今天中午01:00")},
      {W, Slots("day", 0, 0, "noon", 11), Range("2026-03-11 11:00:00", "2026-03-11 11:00:00", "今天中午11:00")},
      {W, Slots("day", 0, 0, "noon", 12), Range("2026-03-11 12:00:00", "2026-03-11 12:00:00", "今天中午12:00")},
      {W, Slots("day", 2, 0, "下午", 3, 30), Range("2026-03-13 15:30:00", "2026-03-13 15:30:00", "后天下午03:30")},
      {W, Slots("day", 0, 0, "pm", 12), Range("2026-03-11 12:00:00", "2026-03-11 12:00:00", "今天下午12:00")},
      {W, Slots("day", 0, 0, "evening", 11, 59), Range("2026-03-11 23:59:00", "2026-03-11 23:59:00", "今天晚上11:59")},
      {W, Slots("day", 0, 0, "evening", 12), Range("2026-03-11 12:00:00", "2026-03-11 12:00:00", "今天晚上12:00")},
      {W, Slots("day", 0, 0, "evening", 21), Range("2026-03-11 21:00:00", "2026-03-11 21:00:00", "今天晚上21:00")},
      {W, Slots("week", 0, 2, "", 7, 0), Range("2026-03-10 07:00:00", "2026-03-10 07:00:00", "本周周二07:00")},
  };
  // The trace carries both the frozen time and the wanted JSON, so a failing row names itself.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.now + " " + json::Marshal(tc.want));
    // A fresh actionManager for each case, since the frozen clock differs between rows.
    const actionManager am = Clocked(tc.now);
    EXPECT_EQ(Show(parseTimeRange(am, "u", tc.args)), json::Marshal(tc.want));
  }
}

// The same instant gives a different "today" depending only on args.Timezone, which the result is
// formatted in.
TEST(ParseTimeRange, TheCallersZone) {
  // 02:00 UTC is still the evening before in Los Angeles.
  const actionManager am = Clocked(kWednesday);
  // The Shanghai clock reading is kept; only the zone changes, so the earlier local date comes
  // purely from the zone.
  ParseTimeRangeArgs args = Slots("day");
  args.Timezone = "America/Los_Angeles";
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)),
            json::Marshal(Range("2026-03-10 00:00:00", "2026-03-10 23:59:59", "今天")));
  // Chile skips from 00:00 to 01:00 on 2026-09-06: that day begins at 01:00.
  const actionManager chile = Clocked("2026-09-06T12:00:00-03:00");
  // On a day with no local midnight, the day's start is the first instant that exists, 01:00:00,
  // not a shifted or wrapped 00:00.
  args.Timezone = "America/Santiago";
  EXPECT_EQ(Show(parseTimeRange(chile, "u", args)),
            json::Marshal(Range("2026-09-06 01:00:00", "2026-09-06 23:59:59", "今天")));
}

// Each row breaks several rules at once, so the message shows which check runs first. The order
// is: unit; weekday only with week; weekday range; minute without hour; part_of_day known; part or
// clock only on a single day; hour range; minute range; offset range. A week with hour 24
// therefore reports the single-day rule, not the hour range. The unknown part is quoted untrimmed.
TEST(ParseTimeRange, ChecksInOrder) {
  struct Case {
    ParseTimeRangeArgs args;
    std::string message;
  };
  const std::string unit_msg = "unit 不能为空，且必须是 day/week/month";
  const std::vector<Case> cases = {
      {Slots("", 0, 0, "morning"), unit_msg},
      {Slots("year"), unit_msg},
      {Slots("year", 0, 9, "dusk"), unit_msg},
      {Slots("", 0, 0, "", 9), unit_msg},
      {Slots("day", 0, 3), "weekday 仅支持 unit=week"},
      {Slots("month", 0, 9, "", std::nullopt, 5), "weekday 仅支持 unit=week"},
      {Slots("week", 0, 8), "weekday 必须在 1 到 7 之间"},
      {Slots("week", 0, -1, "", std::nullopt, 5), "weekday 必须在 1 到 7 之间"},
      {Slots("day", 0, 0, "", std::nullopt, 30), "minute 不能单独提供，必须和 hour 一起使用"},
      {Slots("day", 0, 0, "dusk", std::nullopt, 30), "minute 不能单独提供，必须和 hour 一起使用"},
      {Slots("day", 0, 0, " Dusk "), "不支持的 part_of_day:  Dusk "},
      {Slots("month", 0, 0, "dusk"), "不支持的 part_of_day: dusk"},
      {Slots("month", 0, 0, "morning"), "只有单日范围才支持叠加时段或具体时刻"},
      {Slots("week", 1, 0, "", 9), "只有单日范围才支持叠加时段或具体时刻"},
      {Slots("week", 1, 0, "", 24), "只有单日范围才支持叠加时段或具体时刻"},
      {Slots("day", 0, 0, "", 24), "hour 必须在 0 到 23 之间"},
      {Slots("day", 0, 0, "evening", -1), "hour 必须在 0 到 23 之间"},
      {Slots("day", 0, 0, "", 23, 60), "minute 必须在 0 到 59 之间"},
      {Slots("day", 0, 0, "", 23, -1), "minute 必须在 0 到 59 之间"},
      // Offsets that would leave the years a time text can show.
      {Slots("day", 4'000'001), "offset 超出支持的时间范围: 4000001"},
      {Slots("day", -800'000), "offset 超出支持的时间范围: -800000"},
      {Slots("week", 3'999'999), "offset 超出支持的时间范围: 3999999"},
      {Slots("month", 200'000), "offset 超出支持的时间范围: 200000"},
      {Slots("month", std::numeric_limits<int64_t>::min()), "offset 超出支持的时间范围: -9223372036854775808"},
      // No flat slot (offset and weekday 0 do not count) and no expression.
      {Slots("", 3), "parse_time_range 至少需要提供扁平槽位或 expression"},
      {Slots(" ", 0, 0, " "), "parse_time_range 至少需要提供扁平槽位或 expression"},
  };
  // One frozen Wednesday serves every row. Only the offset rows depend on it, through the years
  // they would reach.
  const actionManager am = Clocked(kWednesday);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    EXPECT_EQ(Show(parseTimeRange(am, "u", tc.args)), "error: " + tc.message);
  }
  // The far ends that still fit.
  EXPECT_EQ(Show(parseTimeRange(am, "u", Slots("month", (9999 - 2026) * 12 + 9))),
            json::Marshal(Range("9999-12-01 00:00:00", "9999-12-31 23:59:59", "95685个月后")));
}

// With no expression, the flat error is returned unchanged and the log line says there is nothing
// to fall back to.
TEST(ParseTimeRange, FlatFailureLoggedWithoutExpression) {
  MCPLog log;
  const actionManager am = Clocked(kWednesday);
  EXPECT_EQ(Show(parseTimeRange(am, "u", Slots("year"))), "error: unit 不能为空，且必须是 day/week/month");
  EXPECT_TRUE(log.Has("[Action] 扁平槽位解析失败，且没有 expression 可回退"));
}

// The slots resolve successfully, so the range comes from them; no endpoint is configured. The
// expression only supplies the description, trimmed, in place of the generated one.
TEST(ParseTimeRange, ExpressionNamesAResolvedRange) {
  const actionManager am = Clocked(kWednesday);
  ParseTimeRangeArgs args = Slots("day", 1, 0, "evening");
  args.Expression = "  明天晚上吃饭 ";
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)),
            json::Marshal(Range("2026-03-12 18:00:00", "2026-03-12 23:59:59", "明天晚上吃饭")));
}

// Calls the builder directly. An empty unit gives no day words, only the part and the clock. The
// hour is zero-padded and printed as given, not converted. A missing minute prints as 00. Negative
// offsets print their absolute value with the "ago" wording.
TEST(BuildFlatTimeDescription, Pieces) {
  struct Case {
    std::string unit;
    int64_t offset, weekday;
    std::string part;
    std::optional<int64_t> hour, minute;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"day", 0, 0, "", std::nullopt, std::nullopt, "今天"},
      {"day", 7, 0, "noon", 12, std::nullopt, "7天后中午12:00"},
      {"day", -10, 0, "", 9, 5, "10天前09:05"},
      {"week", 0, 4, "afternoon", std::nullopt, std::nullopt, "本周周四下午"},
      {"week", 5, 0, "", std::nullopt, std::nullopt, "5周后"},
      {"week", -3, 7, "", std::nullopt, std::nullopt, "3周前的周日"},
      {"month", -2, 0, "", std::nullopt, std::nullopt, "2个月前"},
      {"month", 3, 0, "", std::nullopt, std::nullopt, "3个月后"},
      {"", 3, 0, "evening", 20, std::nullopt, "晚上20:00"},
  };
  // The builder does not validate, so each row's pieces go straight in.
  for (const Case& tc : cases) {
    EXPECT_EQ(buildFlatTimeDescription(tc.unit, tc.offset, tc.weekday, tc.part, tc.hour, tc.minute), tc.want);
  }
}

// The helpers carry their own messages when called directly. In parseTimeRange the earlier checks
// stop a bad unit or part before these helpers see it.
TEST(NormalizeParseTimeClock, UnknownPart) {
  EXPECT_EQ(normalizeParseTimeClock(3, "dusk").error().message(), "不支持的 part_of_day: dusk");
  auto unit = resolveParseTimeDateRange(absl::UnixEpoch(), absl::UTCTimeZone(), "year", 0, 0);
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error().message(), "不支持的 unit: year");
}

// %E*S prints any fractional seconds. The plain 00:00:00 and 23:59:59 results prove the half
// second is dropped, not carried into the boundaries.
TEST(ParseTimeDayFunctions, KeepTheZone) {
  const absl::TimeZone sh = Zone("Asia/Shanghai");
  // .instant is the absl::Time held inside a timeutil::Time.
  const absl::Time t = At("2026-03-15T23:30:15.5+08:00").instant;  // a Sunday
  const auto show = [&](absl::Time x) { return absl::FormatTime("%Y-%m-%d %H:%M:%E*S", x, sh); };
  EXPECT_EQ(show(truncateParseTimeDate(t, sh)), "2026-03-15 00:00:00");
  EXPECT_EQ(show(startOfParseTimeDay(t, sh)), "2026-03-15 00:00:00");
  EXPECT_EQ(show(endOfParseTimeDay(t, sh)), "2026-03-15 23:59:59");
  EXPECT_EQ(show(startOfParseTimeWeek(t, sh)), "2026-03-09 00:00:00");
  EXPECT_EQ(show(firstDayOfParseTimeMonth(t, sh)), "2026-03-01 00:00:00");
  // The same instant is already Monday in Tokyo.
  const absl::TimeZone tokyo = Zone("Asia/Tokyo");
  // Tokyo is an hour ahead, so Sunday 23:30:15 in Shanghai is already Monday 00:30 there, and that
  // Monday starts its own week.
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S", startOfParseTimeWeek(t, tokyo), tokyo), "2026-03-16 00:00:00");
}

// Hour is optional, so a JSON 0 must stay distinct from absent. A JSON null leaves Minute empty.
// Keys left out of the JSON keep their defaults.
TEST(ParseTimeRangeArgs, BindsAndTakesTheRequestZone) {
  ParseTimeRangeArgs a;
  ASSERT_TRUE(json::Unmarshal(R"({"unit":"day","offset":-2,"weekday":0,"hour":0,"minute":null,"expression":"x"})", a)
                  .has_value());
  EXPECT_EQ(a.Offset, -2);
  ASSERT_TRUE(a.Hour.has_value());
  EXPECT_EQ(*a.Hour, 0);  // 0 is given, not absent
  EXPECT_FALSE(a.Minute.has_value());
  // The request zone is trimmed and used only to fill an empty Timezone; a zone given in the args
  // wins, as the second call shows.
  a.applyRequestTimezone(" Asia/Tokyo ");
  EXPECT_EQ(a.Timezone, "Asia/Tokyo");
  a.Timezone = "UTC";
  a.applyRequestTimezone("Asia/Tokyo");
  EXPECT_EQ(a.Timezone, "UTC");
}

// --- phrase table ------------------------------------------------------------

TEST(ParseTimeRangeFallback, PhraseTable) {
  // The table trims ideographic spaces as well as ASCII ones, and maps synonyms to one canonical
  // description. "Recent 7 days" runs from midnight seven days back up to now, cut to whole
  // seconds: 10:15:20.75 becomes 10:15:20. Anything the table lacks, including a spelled-out seven
  // or a part of day, fails with the trimmed phrase quoted.
  struct Case {
    std::string now, phrase;
    std::string want;  // JSON, or "error: ..."
  };
  const std::string W(kWednesday);
  // Each row's want is already JSON, so Show's output can be compared as a string.
  const auto R = [](std::string s, std::string e, std::string d) { return json::Marshal(Range(s, e, d)); };
  const std::vector<Case> cases = {
      {W, "今天", R("2026-03-11 00:00:00", "2026-03-11 23:59:59", "今天")},
      {W, "  今天\u3000", R("2026-03-11 00:00:00", "2026-03-11 23:59:59", "今天")},
      {W, "今日", R("2026-03-11 00:00:00", "2026-03-11 23:59:59", "今天")},
      {W, "明天", R("2026-03-12 00:00:00", "2026-03-12 23:59:59", "明天")},
      {W, "后天", R("2026-03-13 00:00:00", "2026-03-13 23:59:59", "后天")},
      {W, "昨天", R("2026-03-10 00:00:00", "2026-03-10 23:59:59", "昨天")},
      {W, "昨日", R("2026-03-10 00:00:00", "2026-03-10 23:59:59", "昨天")},
      {W, "本周", R("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")},
      {W, "这周", R("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")},
      {W, "上周", R("2026-03-02 00:00:00", "2026-03-08 23:59:59", "上周")},
      {W, "下周", R("2026-03-16 00:00:00", "2026-03-22 23:59:59", "下周")},
      {W, "本月", R("2026-03-01 00:00:00", "2026-03-31 23:59:59", "本月")},
      {W, "这个月", R("2026-03-01 00:00:00", "2026-03-31 23:59:59", "本月")},
      {W, "上月", R("2026-02-01 00:00:00", "2026-02-28 23:59:59", "上月")},
      {W, "下个月", R("2026-04-01 00:00:00", "2026-04-30 23:59:59", "下月")},
      {"2026-03-31T10:00:00+08:00", "上个月", R("2026-02-01 00:00:00", "2026-02-28 23:59:59", "上月")},
      {"2026-01-31T10:00:00+08:00", "下月", R("2026-02-01 00:00:00", "2026-02-28 23:59:59", "下月")},
      {"2026-01-05T10:00:00+08:00", "上月", R("2025-12-01 00:00:00", "2025-12-31 23:59:59", "上月")},
      {"2026-03-11T10:15:20.75+08:00", "最近7天", R("2026-03-04 00:00:00", "2026-03-11 10:15:20", "最近7天")},
      {"2026-03-15T22:00:00+08:00", "本周", R("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")},
      {"2026-03-15T22:00:00+08:00", "这周", R("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")},
      {W, "今天下午", "error: 不支持的时间表达式: 今天下午"},
      {W, " 下个季度 ", "error: 不支持的时间表达式: 下个季度"},
      {W, "最近七天", "error: 不支持的时间表达式: 最近七天"},
  };
  const absl::TimeZone sh = Zone("Asia/Shanghai");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.now + " " + tc.phrase);
    const actionManager am = Clocked(tc.now);
    // Calls the table directly, skipping the LLM. It passes the frozen instant the actionManager
    // would report.
    EXPECT_EQ(Show(parseTimeRangeFallback(am, am.now().instant, sh, tc.phrase)), tc.want);
  }
}

// --- prompts and the answer check ---------------------------------------------------------

TEST(BuildTimeRangeLLMPrompts, CurrentTimeAndPhrase) {
  // The user prompt spells out the current time in the given zone, with the Unix seconds of that
  // instant, and quotes the phrase after trimming.
  const TimeRangeLLMPrompts p =
      buildTimeRangeLLMPrompts(At(kWednesday).instant, Zone("Asia/Shanghai"), "  下周三下午  ");
  EXPECT_EQ(p.user,
            "当前时间信息：\n- 完整时间: 2026-03-11 10:00:00\n- 日期: 2026-03-11\n- 时间: 10:00:00\n- 年份: 2026\n"
            "- 月份: 3\n- 日: 11\n- 星期: 星期三\n- 时间戳: 1773194400\n\n用户的时间表达式: \"下周三下午\"\n\n"
            "请解析这个时间表达式，返回对应的时间范围。");
  // A Sunday is "星期日"; the zone decides the day.
  const TimeRangeLLMPrompts sun = buildTimeRangeLLMPrompts(At("2026-03-15T01:00:00Z").instant, Zone("UTC"), "x");
  // 01:00 UTC on that day is read in UTC, so the weekday line shows Sunday; the zone, not the
  // instant alone, decides it.
  EXPECT_NE(sun.user.find("- 星期: 星期日\n"), std::string::npos);

  const std::string& s = p.system;
  // The system prompt in the pair is the same text the accessor returns.
  EXPECT_EQ(s, timeRangeLLMSystemPrompt());
  EXPECT_TRUE(s.starts_with("你是一个时间范围解析助手。"));
  EXPECT_TRUE(s.ends_with("请严格按照 JSON 格式输出，不要添加任何其他文字说明。"));
  const size_t rules = s.find("重要规则：");
  const size_t format = s.find("返回格式示例：");
  const size_t examples = s.find("常见表达式示例：");
  ASSERT_NE(rules, std::string::npos);
  ASSERT_NE(format, std::string::npos);
  ASSERT_NE(examples, std::string::npos);
  // The sections appear in a fixed order: rules, then the format example, then phrase examples.
  EXPECT_LT(rules, format);
  EXPECT_LT(format, examples);
  // The literal "\n10. " shows the rules are numbered at least up to ten.
  for (const std::string_view rule : {"一周从周一开始，到周日结束", "开始时间通常是 00:00:00，结束时间通常是 23:59:59",
                                      "必须返回有效的 JSON 格式", "时间格式必须是: YYYY-MM-DD HH:MM:SS",
                                      "日期格式必须是: YYYY-MM-DD", "\n10. "}) {
    EXPECT_NE(s.find(rule), std::string::npos) << rule;
  }
  // The format example is itself an answer that passes the check.
  const size_t open = s.find('{', format);
  const size_t close = s.find('}', open);
  ParseTimeRangeResult example;
  ASSERT_TRUE(json::Unmarshal(s.substr(open, close - open + 1), example).has_value());
  EXPECT_EQ(json::Marshal(example), json::Marshal(Range("2026-01-13 00:00:00", "2026-01-13 23:59:59", "今天")));
  // The system prompt's own example must pass the same check applied to LLM answers.
  EXPECT_TRUE(validateTimeRangeResult(example).has_value());
  // Fourteen phrase examples.
  size_t n = 0;
  // Counts lines that open with a dash and a quote after the examples heading. Searching from pos
  // + 1 moves past each hit so none is counted twice.
  for (size_t pos = s.find("\n- \"", examples); pos != std::string::npos; pos = s.find("\n- \"", pos + 1)) ++n;
  EXPECT_EQ(n, 14u);
}

TEST(ValidateTimeRangeResult, Formats) {
  // An empty Description is accepted; only the four time and date fields are checked.
  const ParseTimeRangeResult good = Range("2026-03-16 00:00:00", "2026-03-16 23:59:59", "");
  EXPECT_TRUE(validateTimeRangeResult(good).has_value());
  struct Case {
    std::string field, value;
  };
  // Rows cover a wrong layout, a 'T' separator, a leading space (nothing is trimmed), hour 24 and
  // minute 60, February 29 in the non-leap 2026, an unpadded month, year 0000, and a time where a
  // date belongs.
  const std::vector<Case> bad = {
      {"start_time", ""},
      {"start_time", "下周一"},
      {"start_time", "2026-03-16"},
      {"start_time", "2026-03-16T00:00:00"},
      {"end_time", "2026-03-16 24:00:00"},
      {"end_time", "2026-03-16 23:60:00"},
      {"end_time", " 2026-03-16 23:59:59"},
      {"end_time", "2026-02-29 23:59:59"},
      {"start_date", "2026-3-16"},
      {"start_date", "2026-02-30"},
      {"end_date", "2026-13-01"},
      {"end_date", "0000-01-01"},
      {"end_date", "2026-03-16 00:00:00"},
  };
  for (const Case& tc : bad) {
    SCOPED_TRACE(tc.field + "=" + tc.value);
    // Only one field is changed from the good result, so the error can only come from that field.
    ParseTimeRangeResult r = good;
    if (tc.field == "start_time") r.StartTime = tc.value;
    if (tc.field == "end_time") r.EndTime = tc.value;
    if (tc.field == "start_date") r.StartDate = tc.value;
    if (tc.field == "end_date") r.EndDate = tc.value;
    auto st = validateTimeRangeResult(r);
    ASSERT_FALSE(st.has_value());
    // The message must name the field, which is how logs tell which value was bad.
    EXPECT_NE(st.error().message().find(tc.field), std::string::npos) << st.error().message();
  }
}

// --- the LLM and the fallback chain ---------------------------------------------------------

TEST(ParseTimeRangeLLM, TheFakesAnswerIsUsedAndTheRequestIsTheExchange) {
  // A single queued answer, so the test also proves exactly one request is made. The key is passed
  // with spaces around it; the header must show it trimmed.
  FakeLLM llm;
  llm.Enqueue(FakeLLM::TimeRange("2026-04-01 00:00:00", "2026-06-30 23:59:59", "2026-04-01", "2026-06-30", "下个季度"));
  const actionManager am = Clocked(kWednesday, llm.BaseURL(), " sk-base ");
  ParseTimeRangeArgs args;
  args.Expression = " 下个季度 ";
  args.Timezone = "Asia/Shanghai";
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)),
            json::Marshal(Range("2026-04-01 00:00:00", "2026-06-30 23:59:59", "下个季度")));

  // The fake records each request it served; seen[0] is the only one.
  const auto seen = llm.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, FakeLLM::kPath);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-base");
  auto body = json::Parse(seen[0].body);
  ASSERT_TRUE(body.has_value()) << seen[0].body;
  std::vector<std::string> keys;
  for (const auto& kv : body->as_object()) keys.emplace_back(kv.key());
  // Key order is checked too, so the body is written in a fixed field order.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "response_format"}));
  // llmConfig leaves the model empty, so the request carries the default model name.
  EXPECT_EQ(body->at("model").as_string(), "gpt-oss:20b-128k");
  // Exact double comparison holds because 0.1 is written and parsed back as the same nearest
  // double.
  EXPECT_EQ(body->at("temperature").as_double(), 0.1);
  EXPECT_EQ(json::Marshal(body->at("response_format")), R"({"type":"json_object"})");
  const auto& messages = body->at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role").as_string(), "system");
  EXPECT_EQ(messages[0].at("content").as_string(), timeRangeLLMSystemPrompt());
  EXPECT_EQ(messages[1].at("role").as_string(), "user");
  // The user message is exactly what buildTimeRangeLLMPrompts gives for the trimmed phrase, so
  // nothing else is added to it.
  EXPECT_EQ(messages[1].at("content").as_string(),
            buildTimeRangeLLMPrompts(At(kWednesday).instant, Zone("Asia/Shanghai"), "下个季度").user);
}

// A user whose config names the "custom" provider gets that config's base URL, key and model
// instead of the shared llmConfig. A user with no row gets DefaultConfig() and so the shared
// endpoint.
TEST(ParseTimeRangeLLM, TheUsersCustomProvider) {
  FakeLLM box, mine;
  box.SetDefault(FakeLLM::TimeRange("2026-03-09 00:00:00", "2026-03-15 23:59:59", "2026-03-09", "2026-03-15", "box"));
  mine.SetDefault(FakeLLM::TimeRange("2026-03-09 00:00:00", "2026-03-15 23:59:59", "2026-03-09", "2026-03-15", "mine"));
  actionManager am = Clocked(kWednesday, box.BaseURL(), "sk-box");
  auto configs = std::make_shared<FakeConfigs>();
  models::Config custom = config::DefaultConfig();
  custom.LlmProvider = "custom";
  custom.LlmBaseURL = mine.BaseURL();
  custom.LlmApiKey = "sk-mine";
  custom.LlmModel = "qwen2.5:7b";
  configs->rows["u-custom"] = custom;
  am.configService = configs;

  const absl::TimeZone sh = Zone("Asia/Shanghai");
  // A default CallContext and the frozen instant; both fakes answer every request with their
  // default, so the Description shows which endpoint was asked.
  auto r = parseTimeRangeByExpression(am, {}, "u-custom", am.now().instant, sh, "这个星期");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Description, "mine");
  ASSERT_EQ(mine.Requests().size(), 1u);
  EXPECT_TRUE(box.Requests().empty());
  EXPECT_EQ(mine.Requests()[0].path, FakeLLM::kPath);
  EXPECT_EQ(mine.Requests()[0].Header("Authorization"), "Bearer sk-mine");
  EXPECT_EQ(json::Parse(mine.Requests()[0].body)->at("model").as_string(), "qwen2.5:7b");

  // Anyone else gets the box's endpoint.
  r = parseTimeRangeByExpression(am, {}, "u-other", am.now().instant, sh, "这个星期");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Description, "box");
  ASSERT_EQ(box.Requests().size(), 1u);
  EXPECT_EQ(box.Requests()[0].Header("Authorization"), "Bearer sk-box");
}

// Each row makes callLLMForTimeRange fail a different way, all on one request and with no retry.
// The failure is logged next to the fallback notice, and the phrase table then answers "this
// week". Validation checks the fields in order, so content "null" fails first at start_time, and
// an answer with only start_time fails at end_time.
TEST(ParseTimeRangeLLM, FailuresFallBackToThePhraseTable) {
  const std::string week = json::Marshal(Range("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周"));
  struct Case {
    std::string name;
    fakes::ScriptedAnswer answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"status 500", FakeLLM::ErrorStatus(500, "model overloaded"), "LLM 返回错误: 500, "},
      {"not JSON", FakeLLM::NotJSONContent(), "解析时间范围 JSON 失败: "},
      {"no choices", FakeLLM::NoChoices(), "LLM 返回空响应"},
      {"answer not JSON", fakes::ScriptedAnswer::Text(200, "<html>gateway</html>"), "解析 LLM 响应失败: "},
      {"content of the wrong type",
       fakes::ScriptedAnswer::JSON(R"({"choices":[{"message":{"content":["a"]}}]})"), "解析 LLM 响应失败: "},
      {"a value of the wrong type", FakeLLM::Completion(R"({"start_time":20260309})"), "解析时间范围 JSON 失败: "},
      // The answer is checked before it is used.
      {"words for a time", FakeLLM::TimeRange("下周一", "2026-03-15 23:59:59", "2026-03-09", "2026-03-15", "本周"),
       "LLM 返回的 start_time 不是 YYYY-MM-DD HH:MM:SS: 下周一"},
      {"no such day",
       FakeLLM::TimeRange("2026-03-09 00:00:00", "2026-03-15 23:59:59", "2026-03-09", "2026-02-30", "本周"),
       "LLM 返回的 end_date 不是 YYYY-MM-DD: 2026-02-30"},
      {"keys missing", FakeLLM::Completion(R"({"start_time":"2026-03-09 00:00:00"})"), "LLM 返回的 end_time"},
      {"null content", FakeLLM::Completion("null"), "LLM 返回的 start_time"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fake and log for each row, so request counts and log text belong to that row alone.
    FakeLLM llm;
    llm.Enqueue(tc.answer);
    MCPLog log;
    const actionManager am = Clocked(kWednesday, llm.BaseURL());
    auto r = parseTimeRangeByExpression(am, {}, "u", am.now().instant, Zone("Asia/Shanghai"), "本周");
    EXPECT_EQ(Show(r), week);
    EXPECT_EQ(llm.Requests().size(), 1u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[Action] expression fallback 的 LLM 解析失败，尝试规则匹配"), std::string::npos) << text;
    EXPECT_NE(text.find(tc.logged), std::string::npos) << text;
  }
}

// A connection failure is logged, then the table rescues a phrase it knows. For a phrase it lacks,
// the table's own error is returned.
TEST(ParseTimeRangeLLM, UnreachableAndUnknown) {
  MCPLog log;
  actionManager am = Clocked(kWednesday, ClosedURL());
  ParseTimeRangeArgs args;
  args.Timezone = "Asia/Shanghai";
  args.Expression = "本周";
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)),
            json::Marshal(Range("2026-03-09 00:00:00", "2026-03-15 23:59:59", "本周")));
  EXPECT_TRUE(log.Has("LLM 请求失败: "));
  EXPECT_TRUE(log.Has("[Action] 使用 expression fallback 解析时间范围成功"));

  args.Expression = "下个季度";
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)), "error: 不支持的时间表达式: 下个季度");

  // A flat failure rescued by nothing carries both errors; the flat one stays the cause.
  args.Unit = "year";
  auto both = parseTimeRange(am, "u", args);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "unit 不能为空，且必须是 day/week/month; fallback failed: 不支持的时间表达式: 下个季度");
  ASSERT_NE(both.error().cause(), nullptr);
  EXPECT_EQ(both.error().cause()->message(), "unit 不能为空，且必须是 day/week/month");
  EXPECT_TRUE(log.Has("[Action] 扁平槽位解析失败，尝试 expression fallback"));

  // Rescued by the table: the table's description.
  args.Expression = "下周";
  // The same failing flat slots with a phrase the table knows: the table's description, not the
  // expression text, is returned.
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)),
            json::Marshal(Range("2026-03-16 00:00:00", "2026-03-22 23:59:59", "下周")));
}

// The flat slots fail on "year"; the LLM answer is validated and returned as given, including its
// description.
TEST(ParseTimeRangeLLM, AFlatFailureRescuedByTheLLM) {
  FakeLLM llm;
  llm.Enqueue(FakeLLM::TimeRange("2026-01-01 00:00:00", "2026-12-31 23:59:59", "2026-01-01", "2026-12-31", "今年"));
  const actionManager am = Clocked(kWednesday, llm.BaseURL());
  ParseTimeRangeArgs args = Slots("year");
  args.Expression = "今年";
  EXPECT_EQ(Show(parseTimeRange(am, "u", args)),
            json::Marshal(Range("2026-01-01 00:00:00", "2026-12-31 23:59:59", "今年")));
}

// The fake waits five seconds before answering, well past the 300 ms llmTimeout. The three-second
// bound shows the request was cut off and the table answered "tomorrow".
TEST(ParseTimeRangeLLM, SlowAnswersEndAtTheLimit) {
  FakeLLM llm;
  llm.SetDefault(FakeLLM::Delayed(
      FakeLLM::TimeRange("2026-04-01 00:00:00", "2026-04-01 23:59:59", "2026-04-01", "2026-04-01", "slow"), 5s));
  actionManager am = Clocked(kWednesday, llm.BaseURL());
  am.llmTimeout = 300ms;
  const absl::TimeZone sh = Zone("Asia/Shanghai");
  MCPLog log;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Show(parseTimeRangeByExpression(am, {}, "u", am.now().instant, sh, "明天")),
            json::Marshal(Range("2026-03-12 00:00:00", "2026-03-12 23:59:59", "明天")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(log.Has("LLM 请求失败: "));

  // The caller's own deadline ends the call too.
  am.llmTimeout = 30s;
  started = std::chrono::steady_clock::now();
  auto r = callLLMForTimeRange(am, exec::CallContext::WithTimeout(200ms), "u", "s", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("LLM 请求失败: ")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(ParseTimeRangeLLM, KeysAndErrorBodies) {
  // A key of blanks sends no Authorization header.
  FakeLLM llm;
  llm.SetDefault(FakeLLM::TimeRange("2026-03-11 00:00:00", "2026-03-11 23:59:59", "2026-03-11", "2026-03-11", "x"));
  // A key of only blanks and a tab trims to empty, so no Authorization header is sent at all,
  // rather than an empty bearer value.
  actionManager blank = Clocked(kWednesday, llm.BaseURL(), " \t ");
  ASSERT_TRUE(callLLMForTimeRange(blank, {}, "u", "s", "u").has_value());
  const auto sent = llm.Requests();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& h : sent[0].headers) EXPECT_NE(h.name, "Authorization");

  // An endpoint that echoes the key and sends a huge body: the error and the
  // log line are capped and never carry the key.
  const std::string key = "sk-very-secret-0123456789";
  FakeLLM echo;
  // The first answer echoes the key inside an error body far past kTimeRangeLLMQuoteBytes. The
  // second puts the key inside non-JSON content for the fallback path to log.
  echo.Enqueue(FakeLLM::ErrorStatus(401, "Incorrect API key provided: " + key + std::string(200'000, 'x')));
  echo.Enqueue(FakeLLM::Completion("not json, and your key is " + key));
  const actionManager am = Clocked(kWednesday, echo.BaseURL(), key);
  MCPLog log;
  auto r = callLLMForTimeRange(am, {}, "u", "s", "u");
  ASSERT_FALSE(r.has_value());
  // The key is masked as *** in the quoted body, and the quote is cut with "...(truncated)" so the
  // message stays near the quote limit.
  EXPECT_TRUE(r.error().message().starts_with("LLM 返回错误: 401, {\"error\":{\"message\":\"Incorrect API key provided: ***"))
      << r.error().message().substr(0, 200);
  EXPECT_LT(r.error().message().size(), kTimeRangeLLMQuoteBytes + 100);
  EXPECT_TRUE(r.error().message().ends_with("...(truncated)"));
  EXPECT_EQ(r.error().message().find(key), std::string::npos);

  // This consumes the second queued answer. Its content fails JSON parsing, the failure is logged
  // without the key, and the table supplies "today".
  EXPECT_EQ(Show(parseTimeRangeByExpression(am, {}, "u", am.now().instant, Zone("Asia/Shanghai"), "今天")),
            json::Marshal(Range("2026-03-11 00:00:00", "2026-03-11 23:59:59", "今天")));
  const std::string text = log.Text();
  EXPECT_NE(text.find("解析时间范围 JSON 失败"), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  // The key was sent as given in the header; masking applies only to text quoted into errors and
  // logs.
  EXPECT_EQ(echo.Requests()[0].Header("Authorization"), "Bearer " + key);

  // A key across the cut of a quoted text leaves no piece behind.
  const std::string opening = R"({"error":{"message":")";
  // The padding puts the key's first byte 8 bytes before the quote limit, counting the JSON error
  // prefix the body arrives in, so the key straddles the cut. Not even the key's first seven bytes
  // may remain.
  echo.Enqueue(FakeLLM::ErrorStatus(500, std::string(kTimeRangeLLMQuoteBytes - 8 - opening.size(), 'y') + key));
  // Here the key sits inside an invalid start_time, which the validation error quotes; that quote
  // must be masked too.
  echo.Enqueue(FakeLLM::TimeRange(std::string(60, 'z') + key, "2026-03-11 23:59:59", "2026-03-11", "2026-03-11", ""));
  for (int i = 0; i < 2; ++i) {
    auto cut = callLLMForTimeRange(am, {}, "u", "s", "u");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message().find("sk-very"), std::string::npos) << cut.error().message();
    EXPECT_NE(cut.error().message().find("***"), std::string::npos) << cut.error().message();
  }
}

TEST(ParseTimeRangeLLM, NoEndpoint) {
  const actionManager none = Clocked(kWednesday);
  // Without llmConfig, and with a base URL of only blanks, the call fails at once with the same
  // "not set" message and sends nothing.
  EXPECT_EQ(callLLMForTimeRange(none, {}, "u", "s", "u").error().message(), "LLM 配置未设置");
  const actionManager blank_url = Clocked(kWednesday, "  ");
  EXPECT_EQ(callLLMForTimeRange(blank_url, {}, "u", "s", "u").error().message(), "LLM 配置未设置");
  // A base URL that cannot make a request.
  const actionManager bad = Clocked(kWednesday, "ftp://example.invalid/v1");
  // An ftp URL fails while the request is being built, before any connection is made.
  auto r = callLLMForTimeRange(bad, {}, "u", "s", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("创建请求失败: ")) << r.error().message();
  // The table still answers.
  EXPECT_EQ(Show(parseTimeRangeByExpression(none, {}, "u", none.now().instant, Zone("Asia/Shanghai"), "昨天")),
            json::Marshal(Range("2026-03-10 00:00:00", "2026-03-10 23:59:59", "昨天")));
  // A blank expression is refused before either the LLM or the table is tried.
  EXPECT_EQ(Show(parseTimeRangeByExpression(none, {}, "u", none.now().instant, Zone("Asia/Shanghai"), "  ")),
            "error: expression 不能为空");
}

}  // namespace
}  // namespace taskwren::mcpserver
