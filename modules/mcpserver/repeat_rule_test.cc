/*
 * Tests the repeat-rule functions of the header through tables of cases: validation messages and
 * the order of their checks, parsing into a rule or no rule, the next deadline for each frequency,
 * end type, step limit, daylight saving change, zone and the year-9999 limit, and the rule text
 * handed on to the next occurrence. Helpers turn wall-clock texts in a given zone into instants
 * and Unix seconds, and print results back with 0 shown as "none". Most cases use a fixed UTC+8
 * zone, in which the legal calendar's dates are judged, and one test loads a named zone with
 * daylight saving. The series test chains the calls a completing caller makes: parse, complete the
 * yearly anchor, find the next deadline, and pass on the next rule text.
 */
#include "modules/mcpserver/repeat_rule.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace taskwren::mcpserver {
namespace {

using ::testing::StartsWith;

// Loads a named zone from the zone database, so a missing zone fails the test with its name
// instead of passing quietly.
absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// A fixed offset with no daylight saving, so a step of one day is always 24 hours, and every
// calendar date in the cases is the date seen in UTC+8.
const absl::TimeZone kUTC8 = absl::FixedTimeZone(8 * 3600);

// "YYYY-MM-DD HH:MM:SS" in the zone.
absl::Time At(const std::string& text, const absl::TimeZone& zone) {
  // On a parse failure the check reports the text and the parser's error, and the returned default
  // instant then makes the case fail visibly.
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime("%Y-%m-%d %H:%M:%S", text, zone, &t, &err)) << text << ": " << err;
  return t;
}
// Whole Unix seconds, the form nextRepeatDeadlineAt takes and returns deadlines in.
int64_t Unix(const std::string& text, const absl::TimeZone& zone) { return absl::ToUnixSeconds(At(text, zone)); }
std::string Show(int64_t seconds, const absl::TimeZone& zone) {
  // nextRepeatDeadlineAt returns 0 when there is no next deadline, so expected values in the
  // tables write "none" for that result.
  if (seconds == 0) return "none";
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::FromUnixSeconds(seconds), zone);
}

