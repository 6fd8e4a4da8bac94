#include "libs/timeutil/time.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

namespace taskwren::timeutil {
namespace {

absl::Time Civil(int y, int mo, int d, int h, int mi, int s, int offset) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::FixedTimeZone(offset));
}

TEST(RFC3339, ParseKeepsInstantAndOffset) {
  struct Case {
    const char* text;
    absl::Time instant;
    int offset;
  };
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
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(RFC3339, FormatRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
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
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  // The same instant prints in the offset it carries.
  absl::Time at = Civil(2024, 5, 1, 2, 0, 0, 0) + absl::Microseconds(250);
  EXPECT_EQ(FormatRFC3339Nano(Time{at, 8 * 3600}), "2024-05-01T10:00:00.00025+08:00");
  EXPECT_EQ(FormatRFC3339Nano(UTC(at)), "2024-05-01T02:00:00.00025Z");
}

TEST(RFC3339, Refusals) {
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

}  // namespace
}  // namespace taskwren::timeutil
