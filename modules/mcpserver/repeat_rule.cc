/*
 * Handles repeat rules stored as JSON text on missions: validating them before storage, parsing
 * them when read, writing them back, and computing the next deadline. nextRepeatDeadlineAt steps
 * forward from the current deadline with stepRepeatCandidate until it passes a reference time.
 * Each frequency has its own step: day arithmetic, month or year clamping, or a day-by-day search
 * against a predicate. The legal workday and holiday predicates look days up in a static per-year
 * calendar table, and years missing from the table have no legal days. nextRepeatRuleString gives
 * the rule to store on the next occurrence, with one fewer remaining for count rules.
 */
#include "modules/mcpserver/repeat_rule.h"

#include <absl/time/civil_time.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "libs/json/json.h"
#include "libs/text/trim.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {
namespace {

// Upper bound on steps in nextRepeatDeadlineAt. For example, a daily rule whose deadline is more
// than 750 days behind the reference gives 0 instead of a date.
constexpr int kMaxRepeatSteps = 750;
// Window in days for findNextRepeatDate. A predicate that matches no day in that window, such as
// the legal ones in a year without a calendar, gives nullopt.
constexpr int kMaxDaySearch = 370;
// Deadlines live within four-digit years; past the last second of 9999 (a
// client may store any number) the calendar arithmetic would overflow, so
// the search ends there.
constexpr int64_t kLastRepeatDeadline = 253402300799;  // 9999-12-31 23:59:59 UTC

// t split into its clock in the zone and the part below one second, so a
// rebuilt time keeps the nanoseconds too.
struct ZonedClock {
  absl::CivilSecond civil;
  absl::Duration subsecond;
};

ZonedClock Split(absl::Time t, const absl::TimeZone& zone) {
  // ToUnixSeconds rounds toward the infinite past, so the subsecond part is always in [0s, 1s),
  // even for times before the epoch.
  absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(t));
  return {absl::ToCivilSecond(t, zone), t - whole};
}

absl::Time Join(const absl::CivilSecond& civil, absl::Duration subsecond, const absl::TimeZone& zone) {
  return absl::FromCivil(civil, zone) + subsecond;
}

// t plus `days` calendar days, clock time kept.
absl::Time AddDays(absl::Time t, const absl::TimeZone& zone, int64_t days) {
  ZonedClock z = Split(t, zone);
  const absl::CivilSecond& c = z.civil;
  // CivilSecond normalises an out-of-range day. For example, day 30 plus 7 moves into the
  // following month, and the month or year carries over as needed.
  return Join(absl::CivilSecond(c.year(), c.month(), c.day() + days, c.hour(), c.minute(), c.second()), z.subsecond,
              zone);
}

int64_t LastDayOfMonth(int64_t year, int64_t month) {
  // One month past the given month, turned into a day, is the first of the next month. One day
  // before that is the last day of the given month, for example 29 for February of a leap year.
  absl::CivilDay last = absl::CivilDay(absl::CivilMonth(year, static_cast<int>(month)) + 1) - 1;
  return last.day();
}