// Fails the test on a decoding error or on a text that reads as no rule. The streamed message, and
// with it the error() call, is evaluated only when its check fails.
repeatRule MustParse(const std::string& text) {
  auto parsed = parseMissionRepeatRule(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
  EXPECT_TRUE(parsed.has_value() && parsed->has_value()) << text;
  // Falls back to a default rule (version 0, empty frequency) so the loop in the calling test goes
  // on and reports the failing case instead of dereferencing an empty result.
  return parsed.has_value() && parsed->has_value() ? **parsed : repeatRule{};
}

// Builds a compact rule text. `end` is raw JSON and `extra` must begin with a comma; for example
// Rule("daily") gives the version-1 daily rule whose end type is "never".
std::string Rule(const std::string& frequency, const std::string& end = R"({"type":"never"})",
                 const std::string& extra = "") {
  return R"({"version":1,"frequency":")" + frequency + R"(","end":)" + end + extra + "}";
}

// ---------------------------------------------------------------------------
// Validation

TEST(ValidateMissionRepeatRule, AcceptsAndRefusesInOrder) {
  // An empty `want` marks a valid text, and kJSON marks a decoding error whose decoder text
  // follows the prefix.
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "" for valid
  };
  // The decoder's own message begins with "json: ", so a decoding error reads as this prefix
  // without that tail, followed by the decoder's full message (checked at the end of the loop).
  const std::string kJSON = "repeat_rule 必须是合法 JSON: json: ";
  // Each refused case names only the first failing check. The order is version, frequency, end
  // type, remaining or untilAt, then anchor weekday, month and monthDay. For example, "version 2"
  // also has a bad frequency and end type but reports only the version. Keys match in any letter
  // case, unknown keys are ignored, null values count as absent, the timezone is not checked, and
  // a value of the wrong JSON type is a decoding error.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"white space only", " \t\r\n\u3000", ""},
      {"daily never", Rule("daily"), ""},
      {"surrounded by blanks", "  " + Rule("weekly") + "\n", ""},
      {"keys in any letter case", R"({"VERSION":1,"Frequency":"daily","End":{"TYPE":"count","REMAINING":2}})", ""},
      {"unknown keys ignored", R"({"version":1,"frequency":"daily","end":{"type":"never","x":1},"color":"red"})", ""},
      {"every frequency: weekly", Rule("weekly"), ""},
      {"every frequency: monthly", Rule("monthly"), ""},
      {"every frequency: yearly", Rule("yearly"), ""},
      {"every frequency: weekdays", Rule("weekdays"), ""},
      {"every frequency: weekends", Rule("weekends"), ""},
      {"every frequency: legal_workdays", Rule("legal_workdays"), ""},
      {"every frequency: legal_holidays", Rule("legal_holidays"), ""},
      {"timezone is not checked", Rule("daily", R"({"type":"never"})", R"(,"timezone":"Mars/Olympus")"), ""},
      {"not JSON", "every day", kJSON},
      {"truncated", R"({"version":1,)", kJSON},
      {"array", "[]", kJSON},
      {"version as text", R"({"version":"1","frequency":"daily","end":{"type":"never"}})", kJSON},
      {"version with a fraction", R"({"version":1.5,"frequency":"daily","end":{"type":"never"}})", kJSON},
      {"frequency as number", R"({"version":1,"frequency":7,"end":{"type":"never"}})", kJSON},
      {"end as text", R"({"version":1,"frequency":"daily","end":"never"})", kJSON},
      {"remaining as text", Rule("daily", R"({"type":"count","remaining":"3"})"), kJSON},
      {"anchor as number", Rule("daily", R"({"type":"never"})", R"(,"anchor":5)"), kJSON},
      {"timezone of the wrong type", Rule("daily", R"({"type":"never"})", R"(,"timezone":8)"), kJSON},
      {"top-level null", "null", "repeat_rule.version 必须为 1"},
      {"version 2", R"({"version":2,"frequency":"hourly","end":{"type":"forever"}})", "repeat_rule.version 必须为 1"},
      {"version missing", R"({"frequency":"daily","end":{"type":"never"}})", "repeat_rule.version 必须为 1"},
      {"hourly", Rule("hourly"), "repeat_rule.frequency 不支持: hourly"},
      {"frequency in capitals", Rule("Daily"), "repeat_rule.frequency 不支持: Daily"},
      {"frequency not trimmed", Rule(" daily"), "repeat_rule.frequency 不支持:  daily"},
      {"frequency missing", R"({"version":1,"end":{"type":"never"}})", "repeat_rule.frequency 不支持: "},
      {"forever", Rule("daily", R"({"type":"forever","remaining":0})"), "repeat_rule.end.type 不支持: forever"},
      {"end missing", R"({"version":1,"frequency":"daily"})", "repeat_rule.end.type 不支持: "},
      {"count 0", Rule("daily", R"({"type":"count","remaining":0})"), "repeat_rule.end.remaining 必须大于 0"},
      {"count negative", Rule("daily", R"({"type":"count","remaining":-2})"), "repeat_rule.end.remaining 必须大于 0"},
      {"count without remaining", Rule("daily", R"({"type":"count"})"), "repeat_rule.end.remaining 必须大于 0"},
      {"count 1", Rule("daily", R"({"type":"count","remaining":1})"), ""},
      {"until 0", Rule("daily", R"({"type":"until","untilAt":0})"), "repeat_rule.end.untilAt 必须大于 0"},
      {"until without untilAt", Rule("daily", R"({"type":"until","remaining":4})"),
       "repeat_rule.end.untilAt 必须大于 0"},
      {"until set", Rule("daily", R"({"type":"until","untilAt":1790000000})"), ""},
      {"never ignores a zero remaining", Rule("daily", R"({"type":"never","remaining":0})"), ""},
      {"empty anchor", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{})"), ""},
      {"null anchor", Rule("monthly", R"({"type":"never"})", R"(,"anchor":null)"), ""},
      {"weekday 0", Rule("weekly", R"({"type":"never"})", R"(,"anchor":{"weekday":0})"), ""},
      {"null members are absent", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"month":null,"monthDay":null})"),
       ""},
      {"anchor on a daily rule", Rule("daily", R"({"type":"never"})", R"(,"anchor":{"month":3,"monthDay":31})"), ""},
      {"weekday 7", Rule("weekly", R"({"type":"never"})", R"(,"anchor":{"weekday":7})"),
       "repeat_rule.anchor.weekday 必须在 0 到 6 之间"},
      {"weekday -1", Rule("weekly", R"({"type":"never"})", R"(,"anchor":{"weekday":-1})"),
       "repeat_rule.anchor.weekday 必须在 0 到 6 之间"},
      {"month 0", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"month":0})"),
       "repeat_rule.anchor.month 必须在 1 到 12 之间"},
      {"month 13", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"month":13})"),
       "repeat_rule.anchor.month 必须在 1 到 12 之间"},
      {"monthDay 0", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{"monthDay":0})"),
       "repeat_rule.anchor.monthDay 必须在 1 到 31 之间"},
      {"monthDay 32", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{"monthDay":32})"),
       "repeat_rule.anchor.monthDay 必须在 1 到 31 之间"},
      {"weekday checked before month", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"month":0,"weekday":9})"),
       "repeat_rule.anchor.weekday 必须在 0 到 6 之间"},
      {"end checked before anchor", Rule("yearly", R"({"type":"count"})", R"(,"anchor":{"month":0})"),
       "repeat_rule.end.remaining 必须大于 0"},
      {"anchor bounds", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"weekday":6,"month":12,"monthDay":31})"),
       ""},
  };
  // The ASSERT checks in this loop end the whole test at the first refused case that fails, so
  // later cases are not reported.
  for (const auto& c : cases) {
    auto st = validateMissionRepeatRule(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else if (c.want == kJSON) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().message(), StartsWith(kJSON)) << c.name;
      ASSERT_NE(st.error().cause(), nullptr) << c.name << ": the decoder's error stays retrievable";
      EXPECT_EQ(st.error().message(), "repeat_rule 必须是合法 JSON: " + st.error().cause()->message()) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST(ParseMissionRepeatRule, RuleNoneOrDecoderError) {
  // Blank text is a success that holds no rule, not an error.
  auto none = parseMissionRepeatRule("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A decoding failure returns the decoder's error itself, without the prefix the validator adds.
  auto bad = parseMissionRepeatRule("{oops");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("json: "));

  // Unlike validation, a top-level null, a version other than 1, or a missing frequency or end
  // type is not an error when reading: each yields no rule.
  for (const std::string& ignored : {std::string(R"({"version":2,"frequency":"daily","end":{"type":"never"}})"),
                                     std::string(R"({"version":1,"end":{"type":"never"}})"),
                                     std::string(R"({"version":1,"frequency":"daily"})"), std::string("null")}) {
    auto r = parseMissionRepeatRule(ignored);
    ASSERT_TRUE(r.has_value()) << ignored;
    EXPECT_FALSE(r->has_value()) << ignored << " counts as no rule";
  }

  // A stored rule is not validated again: an unknown frequency still reads.
  repeatRule odd = MustParse(R"({"Version":1,"frequency":"hourly","end":{"type":"until","untilAt":99},)"
                             R"("timezone":"Asia/Tokyo","anchor":{"weekday":3,"monthDay":null}})");
  // The frequency is taken as stored even when it is outside the supported set, and the
  // capitalised "Version" key still counts as version 1.
  EXPECT_EQ(odd.Frequency, "hourly");
  EXPECT_EQ(odd.End.Type, "until");
  EXPECT_EQ(odd.End.UntilAt, 99);
  EXPECT_EQ(odd.Timezone, "Asia/Tokyo");
  // The anchor object is present, while its explicit null member and its missing member both read
  // as absent optionals.
  ASSERT_TRUE(odd.Anchor.has_value());
  EXPECT_EQ(odd.Anchor->Weekday, 3);
  EXPECT_FALSE(odd.Anchor->Month.has_value());
  EXPECT_FALSE(odd.Anchor->MonthDay.has_value());
}

// ---------------------------------------------------------------------------
// Next deadline

struct NextCase {
  // Case label shown on failure.
  std::string name;
  std::string rule;
  // Wall-clock time in the zone given to RunNextCases, converted to Unix seconds.
  std::string deadline;   // in the zone
  // The next deadline must fall strictly after this instant.
  std::string reference;  // in the zone
  std::string want;       // in the zone, "none" for 0
};

// Each case parses its own rule, because nextRepeatDeadlineAt may write the yearly anchor into the
// rule it is given. Results are compared as printed wall times, so a failure shows a readable
// date.
void RunNextCases(const std::vector<NextCase>& cases, const absl::TimeZone& zone) {
  for (const auto& c : cases) {
    repeatRule rule = MustParse(c.rule);
    int64_t got = nextRepeatDeadlineAt(&rule, Unix(c.deadline, zone), At(c.reference, zone), zone);
    EXPECT_EQ(Show(got, zone), c.want) << c.name;
  }
}

// One call per case. When the reference is not later than the deadline, a single step is taken.
// Otherwise steps repeat until a candidate passes the reference, and a candidate equal to the
// reference is passed over.
TEST(NextRepeatDeadlineAt, EachFrequencyOneStep) {
  // The legal cases move through the only listed calendar year. Once a search reaches a year with
  // no calendar, the 370-day date search finds nothing and the result is "none", as in the last
  // two cases.
  RunNextCases(
      {
          {"daily after the reference", Rule("daily"), "2026-03-10 23:59:59", "2026-03-12 09:00:00",
           "2026-03-12 23:59:59"},
          {"daily: never the current deadline itself", Rule("daily"), "2026-03-10 23:59:59", "2026-03-08 00:00:00",
           "2026-03-11 23:59:59"},
          {"daily: a candidate equal to the reference is passed over", Rule("daily"), "2026-03-10 10:00:00",
           "2026-03-11 10:00:00", "2026-03-12 10:00:00"},
          {"weekly", Rule("weekly"), "2026-03-10 08:30:00", "2026-03-10 08:30:00", "2026-03-17 08:30:00"},
          {"weekly late: whole weeks skipped", Rule("weekly"), "2026-03-02 08:30:00", "2026-03-20 00:00:00",
           "2026-03-23 08:30:00"},
          {"monthly keeps the day", Rule("monthly"), "2026-03-15 09:00:00", "2026-03-15 09:00:00",
           "2026-04-15 09:00:00"},
          {"monthly: December rolls into January", Rule("monthly"), "2026-12-15 09:00:00", "2026-12-15 09:00:00",
           "2027-01-15 09:00:00"},
          {"monthly anchor day", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{"monthDay":5})"),
           "2026-03-20 09:00:00", "2026-03-20 09:00:00", "2026-04-05 09:00:00"},
          {"yearly keeps month and day", Rule("yearly"), "2026-07-04 18:00:00", "2026-07-04 18:00:00",
           "2027-07-04 18:00:00"},
          {"yearly anchor month and day", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"month":6,"monthDay":1})"),
           "2026-03-10 10:00:00", "2026-03-10 10:00:00", "2027-06-01 10:00:00"},
          {"weekdays: Friday to Monday, holiday or not", Rule("weekdays"), "2026-10-02 18:00:00",
           "2026-10-02 18:00:00", "2026-10-05 18:00:00"},
          {"weekdays: Tuesday to Wednesday", Rule("weekdays"), "2026-03-10 18:00:00", "2026-03-10 18:00:00",
           "2026-03-11 18:00:00"},
          {"weekends: Monday to Saturday", Rule("weekends"), "2026-03-09 10:00:00", "2026-03-09 10:00:00",
           "2026-03-14 10:00:00"},
          {"weekends: Saturday to Sunday", Rule("weekends"), "2026-03-14 10:00:00", "2026-03-14 10:00:00",
           "2026-03-15 10:00:00"},
          {"legal workdays over the national holiday", Rule("legal_workdays"), "2026-09-30 17:00:00",
           "2026-09-30 17:00:00", "2026-10-08 17:00:00"},
          {"legal workdays: a transferred Saturday", Rule("legal_workdays"), "2026-10-09 17:00:00",
           "2026-10-09 17:00:00", "2026-10-10 17:00:00"},
          {"legal workdays: Sunday after it is off", Rule("legal_workdays"), "2026-10-10 17:00:00",
           "2026-10-10 17:00:00", "2026-10-12 17:00:00"},
          {"legal workdays: into the spring festival", Rule("legal_workdays"), "2026-02-13 17:00:00",
           "2026-02-13 17:00:00", "2026-02-14 17:00:00"},
          {"legal workdays: out of the spring festival", Rule("legal_workdays"), "2026-02-14 17:00:00",
           "2026-02-14 17:00:00", "2026-02-24 17:00:00"},
          {"legal holidays: the next holiday run", Rule("legal_holidays"), "2026-06-21 09:00:00",
           "2026-06-21 09:00:00", "2026-09-25 09:00:00"},
          {"legal holidays: from a year without a calendar into 2026", Rule("legal_holidays"),
           "2025-12-30 09:00:00", "2025-12-30 09:00:00", "2026-01-01 09:00:00"},
          {"legal holidays: none after the last of 2026", Rule("legal_holidays"), "2026-10-07 09:00:00",
           "2026-10-07 09:00:00", "none"},
          {"legal workdays: none in 2027", Rule("legal_workdays"), "2026-12-31 09:00:00", "2026-12-31 09:00:00",
           "none"},
      },
      kUTC8);
}

