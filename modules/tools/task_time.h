#pragma once
// The one definition of which time texts missions accept and where a date
// without a time of day falls: parsing, normalising to the stored forms (a
// "YYYY-MM-DD HH:MM:SS" text or Unix seconds), showing a stored deadline,
// and picking a request's time zone. Pure functions; nothing is logged.
//
// Every function trims white space from both ends of its text arguments.
// A zone argument of std::nullopt means the server's local zone.
#include <absl/time/time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/timeutil/time.h"

namespace taskwren::tools {

// Which form a task time text matched, in the order the parsers try them.
enum class TaskTimeFormat {
  kNone,                // blank text
  kDateTimeSeconds,     // YYYY-MM-DD HH:MM:SS
  kDateTimeMinute,      // YYYY-MM-DD HH:MM
  kDateOnly,            // YYYY-MM-DD
  kCnDateTimeSeconds,   // YYYY年MM月DD日 HH:MM:SS
  kCnDateTimeMinute,    // YYYY年MM月DD日 HH:MM
  kCnDateOnly,          // YYYY年MM月DD日
  kRFC3339,             // with "Z" or a numeric offset
  kUnixTimestamp,       // digits only: seconds, or milliseconds from 10^12 on
};

// The shape text of a form ("YYYY-MM-DD HH:MM", "RFC3339", "unix_timestamp", ...).
std::string_view TaskTimeFormatName(TaskTimeFormat format);

struct ParsedTaskTime {
  timeutil::Time time;  // the zero time for a blank text
  TaskTimeFormat format = TaskTimeFormat::kNone;
  absl::TimeZone zone;  // the zone the text was read (or shown) in
};

// --- Parsing -----------------------------------------------------------------

// Accepts YYYY-MM-DD HH:MM:SS, YYYY-MM-DD HH:MM and YYYY-MM-DD only. Blank
// gives the zero time and kNone; no match: "invalid task time format: <text>".
Result<ParsedTaskTime> ParseTaskTimeInLocation(std::string_view text, std::optional<absl::TimeZone> zone);
// ParseTaskTimeInLocation in the server's local zone.
Result<ParsedTaskTime> ParseTaskTime(std::string_view text);

// --- Normalising to text -----------------------------------------------------

// Blank gives ""; a date means the end of that day ("... 23:59:59"), a minute
// text gets ":00", seconds stay. Only the three forms of ParseTaskTimeInLocation.
Result<std::string> NormalizeTaskDeadlineInLocation(std::string_view text, std::optional<absl::TimeZone> zone);
// As above, but a date gets " 23:59:59" with end_of_day and " 00:00:00" without.
Result<std::string> NormalizeTaskTimeFilterInLocation(std::string_view text, bool end_of_day,
                                                      std::optional<absl::TimeZone> zone);

// --- Normalising to Unix seconds (all forms, Chinese, RFC 3339, Unix too) ------

// Blank gives 0; Unix and RFC 3339 keep their instant; the six wall-clock
// forms go to their end-of-day boundary (date: 23:59:59, minute: :00).
Result<int64_t> NormalizeTaskDeadlineTimestampInLocation(std::string_view text, std::optional<absl::TimeZone> zone);
// NormalizeTaskDeadlineTimestampInLocation in the server's local zone.
Result<int64_t> NormalizeTaskDeadlineTimestamp(std::string_view text);
// Blank gives 0; Unix seconds stay; every other form, RFC 3339 included,
// goes through normalizeTaskBoundary with the given end-of-day choice.
Result<int64_t> NormalizeTaskTimeFilterTimestampInLocation(std::string_view text, bool end_of_day,
                                                           std::optional<absl::TimeZone> zone);

// --- Showing a deadline (never fail; Result kept for the callers' shape) -------

// 0 or less gives ""; otherwise the instant in the zone as YYYY-MM-DD HH:MM:SS.
Result<std::string> FormatTaskDeadlineTimestampInLocation(int64_t seconds, std::optional<absl::TimeZone> zone);
// A deadline above 0 is formatted; otherwise the trimmed legacy start text.
Result<std::string> ResolveMissionDeadlineDisplayValueInLocation(int64_t deadline_seconds,
                                                                 std::string_view legacy_start_time,
                                                                 std::optional<absl::TimeZone> zone);

// --- Time zones --------------------------------------------------------------

inline constexpr std::string_view kTimezoneHeader = "X-Zt-Timezone";

// Looks a request header up by name; gives "" when it is absent.
using HeaderGetter = std::function<std::string(std::string_view name)>;

// The trimmed value of the "X-Zt-Timezone" header; an empty getter (no
// headers) gives "".
std::string GetTimezoneFromHead(const HeaderGetter& headers);
// The same for a caller that already holds the header's value.
std::string GetTimezoneFromHead(std::string_view header_value);

// The server's local zone, UTC when the process has none.
absl::TimeZone DefaultTimezoneLocation();
// The trimmed name of that zone, "UTC" when blank.
std::string DefaultTimezoneName();

struct TimezoneLocation {
  absl::TimeZone zone;
  std::string name;
};

// A known IANA name gives its zone and the trimmed name; a blank, unknown or
// unsafe name (leading "/", a ".." part, characters outside A-Z a-z 0-9 / _ - +,
// longer than 64) gives DefaultTimezoneLocation and DefaultTimezoneName.
// Never fails; loaded zones are cached. Thread-safe.
TimezoneLocation LoadTimezoneLocation(std::string_view name);

// --- Building blocks shared by the functions above (and their tests) ----------

// The given zone, or the server's local zone when absent.
absl::TimeZone normalizeTaskLocation(std::optional<absl::TimeZone> zone);

struct UnixTimestampText {
  int64_t seconds = 0;
  bool is_timestamp = false;
};
// Digits only (0-9): seconds, or milliseconds (divided by 1000) from 10^12 on;
// anything else is not a timestamp. Too large for int64:
// "invalid unix timestamp: <text>".
Result<UnixTimestampText> normalizeUnixTimestamp(std::string_view text);

// The wide parser: Unix timestamp, RFC 3339, then the six wall-clock forms.
Result<ParsedTaskTime> parseTaskTimeCompatInLocation(std::string_view text, std::optional<absl::TimeZone> zone);

// Rebuilds the time from its calendar fields in its own zone: a date becomes
// 23:59:59 (end_of_day) or 00:00:00, a minute text gets second 0, other forms
// keep H:M:S. The fraction is always dropped.
timeutil::Time normalizeTaskBoundary(const ParsedTaskTime& parsed, bool end_of_day);

bool isDateOnlyTaskFormat(TaskTimeFormat format);
bool isMinuteTaskFormat(TaskTimeFormat format);

}  // namespace taskwren::tools
