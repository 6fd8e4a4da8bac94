#include "libs/timeutil/dbtime.h"

#include <absl/time/civil_time.h>

#include <cstdint>
#include <cstring>

#include "libs/timeutil/digits.h"

namespace taskwren::timeutil {
namespace {

using detail::Digits;
using detail::Put2;

char* PutYear(char* p, int64_t y) {
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + y % 10);
    y /= 10;
  } while (y > 0);
  for (int i = n; i < 4; ++i) *p++ = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

}  // namespace

size_t FormatDBTimeTo(const Time& t, char* buf) { return FormatDBTimeTo(t, LocalZone(), buf); }

size_t FormatDBTimeTo(const Time& t, const absl::TimeZone& zone, char* buf) {
  // The zero time means "none"; it is stored as itself, not as the local
  // mean time of year 1 in the server's zone.
  if (t.IsZero()) {
    static constexpr std::string_view kZero = "0001-01-01 00:00:00+00:00";
    kZero.copy(buf, kZero.size());
    return kZero.size();
  }
  absl::TimeZone::CivilInfo ci = zone.At(t.instant);
  // Offsets are written to the minute; old local-mean-time offsets carry
  // seconds, so the wall clock is taken at the truncated offset to keep the
  // text naming the same instant.
  int offset = ci.offset / 60 * 60;
  if (offset != ci.offset) ci = absl::FixedTimeZone(offset).At(t.instant);
  const absl::CivilSecond& cs = ci.cs;
  char* p = buf;
  p = PutYear(p, cs.year());
  *p++ = '-';
  p = Put2(p, cs.month());
  *p++ = '-';
  p = Put2(p, cs.day());
  *p++ = ' ';
  p = Put2(p, cs.hour());
  *p++ = ':';
  p = Put2(p, cs.minute());
  *p++ = ':';
  p = Put2(p, cs.second());
  int64_t nanos = absl::ToInt64Nanoseconds(ci.subsecond);
  p = detail::PutFraction(p, nanos);
  *p++ = offset < 0 ? '-' : '+';
  int mins = (offset < 0 ? -offset : offset) / 60;
  p = Put2(p, mins / 60);
  *p++ = ':';
  p = Put2(p, mins % 60);
  return static_cast<size_t>(p - buf);
}

size_t DBTimeAsRFC3339(std::string_view s, char* out) {
  // "YYYY-MM-DD HH:MM:SS" then an optional fraction and "±HH:MM".
  int y, mo, d, h, mi, se;
  if (s.size() < 25 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      !Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) ||
      !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se))
    return 0;
  // Year 1 holds the zero time, which reads back in UTC whatever its text.
  if (y < 2 || y > 9997 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return 0;
  size_t pos = 19, frac_end = 19;
  if (s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == 20 || pos > 29) return 0;  // no digit, or more than nine
    frac_end = pos;
  }
  int oh, om;
  if (s.size() != pos + 6 || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':' || !Digits(s, pos + 1, 2, oh) ||
      !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
    return 0;
  std::memcpy(out, s.data(), 19);
  out[10] = 'T';
  char* p = out + 19;
  size_t keep = frac_end;
  while (keep > 20 && s[keep - 1] == '0') --keep;
  if (keep > 20) {
    std::memcpy(p, s.data() + 19, keep - 19);
    p += keep - 19;
  }
  if (oh == 0 && om == 0) {
    *p++ = 'Z';
  } else {
    std::memcpy(p, s.data() + pos, 6);
    p += 6;
  }
  return static_cast<size_t>(p - out);
}

std::string FormatDBTime(const Time& t) { return FormatDBTimeIn(t, LocalZone()); }

std::string FormatDBTimeIn(const Time& t, const absl::TimeZone& zone) {
  char buf[kDBTimeMaxLen];
  return std::string(buf, FormatDBTimeTo(t, zone, buf));
}

std::optional<Time> ParseDBTime(std::string_view s) { return ParseDBTimeIn(s, LocalZone()); }

std::optional<Time> ParseDBTimeIn(std::string_view s, const absl::TimeZone& zone) {
  int y, mo, d;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  absl::CivilDay day(y, mo, d);
  if (day.year() != y || day.month() != mo || day.day() != d) return std::nullopt;

  int h = 0, mi = 0, se = 0;
  int64_t nanos = 0;
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T' && s[pos] != 't') return std::nullopt;
    if (!Digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, se)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          nanos += (s[pos] - '0') * scale;  // digits beyond nine fall off (scale 0)
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  }
  absl::CivilSecond cs(y, mo, d, h, mi, se);

  // The zero time reads back as itself in UTC, also from texts that older
  // builds wrote in the server's zone ("0001-01-01 08:05:00+08:05").
  auto at = [](absl::Time t, int offset) { return t == Time::ZeroInstant() ? Time{t, 0} : Time{t, offset}; };
  if (pos == s.size()) {
    absl::Time t = absl::FromCivil(cs, zone) + absl::Nanoseconds(nanos);
    return at(t, zone.At(t).offset);
  }
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
    size_t after = pos + 3;
    if (after < s.size() && s[after] == ':') ++after;
    if (!Digits(s, after, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos = after + 2;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A fixed offset needs no zone: building one per call (a registry lookup
  // under a lock) cost more than the rest of the parse.
  const int64_t local = detail::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  absl::Time t = absl::FromUnixSeconds(local - offset) + absl::Nanoseconds(nanos);
  return at(t, offset);
}

}  // namespace taskwren::timeutil