// End types and failed steps. A count of 1 or 0 has no further occurrence. An until limit keeps a
// deadline equal to it and refuses one a second later. An untilAt of 0 and an unknown end type
// impose no limit. An unknown frequency or an impossible yearly month or day gives none, while a
// monthly day above 31 is clamped to the month's last day.
TEST(NextRepeatDeadlineAt, Ends) {
  const absl::TimeZone z = kUTC8;
  RunNextCases(
      {
          {"count 3 goes on", Rule("daily", R"({"type":"count","remaining":3})"), "2026-03-10 10:00:00",
           "2026-03-10 10:00:00", "2026-03-11 10:00:00"},
          {"count 2 goes on", Rule("daily", R"({"type":"count","remaining":2})"), "2026-03-10 10:00:00",
           "2026-03-10 10:00:00", "2026-03-11 10:00:00"},
          {"count 1 is the last", Rule("daily", R"({"type":"count","remaining":1})"), "2026-03-10 10:00:00",
           "2026-03-10 10:00:00", "none"},
          {"count 0 stored anyway", Rule("daily", R"({"type":"count","remaining":0})"), "2026-03-10 10:00:00",
           "2026-03-10 10:00:00", "none"},
          {"until equal to the next deadline is kept",
           Rule("daily", R"({"type":"until","untilAt":)" + std::to_string(Unix("2026-03-11 10:00:00", z)) + "}"),
           "2026-03-10 10:00:00", "2026-03-10 10:00:00", "2026-03-11 10:00:00"},
          {"until one second earlier ends the series",
           Rule("daily", R"({"type":"until","untilAt":)" + std::to_string(Unix("2026-03-11 09:59:59", z)) + "}"),
           "2026-03-10 10:00:00", "2026-03-10 10:00:00", "none"},
          {"until 0 stored anyway means no limit", Rule("daily", R"({"type":"until","untilAt":0})"),
           "2026-03-10 10:00:00", "2026-03-10 10:00:00", "2026-03-11 10:00:00"},
          {"an unknown end type never ends", Rule("daily", R"({"type":"sometime"})"), "2026-03-10 10:00:00",
           "2026-03-10 10:00:00", "2026-03-11 10:00:00"},
          {"an unknown frequency gives none", Rule("hourly"), "2026-03-10 10:00:00", "2026-03-10 10:00:00", "none"},
          {"an impossible yearly month gives none",
           Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"month":13,"monthDay":1})"), "2026-03-10 10:00:00",
           "2026-03-10 10:00:00", "none"},
          {"an impossible yearly day gives none", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"monthDay":40})"),
           "2026-03-10 10:00:00", "2026-03-10 10:00:00", "none"},
          {"a monthly day above 31 is clamped", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{"monthDay":40})"),
           "2026-03-10 10:00:00", "2026-03-10 10:00:00", "2026-04-30 10:00:00"},
      },
      z);

  // A deadline of 0 or below, or no rule at all, gives 0 before any step is taken.
  repeatRule rule = MustParse(Rule("daily"));
  EXPECT_EQ(nextRepeatDeadlineAt(&rule, 0, At("2026-03-10 10:00:00", z), z), 0) << "no deadline";
  EXPECT_EQ(nextRepeatDeadlineAt(&rule, -5, At("2026-03-10 10:00:00", z), z), 0) << "negative deadline";
  EXPECT_EQ(nextRepeatDeadlineAt(nullptr, Unix("2026-03-10 10:00:00", z), At("2026-03-10 10:00:00", z), z), 0);
}

