/*
 * Checks the database time text end to end. Formatting is tested in named zones, with trimmed
 * fractions, minute offsets and the offset a Time carries ignored in favour of the zone. Parsing
 * covers the accepted forms, the refused forms and zoneless texts taking the offset in force.
 * Round trips keep the instant, and the zero time is stored and read as UTC in every zone.
 * DBTimeAsRFC3339 is checked against parse then FormatRFC3339Nano. Zones load by IANA name through
 * Zone, and instants are built as UTC civil times by UTCAt.
 */
#include "libs/timeutil/dbtime.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

namespace taskwren::timeutil {
namespace {

// A failed load records a test failure but still returns z, a default-constructed absl::TimeZone,
// which is UTC, so later checks run and fail on their texts.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// An instant given as a UTC civil time plus nanoseconds.
absl::Time UTCAt(int y, int mo, int d, int h, int mi, int s, int64_t nanos = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()) + absl::Nanoseconds(nanos);
}

// Example for the first case: 00:30 UTC in Shanghai (+08:00) is 08:30, and 500000000 ns prints as
// ".5" once trailing zeros are cut. 120000000 ns gives ".12", 1 ns keeps all nine digits, and New
// York in January (-05:00) moves 03:04:05 UTC back to 22:04:05 the day before.
TEST(FormatDBTime, Table) {
  struct Case {
    const char* zone;
    absl::Time instant;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", UTCAt(2025, 3, 1, 0, 30, 0, 500000000), "2025-03-01 08:30:00.5+08:00"},
      {"Asia/Shanghai", UTCAt(2025, 3, 1, 0, 30, 0), "2025-03-01 08:30:00+08:00"},
      {"Asia/Shanghai", UTCAt(2025, 3, 1, 0, 30, 0, 123456789), "2025-03-01 08:30:00.123456789+08:00"},
      {"Asia/Shanghai", UTCAt(2025, 3, 1, 0, 30, 0, 1), "2025-03-01 08:30:00.000000001+08:00"},
      {"Asia/Shanghai", UTCAt(2025, 3, 1, 0, 30, 0, 120000000), "2025-03-01 08:30:00.12+08:00"},
      {"Asia/Shanghai", UTCAt(2024, 12, 31, 16, 0, 0), "2025-01-01 00:00:00+08:00"},
      {"UTC", UTCAt(2025, 3, 1, 0, 30, 0), "2025-03-01 00:30:00+00:00"},
      {"America/New_York", UTCAt(2025, 1, 15, 3, 4, 5, 600000), "2025-01-14 22:04:05.0006-05:00"},
      {"America/New_York", UTCAt(2025, 7, 15, 3, 4, 5), "2025-07-14 23:04:05-04:00"},
      {"Asia/Kolkata", UTCAt(2025, 3, 1, 0, 0, 0), "2025-03-01 05:30:00+05:30"},
  };
  for (const auto& c : cases) {
    // The Time carries offset 0 here; the text's offset comes from the zone alone.
    EXPECT_EQ(FormatDBTimeIn(Time{c.instant, 0}, Zone(c.zone)), c.want) << c.zone;
  }
}

// The carried -05:00 has no effect: the text is Shanghai wall time with +08:00.
TEST(FormatDBTime, ConvertsToTheZoneWhateverOffsetTheTimeCarries) {
  Time t{UTCAt(2025, 3, 1, 0, 30, 0), -5 * 3600};
  EXPECT_EQ(FormatDBTimeIn(t, Zone("Asia/Shanghai")), "2025-03-01 08:30:00+08:00");
}

TEST(FormatDBTime, OffsetsWithSecondsStillNameTheSameInstant) {
  // Before 1901 Shanghai ran on local mean time, +08:05:43.
  absl::TimeZone sh = Zone("Asia/Shanghai");
  // The first instant is one second after the zero time, so it takes the zone path rather than the
  // fixed zero text; the second carries a quarter-second fraction.
  for (absl::Time t : {UTCAt(1, 1, 1, 0, 0, 1), UTCAt(1850, 6, 1, 12, 0, 0, 250000000)}) {
    std::string text = FormatDBTimeIn(Time{t, 0}, sh);
    // The offset's seconds are dropped, and the wall clock is taken at that truncated offset.
    EXPECT_NE(text.find("+08:05"), std::string::npos) << text;
    auto back = ParseDBTimeIn(text, sh);
    ASSERT_TRUE(back) << text;
    // Exact equality, fraction included, shows the truncated-offset text still names the original
    // instant.
    EXPECT_EQ(back->instant, t) << text;
  }
}

TEST(DBTime, ZeroTimeIsStoredAndReadAsItselfInEveryZone) {
  for (const char* zone : {"Asia/Shanghai", "UTC", "America/New_York", "Asia/Kolkata"}) {
    for (int offset : {0, 8 * 3600, 8 * 3600 + 5 * 60}) {
      // Every zone and every carried offset gives the one fixed UTC text.
      EXPECT_EQ(FormatDBTimeIn(Time{Time::ZeroInstant(), offset}, Zone(zone)), "0001-01-01 00:00:00+00:00") << zone;
    }
  }
  // The stored form, and the zone-local forms older builds wrote.
  for (const char* text : {"0001-01-01 00:00:00+00:00", "0001-01-01 08:05:00+08:05", "0001-01-01T00:00:00Z",
                           "0000-12-31 19:00:00-05:00"}) {
    // Each text names the zero instant: 08:05 at +08:05 and 19:00 at -05:00 on the previous day
    // are both 00:00 UTC in year 1.
    auto t = ParseDBTimeIn(text, Zone("Asia/Shanghai"));
    ASSERT_TRUE(t) << text;
    EXPECT_TRUE(t->IsZero()) << text;
    // The offset is forced to 0 even when the text carried +08:05 or -05:00.
    EXPECT_EQ(t->offset_seconds, 0) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), "0001-01-01T00:00:00Z") << text;
  }
  // A zoneless zero text read in a zone with a year-1 offset.
  auto local = ParseDBTimeIn("0001-01-01 08:05:00", absl::FixedTimeZone(8 * 3600 + 5 * 60));
  ASSERT_TRUE(local);
  // Read in a fixed +08:05 zone, 08:05 local is the zero instant, so the result prints with "Z"
  // rather than that zone's offset.
  EXPECT_EQ(FormatRFC3339Nano(*local), "0001-01-01T00:00:00Z");
}