// "YYYY-MM-DD" of a civil day into buf (at least 32 bytes).
std::string_view DateText(const absl::CivilDay& d, char* buf, size_t size) {
  int n = std::snprintf(buf, size, "%04lld-%02d-%02d", static_cast<long long>(d.year()), d.month(), d.day());
  // Returns the written length, or an empty view if snprintf fails.
  return std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool IsMondayToFriday(const absl::CivilDay& d) {
  absl::Weekday w = absl::GetWeekday(d);
  return w != absl::Weekday::saturday && w != absl::Weekday::sunday;
}

// Expands each inclusive pair of days into the text of every day in it. A pair whose ends are
// equal adds one day.
calendarDateSet DateRuns(std::initializer_list<std::pair<absl::CivilDay, absl::CivilDay>> runs) {
  calendarDateSet out;
  char buf[32];
  for (const auto& [first, last] : runs) {
    for (absl::CivilDay d = first; d <= last; ++d) out.emplace(DateText(d, buf, sizeof buf));
  }
  return out;
}

// The table holds a single year. In the predicates, a day of any other year has no calendar.
std::unordered_map<int64_t, legalCalendar> BuildLegalCalendars() {
  using D = absl::CivilDay;
  std::unordered_map<int64_t, legalCalendar> out;
  legalCalendar y2026;
  y2026.publicHoliday = DateRuns({
      {D(2026, 1, 1), D(2026, 1, 3)},
      {D(2026, 2, 15), D(2026, 2, 23)},
      {D(2026, 4, 4), D(2026, 4, 6)},
      {D(2026, 5, 1), D(2026, 5, 5)},
      {D(2026, 6, 19), D(2026, 6, 21)},
      {D(2026, 9, 25), D(2026, 9, 27)},
      {D(2026, 10, 1), D(2026, 10, 7)},
  });
  // Days in this set count as workdays even when they fall on a weekend, and they take precedence
  // in isLegalWorkday.
  y2026.transferWorkday = DateRuns({
      {D(2026, 1, 4), D(2026, 1, 4)},
      {D(2026, 2, 14), D(2026, 2, 14)},
      {D(2026, 2, 28), D(2026, 2, 28)},
      {D(2026, 5, 9), D(2026, 5, 9)},
      {D(2026, 9, 20), D(2026, 9, 20)},
      {D(2026, 10, 10), D(2026, 10, 10)},
  });
  out.emplace(2026, std::move(y2026));
  return out;
}

const legalCalendar* CalendarOf(const absl::CivilDay& d) {
  const auto& all = legalCalendars();
  // Looked up by the day's civil year. A year that is not in the table gives null.
  auto it = all.find(d.year());
  return it == all.end() ? nullptr : &it->second;
}

bool InSet(const calendarDateSet& set, const absl::CivilDay& d) {
  char buf[32];
  // Membership is tested on the text form, so the set entries must be built with DateText as well.
  return set.contains(DateText(d, buf, sizeof buf));
}

// The member pointer selects the anchor field. A missing anchor or a missing field gives 0, which
// callers read as "use the current deadline's value".
int64_t AnchorValue(const std::optional<repeatRuleAnchor>& anchor, std::optional<int64_t> repeatRuleAnchor::*member) {
  if (!anchor) return 0;
  return ((*anchor).*member).value_or(0);
}

}  // namespace

void repeatRuleEnd::BindJSON(json::FieldBinder& b) {
  b.Field("type", Type);
  b.Field("untilAt", UntilAt);
  b.Field("remaining", Remaining);
}

void repeatRuleAnchor::BindJSON(json::FieldBinder& b) {
  b.Field("weekday", Weekday);
  b.Field("month", Month);
  b.Field("monthDay", MonthDay);
}

void repeatRule::BindJSON(json::FieldBinder& b) {
  b.Field("version", Version);
  b.Field("frequency", Frequency);
  b.Field("end", End);
  b.Field("timezone", Timezone);
  b.Field("anchor", Anchor);
}

// The accepted frequencies. stepRepeatCandidate handles exactly these eight and returns nullopt
// for any other.
const std::unordered_set<std::string_view>& repeatFrequencies() {
  static const std::unordered_set<std::string_view> set = {
      "daily", "weekly", "monthly", "yearly", "weekdays", "weekends", "legal_workdays", "legal_holidays",
  };
  return set;
}

const std::unordered_set<std::string_view>& repeatEndTypes() {
  static const std::unordered_set<std::string_view> set = {"never", "until", "count"};
  return set;
}

// Built on first use. A function-local static is initialised only once, even when several threads
// call this at the same time.
const std::unordered_map<int64_t, legalCalendar>& legalCalendars() {
  static const std::unordered_map<int64_t, legalCalendar> calendars = BuildLegalCalendars();
  return calendars;
}