// Steps are capped at 750. A reference one hour after the 749th step is passed only by step 750. A
// reference equal to step 750 would need a 751st step, so that case gives none.
TEST(NextRepeatDeadlineAt, StepBounds) {
  const absl::TimeZone z = kUTC8;
  const std::string start = "2026-01-01 10:00:00";
  // Civil-day arithmetic from the start date, formatted as the date part of a wall-clock text.
  auto plus_days = [&](int days, const std::string& clock) {
    absl::CivilDay d = absl::CivilDay(2026, 1, 1) + days;
    return absl::FormatCivilTime(d) + " " + clock;
  };
  // 750 weekly steps cover about fourteen years, but 750 working days cover about 150 weeks, which
  // ends before the reference, so the weekdays case gives none.
  RunNextCases(
      {
          // Step 750 is the last one taken: it lands 750 days on.
          {"reached on the 750th step", Rule("daily"), start, plus_days(749, "11:00:00"),
           plus_days(750, "10:00:00")},
          {"the 751st step is not taken", Rule("daily"), start, plus_days(750, "10:00:00"), "none"},
          {"far more than 750 days late", Rule("daily"), start, "2029-06-01 00:00:00", "none"},
          {"weekly reaches much further", Rule("weekly"), start, "2029-06-01 00:00:00", "2029-06-07 10:00:00"},
          {"weekdays stop after 750 working days", Rule("weekdays"), start, "2029-06-01 00:00:00", "none"},
      },
      z);
}

