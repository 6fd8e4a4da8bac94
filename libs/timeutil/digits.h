#pragma once
// Fixed-width decimal fields of the time texts, shared by the RFC 3339 and the
// database forms; not part of the API.
#include <cstddef>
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

}  // namespace taskwren::timeutil::detail
