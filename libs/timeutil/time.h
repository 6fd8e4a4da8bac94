#pragma once
// A point in time with the UTC offset it was observed in, so it prints the
// way it was read or stamped (server local time, a fixed zone, or UTC).
#include <absl/time/time.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace taskwren::timeutil {

struct Time {
  absl::Time instant = ZeroInstant();
  int offset_seconds = 0;  // east of UTC; 0 prints as "Z"

  static absl::Time ZeroInstant();  // 0001-01-01T00:00:00Z
  bool IsZero() const { return instant == ZeroInstant(); }
  int64_t UnixSeconds() const { return absl::ToUnixSeconds(instant); }
  int64_t UnixMillis() const { return absl::ToUnixMillis(instant); }
  int64_t UnixNanos() const { return absl::ToUnixNanos(instant); }
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    // absl::Time has no <=> of its own.
    if (a.instant < b.instant) return std::strong_ordering::less;
    return a.instant == b.instant ? std::strong_ordering::equal : std::strong_ordering::greater;
  }
};

// The server's local zone (TZ, else the system's configured zone, else UTC).
const absl::TimeZone& LocalZone();
// The zone's IANA name ("UTC" when none could be found).
const std::string& LocalZoneName();

Time Now();                                  // in the local zone
// A source of the current time; components take one instead of calling Now.
using Clock = std::function<Time()>;
Time InZone(absl::Time t, const absl::TimeZone& tz);
Time FromUnix(int64_t seconds);              // in the local zone
Time UTC(absl::Time t);

// RFC 3339 with up to nine fraction digits, trailing zeros cut, "Z" for a
// zero offset: 2024-05-01T10:00:00.5+08:00.
std::string FormatRFC3339Nano(const Time& t);
// The same text written to `out` (at least kRFC3339NanoMaxLen bytes) with
// no allocation; gives its length. Years outside 0..9999 take the slow path.
inline constexpr size_t kRFC3339NanoMaxLen = 48;
size_t FormatRFC3339NanoTo(const Time& t, char* out);
// Accepts RFC 3339 with or without a fraction; offset "Z" or ±HH:MM.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace taskwren::timeutil