// Steps keep the wall-clock time in the zone instead of adding fixed durations.
TEST(NextRepeatDeadlineAt, ClockTimeKeptAcrossDaylightSaving) {
  const absl::TimeZone ny = Zone("America/New_York");
  RunNextCases(
      {
          // 2026-03-08 has 23 hours in New York; the clock stays at 09:00.
          {"daily over spring forward", Rule("daily"), "2026-03-07 09:00:00", "2026-03-07 09:00:00",
           "2026-03-08 09:00:00"},
          {"weekly over fall back", Rule("weekly"), "2026-10-29 09:00:00", "2026-10-29 09:00:00",
           "2026-11-05 09:00:00"},
          {"a skipped clock time becomes the first valid one", Rule("daily"), "2026-03-07 02:30:00", "2026-03-07 02:30:00",
           "2026-03-08 03:00:00"},
      },
      ny);
  // Across the 23-hour day the next 09:00 is 23 hours later in absolute time, which the difference
  // in Unix seconds confirms.
  repeatRule rule = MustParse(Rule("daily"));
  int64_t deadline = Unix("2026-03-07 09:00:00", ny);
  EXPECT_EQ(nextRepeatDeadlineAt(&rule, deadline, absl::FromUnixSeconds(deadline), ny) - deadline, 23 * 3600);
}

// The same instant and rule give different results because weekday and holiday tests use the
// calendar date in the zone passed.
TEST(NextRepeatDeadlineAt, ZoneDecidesTheCalendar) {
  // 2026-09-30 20:00 UTC is already October 1st, a holiday, in UTC+8.
  repeatRule rule = MustParse(Rule("legal_workdays"));
  // In UTC the next step lands on an ordinary working day. In UTC+8 the deadline is already the
  // morning after, and the steps run through the holiday days to the first legal workday, keeping
  // the 04:00 clock time.
  int64_t deadline = Unix("2026-09-29 20:00:00", absl::UTCTimeZone());
  EXPECT_EQ(Show(nextRepeatDeadlineAt(&rule, deadline, absl::FromUnixSeconds(deadline), absl::UTCTimeZone()),
                 absl::UTCTimeZone()),
            "2026-09-30 20:00:00");
  EXPECT_EQ(Show(nextRepeatDeadlineAt(&rule, deadline, absl::FromUnixSeconds(deadline), kUTC8), kUTC8),
            "2026-10-08 04:00:00");
}

