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

}  // namespace taskwren::timeutil::detail
