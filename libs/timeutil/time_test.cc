/*
 * Tests that RFC 3339 parsing keeps both instant and offset, that formatting trims fractions and
 * prints "Z" for a zero offset, and that loose forms the database parse takes are refused here.
 * The allocation-free formatter is compared with a reference built from absl civil fields. The
 * comparison runs over edge instants, offsets of both signs (one with seconds), fractions of many
 * lengths and a fixed pseudo-random sample. Fixed texts cover the zero time and years beyond four
 * digits.
 */
#include "libs/timeutil/time.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace taskwren::timeutil {
namespace {

// With offset 0 the fields are UTC wall time; most expected instants below are written that way.
absl::Time Civil(int y, int mo, int d, int h, int mi, int s, int offset) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::FixedTimeZone(offset));
}

TEST(RFC3339, ParseKeepsInstantAndOffset) {
  struct Case {
    const char* text;
    absl::Time instant;
    int offset;
  };
  // Example: "10:00:00+08:00" is 02:00 UTC, and "10:00:00.5-05:30" is 15:30:00.5 UTC.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", Civil(2024, 5, 1, 10, 0, 0, 0), 0},
      {"2024-05-01T10:00:00+08:00", Civil(2024, 5, 1, 2, 0, 0, 0), 8 * 3600},
      {"2024-05-01T10:00:00.5-05:30", Civil(2024, 5, 1, 15, 30, 0, 0) + absl::Milliseconds(500), -(5 * 3600 + 1800)},
      {"2024-02-29T23:59:59.000000001Z", Civil(2024, 2, 29, 23, 59, 59, 0) + absl::Nanoseconds(1), 0},
      // Digits past the ninth are cut, not rounded.
      {"2024-05-01T10:00:00.1234567899Z", Civil(2024, 5, 1, 10, 0, 0, 0) + absl::Nanoseconds(123456789), 0},
      {"0001-01-01T00:00:00Z", Time::ZeroInstant(), 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->instant, c.instant) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
  // The parsed zero text compares equal to the zero instant.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(RFC3339, FormatRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Round trips normalize rather than copy: nine-digit ".500000000" becomes ".5", ".000"
  // disappears, and "-00:00" becomes "Z" because a zero offset has no sign.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.5+08:00", "2024-05-01T10:00:00.5+08:00"},
      {"2024-05-01T10:00:00.123456789-05:30", "2024-05-01T10:00:00.123456789-05:30"},
      {"2024-05-01T10:00:00.500000000Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-01-01T00:00:00-00:30", "2024-01-01T00:00:00-00:30"},
      {"9999-12-31T23:59:59.999999999+23:59", "9999-12-31T23:59:59.999999999+23:59"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out) << c.in;
  }
  // A default Time is the zero instant at offset 0.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  // The same instant prints in the offset it carries.
  absl::Time at = Civil(2024, 5, 1, 2, 0, 0, 0) + absl::Microseconds(250);
  // 250 µs after 10:00 prints as ".00025"; the same instant with UTC prints 02:00 and "Z".
  EXPECT_EQ(FormatRFC3339Nano(Time{at, 8 * 3600}), "2024-05-01T10:00:00.00025+08:00");
  EXPECT_EQ(FormatRFC3339Nano(UTC(at)), "2024-05-01T02:00:00.00025Z");
}