// Deadlines beyond the end of year 9999, including the largest int64 value, give 0 for every
// frequency tried instead of stepping.
TEST(NextRepeatDeadlineAt, StopsAtTheEndOfYear9999) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  // Each deadline is also used as the reference, so a single step is asked for.
  for (const char* frequency : {"daily", "weekly", "monthly", "yearly", "weekdays", "legal_holidays"}) {
    for (int64_t deadline : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 4,
                             Unix("9999-12-31 23:59:59", utc) + 1}) {
      repeatRule rule = MustParse(Rule(frequency));
      EXPECT_EQ(nextRepeatDeadlineAt(&rule, deadline, absl::FromUnixSeconds(deadline), kUTC8), 0)
          << frequency << " from " << deadline;
    }
  }
  // A step that lands within year 9999 is returned, and a step that would leave it gives none.
  RunNextCases(
      {
          {"the last day still counts", Rule("daily"), "9999-12-30 23:59:59", "9999-12-30 23:59:59",
           "9999-12-31 23:59:59"},
          {"nothing after it", Rule("daily"), "9999-12-31 00:00:00", "9999-12-31 00:00:00", "none"},
          {"a yearly step past it", Rule("yearly"), "9999-03-01 00:00:00", "9999-03-01 00:00:00", "none"},
      },
      utc);
}

// A series completed on time, occurrence after occurrence, each carrying
// the rule text the previous one handed on.
TEST(NextRepeatDeadlineAt, SeriesAndMonthEndDrift) {
  // Each want entry is the deadline expected after completing the previous one, and "none" ends
  // the series.
  struct Case {
    std::string name;
    std::string rule;
    std::string first;
    std::vector<std::string> want;
  };
  const absl::TimeZone z = kUTC8;
  const std::vector<Case> cases = {
      {"monthly from the 31st drifts to the 28th", Rule("monthly"), "2026-01-31 10:00:00",
       {"2026-02-28 10:00:00", "2026-03-28 10:00:00", "2026-04-28 10:00:00"}},
      {"monthly anchored on the 31st", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{"monthDay":31})"),
       "2026-01-31 10:00:00", {"2026-02-28 10:00:00", "2026-03-31 10:00:00", "2026-04-30 10:00:00"}},
      {"yearly from February 29th", Rule("yearly"), "2028-02-29 08:00:00",
       {"2029-02-28 08:00:00", "2030-02-28 08:00:00", "2031-02-28 08:00:00", "2032-02-29 08:00:00"}},
      {"count 3 gives two more", Rule("daily", R"({"type":"count","remaining":3})"), "2026-03-10 10:00:00",
       {"2026-03-11 10:00:00", "2026-03-12 10:00:00", "none"}},
      {"legal workdays through October", Rule("legal_workdays"), "2026-09-29 17:00:00",
       {"2026-09-30 17:00:00", "2026-10-08 17:00:00", "2026-10-09 17:00:00", "2026-10-10 17:00:00",
        "2026-10-12 17:00:00"}},
      {"legal holidays through the national holiday", Rule("legal_holidays"), "2026-10-05 12:00:00",
       {"2026-10-06 12:00:00", "2026-10-07 12:00:00", "none"}},
  };
  // Each occurrence reparses the text the previous one handed on, so any state a step needs has to
  // survive marshalling.
  for (const auto& c : cases) {
    std::string text = c.rule;
    int64_t deadline = Unix(c.first, z);
    // The reference equals the current deadline, as if each occurrence were completed on time.
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Fresh rule per occurrence, read from the text handed on.
      repeatRule rule = MustParse(text);
      // Called as a completing caller would, before stepping. For the February 29th series this
      // fixes the anchor at month 2 day 29, so later years clamp to the 28th and return to the
      // 29th in the next leap year.
      ensureYearlyRepeatAnchor(&rule, deadline, z);
      int64_t next = nextRepeatDeadlineAt(&rule, deadline, absl::FromUnixSeconds(deadline), z);
      ASSERT_EQ(Show(next, z), c.want[i]) << c.name << " occurrence " << i + 1;
      // No next deadline means there is nothing to hand on.
      if (next == 0) break;
      // For the count rule this decrements remaining (3 to 2 to 1), and with remaining 1 the next
      // call gives none. A monthly rule without an anchor carries no day, so after the first clamp
      // to the 28th it stays on the 28th.
      text = nextRepeatRuleString(&rule);
      // Whenever a next deadline exists, a count rule still has at least one occurrence left, so
      // the text handed on is never blank here.
      ASSERT_FALSE(text.empty()) << c.name;
      deadline = next;
    }
  }
}

// ---------------------------------------------------------------------------
// Yearly anchor and the next rule text