// The whole rule, "timezone" included, is decoded here as it is when read
// back: a text the reader would refuse must not be stored, or completing
// the mission would fail on it for good.
Status validateMissionRepeatRule(std::string_view text) {
  // Text that is empty or only spaces means "no rule" and is accepted.
  text = text::TrimSpace(text);
  if (text.empty()) return {};
  repeatRule rule;
  if (auto st = json::Unmarshal(text, rule); !st) {
    return Fail(Error::WrapText("repeat_rule 必须是合法 JSON: " + st.error().message(), st.error()));
  }
  if (rule.Version != 1) return Fail("repeat_rule.version 必须为 1");
  if (!repeatFrequencies().contains(rule.Frequency)) return Fail("repeat_rule.frequency 不支持: " + rule.Frequency);
  if (!repeatEndTypes().contains(rule.End.Type)) return Fail("repeat_rule.end.type 不支持: " + rule.End.Type);
  // A count rule needs at least 1 remaining, and an until rule needs a positive end time. Their
  // other end field is not checked.
  if (rule.End.Type == "count" && rule.End.Remaining <= 0) return Fail("repeat_rule.end.remaining 必须大于 0");
  if (rule.End.Type == "until" && rule.End.UntilAt <= 0) return Fail("repeat_rule.end.untilAt 必须大于 0");
  // Only the anchor fields that are present are range-checked. Month and monthDay are checked
  // separately, so month 2 with monthDay 31 passes, and dateInYearKeepAnchor later clamps it.
  if (rule.Anchor) {
    const repeatRuleAnchor& a = *rule.Anchor;
    if (a.Weekday && (*a.Weekday < 0 || *a.Weekday > 6)) return Fail("repeat_rule.anchor.weekday 必须在 0 到 6 之间");
    if (a.Month && (*a.Month < 1 || *a.Month > 12)) return Fail("repeat_rule.anchor.month 必须在 1 到 12 之间");
    if (a.MonthDay && (*a.MonthDay < 1 || *a.MonthDay > 31)) {
      return Fail("repeat_rule.anchor.monthDay 必须在 1 到 31 之间");
    }
  }
  return {};
}

// Unlike validation, this does not trim the text. Invalid JSON is an error, but a wrong version or
// an empty frequency or end type is read as "no rule" rather than an error.
Result<std::optional<repeatRule>> parseMissionRepeatRule(std::string_view text) {
  if (text.empty()) return std::optional<repeatRule>();
  repeatRule rule;
  if (auto st = json::Unmarshal(text, rule); !st) return Fail(st.error());
  if (rule.Version != 1 || rule.Frequency.empty() || rule.End.Type.empty()) return std::optional<repeatRule>();
  return std::optional<repeatRule>(std::move(rule));
}

void ensureYearlyRepeatAnchor(repeatRule* rule, int64_t current_deadline, std::optional<absl::TimeZone> zone) {
  // Only yearly rules with a real deadline are changed. The month and day are filled in from the
  // deadline's local date, and the change stays in *rule.
  if (rule == nullptr || rule->Frequency != "yearly" || current_deadline <= 0) return;
  absl::TimeZone tz = tools::normalizeTaskLocation(zone);
  absl::CivilDay day = absl::CivilDay(absl::ToCivilSecond(absl::FromUnixSeconds(current_deadline), tz));
  if (!rule->Anchor) rule->Anchor.emplace();
  repeatRuleAnchor& a = *rule->Anchor;
  // Fills only fields that are missing or below 1. The anchor then keeps the original date through
  // clamps: a day 29 clamped to 28 in a short February returns to 29 in the next leap year.
  if (a.Month.value_or(0) < 1) a.Month = day.month();
  if (a.MonthDay.value_or(0) < 1) a.MonthDay = day.day();
}

