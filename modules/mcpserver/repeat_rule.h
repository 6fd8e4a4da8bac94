#pragma once
// Repeat rules of missions: the JSON text stored in a mission's repeat-rule
// field, the check run before a tool stores one, the calendar search for the
// next deadline when an occurrence is completed, the rule text the next
// occurrence carries, and the built-in legal calendar (public holidays and
// transferred workdays) behind "legal_workdays" and "legal_holidays".
//
// Pure computation: nothing here touches the database or the clock. Times
// are instants seen in an explicit zone; a zone of std::nullopt means the
// server's local zone.
#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "libs/base/error.h"

namespace taskwren::json {
class FieldBinder;
}

namespace taskwren::mcpserver {

// When a series stops. Type is "never", "until" or "count".
struct repeatRuleEnd {
  std::string Type;
  int64_t UntilAt = 0;    // "until": Unix seconds of the latest deadline allowed
  int64_t Remaining = 0;  // "count": occurrences still to come, this one included

  void BindJSON(json::FieldBinder& b);
};

// A fixed calendar position. A member is present only when its key held a
// number; readers treat an absent member as 0.
struct repeatRuleAnchor {
  std::optional<int64_t> Weekday;   // 0..6; checked and carried, read by no step
  std::optional<int64_t> Month;     // 1..12, month of a yearly rule
  std::optional<int64_t> MonthDay;  // 1..31, day of a monthly or yearly rule

  void BindJSON(json::FieldBinder& b);
};

struct repeatRule {
  int64_t Version = 0;
  std::string Frequency;
  repeatRuleEnd End;
  std::string Timezone;  // IANA name the steps are taken in; may be blank
  std::optional<repeatRuleAnchor> Anchor;

  void BindJSON(json::FieldBinder& b);
};

// The eight frequencies and the three end types, matched exactly.
const std::unordered_set<std::string_view>& repeatFrequencies();
const std::unordered_set<std::string_view>& repeatEndTypes();

// Hashes and compares "YYYY-MM-DD" texts without building a string.
struct calendarDateHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using calendarDateSet = std::unordered_set<std::string, calendarDateHash, std::equal_to<>>;

// One year of the legal calendar: dates written "YYYY-MM-DD".
struct legalCalendar {
  calendarDateSet publicHoliday;
  calendarDateSet transferWorkday;  // weekend days that are worked
};

// Calendar year to its legal calendar. Only the years listed have one; any
// other year has neither legal holidays nor legal workdays.
const std::unordered_map<int64_t, legalCalendar>& legalCalendars();

// The check before a rule text is stored; a blank text is valid (no rule).
// Errors are the agent-facing texts ("repeat_rule.version 必须为 1", ...).
Status validateMissionRepeatRule(std::string_view text);

// Reads a stored rule text (trimmed by the caller). Blank gives no rule; a
// decoding failure gives the decoder's error; a rule counts only with
// version 1 and a non-empty frequency and end type, else no rule.
Result<std::optional<repeatRule>> parseMissionRepeatRule(std::string_view text);

// For a yearly rule and a deadline above 0: fills a missing anchor, an
// anchor month below 1 and an anchor day below 1 from the deadline seen in
// the zone, so later occurrences keep the first deadline's day.
void ensureYearlyRepeatAnchor(repeatRule* rule, int64_t current_deadline, std::optional<absl::TimeZone> zone);

// The next deadline in Unix seconds after `reference`, stepping from the
// current deadline (never the current deadline itself); 0 when there is
// none: no rule, no deadline, an exhausted count, a passed until date, a
// failed step, or 750 steps without passing the reference. Completes the
// yearly anchor of *rule first.
int64_t nextRepeatDeadlineAt(repeatRule* rule, int64_t current_deadline, absl::Time reference,
                             std::optional<absl::TimeZone> zone);

// One step of the rule's frequency from candidate c (clock time kept);
// nullopt for an unknown frequency, an impossible yearly date or a day
// search without result.
std::optional<absl::Time> stepRepeatCandidate(absl::Time c, const absl::TimeZone& zone, const repeatRule& rule);

// Year, month and min(day, last day of that month), with t's clock time as
// seen in the zone.
absl::Time dateInYearKeepAnchor(absl::Time t, int64_t year, int64_t month, int64_t day, const absl::TimeZone& zone);
// The same with t's own year and month in its zone.
absl::Time clampMonthDay(absl::Time t, const absl::TimeZone& zone, int64_t day);

using repeatDatePredicate = bool (*)(absl::Time, const absl::TimeZone&);
// The first of the next 370 days (clock kept) that satisfies pred.
std::optional<absl::Time> findNextRepeatDate(absl::Time t, const absl::TimeZone& zone, repeatDatePredicate pred);

// Each looks at the calendar date of t in the zone.
bool isWeekday(absl::Time t, const absl::TimeZone& zone);
bool isLegalHoliday(absl::Time t, const absl::TimeZone& zone);
bool isLegalWorkday(absl::Time t, const absl::TimeZone& zone);

// The rule text of the next occurrence: "" for no rule; for a count rule a
// copy with one occurrence fewer ("" when none would remain); otherwise the
// rule as it stands. Compact JSON in the stored key order.
std::string nextRepeatRuleString(const repeatRule* rule);

// The compact stored form of a rule.
std::string marshalRepeatRule(const repeatRule& rule);

}  // namespace taskwren::mcpserver