TEST(EnsureYearlyRepeatAnchor, FillsOnlyWhatIsMissing) {
  // The rule after the call is observed through nextRepeatRuleString, which for a never-ending
  // rule writes the rule as it stands.
  struct Case {
    std::string name;
    std::string rule;
    int64_t deadline;
    std::string want;  // the rule text afterwards
  };
  // The anchor comes from this instant seen in UTC+8, where it is New Year's Day, so the filled
  // values are month 1 and day 1 rather than the UTC date.
  const int64_t dec31_utc = Unix("2026-12-31 20:00:00", absl::UTCTimeZone());  // 2027-01-01 in UTC+8
  const std::vector<Case> cases = {
      {"missing anchor", Rule("yearly"), dec31_utc,
       R"({"version":1,"frequency":"yearly","end":{"type":"never"},"anchor":{"month":1,"monthDay":1}})"},
      {"empty anchor", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{})"), dec31_utc,
       R"({"version":1,"frequency":"yearly","end":{"type":"never"},"anchor":{"month":1,"monthDay":1}})"},
      {"explicit members kept", Rule("yearly", R"({"type":"never"})", R"(,"anchor":{"weekday":2,"month":6})"),
       dec31_utc,
       R"({"version":1,"frequency":"yearly","end":{"type":"never"},"anchor":{"weekday":2,"month":6,"monthDay":1}})"},
      {"not yearly", Rule("monthly"), dec31_utc, R"({"version":1,"frequency":"monthly","end":{"type":"never"}})"},
      {"no deadline", Rule("yearly"), 0, R"({"version":1,"frequency":"yearly","end":{"type":"never"}})"},
  };
  // A missing or empty anchor is created and filled. An explicit month and weekday are kept and
  // only the missing day is added. A monthly rule or a deadline of 0 leaves the rule unchanged.
  for (const auto& c : cases) {
    repeatRule rule = MustParse(c.rule);
    ensureYearlyRepeatAnchor(&rule, c.deadline, kUTC8);
    EXPECT_EQ(nextRepeatRuleString(&rule), c.want) << c.name;
  }
  // A null rule pointer is accepted and nothing is written.
  ensureYearlyRepeatAnchor(nullptr, dec31_utc, kUTC8);  // no rule: nothing to do
}

TEST(NextRepeatRuleString, CompactInStoredOrder) {
  struct Case {
    std::string name;
    std::string rule;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reordered keys, unknown keys dropped",
       R"({"end":{"remaining":0,"type":"never"},"extra":true,"frequency":"daily","VERSION":1})",
       R"({"version":1,"frequency":"daily","end":{"type":"never"}})"},
      {"count decremented", Rule("weekly", R"({"type":"count","remaining":3})"),
       R"({"version":1,"frequency":"weekly","end":{"type":"count","remaining":2}})"},
      {"count 2 leaves 1", Rule("weekly", R"({"type":"count","remaining":2})"),
       R"({"version":1,"frequency":"weekly","end":{"type":"count","remaining":1}})"},
      {"count 1 leaves nothing", Rule("weekly", R"({"type":"count","remaining":1})"), ""},
      {"until kept", Rule("daily", R"({"type":"until","untilAt":1790000000})"),
       R"({"version":1,"frequency":"daily","end":{"type":"until","untilAt":1790000000}})"},
      {"timezone kept", Rule("daily", R"({"type":"never"})", R"(,"timezone":"Asia/Shanghai")"),
       R"({"version":1,"frequency":"daily","end":{"type":"never"},"timezone":"Asia/Shanghai"})"},
      {"zero anchor members written as an empty object",
       Rule("daily", R"({"type":"never"})", R"(,"anchor":{"weekday":0})"),
       R"({"version":1,"frequency":"daily","end":{"type":"never"},"anchor":{}})"},
      {"anchor members in order", Rule("monthly", R"({"type":"never"})", R"(,"anchor":{"monthDay":31,"weekday":4})"),
       R"({"version":1,"frequency":"monthly","end":{"type":"never"},"anchor":{"weekday":4,"monthDay":31}})"},
      {"texts use the wire escaping", Rule("daily", R"({"type":"never"})", R"(,"timezone":"<x&y>")"),
       R"({"version":1,"frequency":"daily","end":{"type":"never"},"timezone":"\u003cx\u0026y\u003e"})"},
  };
  // A zero weekday is written as an empty anchor. That still reads back as 0, since readers treat
  // an absent member as 0.
  for (const auto& c : cases) {
    repeatRule rule = MustParse(c.rule);
    EXPECT_EQ(nextRepeatRuleString(&rule), c.want) << c.name;
    // Every non-blank text handed on must pass the validator, so an occurrence created from it can
    // be stored. The escaped timezone passes only because the timezone is not checked.
    if (!c.want.empty()) {
      EXPECT_TRUE(validateMissionRepeatRule(c.want)) << c.name << ": the text handed on is valid";
    }
  }
  // No rule gives blank text, meaning the next occurrence carries no rule.
  EXPECT_EQ(nextRepeatRuleString(nullptr), "");
}

// ---------------------------------------------------------------------------
// Calendar

TEST(LegalCalendar, HoldsOnly2026) {
  // Only 2026 has a calendar, so every legal day in other years is false.
  const auto& all = legalCalendars();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all.contains(2026));
  EXPECT_EQ(all.at(2026).publicHoliday.size(), 33u);
  EXPECT_EQ(all.at(2026).transferWorkday.size(), 6u);
  for (const char* d : {"2026-01-04", "2026-02-14", "2026-02-28", "2026-05-09", "2026-09-20", "2026-10-10"}) {
    // Looks up by string_view, using the transparent hash and equal_to<> to find the stored string
    // without building one.
    EXPECT_TRUE(all.at(2026).transferWorkday.contains(std::string_view(d))) << d;
  }
}