int64_t nextRepeatDeadlineAt(repeatRule* rule, int64_t current_deadline, absl::Time reference,
                             std::optional<absl::TimeZone> zone) {
  // A return of 0 means no next occurrence: no rule, no deadline, or a deadline beyond the
  // supported range.
  if (rule == nullptr || current_deadline <= 0 || current_deadline > kLastRepeatDeadline) return 0;
  // A remaining count of 1 or less means the current occurrence is the last one.
  if (rule->End.Type == "count" && rule->End.Remaining <= 1) return 0;
  absl::TimeZone tz = tools::normalizeTaskLocation(zone);
  // Run before stepping so that every yearly step uses the anchor instead of the clamped date it
  // lands on.
  ensureYearlyRepeatAnchor(rule, current_deadline, tz);
  absl::Time candidate = absl::FromUnixSeconds(current_deadline);
  for (int i = 0; i < kMaxRepeatSteps; ++i) {
    std::optional<absl::Time> next = stepRepeatCandidate(candidate, tz, *rule);
    // Each step must move strictly forward and stay within range. Otherwise the search ends with 0
    // instead of looping or overflowing.
    if (!next || *next <= candidate || *next > absl::FromUnixSeconds(kLastRepeatDeadline)) return 0;
    candidate = *next;
    // Only the first candidate after the reference is returned, so occurrences that are already
    // past are skipped. The until limit is checked only on that candidate, and an until equal to
    // it is allowed.
    if (candidate > reference) {
      int64_t seconds = absl::ToUnixSeconds(candidate);
      if (rule->End.Type == "until" && rule->End.UntilAt > 0 && rule->End.UntilAt < seconds) return 0;
      return seconds;
    }
  }
  return 0;
}

std::optional<absl::Time> stepRepeatCandidate(absl::Time c, const absl::TimeZone& zone, const repeatRule& rule) {
  const std::string& f = rule.Frequency;
  // Days are added in local time, so the clock time stays the same across offset changes even when
  // the UTC gap is not a whole number of days.
  if (f == "daily") return AddDays(c, zone, 1);
  if (f == "weekly") return AddDays(c, zone, 7);
  if (f == "monthly") {
    ZonedClock z = Split(c, zone);
    const absl::CivilSecond& cs = z.civil;
    // The first of the next month keeps the clock; the day is then clamped
    // to that month's length.
    absl::Time first = Join(absl::CivilSecond(cs.year(), cs.month() + 1, 1, cs.hour(), cs.minute(), cs.second()),
                            z.subsecond, zone);
    // The anchor's monthDay is used when it is set, else the current day. For example, day 31
    // stepped into a 30-day month becomes 30.
    int64_t day = AnchorValue(rule.Anchor, &repeatRuleAnchor::MonthDay);
    if (day <= 0) day = cs.day();
    return clampMonthDay(first, zone, day);
  }
  if (f == "yearly") {
    absl::CivilSecond cs = absl::ToCivilSecond(c, zone);
    int64_t month = AnchorValue(rule.Anchor, &repeatRuleAnchor::Month);
    if (month <= 0) month = cs.month();
    int64_t day = AnchorValue(rule.Anchor, &repeatRuleAnchor::MonthDay);
    if (day <= 0) day = cs.day();
    // Reachable only with an anchor that was not validated. The resulting nullopt makes
    // nextRepeatDeadlineAt return 0.
    if (month > 12 || day > 31) return std::nullopt;
    // The target is always the next calendar year, with the day clamped to the length of the
    // target month.
    return dateInYearKeepAnchor(c, cs.year() + 1, month, day, zone);
  }
  // The date searches start from the day after c and keep c's clock time.
  if (f == "weekdays") return findNextRepeatDate(c, zone, &isWeekday);
  if (f == "weekends") {
    return findNextRepeatDate(c, zone, [](absl::Time t, const absl::TimeZone& z) { return !isWeekday(t, z); });
  }
  if (f == "legal_workdays") return findNextRepeatDate(c, zone, &isLegalWorkday);
  if (f == "legal_holidays") return findNextRepeatDate(c, zone, &isLegalHoliday);
  return std::nullopt;
}

