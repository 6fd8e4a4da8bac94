/*
 * Supplies the zero instant, the server's local zone, ways to stamp a Time in a zone, and the
 * strict RFC 3339 format and parse. The local zone is detected once and cached with its name. The
 * formatter adds the carried offset to Unix seconds and writes digits directly, and falls back to
 * a snprintf path through an absl fixed zone for far instants, offsets of a day or more, or local
 * years outside 0..9999. The parse reads fixed positions and builds the instant in a fixed zone of
 * the text's offset.
 */
#include "libs/timeutil/time.h"

#include <algorithm>
#include <cstring>

#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "libs/timeutil/digits.h"

namespace taskwren::timeutil {

using detail::Digits;
using detail::Put2;

namespace {

// Name and zone are cached together, so LocalZoneName always describes the zone LocalZone returns,
// including the UTC fallback.
struct LocalInfo {
  std::string name;
  absl::TimeZone zone;
};

// Sources are tried in order: TZ (a leading ':' is dropped), the /etc/localtime symlink target,
// the first line of /etc/timezone, and "UTC". The name is not checked here; Local replaces one
// that fails to load.
std::string DetectZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string name = tz;
    if (name[0] == ':') name.erase(0, 1);
    return name;
  }
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so n is used as the length. It is -1 when the path is
  // missing or not a symlink, which falls through to the next source.
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof(buf) - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    auto pos = target.find("zoneinfo/");
    // Example: "/usr/share/zoneinfo/Asia/Shanghai" gives "Asia/Shanghai"; 9 is the length of
    // "zoneinfo/".
    if (pos != std::string::npos) return target.substr(pos + 9);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  return "UTC";
}

const LocalInfo& Local() {
  // A function-local static is built once, on first use, and its initialization is thread-safe.
  static const LocalInfo info = [] {
    LocalInfo li;
    li.name = DetectZoneName();
    if (!absl::LoadTimeZone(li.name, &li.zone)) {
      li.name = "UTC";
      li.zone = absl::UTCTimeZone();
    }
    return li;
  }();
  return info;
}

}  // namespace

absl::Time Time::ZeroInstant() {
  // Built once and returned by value; this is also the default instant of a Time.
  static const absl::Time zero = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return zero;
}

const absl::TimeZone& LocalZone() { return Local().zone; }
const std::string& LocalZoneName() { return Local().name; }

Time InZone(absl::Time t, const absl::TimeZone& tz) {
  // The offset is the one the zone has at that instant, so daylight time is reflected.
  return Time{t, tz.At(t).offset};
}
Time Now() { return InZone(absl::Now(), LocalZone()); }
Time FromUnix(int64_t seconds) { return InZone(absl::FromUnixSeconds(seconds), LocalZone()); }
Time UTC(absl::Time t) { return Time{t, 0}; }

namespace {
// The slow path for years a four-digit text cannot hold.
std::string FormatRFC3339NanoZoned(const Time& t) {
  // The civil fields use the full offset, seconds included, while the printed offset below keeps
  // whole minutes.
  absl::TimeZone fixed = absl::FixedTimeZone(t.offset_seconds);
  absl::TimeZone::CivilInfo ci = fixed.At(t.instant);
  const absl::CivilSecond& cs = ci.cs;
  int64_t nanos = absl::ToInt64Nanoseconds(ci.subsecond);
  char buf[64];
  // %04lld pads to at least four digits, so year 0 prints "0000" and year 10000 prints all five.
  int n = std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(cs.year()),
                        cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second());
  std::string out(buf, static_cast<size_t>(n));
  if (nanos > 0) {
    char frac[24];
    // Nine zero-padded digits, then trailing zeros are popped; nanos is positive, so the loop
    // stops at a nonzero digit.
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;
    std::snprintf(buf, sizeof(buf), "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

}  // namespace

size_t FormatRFC3339NanoTo(const Time& t, char* out) {
  // Far enough inside int64 seconds that adding an offset cannot wrap.
  constexpr int64_t kFar = int64_t{1} << 40;
  const int64_t secs = absl::ToUnixSeconds(t.instant);  // rounds down
  // Both bounds keep secs + offset far from overflow; an offset of a day or more goes to the slow
  // path.
  const bool near = secs > -kFar && secs < kFar && t.offset_seconds > -86400 && t.offset_seconds < 86400;
  // Example: secs 0 with +08:00 gives 28800, written as 1970-01-01T08:00:00.
  const int64_t local = near ? secs + t.offset_seconds : 0;
  char* p = out;
  // Local years 0..9999 (the zero time among them); the rest is rare.
  if (!near || !detail::PutDateTime(p, local, 'T')) {
    std::string slow = FormatRFC3339NanoZoned(t);
    // The slow text is clipped to the buffer size the caller promises.
    size_t n = std::min(slow.size(), kRFC3339NanoMaxLen);
    std::memcpy(out, slow.data(), n);
    return n;
  }
  // Since secs was rounded down, the difference is in [0, 1 s) also before 1970.
  int64_t nanos = absl::ToInt64Nanoseconds(t.instant - absl::FromUnixSeconds(secs));
  p = detail::PutFraction(p, nanos);
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    int off = t.offset_seconds;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Offset seconds are dropped: 3607 s prints "+01:00".
    off /= 60;
    p = Put2(p, off / 60);
    *p++ = ':';
    p = Put2(p, off % 60);
  }
  return static_cast<size_t>(p - out);
}

std::string FormatRFC3339Nano(const Time& t) {
  char buf[kRFC3339NanoMaxLen];
  return std::string(buf, FormatRFC3339NanoTo(t, buf));
}

// Stricter than the database parse: upper-case "T" and "Z" only, an offset with a colon, and
// seconds required.
std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The date and time fill 19 characters, and at least one more is needed for the zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  absl::CivilDay day(y, mo, d);
  // CivilDay normalizes an impossible date (February 30 becomes March 1 or 2), so any field change
  // means the text named no real day.
  if (day.year() != y || day.month() != mo || day.day() != d) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Past the ninth digit the scale is 0; the digits are consumed but ignored.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // pos + 3 is checked against the size before s[pos + 3] is read.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The fixed zone turns the wall time at the text's offset into the instant, and that offset is
  // kept for printing.
  absl::Time t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, se), absl::FixedTimeZone(offset)) +
                 absl::Nanoseconds(nanos);
  return Time{t, offset};
}

}  // namespace taskwren::timeutil
