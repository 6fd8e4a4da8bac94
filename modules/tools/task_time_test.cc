/*
 * Unit tests pin down the task time helpers. They cover strict parsing of plain wall-clock text, a
 * wide parser that also takes Unix timestamps, RFC 3339 and Chinese dates, and normalising to
 * display text or Unix seconds for deadlines and filter bounds. They also cover loading zone names
 * from headers and the zone database. Most tests are tables run through one checker, where an
 * empty zone string becomes nullopt and the code under test falls back to the server zone. That
 * zone is fixed to Asia/Shanghai by setting TZ in a static initialiser before any test runs, so
 * default-zone expectations carry +08:00.
 */
#include "modules/tools/task_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace taskwren::tools {
namespace {

// The server's zone is fixed for the whole binary so that "no zone" is
// distinguishable from UTC; it is read once, on first use.
[[maybe_unused]] const bool kLocalZoneSet = [] { return ::setenv("TZ", "Asia/Shanghai", 1) == 0; }();

// A zone name that fails to load records a test failure but still returns Abseil's
// default-constructed zone, UTC, so the case keeps running.
absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// "" stands for the server's local zone.
std::optional<absl::TimeZone> ZoneArg(const std::string& name) {
  // Nullopt asks the code under test for the server zone, which the TZ setting above makes
  // Asia/Shanghai.
  if (name.empty()) return std::nullopt;
  return Zone(name);
}

constexpr const char* kSH = "Asia/Shanghai";
constexpr const char* kNY = "America/New_York";

using F = TaskTimeFormat;

// If error is non-empty, the call must fail with exactly that message, and the other expected
// fields are ignored.
struct ParseCase {
  std::string text;
  std::string zone;      // "" = server local zone
  std::string want;      // RFC 3339 of the parsed instant with its offset; "" = zero time
  F format;
  std::string error;     // expected error text, "" when none
};

// A failure is compared only by its message. A success is compared by format name, by the instant
// as RFC 3339 with nanoseconds and offset, and by the zone the result carries.
void CheckParse(const ParseCase& c, const Result<ParsedTaskTime>& got) {
  SCOPED_TRACE("text=\"" + c.text + "\" zone=" + c.zone);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(TaskTimeFormatName(got->format), TaskTimeFormatName(c.format));
  if (c.want.empty()) {
    // An empty want means the zero time, which blank or whitespace-only input yields with kNone
    // and no error.
    EXPECT_TRUE(got->time.IsZero()) << timeutil::FormatRFC3339Nano(got->time);
  } else {
    EXPECT_EQ(timeutil::FormatRFC3339Nano(got->time), c.want);
  }
  // With no zone given, the result must still be named Asia/Shanghai, the process-local zone set
  // through TZ.
  EXPECT_EQ(got->zone.name(), c.zone.empty() ? kSH : c.zone);
}

// The strict parser first trims ASCII, ideographic and no-break spaces. It then accepts only
// YYYY-MM-DD, optionally followed by H:MM or H:MM:SS and a dot or comma fraction with digits. The
// date must exist and the hour must run 0 to 23. Errors quote the trimmed text, so " 2024-02-30 "
// is reported as 2024-02-30.
TEST(ParseTaskTimeInLocation, AcceptsOnlyThePlainForms) {
  const std::vector<ParseCase> cases = {
      {"2024-05-01 10:20:30", kSH, "2024-05-01T10:20:30+08:00", F::kDateTimeSeconds, ""},
      {"2024-05-01 10:20", kSH, "2024-05-01T10:20:00+08:00", F::kDateTimeMinute, ""},
      {"2024-05-01", kSH, "2024-05-01T00:00:00+08:00", F::kDateOnly, ""},
      {"2024-05-01 10:20", "UTC", "2024-05-01T10:20:00Z", F::kDateTimeMinute, ""},
      {"2024-05-01 10:20", kNY, "2024-05-01T10:20:00-04:00", F::kDateTimeMinute, ""},
      {"2024-05-01 10:20", "", "2024-05-01T10:20:00+08:00", F::kDateTimeMinute, ""},
      {" \t2024-05-01 10:20\n", kSH, "2024-05-01T10:20:00+08:00", F::kDateTimeMinute, ""},
      {"\u3000\u00a02024-05-01\u3000", kSH, "2024-05-01T00:00:00+08:00", F::kDateOnly, ""},
      {"2024-05-01 9:05", kSH, "2024-05-01T09:05:00+08:00", F::kDateTimeMinute, ""},
      {"2024-05-01 9:05:07", kSH, "2024-05-01T09:05:07+08:00", F::kDateTimeSeconds, ""},
      {"2024-05-01 10:20:30.123456789", kSH, "2024-05-01T10:20:30.123456789+08:00", F::kDateTimeSeconds, ""},
      {"2024-05-01 10:20:30,5", kSH, "2024-05-01T10:20:30.5+08:00", F::kDateTimeSeconds, ""},
      {"2024-02-29", kSH, "2024-02-29T00:00:00+08:00", F::kDateOnly, ""},
      {"2024-05-01 23:59:59", kSH, "2024-05-01T23:59:59+08:00", F::kDateTimeSeconds, ""},
      {"", kSH, "", F::kNone, ""},
      {"   ", kSH, "", F::kNone, ""},
      // Out of range or misshapen.
      {"2024-13-01", kSH, "", F::kNone, "invalid task time format: 2024-13-01"},
      {"2023-02-29", kSH, "", F::kNone, "invalid task time format: 2023-02-29"},
      {" 2024-02-30 ", kSH, "", F::kNone, "invalid task time format: 2024-02-30"},
      {"2024-04-31", kSH, "", F::kNone, "invalid task time format: 2024-04-31"},
      {"2024-00-10", kSH, "", F::kNone, "invalid task time format: 2024-00-10"},
      {"2024-05-00", kSH, "", F::kNone, "invalid task time format: 2024-05-00"},
      {"2024-05-01 24:00", kSH, "", F::kNone, "invalid task time format: 2024-05-01 24:00"},
      {"2024-05-01 10:60", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10:60"},
      {"2024-05-01 10:20:60", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10:20:60"},
      {"2024-5-01", kSH, "", F::kNone, "invalid task time format: 2024-5-01"},
      {"24-05-01", kSH, "", F::kNone, "invalid task time format: 24-05-01"},
      {"2024-05-01 10:2", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10:2"},
      {"2024-05-01 100:20", kSH, "", F::kNone, "invalid task time format: 2024-05-01 100:20"},
      {"2024-05-01  10:20", kSH, "", F::kNone, "invalid task time format: 2024-05-01  10:20"},
      {"2024-05-01 10", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10"},
      {"2024-05-01 10:20.5", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10:20.5"},
      {"2024-05-01 10:20:30.", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10:20:30."},
      {"2024-05-01 10:20:30 +08:00", kSH, "", F::kNone, "invalid task time format: 2024-05-01 10:20:30 +08:00"},
      // Only the wide parser reads these.
      {"2024年05月01日", kSH, "", F::kNone, "invalid task time format: 2024年05月01日"},
      {"2024-05-01T10:20:30Z", kSH, "", F::kNone, "invalid task time format: 2024-05-01T10:20:30Z"},
      {"1714530000", kSH, "", F::kNone, "invalid task time format: 1714530000"},
      {"tomorrow", kSH, "", F::kNone, "invalid task time format: tomorrow"},
  };
  for (const auto& c : cases) CheckParse(c, ParseTaskTimeInLocation(c.text, ZoneArg(c.zone)));
}

// A time in the spring gap moves forward by an hour, so 02:30 becomes 03:30 EDT. A time in the
// autumn repeat takes the earlier daylight offset of -04:00, and 02:00 on 3 November is already
// standard time.
TEST(ParseTaskTimeInLocation, DaylightSavingTransitions) {
  // New York, 2024: clocks jump 02:00 EST -> 03:00 EDT on 10 March and fall
  // back 02:00 EDT -> 01:00 EST on 3 November.
  const std::vector<ParseCase> cases = {
      {"2024-03-10 01:59:59", kNY, "2024-03-10T01:59:59-05:00", F::kDateTimeSeconds, ""},
      // Skipped: moved forward by the gap.
      {"2024-03-10 02:00", kNY, "2024-03-10T03:00:00-04:00", F::kDateTimeMinute, ""},
      {"2024-03-10 02:30", kNY, "2024-03-10T03:30:00-04:00", F::kDateTimeMinute, ""},
      {"2024-03-10 03:00", kNY, "2024-03-10T03:00:00-04:00", F::kDateTimeMinute, ""},
      // Repeated: the first (daylight) offset.
      {"2024-11-03 01:30:00", kNY, "2024-11-03T01:30:00-04:00", F::kDateTimeSeconds, ""},
      {"2024-11-03 00:59", kNY, "2024-11-03T00:59:00-04:00", F::kDateTimeMinute, ""},
      {"2024-11-03 02:00", kNY, "2024-11-03T02:00:00-05:00", F::kDateTimeMinute, ""},
  };
  for (const auto& c : cases) CheckParse(c, ParseTaskTimeInLocation(c.text, ZoneArg(c.zone)));
}

// The zone-less parser uses the server zone and is as strict as the located one, so it rejects the
// Chinese date.
TEST(ParseTaskTime, UsesTheServerZone) {
  CheckParse({"2024-05-01 10:20", "", "2024-05-01T10:20:00+08:00", F::kDateTimeMinute, ""},
             ParseTaskTime("2024-05-01 10:20"));
  CheckParse({"2024年05月01日", "", "", F::kNone, "invalid task time format: 2024年05月01日"},
             ParseTaskTime("2024年05月01日"));
}

// Digits-only text is always read as a timestamp, even 20240501, which lands in August 1970.
// Values of 10^12 or more count as milliseconds: 1714530000999 becomes 1714530000, while
// 999999999999 stays seconds. Leading zeros don't change the value. Signs or a decimal point make
// the text neither a timestamp nor a date. Digits beyond int64, such as 9223372036854775808, give
// the timestamp error. Chinese dates need a two-digit month and day and a space before any time.
TEST(ParseTaskTimeCompatInLocation, WideForms) {
  const std::vector<ParseCase> cases = {
      // Digits only are always a timestamp, shown in the zone.
      {"1714530000", kSH, "2024-05-01T10:20:00+08:00", F::kUnixTimestamp, ""},
      {"1714530000", kNY, "2024-04-30T22:20:00-04:00", F::kUnixTimestamp, ""},
      {"1714530000999", kSH, "2024-05-01T10:20:00+08:00", F::kUnixTimestamp, ""},
      {"1000000000000", "UTC", "2001-09-09T01:46:40Z", F::kUnixTimestamp, ""},
      {"20240501", "UTC", "1970-08-23T06:21:41Z", F::kUnixTimestamp, ""},
      {"0", "UTC", "1970-01-01T00:00:00Z", F::kUnixTimestamp, ""},
      {" 0001714530000 ", kSH, "2024-05-01T10:20:00+08:00", F::kUnixTimestamp, ""},
      {"12345678901234567890", kSH, "", F::kNone, "invalid unix timestamp: 12345678901234567890"},
      {"9223372036854775808", kSH, "", F::kNone, "invalid unix timestamp: 9223372036854775808"},
      {"-5", kSH, "", F::kNone, "invalid task time format: -5"},
      {"+5", kSH, "", F::kNone, "invalid task time format: +5"},
      {"1714530000.5", kSH, "", F::kNone, "invalid task time format: 1714530000.5"},
      // RFC 3339 keeps the instant, shown in the zone.
      {"2024-05-01T10:20:30Z", kSH, "2024-05-01T18:20:30+08:00", F::kRFC3339, ""},
      {"2024-05-01T10:20:30.5+02:00", kSH, "2024-05-01T16:20:30.5+08:00", F::kRFC3339, ""},
      {"2024-05-01T10:20:30-04:00", kNY, "2024-05-01T10:20:30-04:00", F::kRFC3339, ""},
      // Wall-clock forms, plain first, then Chinese.
      {"2024-05-01 10:20:30", kSH, "2024-05-01T10:20:30+08:00", F::kDateTimeSeconds, ""},
      {"2024-05-01 10:20", kSH, "2024-05-01T10:20:00+08:00", F::kDateTimeMinute, ""},
      {"2024-05-01", kNY, "2024-05-01T00:00:00-04:00", F::kDateOnly, ""},
      {"2024年05月01日 10:20:30", kSH, "2024-05-01T10:20:30+08:00", F::kCnDateTimeSeconds, ""},
      {"2024年05月01日 10:20:30.25", kSH, "2024-05-01T10:20:30.25+08:00", F::kCnDateTimeSeconds, ""},
      {"2024年05月01日 9:20", kSH, "2024-05-01T09:20:00+08:00", F::kCnDateTimeMinute, ""},
      {"2024年05月01日", kSH, "2024-05-01T00:00:00+08:00", F::kCnDateOnly, ""},
      {"2024年03月10日 02:30", kNY, "2024-03-10T03:30:00-04:00", F::kCnDateTimeMinute, ""},
      {"2024年5月1日", kSH, "", F::kNone, "invalid task time format: 2024年5月1日"},
      {"2024年02月30日", kSH, "", F::kNone, "invalid task time format: 2024年02月30日"},
      {"2024年05月01日10:20", kSH, "", F::kNone, "invalid task time format: 2024年05月01日10:20"},
      {"2024年05月01", kSH, "", F::kNone, "invalid task time format: 2024年05月01"},
      {"", kSH, "", F::kNone, ""},
  };
  for (const auto& c : cases) CheckParse(c, parseTaskTimeCompatInLocation(c.text, ZoneArg(c.zone)));
}

// Input that is not all ASCII digits gives is_timestamp false and no error, including empty,
// signed and space-separated text. Digit strings at or above 10^12 are divided by 1000, so int64
// max 9223372036854775807 yields 9223372036854775. Only an int64 overflow is an error.
TEST(NormalizeUnixTimestamp, DigitsOnly) {
  struct Case {
    std::string text;
    int64_t seconds;
    bool is_timestamp;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 0, false, ""},
      {"abc", 0, false, ""},
      {"-5", 0, false, ""},
      {"17 14", 0, false, ""},
      {"0", 0, true, ""},
      {"999999999999", 999999999999, true, ""},
      {"1000000000000", 1000000000, true, ""},
      {"1714530000999", 1714530000, true, ""},
      {"9223372036854775807", 9223372036854775, true, ""},
      {"99999999999999999999", 0, false, "invalid unix timestamp: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = normalizeUnixTimestamp(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->seconds, c.seconds);
    EXPECT_EQ(got->is_timestamp, c.is_timestamp);
  }
}

// The text normalisers use the strict parser and print YYYY-MM-DD HH:MM:SS in the zone. A bare
// date becomes 23:59:59 as a deadline or upper bound and 00:00:00 as a lower bound. A given time
// is the same for all three, padded and with its fraction dropped, so 30.999 prints as 30. Blank
// input yields an empty string.
TEST(NormalizeTaskText, DeadlineAndFilterBounds) {
  struct Case {
    std::string text;
    std::string zone;
    std::string deadline, start, end;  // NormalizeTaskDeadline / filter lower / filter upper
    std::string error;                 // the same error for all three
  };
  const std::vector<Case> cases = {
      {"2024-05-01", kSH, "2024-05-01 23:59:59", "2024-05-01 00:00:00", "2024-05-01 23:59:59", ""},
      {"2024-05-01 10:20", kSH, "2024-05-01 10:20:00", "2024-05-01 10:20:00", "2024-05-01 10:20:00", ""},
      {"2024-05-01 10:20:30", kSH, "2024-05-01 10:20:30", "2024-05-01 10:20:30", "2024-05-01 10:20:30", ""},
      {"2024-05-01 10:20:30.999", kSH, "2024-05-01 10:20:30", "2024-05-01 10:20:30", "2024-05-01 10:20:30", ""},
      {" 2024-05-01 7:05 ", "", "2024-05-01 07:05:00", "2024-05-01 07:05:00", "2024-05-01 07:05:00", ""},
      {"2024-03-10", kNY, "2024-03-10 23:59:59", "2024-03-10 00:00:00", "2024-03-10 23:59:59", ""},
      {"2024-03-10 02:30", kNY, "2024-03-10 03:30:00", "2024-03-10 03:30:00", "2024-03-10 03:30:00", ""},
      {"", kSH, "", "", "", ""},
      {"  ", kSH, "", "", "", ""},
      {"2024年05月01日", kSH, "", "", "", "invalid task time format: 2024年05月01日"},
      {"1714530000", kSH, "", "", "", "invalid task time format: 1714530000"},
      {"2024-05-01T10:20:30Z", kSH, "", "", "", "invalid task time format: 2024-05-01T10:20:30Z"},
      {" next week ", kSH, "", "", "", "invalid task time format: next week"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\" zone=" + c.zone);
    auto zone = ZoneArg(c.zone);
    // All three normalisers run on the same text and zone. Each result is paired with the value it
    // must equal, and an error row must fail identically for all three.
    const std::pair<Result<std::string>, std::string> results[] = {
        {NormalizeTaskDeadlineInLocation(c.text, zone), c.deadline},
        {NormalizeTaskTimeFilterInLocation(c.text, /*end_of_day=*/false, zone), c.start},
        {NormalizeTaskTimeFilterInLocation(c.text, /*end_of_day=*/true, zone), c.end},
    };
    for (const auto& [got, want] : results) {
      if (!c.error.empty()) {
        // Gtest evaluates the streamed *got only when the assertion fails, which is exactly when a
        // value is present.
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, want);
      }
    }
  }
}

// The seconds normalisers use the wide parser, so Chinese dates, timestamps and RFC 3339 pass
// here, while the text normalisers reject them. Timestamps and RFC 3339 instants are kept
// unchanged, so 20240501 stays 20240501. Date bounds use the day's own offsets: New York's 10
// March spans 1710046800 to 1710129599, 82799 seconds, or 23 hours less one. Its 3 November spans
// 89999 seconds.
TEST(NormalizeTaskSeconds, DeadlineAndFilterBounds) {
  struct Case {
    std::string text;
    std::string zone;
    int64_t deadline, start, end;  // deadline / filter lower / filter upper
    std::string error;             // the same error for all three
  };
  // Shanghai 2024-05-01 00:00:00 = 1714492800, 23:59:59 = 1714579199.
  // New York 2024-05-01 00:00:00 = 1714536000, 23:59:59 = 1714622399.
  const std::vector<Case> cases = {
      {"2024-05-01", kSH, 1714579199, 1714492800, 1714579199, ""},
      {"2024-05-01", kNY, 1714622399, 1714536000, 1714622399, ""},
      {"2024-05-01", "", 1714579199, 1714492800, 1714579199, ""},
      {"2024年05月01日", kSH, 1714579199, 1714492800, 1714579199, ""},
      {"2024-05-01 10:20", kSH, 1714530000, 1714530000, 1714530000, ""},
      {"2024年05月01日 10:20", kSH, 1714530000, 1714530000, 1714530000, ""},
      {"2024-05-01 10:20:30.7", kSH, 1714530030, 1714530030, 1714530030, ""},
      {"2024年05月01日 10:20:30", kSH, 1714530030, 1714530030, 1714530030, ""},
      // Timestamps keep their instant, in any zone.
      {"1714530000", kNY, 1714530000, 1714530000, 1714530000, ""},
      {"1714530000999", kSH, 1714530000, 1714530000, 1714530000, ""},
      {"999999999999", kSH, 999999999999, 999999999999, 999999999999, ""},
      {"20240501", kSH, 20240501, 20240501, 20240501, ""},
      {"0", kSH, 0, 0, 0, ""},
      // The second 01:30 of New York's 3 November is not rebuilt from its wall clock.
      {"1730615400", kNY, 1730615400, 1730615400, 1730615400, ""},
      // RFC 3339 keeps its instant and is not moved to a day boundary.
      {"2024-05-01T10:20:30+02:00", kSH, 1714551630, 1714551630, 1714551630, ""},
      {"2024-05-01T10:20:30+02:00", kNY, 1714551630, 1714551630, 1714551630, ""},
      {"2024-05-01T08:20:30.9Z", kSH, 1714551630, 1714551630, 1714551630, ""},
      // Across New York's transitions: the day's own offsets at each end.
      {"2024-03-10", kNY, 1710129599, 1710046800, 1710129599, ""},
      {"2024-11-03", kNY, 1730696399, 1730606400, 1730696399, ""},
      {"2024-03-10 02:30", kNY, 1710055800, 1710055800, 1710055800, ""},
      {"2024-11-03 01:30", kNY, 1730611800, 1730611800, 1730611800, ""},
      {"", kSH, 0, 0, 0, ""},
      {"-5", kSH, 0, 0, 0, "invalid task time format: -5"},
      {"12345678901234567890", kSH, 0, 0, 0, "invalid unix timestamp: 12345678901234567890"},
      {"2024-05-32", kSH, 0, 0, 0, "invalid task time format: 2024-05-32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\" zone=" + c.zone);
    auto zone = ZoneArg(c.zone);
    // The wall clock 2024-11-03 01:30 yields 1730611800, one hour before 1730615400. Parsing picks
    // the daylight occurrence, while the timestamp keeps the later repeat.
    const std::pair<Result<int64_t>, int64_t> results[] = {
        {NormalizeTaskDeadlineTimestampInLocation(c.text, zone), c.deadline},
        {NormalizeTaskTimeFilterTimestampInLocation(c.text, /*end_of_day=*/false, zone), c.start},
        {NormalizeTaskTimeFilterTimestampInLocation(c.text, /*end_of_day=*/true, zone), c.end},
    };
    for (const auto& [got, want] : results) {
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, want);
      }
    }
  }
}

// Without a zone, the deadline is the end of the Shanghai day, 1714579199, matching the table
// above.
TEST(NormalizeTaskDeadlineTimestamp, UsesTheServerZone) {
  auto got = NormalizeTaskDeadlineTimestamp("2024-05-01");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1714579199);
}

// A deadline stored as seconds shows again as the text the same input
// normalises to, whatever the zone.
TEST(NormalizeTaskSeconds, RoundTripsThroughTheDisplayText) {
  // In each of four zones, formatting the stored seconds must reproduce the normalised text, and
  // reparsing that text must give the same seconds. The texts include New York's gap and repeated
  // hour.
  const char* texts[] = {"2024-05-01", "2024-05-01 10:20", "2024-05-01 10:20:30", "2024-03-10",
                         "2024-03-10 02:30", "2024-11-03 01:30", "2024-11-03", "1999-12-31 23:59:59"};
  for (const char* zone : {kSH, kNY, "UTC", "Australia/Lord_Howe"}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(text) + " in " + zone);
      auto tz = Zone(zone);
      auto seconds = NormalizeTaskDeadlineTimestampInLocation(text, tz);
      auto as_text = NormalizeTaskDeadlineInLocation(text, tz);
      ASSERT_TRUE(seconds.has_value() && as_text.has_value());
      auto shown = FormatTaskDeadlineTimestampInLocation(*seconds, tz);
      ASSERT_TRUE(shown.has_value());
      EXPECT_EQ(*shown, *as_text);
      auto again = NormalizeTaskDeadlineTimestampInLocation(*shown, tz);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *seconds);
    }
  }
}

