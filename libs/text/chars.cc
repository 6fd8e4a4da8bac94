/*
 * Classifies code points: white space by a fixed list, and punctuation and printability by binary
 * search over generated range tables. ASCII is answered directly before any table lookup.
 * IsCjkPunct builds on IsPunct, and every table lookup goes through InRanges.
 */
#include "libs/text/chars.h"

#include <algorithm>

#include "libs/text/unicode_tables.h"

namespace taskwren::text {

namespace internal {

// Binary search over sorted, disjoint, inclusive ranges. lower_bound finds the first range whose
// last is at least c, and c is inside only if that range also starts at or before it. E.g. with
// ranges {0x21,0x23},{0x25,0x2A}, c=0x24 lands on the second range, whose first 0x25 is above it,
// so the result is false.
bool InRanges(const CharRange* ranges, size_t size, char32_t c) {
  const CharRange* end = ranges + size;
  const CharRange* it =
      std::lower_bound(ranges, end, c, [](const CharRange& r, char32_t v) { return r.last < v; });
  return it != end && it->first <= c;
}

}  // namespace internal

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680':
    case U'\u2028': case U'\u2029': case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

bool IsPunct(char32_t c) {
  if (c < 0x80) {
    // Fast path; agrees with the table.
    return (c >= '!' && c <= '/' && c != '$' && c != '+') || (c >= ':' && c <= '@' && c != '<' && c != '=' && c != '>') ||
           (c >= '[' && c <= '_' && c != '^') || c == '{' || c == '}';
  }
  // Above ASCII only the generated category-P table decides.
  return internal::InRanges(internal::kPunctRanges, internal::kPunctRangesSize, c);
}

bool IsAsciiPunct(char32_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The full-width ranges count whole, symbols like ＋ and ～ included. Inside the CJK blocks only
// category-P members count.
bool IsCjkPunct(char32_t c) {
  if ((c >= U'\uFF01' && c <= U'\uFF0F') || (c >= U'\uFF1A' && c <= U'\uFF20') ||
      (c >= U'\uFF3B' && c <= U'\uFF40') || (c >= U'\uFF5B' && c <= U'\uFF65')) {
    return true;
  }
  const bool cjk_block = (c >= U'\u3000' && c <= U'\u303F') || (c >= U'\uFE10' && c <= U'\uFE1F') ||
                         (c >= U'\uFE30' && c <= U'\uFE6F');
  return cjk_block && IsPunct(c);
}

bool IsPrint(char32_t c) {
  // ASCII is printable from the blank through '~', the same set as C isprint.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Values beyond U+10FFFF are not code points and give false without a table lookup.
  if (c > 0x10FFFF) return false;
  return !internal::InRanges(internal::kNotPrintRanges, internal::kNotPrintRangesSize, c);
}

}  // namespace taskwren::text