absl::Time dateInYearKeepAnchor(absl::Time t, int64_t year, int64_t month, int64_t day, const absl::TimeZone& zone) {
  ZonedClock z = Split(t, zone);
  const absl::CivilSecond& cs = z.civil;
  int64_t last = LastDayOfMonth(year, month);
  // The day is capped at the month's last day. The clock and the subsecond part come from t, not
  // from the target date.
  return Join(absl::CivilSecond(year, static_cast<int>(month), static_cast<int>(std::min(day, last)), cs.hour(),
                                cs.minute(), cs.second()),
              z.subsecond, zone);
}

absl::Time clampMonthDay(absl::Time t, const absl::TimeZone& zone, int64_t day) {
  absl::CivilSecond cs = absl::ToCivilSecond(t, zone);
  // Keeps t's own year and month and only moves the day, clamped as in dateInYearKeepAnchor.
  return dateInYearKeepAnchor(t, cs.year(), cs.month(), day, zone);
}

std::optional<absl::Time> findNextRepeatDate(absl::Time t, const absl::TimeZone& zone, repeatDatePredicate pred) {
  // Days 1 through 370 after t are tried in order, and the first that matches wins.
  for (int i = 1; i <= kMaxDaySearch; ++i) {
    absl::Time next = AddDays(t, zone, i);
    if (pred(next, zone)) return next;
  }
  return std::nullopt;
}

bool isWeekday(absl::Time t, const absl::TimeZone& zone) {
  return IsMondayToFriday(absl::CivilDay(absl::ToCivilSecond(t, zone)));
}

bool isLegalHoliday(absl::Time t, const absl::TimeZone& zone) {
  absl::CivilDay d(absl::ToCivilSecond(t, zone));
  const legalCalendar* cal = CalendarOf(d);
  // A day whose year has no calendar is never a holiday.
  return cal != nullptr && InSet(cal->publicHoliday, d);
}

bool isLegalWorkday(absl::Time t, const absl::TimeZone& zone) {
  absl::CivilDay d(absl::ToCivilSecond(t, zone));
  const legalCalendar* cal = CalendarOf(d);
  if (cal == nullptr) return false;
  // The order matters: a transfer workday wins over everything else, and a listed holiday wins
  // over Monday to Friday. Without a calendar the day is never a workday.
  if (InSet(cal->transferWorkday, d)) return true;
  if (InSet(cal->publicHoliday, d)) return false;
  return IsMondayToFriday(d);
}

std::string marshalRepeatRule(const repeatRule& rule) {
  json::Writer w;
  w.BeginObject();
  // Keys are written in a fixed order. Zero untilAt and remaining values and an empty timezone are
  // left out.
  w.Field("version", rule.Version).Field("frequency", rule.Frequency);
  w.Key("end").BeginObject();
  w.Field("type", rule.End.Type).FieldOmitEmpty("untilAt", rule.End.UntilAt).FieldOmitEmpty("remaining",
                                                                                          rule.End.Remaining);
  w.EndObject();
  w.FieldOmitEmpty("timezone", rule.Timezone);
  if (rule.Anchor) {
    const repeatRuleAnchor& a = *rule.Anchor;
    w.Key("anchor").BeginObject();
    // A missing anchor field is written as 0 and then left out. An anchor whose fields are all
    // missing becomes an empty object.
    w.FieldOmitEmpty("weekday", a.Weekday.value_or(0))
        .FieldOmitEmpty("month", a.Month.value_or(0))
        .FieldOmitEmpty("monthDay", a.MonthDay.value_or(0));
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string nextRepeatRuleString(const repeatRule* rule) {
  if (rule == nullptr) return "";
  // A count rule is copied with one fewer remaining. For example, 3 becomes 2, while 1 gives "",
  // which means no rule. Other end types are written back unchanged.
  if (rule->End.Type == "count") {
    if (rule->End.Remaining <= 1) return "";  // no occurrence would remain
    repeatRule next = *rule;
    next.End.Remaining -= 1;
    return marshalRepeatRule(next);
  }
  return marshalRepeatRule(*rule);
}

}  // namespace taskwren::mcpserver