// A positive deadline wins and is formatted in the zone. A zero or negative deadline falls back to
// the legacy text, trimmed of surrounding spaces, and returned even when it is not a date.
TEST(ResolveMissionDeadlineDisplayValueInLocation, DeadlineElseLegacyText) {
  struct Case {
    int64_t deadline;
    std::string legacy;
    std::string zone;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "", kSH, ""},
      {0, "  2024-05-01 10:00  ", kSH, "2024-05-01 10:00"},
      {-1, "明天下午", kSH, "明天下午"},
      {1714530000, "2020-01-01", kSH, "2024-05-01 10:20:00"},
      {1714530000, "", kNY, "2024-04-30 22:20:00"},
      {1714530000, "", "", "2024-05-01 10:20:00"},
      {1, "", "UTC", "1970-01-01 00:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deadline) + " \"" + c.legacy + "\" " + c.zone);
    auto got = ResolveMissionDeadlineDisplayValueInLocation(c.deadline, c.legacy, ZoneArg(c.zone));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // Formatting a zero or negative deadline succeeds with an empty string.
  for (int64_t none : {int64_t{0}, int64_t{-5}}) {
    auto got = FormatTaskDeadlineTimestampInLocation(none, Zone(kSH));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
  }
}

// Only X-Zt-Timezone is requested, and its value is trimmed of spaces and tabs. An empty getter or
// empty value yields "", and the string_view overload trims the same way.
TEST(GetTimezoneFromHead, TrimmedHeaderValue) {
  std::vector<std::string> asked;
  HeaderGetter headers = [&](std::string_view name) -> std::string {
    asked.emplace_back(name);
    return name == "X-Zt-Timezone" ? " Asia/Tokyo \t" : "other";
  };
  EXPECT_EQ(GetTimezoneFromHead(headers), "Asia/Tokyo");
  EXPECT_EQ(asked, std::vector<std::string>{"X-Zt-Timezone"});
  EXPECT_EQ(GetTimezoneFromHead(HeaderGetter{}), "");
  EXPECT_EQ(GetTimezoneFromHead(HeaderGetter{[](std::string_view) { return std::string(); }}), "");
  EXPECT_EQ(GetTimezoneFromHead(std::string_view(" Europe/Paris ")), "Europe/Paris");
}

