#pragma once
// Time text as stored in database time columns:
//   YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM
// in the server's local zone. SQL compares these columns as text, so every
// time is converted to the server zone before it is written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libs/timeutil/time.h"

namespace taskwren::timeutil {

// Longest text FormatDBTimeTo writes (a five-digit year, nine fraction digits).
inline constexpr size_t kDBTimeMaxLen = 40;

// The instant in the server's local zone, fraction up to nine digits with
// trailing zeros cut and no point when zero, offset ±HH:MM ("+00:00" on a
// UTC server): "2025-03-01 08:30:00.5+08:00".
std::string FormatDBTime(const Time& t);
// Same text written into buf (room for kDBTimeMaxLen chars, not terminated);
// returns its length. Allocation-free, for binding many rows.
size_t FormatDBTimeTo(const Time& t, char* buf);
// The same in a given zone (the server zone is LocalZone()).
size_t FormatDBTimeTo(const Time& t, const absl::TimeZone& zone, char* buf);
std::string FormatDBTimeIn(const Time& t, const absl::TimeZone& zone);

// Reads the stored form with any offset, and the older forms met in old
// rows: no zone (read in the local zone), "T" for the space, "Z" for UTC,
// ±HHMM offsets, minutes without seconds, and a date alone (midnight local).
// The result keeps the offset the text carried (the local one when none).
std::optional<Time> ParseDBTime(std::string_view text);
// The same, reading zoneless texts in the given zone.
std::optional<Time> ParseDBTimeIn(std::string_view text, const absl::TimeZone& zone);

// The stored form "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM" rewritten as
// FormatRFC3339NanoTo writes the time it names (at least kRFC3339NanoMaxLen
// bytes at out), without parsing it into a time; gives the length. Gives 0,
// writing nothing certain, for any other text and for years outside
// 0002..9997, where the general parse and format must decide.
size_t DBTimeAsRFC3339(std::string_view text, char* out);

}  // namespace taskwren::timeutil