// isWeekday ignores the legal calendar. A legal holiday must be listed. A legal workday is a
// weekday that is not a holiday, or a transferred weekend day. A year with no calendar has no
// legal workdays, even on a Monday.
TEST(LegalCalendar, DayPredicates) {
  struct Case {
    std::string date;
    bool weekday, holiday, workday;
  };
  const std::vector<Case> cases = {
      {"2026-01-01", true, true, false},    // New Year, a Thursday
      {"2026-01-03", false, true, false},   // holiday Saturday
      {"2026-01-04", false, false, true},   // transferred Sunday
      {"2026-01-05", true, false, true},    // ordinary Monday
      {"2026-01-10", false, false, false},  // ordinary Saturday
      {"2026-02-14", false, false, true},   // transferred Saturday
      {"2026-02-15", false, true, false},   // first day of the spring festival
      {"2026-02-23", true, true, false},    // last day, a Monday
      {"2026-02-24", true, false, true},
      {"2026-02-28", false, false, true},
      {"2026-04-06", true, true, false},
      {"2026-05-05", true, true, false},
      {"2026-05-06", true, false, true},
      {"2026-05-09", false, false, true},
      {"2026-06-19", true, true, false},
      {"2026-09-20", false, false, true},
      {"2026-09-27", false, true, false},
      {"2026-10-07", true, true, false},
      {"2026-10-08", true, false, true},
      {"2026-10-10", false, false, true},
      {"2025-12-31", true, false, false},  // no calendar: no legal days at all
      {"2027-01-01", true, false, false},
      {"2027-01-04", true, false, false},
  };
  // Noon in UTC+8 keeps each instant well inside its calendar date.
  for (const auto& c : cases) {
    absl::Time t = At(c.date + " 12:00:00", kUTC8);
    EXPECT_EQ(isWeekday(t, kUTC8), c.weekday) << c.date;
    EXPECT_EQ(isLegalHoliday(t, kUTC8), c.holiday) << c.date;
    EXPECT_EQ(isLegalWorkday(t, kUTC8), c.workday) << c.date;
  }
  // The date is the one in the given zone.
  absl::Time evening = At("2026-09-30 20:00:00", absl::UTCTimeZone());
  // This evening in UTC is already the next day in UTC+8, which is listed as a public holiday, so
  // only the UTC+8 check is true.
  EXPECT_FALSE(isLegalHoliday(evening, absl::UTCTimeZone()));
  EXPECT_TRUE(isLegalHoliday(evening, kUTC8));
}

// Day clamping keeps the clock time down to the nanosecond.
TEST(MonthArithmetic, ClampKeepsTheClock) {
  const absl::TimeZone z = kUTC8;
  // For example, day 31 in February 2026 clamps to the 28th, while day 30 in February 2028 clamps
  // to the 29th because 2028 is a leap year.
  absl::Time t = At("2026-01-31 10:20:30", z) + absl::Nanoseconds(5);
  EXPECT_EQ(dateInYearKeepAnchor(t, 2026, 2, 31, z), At("2026-02-28 10:20:30", z) + absl::Nanoseconds(5));
  EXPECT_EQ(dateInYearKeepAnchor(t, 2028, 2, 30, z), At("2028-02-29 10:20:30", z) + absl::Nanoseconds(5));
  EXPECT_EQ(dateInYearKeepAnchor(t, 2026, 12, 31, z), At("2026-12-31 10:20:30", z) + absl::Nanoseconds(5));
  EXPECT_EQ(clampMonthDay(At("2026-04-02 07:00:00", z), z, 31), At("2026-04-30 07:00:00", z));
  EXPECT_EQ(clampMonthDay(At("2026-04-02 07:00:00", z), z, 9), At("2026-04-09 07:00:00", z));

  // Lambdas without captures convert to the repeatDatePredicate function pointer.
  auto never = [](absl::Time, const absl::TimeZone&) { return false; };
  EXPECT_FALSE(findNextRepeatDate(At("2026-01-01 00:00:00", z), z, never).has_value());
  // Matches only the day 370 days after the start, the last day of the search window.
  auto on_370th = [](absl::Time t, const absl::TimeZone& zone) {
    return absl::CivilDay(absl::ToCivilSecond(t, zone)) == absl::CivilDay(2026, 1, 1) + 370;
  };
  auto on_371st = [](absl::Time t, const absl::TimeZone& zone) {
    return absl::CivilDay(absl::ToCivilSecond(t, zone)) == absl::CivilDay(2026, 1, 1) + 371;
  };
  // The search looks at the days that follow t up to 370 days ahead: the 370th day is found, the
  // 371st is not.
  EXPECT_TRUE(findNextRepeatDate(At("2026-01-01 06:00:00", z), z, on_370th).has_value());
  EXPECT_FALSE(findNextRepeatDate(At("2026-01-01 06:00:00", z), z, on_371st).has_value());
}

}  // namespace
}  // namespace taskwren::mcpserver