TEST(DefaultTimezone, IsTheServerZone) {
  EXPECT_EQ(DefaultTimezoneName(), kSH);
  EXPECT_EQ(DefaultTimezoneLocation(), Zone(kSH));
}

// Names are trimmed, matched case-sensitively and returned trimmed. A blank, unknown, directory,
// path-like, spaced, control-character or overlong name yields the default zone and name instead
// of an error.
TEST(LoadTimezoneLocation, KnownNamesLoadOthersFallBack) {
  struct Case {
    std::string name;
    std::string zone;  // "" = the default zone and name
    std::string want_name;
  };
  const std::vector<Case> cases = {
      {kNY, kNY, kNY},
      {"  Europe/Berlin\t", "Europe/Berlin", "Europe/Berlin"},
      {"UTC", "UTC", "UTC"},
      {"Etc/GMT+8", "Etc/GMT+8", "Etc/GMT+8"},
      {"America/Port-au-Prince", "America/Port-au-Prince", "America/Port-au-Prince"},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"", "", ""},
      {"   ", "", ""},
      {"Mars/Olympus_Mons", "", ""},
      {"america/new_york", "", ""},
      {"America", "", ""},  // a directory of zones, not a zone
      // Names that would reach files outside the zone database.
      {"../../etc/passwd", "", ""},
      {"/etc/passwd", "", ""},
      {"Asia/../../x", "", ""},
      {"/usr/share/zoneinfo/America/New_York", "", ""},
      {"America/../America/New_York", "", ""},
      {"./America/New_York", "", ""},
      {"file:/usr/share/zoneinfo/America/New_York", "", ""},
      {"America/New York", "", ""},
      {"America/New_York\x01", "", ""},
      {std::string(200, 'A'), "", ""},
      {"America/" + std::string(100, 'x'), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name=\"" + c.name + "\"");
    TimezoneLocation got = LoadTimezoneLocation(c.name);
    if (c.zone.empty()) {
      EXPECT_EQ(got.zone, DefaultTimezoneLocation());
      EXPECT_EQ(got.name, DefaultTimezoneName());
    } else {
      EXPECT_EQ(got.zone.name(), c.zone);
      EXPECT_EQ(got.name, c.want_name);
    }
  }
}

