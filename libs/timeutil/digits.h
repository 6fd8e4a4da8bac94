#pragma once
// Fixed-width decimal fields of the time texts, shared by the RFC 3339 and the
// database forms; not part of the API.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace taskwren::timeutil::detail {

// The n ASCII digits at s[pos], as a number; false when any is missing or not
// a digit.
inline bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// v (0..99) as two digits at p; returns the end.
inline char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "." and the nanoseconds (1..999999999) as nine digits without their
// trailing zeros at p; nothing for 0. Returns the end.
inline char* PutFraction(char* p, int64_t nanos) {
  if (nanos <= 0) return p;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int keep = 9;
  while (digits[keep - 1] == '0') --keep;
  *p++ = '.';
  for (int i = 0; i < keep; ++i) *p++ = digits[i];
  return p;
}

// Days since 1970-01-01 to the proleptic Gregorian date.
inline void CivilFromDays(int64_t z, int64_t& y, int& m, int& d);

// Unix seconds as "YYYY-MM-DD" + sep + "hh:mm:ss" at p (19 bytes); false,
// writing nothing, outside years 0..9999. Returns the end through p.
inline bool PutDateTime(char*& p, int64_t secs, char sep) {
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) return false;
  char* q = Put2(p, static_cast<int>(year / 100));
  q = Put2(q, static_cast<int>(year % 100));
  *q++ = '-';
  q = Put2(q, month);
  *q++ = '-';
  q = Put2(q, day);
  *q++ = sep;
  q = Put2(q, static_cast<int>(sod / 3600));
  *q++ = ':';
  q = Put2(q, static_cast<int>(sod / 60 % 60));
  *q++ = ':';
  p = Put2(q, static_cast<int>(sod % 60));
  return true;
}

// Days since 1970-01-01 to the proleptic Gregorian date.
inline void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
inline int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace taskwren::timeutil::detail
