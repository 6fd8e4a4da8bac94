/*
 * Parses mission time texts into instants in a chosen zone, turns them into the stored text or
 * Unix seconds, formats stored deadlines and resolves request zone names. Text is trimmed and then
 * matched in one pass by a Cursor over the date-and-time forms. The wide parser first tries an
 * all-digit timestamp and RFC 3339. A wall-clock match becomes an instant through the offset in
 * force before a transition. Normalisers read that instant back as civil time in the same zone and
 * snap date and minute forms to a day or minute boundary. Zone names pass a character filter and a
 * known-name check before loading, and loaded zones stay in a process-wide cache behind a shared
 * mutex.
 */
#include "modules/tools/task_time.h"

#include <absl/time/civil_time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "libs/text/trim.h"
#include "libs/timeutil/zones.h"

namespace taskwren::tools {
namespace {

// Digit-only values at or above 10^12 are read as milliseconds: 1700000000000 becomes 1700000000
// seconds, while 999999999999 stays as seconds.
constexpr int64_t kMillisecondThreshold = 1'000'000'000'000;
// A longer header value fails IsSafeZoneName and falls back to the default zone.
constexpr size_t kMaxZoneNameLength = 64;

using text::TrimSpace;  // Unicode white space: clients paste U+3000 and NBSPs

// --- Wall-clock forms ------------------------------------------------------------

struct WallClock {
  // The matched fields: a date-only text carries 00:00:00, and a minute text carries second 0.
  absl::CivilSecond cs;
  // A fraction of a second in nanoseconds, set only by the seconds form.
  int64_t nanos = 0;
  // NormalizeToText and normalizeTaskBoundary choose their rounding from this.
  TaskTimeFormat format = TaskTimeFormat::kNone;
};

// A forward-only reader over the text. Literal, Fixed and Fraction advance pos_ only when they
// succeed, so a failed step leaves the position unchanged and the caller simply gives up.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Bounds-checked, so looking past the end gives false instead of reading out of range.
  bool IsDigitAt(size_t off) const { return pos_ + off < s_.size() && s_[pos_ + off] >= '0' && s_[pos_ + off] <= '9'; }
  // Reads exactly n ASCII digits as a decimal and leaves out unchanged on failure. For example,
  // Fixed(2, mo) on "5-" fails without moving.
  bool Fixed(size_t n, int& out) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigitAt(i)) return false;
      v = v * 10 + (s_[pos_ + i] - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // One digit, or two when a second follows.
  bool OneOrTwo(int& out) { return Fixed(IsDigitAt(1) ? 2 : 1, out); }
  // A fraction after the seconds: [.,] then digits, nine of them kept.
  int64_t Fraction() {
    // With no digit right after the separator, nothing is consumed. "12:00:00." keeps its dot, and
    // MatchWallClock rejects the leftover.
    if (pos_ >= s_.size() || (s_[pos_] != '.' && s_[pos_] != ',') || !IsDigitAt(1)) return 0;
    ++pos_;
    int64_t nanos = 0, scale = 100'000'000;
    while (IsDigitAt(0)) {
      // Each digit is weighted by scale, so ".25" gives 2*10^8 + 5*10^7 = 250000000. After the
      // ninth digit scale is 0, so later digits are consumed but add nothing.
      nanos += (s_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    return nanos;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Matches the whole text against the date-and-time forms; the forms differ
// only in how far they go, so one pass finds the one the ordered tries would.
std::optional<WallClock> MatchWallClock(std::string_view text, bool chinese) {
  Cursor c(text);
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The year is exactly four digits, so five-digit or signed years match neither form.
  if (!c.Fixed(4, y)) return std::nullopt;
  if (chinese) {
    if (!c.Literal("年") || !c.Fixed(2, mo) || !c.Literal("月") || !c.Fixed(2, d) || !c.Literal("日")) {
      return std::nullopt;
    }
  } else if (!c.Literal("-") || !c.Fixed(2, mo) || !c.Literal("-") || !c.Fixed(2, d)) {
    return std::nullopt;
  }
  // Checked before building the CivilDay because absl normalises out-of-range fields instead of
  // rejecting them.
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  // Example: 2023-02-30 normalises to 2023-03-02, whose month differs from 2.
  absl::CivilDay day(y, mo, d);
  if (day.month() != mo || day.day() != d) return std::nullopt;  // 30 February and the like

  WallClock wc;
  if (c.Done()) {
    wc.format = chinese ? TaskTimeFormat::kCnDateOnly : TaskTimeFormat::kDateOnly;
  } else {
    // Needs one space, a one- or two-digit hour and two-digit minutes: "2024-05-01 9:05" matches,
    // but "2024-05-01T09:05" does not.
    if (!c.Literal(" ") || !c.OneOrTwo(h) || !c.Literal(":") || !c.Fixed(2, mi)) return std::nullopt;
    if (c.Done()) {
      wc.format = chinese ? TaskTimeFormat::kCnDateTimeMinute : TaskTimeFormat::kDateTimeMinute;
    } else {
      if (!c.Literal(":") || !c.Fixed(2, se)) return std::nullopt;
      wc.nanos = c.Fraction();
      if (!c.Done()) return std::nullopt;
      wc.format = chinese ? TaskTimeFormat::kCnDateTimeSeconds : TaskTimeFormat::kDateTimeSeconds;
    }
    // Checked once for both time forms, with se still 0 for the minute form. Hour 24 and second 60
    // are rejected.
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  }
  wc.cs = absl::CivilSecond(y, mo, d, h, mi, se);
  return wc;
}

// Read with the offset in force before a transition: a skipped local time
// moves forward by the gap (02:30 -> 03:30), a repeated one takes the first
// offset. absl::FromCivil would pin skipped times to the transition instead.
timeutil::Time FromWallClock(const absl::CivilSecond& cs, int64_t nanos, const absl::TimeZone& zone) {
  // The fraction is added after the offset is chosen, so it never moves the lookup across a
  // transition.
  absl::Time t = zone.At(cs).pre + absl::Nanoseconds(nanos);
  return timeutil::InZone(t, zone);
}

ParsedTaskTime FromWallClock(const WallClock& wc, const absl::TimeZone& zone) {
  return ParsedTaskTime{FromWallClock(wc.cs, wc.nanos, zone), wc.format, zone};
}

// Reads the stored instant back as wall-clock seconds in its own zone and drops any fraction, so a
// skipped 02:30 comes back as 03:30.
absl::CivilSecond CivilIn(const ParsedTaskTime& p) { return p.zone.At(p.time.instant).cs; }

std::string FormatCivil(const absl::CivilSecond& cs) {
  char buf[48];
  // The year is padded to at least four digits and the time part has a fixed width, so " HH:MM:SS"
  // is always the last nine characters.
  int n = std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(cs.year()),
                        cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second());
  return std::string(buf, static_cast<size_t>(n));
}

std::string DateText(const absl::CivilSecond& cs) {
  std::string full = FormatCivil(cs);
  return full.substr(0, full.size() - 9);  // drop " HH:MM:SS"
}

std::unexpected<Error> FormatError(std::string_view trimmed) {
  return Fail("invalid task time format: " + std::string(trimmed));
}

// The text forms of NormalizeTaskDeadlineInLocation / NormalizeTaskTimeFilterInLocation.
Result<std::string> NormalizeToText(std::string_view text, bool end_of_day, std::optional<absl::TimeZone> zone) {
  // Blank text returns "" before parsing and never reaches the parser's kNone result.
  if (TrimSpace(text).empty()) return std::string();
  // This is the narrow parser, so Chinese, RFC 3339 and Unix texts fail here with the format
  // error.
  auto parsed = ParseTaskTimeInLocation(text, zone);
  if (!parsed) return std::unexpected(parsed.error());
  absl::CivilSecond cs = CivilIn(*parsed);
  std::string full = FormatCivil(cs);
  // Example: "2024-05-01" gives "2024-05-01 23:59:59" with end_of_day and "2024-05-01 00:00:00"
  // without.
  if (isDateOnlyTaskFormat(parsed->format)) return DateText(cs) + (end_of_day ? " 23:59:59" : " 00:00:00");
  // Replaces the seconds field, so "2024-05-01 9:30" becomes "2024-05-01 09:30:00".
  if (isMinuteTaskFormat(parsed->format)) return full.substr(0, full.size() - 3) + ":00";
  // The seconds form keeps its seconds, and FormatCivil drops any fraction.
  return full;
}

// --- Zone loading ------------------------------------------------------------------

// Zone names arrive in request headers, so only plain IANA-shaped names may
// reach the loader, which would otherwise open any path it is handed. There
// is no '.' in the accepted set, so no ".." part can get through either.
bool IsSafeZoneName(std::string_view name) {
  // A leading '/' would make an absolute path. "Europe/Berlin" and "Etc/GMT+5" pass, but
  // "America/New York" fails at the space.
  if (name.empty() || name.size() > kMaxZoneNameLength || name.front() == '/') return false;
  for (char ch : name) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '/' ||
              ch == '_' || ch == '-' || ch == '+';
    if (!ok) return false;
  }
  return true;
}

struct ZoneCache {
  std::shared_mutex mu;
  // Failed names are not stored, so every repeat of a bad name is checked by timeutil::ZoneKnown
  // again.
  std::unordered_map<std::string, absl::TimeZone> zones;  // loaded zones only
};

ZoneCache& Zones() {
  // Allocated once and never deleted, so the cache outlives static destruction. The function-local
  // static is initialised only once, even when the first calls run concurrently.
  static ZoneCache* cache = new ZoneCache;
  return *cache;
}

std::optional<absl::TimeZone> LoadKnownZone(const std::string& name) {
  if (name == "UTC") return absl::UTCTimeZone();  // needs no zone file
  ZoneCache& cache = Zones();
  {
    std::shared_lock lock(cache.mu);
    // Cache hits take only the shared lock, so concurrent readers do not block one another.
    if (auto it = cache.zones.find(name); it != cache.zones.end()) return it->second;
  }
  absl::TimeZone tz;
  // The zone loader remembers every name it is asked for, found or not;
  // asking only for names some source has keeps header garbage out of it.
  if (!timeutil::ZoneKnown(name) || !absl::LoadTimeZone(name, &tz)) return std::nullopt;
  // Two threads that miss on the same name may both load it. emplace keeps the first entry and
  // ignores the second, and both callers still return a valid zone.
  std::unique_lock lock(cache.mu);
  cache.zones.emplace(name, tz);
  return tz;
}

}  // namespace

std::string_view TaskTimeFormatName(TaskTimeFormat format) {
  switch (format) {
    case TaskTimeFormat::kNone: return "";
    case TaskTimeFormat::kDateTimeSeconds: return "YYYY-MM-DD HH:MM:SS";
    case TaskTimeFormat::kDateTimeMinute: return "YYYY-MM-DD HH:MM";
    case TaskTimeFormat::kDateOnly: return "YYYY-MM-DD";
    case TaskTimeFormat::kCnDateTimeSeconds: return "YYYY年MM月DD日 HH:MM:SS";
    case TaskTimeFormat::kCnDateTimeMinute: return "YYYY年MM月DD日 HH:MM";
    case TaskTimeFormat::kCnDateOnly: return "YYYY年MM月DD日";
    case TaskTimeFormat::kRFC3339: return "RFC3339";
    case TaskTimeFormat::kUnixTimestamp: return "unix_timestamp";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "";
}

absl::TimeZone normalizeTaskLocation(std::optional<absl::TimeZone> zone) {
  return zone ? *zone : DefaultTimezoneLocation();
}

bool isDateOnlyTaskFormat(TaskTimeFormat format) {
  return format == TaskTimeFormat::kDateOnly || format == TaskTimeFormat::kCnDateOnly;
}

bool isMinuteTaskFormat(TaskTimeFormat format) {
  return format == TaskTimeFormat::kDateTimeMinute || format == TaskTimeFormat::kCnDateTimeMinute;
}

Result<UnixTimestampText> normalizeUnixTimestamp(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // A non-digit, such as a sign, dot or dash, means "not a timestamp" rather than an error, so
  // callers go on to other forms. An all-digit date like "20240501" is taken as seconds.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return UnixTimestampText{};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An all-digit text that from_chars rejects is out of int64 range, for example a 20-digit text.
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("invalid unix timestamp: " + std::string(s));
  if (v >= kMillisecondThreshold) v /= 1000;
  return UnixTimestampText{v, true};
}

Result<ParsedTaskTime> ParseTaskTimeInLocation(std::string_view text, std::optional<absl::TimeZone> zone) {
  // Resolved before the blank check so that even the blank result carries a zone.
  absl::TimeZone tz = normalizeTaskLocation(zone);
  std::string_view s = TrimSpace(text);
  if (s.empty()) return ParsedTaskTime{timeutil::Time{}, TaskTimeFormat::kNone, tz};
  // Only the dashed forms are tried here; Chinese forms go through parseTaskTimeCompatInLocation.
  if (auto wc = MatchWallClock(s, /*chinese=*/false)) return FromWallClock(*wc, tz);
  return FormatError(s);
}

Result<ParsedTaskTime> ParseTaskTime(std::string_view text) { return ParseTaskTimeInLocation(text, std::nullopt); }

Result<ParsedTaskTime> parseTaskTimeCompatInLocation(std::string_view text, std::optional<absl::TimeZone> zone) {
  absl::TimeZone tz = normalizeTaskLocation(zone);
  std::string_view s = TrimSpace(text);
  if (s.empty()) return ParsedTaskTime{timeutil::Time{}, TaskTimeFormat::kNone, tz};

  auto unix = normalizeUnixTimestamp(s);
  // An out-of-range digit string fails at once instead of falling through to the other parsers.
  if (!unix) return std::unexpected(unix.error());
  if (unix->is_timestamp) {
    return ParsedTaskTime{timeutil::InZone(absl::FromUnixSeconds(unix->seconds), tz), TaskTimeFormat::kUnixTimestamp,
                          tz};
  }
  if (auto rfc = timeutil::ParseRFC3339(s)) {
    // The offset written in the text fixes only the instant; the result is shown in tz, not in
    // that offset.
    return ParsedTaskTime{timeutil::InZone(rfc->instant, tz), TaskTimeFormat::kRFC3339, tz};
  }
  // Both forms need the same four-digit year and differ at the next character, so at most one of
  // them can match.
  for (bool chinese : {false, true}) {
    if (auto wc = MatchWallClock(s, chinese)) return FromWallClock(*wc, tz);
  }
  return FormatError(s);
}

timeutil::Time normalizeTaskBoundary(const ParsedTaskTime& parsed, bool end_of_day) {
  absl::CivilSecond cs = CivilIn(parsed);
  if (isDateOnlyTaskFormat(parsed.format)) {
    // Date forms snap to the first or last second of their day; CivilDay truncates the time fields
    // to midnight.
    cs = end_of_day ? absl::CivilSecond(cs.year(), cs.month(), cs.day(), 23, 59, 59)
                    : absl::CivilSecond(absl::CivilDay(cs));
  } else if (isMinuteTaskFormat(parsed.format)) {
    cs = absl::CivilSecond(absl::CivilMinute(cs));
  }
  // Zero nanos drops any fraction, and the gap and overlap rule of FromWallClock applies again.
  return FromWallClock(cs, 0, parsed.zone);
}

Result<std::string> NormalizeTaskDeadlineInLocation(std::string_view text, std::optional<absl::TimeZone> zone) {
  return NormalizeToText(text, /*end_of_day=*/true, zone);
}

Result<std::string> NormalizeTaskTimeFilterInLocation(std::string_view text, bool end_of_day,
                                                      std::optional<absl::TimeZone> zone) {
  return NormalizeToText(text, end_of_day, zone);
}

Result<int64_t> NormalizeTaskDeadlineTimestampInLocation(std::string_view text, std::optional<absl::TimeZone> zone) {
  if (TrimSpace(text).empty()) return 0;
  auto parsed = parseTaskTimeCompatInLocation(text, zone);
  if (!parsed) return std::unexpected(parsed.error());
  // These two forms keep their exact instant. Wall-clock forms are snapped with end_of_day true,
  // so "2024-05-01" means 23:59:59 on that day.
  if (parsed->format == TaskTimeFormat::kUnixTimestamp || parsed->format == TaskTimeFormat::kRFC3339) {
    return parsed->time.UnixSeconds();
  }
  return normalizeTaskBoundary(*parsed, /*end_of_day=*/true).UnixSeconds();
}

Result<int64_t> NormalizeTaskDeadlineTimestamp(std::string_view text) {
  return NormalizeTaskDeadlineTimestampInLocation(text, std::nullopt);
}

Result<int64_t> NormalizeTaskTimeFilterTimestampInLocation(std::string_view text, bool end_of_day,
                                                           std::optional<absl::TimeZone> zone) {
  if (TrimSpace(text).empty()) return 0;
  auto parsed = parseTaskTimeCompatInLocation(text, zone);
  if (!parsed) return std::unexpected(parsed.error());
  // Unlike the deadline variant, RFC 3339 texts also go through normalizeTaskBoundary, which drops
  // their fraction.
  if (parsed->format == TaskTimeFormat::kUnixTimestamp) return parsed->time.UnixSeconds();
  return normalizeTaskBoundary(*parsed, end_of_day).UnixSeconds();
}

Result<std::string> FormatTaskDeadlineTimestampInLocation(int64_t seconds, std::optional<absl::TimeZone> zone) {
  // Zero or negative seconds mean no deadline and show as an empty string.
  if (seconds <= 0) return std::string();
  return FormatCivil(normalizeTaskLocation(zone).At(absl::FromUnixSeconds(seconds)).cs);
}

Result<std::string> ResolveMissionDeadlineDisplayValueInLocation(int64_t deadline_seconds,
                                                                 std::string_view legacy_start_time,
                                                                 std::optional<absl::TimeZone> zone) {
  if (deadline_seconds > 0) return FormatTaskDeadlineTimestampInLocation(deadline_seconds, zone);
  // The legacy text is only trimmed, never parsed or checked.
  return std::string(TrimSpace(legacy_start_time));
}

std::string GetTimezoneFromHead(const HeaderGetter& headers) {
  // Calling an empty std::function throws, so an absent getter is answered with "" first.
  if (!headers) return {};
  return std::string(TrimSpace(headers(kTimezoneHeader)));
}

std::string GetTimezoneFromHead(std::string_view header_value) { return std::string(TrimSpace(header_value)); }

absl::TimeZone DefaultTimezoneLocation() { return timeutil::LocalZone(); }

std::string DefaultTimezoneName() {
  std::string_view name = TrimSpace(timeutil::LocalZoneName());
  return name.empty() ? "UTC" : std::string(name);
}

TimezoneLocation LoadTimezoneLocation(std::string_view name) {
  // Copied into a std::string because LoadKnownZone and the cache key need one; on success it is
  // moved into the result.
  std::string trimmed(TrimSpace(name));
  if (IsSafeZoneName(trimmed)) {
    if (auto tz = LoadKnownZone(trimmed)) return TimezoneLocation{*tz, std::move(trimmed)};
  }
  // Unsafe and unknown names fall back the same way, so the caller gets the default name back, not
  // the one it asked for.
  return TimezoneLocation{DefaultTimezoneLocation(), DefaultTimezoneName()};
}

}  // namespace taskwren::tools