// A zone database of our own shows that the length cap, not a missing file,
// is what turns a long name away.
TEST(LoadTimezoneLocation, LengthCapWithARealZoneFile) {
  namespace fs = std::filesystem;
  // A per-process name keeps concurrent runs of this binary from sharing one temporary zone
  // directory.
  fs::path dir = fs::temp_directory_path() / ("task_time_tzdir_" + std::to_string(::getpid()));
  fs::create_directories(dir / "Long");
  // "Long/" is 5 characters, so fits is exactly 64 characters and too_long is 65, one on each side
  // of the cap.
  std::string fits = "Long/" + std::string(64 - 5, 'a');
  std::string too_long = "Long/" + std::string(65 - 5, 'b');
  for (const auto& name : {fits, too_long}) {
    // Both names get a real zone file, so only their length can separate them.
    fs::copy_file("/usr/share/zoneinfo/America/New_York", dir / name, fs::copy_options::overwrite_existing);
  }
  // TZDIR is copied before setenv replaces it. It is restored, and the directory removed, before
  // any expectation runs, so later tests read the system zone database.
  const char* old = std::getenv("TZDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZDIR", dir.c_str(), 1);

  TimezoneLocation a = LoadTimezoneLocation(fits);
  TimezoneLocation b = LoadTimezoneLocation(too_long);

  if (saved) ::setenv("TZDIR", saved->c_str(), 1); else ::unsetenv("TZDIR");
  fs::remove_all(dir);

  EXPECT_EQ(a.name, fits);
  // At 1714530000, in May, the copied New York file gives the daylight offset of -4 hours.
  EXPECT_EQ(a.zone.At(absl::FromUnixSeconds(1714530000)).offset, -4 * 3600);
  EXPECT_EQ(b.name, DefaultTimezoneName());
  EXPECT_EQ(b.zone, DefaultTimezoneLocation());
}

// Eight threads each load 200 names, mixing valid and rejected ones. Each thread counts mismatches
// only in its own slot, so no counter is written by two threads.
TEST(LoadTimezoneLocation, ConcurrentLoadsAgree) {
  const std::vector<std::string> names = {"Europe/London", "Asia/Tokyo", "Australia/Sydney", "Nowhere/City",
                                          "Europe/Madrid", "../etc/passwd"};
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding t staggers the cycle of six names, so threads load different names at once.
        const std::string& n = names[(i + t) % names.size()];
        TimezoneLocation got = LoadTimezoneLocation(n);
        // A name is expected to load if it has a slash, does not start with a dot, and is not
        // Nowhere/City. "../etc/passwd" starts with a dot, so it falls back.
        bool known = n.find('/') != std::string::npos && n[0] != '.' && n != "Nowhere/City";
        std::string want = known ? n : DefaultTimezoneName();
        if (got.name != want || got.zone.name() != (known ? n : std::string(kSH))) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace taskwren::tools
