#pragma once
// Sorted, disjoint, inclusive code point ranges generated from the Unicode
// character database (see gen_unicode_tables.py).
#include <cstddef>

namespace taskwren::text::internal {

struct CharRange {
  char32_t first;
  char32_t last;
};

extern const CharRange kPunctRanges[];
extern const size_t kPunctRangesSize;
extern const CharRange kNotPrintRanges[];
extern const size_t kNotPrintRangesSize;

// One code point and its lower-case form.
struct CaseMapping {
  char32_t from;
  char32_t to;
};
extern const CaseMapping kLowerMappings[];
extern const size_t kLowerMappingsSize;

bool InRanges(const CharRange* ranges, size_t size, char32_t c);

}  // namespace taskwren::text::internal