TEST(RFC3339, Refusals) {
  // Every entry breaks one rule of the strict form. Several, such as a space for "T", lower-case
  // letters or "+0800", are ones ParseDBTime accepts.
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-13-01T00:00:00Z",       // month
      "2024-00-10T00:00:00Z",
      "2024-02-30T00:00:00Z",       // no such day
      "2023-02-29T00:00:00Z",       // not a leap year
      "2024-04-31T00:00:00Z",
      "2024-05-00T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00",        // no zone
      "2024-05-01T10:00:00.5",
      "2024-05-01T10:00:00+0800",   // offset without colon
      "2024-05-01T10:00:00+08",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+08:60",
      "2024-05-01 10:00:00Z",       // space for T
      "2024-05-01t10:00:00z",       // "T" and "Z" are upper-case only
      "2024-05-01t10:00:00Z",
      "2024-05-01T10:00:00z",
      "2024-05-01t10:00:00+08:00",
      "2024-05-01T10:00:00.Z",      // point without digits
      "2024-05-01T10:00:00Z ",      // trailing text
      "2024-5-01T10:00:00Z",
      "2024-05-01T1:00:00Z",
      "+2024-05-01T10:00:00Z",
      "2024/05/01T10:00:00Z",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

// The allocation-free formatter writes what the zone-based one writes, for
// instants across the calendar, fractions of every length and offsets of
// both signs (including ones with seconds), at day and year edges.
TEST(FormatRFC3339Nano, FastPathMatchesTheCalendar) {
  // Reference text built from absl civil fields at the full offset. Adding 1000000000 to the
  // nanoseconds and dropping the leading '1' yields exactly nine digits, which are then trimmed.
  auto zoned = [](const Time& t) {
    absl::TimeZone::CivilInfo ci = absl::FixedTimeZone(t.offset_seconds).At(t.instant);
    char date[48];
    std::snprintf(date, sizeof date, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(ci.cs.year()),
                  ci.cs.month(), ci.cs.day(), ci.cs.hour(), ci.cs.minute(), ci.cs.second());
    std::string out = date;
    int64_t nanos = absl::ToInt64Nanoseconds(ci.subsecond);
    if (nanos > 0) {
      std::string f = std::to_string(1000000000 + nanos).substr(1);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    if (t.offset_seconds == 0) return out + "Z";
    int off = std::abs(t.offset_seconds) / 60;
    char buf[16];  // room for what the compiler cannot bound
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
    return out + buf;
  };
  // 3600 + 7 checks that offset seconds move the wall clock but not the printed offset, and ±86399
  // are the largest offsets the fast path accepts.
  const int offsets[] = {0, 8 * 3600, -5 * 3600, 5 * 3600 + 1800, -(9 * 3600 + 30 * 60), 3600 + 7, -86399, 86399};
  // Edges at the start of year 1, the last second before 1970, the epoch, a leap day, a non-leap
  // century and the end of the four-digit range.
  const absl::Time edges[] = {
      Time::ZeroInstant(),  // with a negative offset, in year 0
      absl::FromCivil(absl::CivilSecond(1, 1, 2, 0, 0, 0), absl::UTCTimeZone()),
      absl::FromCivil(absl::CivilSecond(1969, 12, 31, 23, 59, 59), absl::UTCTimeZone()),
      absl::UnixEpoch(),
      absl::FromCivil(absl::CivilSecond(2000, 2, 29, 23, 59, 59), absl::UTCTimeZone()),
      absl::FromCivil(absl::CivilSecond(2100, 3, 1, 0, 0, 0), absl::UTCTimeZone()),
      absl::FromCivil(absl::CivilSecond(9998, 12, 30, 23, 59, 59), absl::UTCTimeZone()),
      absl::FromCivil(absl::CivilSecond(9999, 12, 31, 0, 0, 0), absl::UTCTimeZone()),  // into year 10000
  };
  const int64_t fractions[] = {0, 1, 10, 500000000, 123456789, 999999999, 120000};
  // Every combination of edge, offset and fraction is compared: 8 × 8 × 7 = 448 cases.
  for (absl::Time base : edges)
    for (int off : offsets)
      for (int64_t f : fractions) {
        Time t{base + absl::Nanoseconds(f), off};
        EXPECT_EQ(FormatRFC3339Nano(t), zoned(t)) << absl::FormatTime(t.instant) << " offset " << off;
      }
  // Pseudo-random instants over the whole range.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The seconds, nanoseconds and offset all come from the same x, so each draw is deterministic.
    const int64_t secs = -62135596800 + static_cast<int64_t>(x % 315000000000ull);
    Time t{absl::FromUnixSeconds(secs) + absl::Nanoseconds(static_cast<int64_t>(x % 1000000000)),
           offsets[x % std::size(offsets)]};
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(FormatRFC3339Nano(t), zoned(t)) << secs;
  }
  // The zero time and years beyond four digits keep their old texts.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  Time far{absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 0, 0), absl::UTCTimeZone()), 3600};
  // 23:00 UTC at +01:00 falls in year 10000, so PutDateTime refuses and the slow path writes the
  // five-digit year.
  EXPECT_EQ(FormatRFC3339Nano(far), "10000-01-01T00:00:00+01:00");
  // The zero instant at -01:00 is in year 0, still inside the fast path's 0..9999 range.
  EXPECT_EQ(FormatRFC3339Nano(Time{Time::ZeroInstant(), -3600}), "0000-12-31T23:00:00-01:00");
}

}  // namespace
}  // namespace taskwren::timeutil