TEST(FormatDBTime, LocalFormMatchesTheLocalZone) {
  Time t{UTCAt(2025, 3, 1, 0, 30, 0), 0};
  // The local zone depends on the host, so the checks compare against the explicit-zone call
  // rather than fixed text.
  EXPECT_EQ(FormatDBTime(t), FormatDBTimeIn(t, LocalZone()));
  char buf[kDBTimeMaxLen];
  // The buffer form writes the same bytes as the string form.
  EXPECT_EQ(std::string(buf, FormatDBTimeTo(t, buf)), FormatDBTime(t));
  auto back = ParseDBTime(FormatDBTime(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->instant, t.instant);
}

// All texts are read in Shanghai. Those with an offset keep it: "21:04:05-05:00" is 02:04:05 UTC
// the next day, a tenth fraction digit is dropped rather than rounded, and "+0800" is accepted.
// Zoneless texts take +08:00, so a date alone is midnight local, 16:00 UTC the day before.
TEST(ParseDBTime, AcceptedForms) {
  absl::TimeZone sh = Zone("Asia/Shanghai");
  struct Case {
    const char* text;
    absl::Time want;
    int offset;
  } cases[] = {
      {"2025-03-01 08:30:00.5+08:00", UTCAt(2025, 3, 1, 0, 30, 0, 500000000), 8 * 3600},
      {"2025-03-01 08:30:00+08:00", UTCAt(2025, 3, 1, 0, 30, 0), 8 * 3600},
      {"2025-03-01 08:30:00.123456789+08:00", UTCAt(2025, 3, 1, 0, 30, 0, 123456789), 8 * 3600},
      {"2025-03-01 08:30:00.1234567891-05:00", UTCAt(2025, 3, 1, 13, 30, 0, 123456789), -5 * 3600},
      {"2025-02-28 21:04:05-05:00", UTCAt(2025, 3, 1, 2, 4, 5), -5 * 3600},
      {"2025-03-01 05:30:00+05:30", UTCAt(2025, 3, 1, 0, 0, 0), 5 * 3600 + 1800},
      {"2025-03-01 08:30:00+0800", UTCAt(2025, 3, 1, 0, 30, 0), 8 * 3600},
      {"2025-03-01T08:30:00+08:00", UTCAt(2025, 3, 1, 0, 30, 0), 8 * 3600},
      {"2025-03-01T08:30:00.25Z", UTCAt(2025, 3, 1, 8, 30, 0, 250000000), 0},
      {"2025-03-01 08:30:00Z", UTCAt(2025, 3, 1, 8, 30, 0), 0},
      {"2025-03-01t08:30:00z", UTCAt(2025, 3, 1, 8, 30, 0), 0},
      // No zone: the server zone (Shanghai here).
      {"2025-03-01 08:30:00", UTCAt(2025, 3, 1, 0, 30, 0), 8 * 3600},
      {"2025-03-01 08:30:00.75", UTCAt(2025, 3, 1, 0, 30, 0, 750000000), 8 * 3600},
      {"2025-03-01T08:30:00", UTCAt(2025, 3, 1, 0, 30, 0), 8 * 3600},
      {"2025-03-01 08:30", UTCAt(2025, 3, 1, 0, 30, 0), 8 * 3600},
      {"2025-03-01", UTCAt(2025, 2, 28, 16, 0, 0), 8 * 3600},
      {"2024-02-29 00:00:00+00:00", UTCAt(2024, 2, 29, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    auto got = ParseDBTimeIn(c.text, sh);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->instant, c.want) << c.text;
    EXPECT_EQ(got->offset_seconds, c.offset) << c.text;
  }
}

// A zoneless text takes the offset the zone has at the resulting instant, so the same noon reads
// at -05:00 in winter and -04:00 in summer, putting summer noon at 16:00 UTC.
TEST(ParseDBTime, ZonelessTextTakesTheOffsetInForceThatDay) {
  absl::TimeZone ny = Zone("America/New_York");
  auto winter = ParseDBTimeIn("2025-01-15 12:00:00", ny);
  auto summer = ParseDBTimeIn("2025-07-15 12:00:00", ny);
  ASSERT_TRUE(winter && summer);
  EXPECT_EQ(winter->offset_seconds, -5 * 3600);
  EXPECT_EQ(summer->offset_seconds, -4 * 3600);
  EXPECT_EQ(summer->instant, UTCAt(2025, 7, 15, 16, 0, 0));
}

// Each text breaks one rule: a single-digit field, a wrong separator, an impossible date such as
// February 29 in a non-leap year, hour 24 or minute 60, an empty fraction, a short or out-of-range
// offset, a space before or after the offset, or a date followed by anything but a full time.
TEST(ParseDBTime, Refusals) {
  absl::TimeZone sh = Zone("Asia/Shanghai");
  for (const char* text : {
           "",
           "abc",
           "2025-3-01",
           "2025-03-1 08:30:00",
           "2025/03/01 08:30:00",
           "2025-13-01 08:30:00",
           "2025-02-30 08:30:00",
           "2025-02-29",
           "2025-03-01 24:00:00",
           "2025-03-01 08:60:00",
           "2025-03-01 08:30:60",
           "2025-03-01 8:30:00",
           "2025-03-01 08:30:00.",
           "2025-03-01 08:30:00.+08:00",
           "2025-03-01 08:30:00+8:00",
           "2025-03-01 08:30:00+08:0",
           "2025-03-01 08:30:00+24:00",
           "2025-03-01 08:30:00 +08:00",
           "2025-03-01 08:30:00+08:00 ",
           "2025-03-01 08:30:00+08:00x",
           "2025-03-01Z",
           "2025-03-01 ",
           "2025-03-01T",
           "2025-03-01 08",
       }) {
    EXPECT_FALSE(ParseDBTimeIn(text, sh)) << '"' << text << '"';
  }
}

// The instant is a second before New York's autumn clock change, where local wall times recur an
// hour later; the explicit offset in the text makes the parse pick the right one. The carried
// +01:00 is ignored by the format.
TEST(DBTime, RoundTripKeepsInstantAndServerOffset) {
  absl::TimeZone ny = Zone("America/New_York");
  for (int64_t nanos : {int64_t{0}, int64_t{1}, int64_t{999999999}, int64_t{500}}) {
    Time t{UTCAt(2025, 11, 2, 5, 59, 59, nanos), 3600};
    std::string text = FormatDBTimeIn(t, ny);
    auto back = ParseDBTimeIn(text, ny);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->instant, t.instant) << text;
    // Formatting the parsed value gives the same text again, so a second round trip is stable.
    EXPECT_EQ(FormatDBTimeIn(*back, ny), text);
  }
}

// The stored form copied across as RFC 3339 must be the text the parse and
// the format give; every other text is left to them.
TEST(DBTimeAsRFC3339, CopiesTheUsualFormAsTheParseAndFormatWould) {
  // Every text here has a year in 0002..9997 and a valid offset, so the shortcut must copy it.
  // Trailing fraction zeros go (".500" to ".5", ".000" to nothing), and both "+00:00" and "-00:00"
  // become "Z".
  const char* copied[] = {
      "2025-03-01 08:30:00+08:00",         "2025-03-01 08:30:00.5+08:00",      "2025-03-01 08:30:00.500+08:00",
      "2025-03-01 08:30:00.000+08:00",     "2025-03-01 08:30:00.123456789-03:30", "2025-03-01 08:30:00+00:00",
      "2025-03-01 08:30:00-00:00",         "2024-02-29 23:59:59+05:45",        "0002-01-01 00:00:00+23:59",
      "9997-12-31 23:59:59.999999999-23:59", "2025-12-31 00:00:00.000000001+14:00",
  };
  for (const char* text : copied) {
    SCOPED_TRACE(text);
    // All these texts carry an offset, so the host's local zone does not affect the parse.
    auto parsed = ParseDBTime(text);
    ASSERT_TRUE(parsed.has_value());
    char buf[kRFC3339NanoMaxLen];
    const size_t n = DBTimeAsRFC3339(text, buf);
    // A shortcut that returned 0 would produce an empty string and fail here, so acceptance is
    // checked too.
    EXPECT_EQ(std::string(buf, n), FormatRFC3339Nano(*parsed));
  }
  // Texts the shortcut must leave to the general path: year 1 (the zero time), year 9998, any
  // older or loose form, an empty or ten-digit fraction, invalid dates, out-of-range fields,
  // trailing space and the empty text.
  const char* left[] = {
      "0001-01-01 08:05:00+08:05",       "0001-06-01 00:00:00+00:00",    "9998-01-01 00:00:00+00:00",
      "2025-03-01T08:30:00+08:00",       "2025-03-01 08:30:00Z",         "2025-03-01 08:30:00+0800",
      "2025-03-01 08:30+08:00",          "2025-03-01",                   "2025-03-01 08:30:00",
      "2025-03-01 08:30:00.+08:00",      "2025-03-01 08:30:00.1234567891+08:00", "2023-02-29 00:00:00+00:00",
      "2025-04-31 00:00:00+00:00",       "2025-13-01 00:00:00+00:00",    "2025-03-01 24:00:00+00:00",
      "2025-03-01 08:60:00+00:00",       "2025-03-01 08:30:60+00:00",    "2025-03-01 08:30:00+24:00",
      "2025-03-01 08:30:00+08:60",       "2025-03-01 08:30:00+08:00 ",   "",
  };
  for (const char* text : left) {
    SCOPED_TRACE(text);
    char buf[kRFC3339NanoMaxLen];
    // Only the length is checked; the buffer's contents are unspecified when 0 is returned.
    EXPECT_EQ(DBTimeAsRFC3339(text, buf), 0u);
  }
}

}  // namespace
}  // namespace taskwren::timeutil
