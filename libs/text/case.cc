/*
 * Lowercases text: ASCII by arithmetic, other code points by binary search in a table sorted by
 * source code point, with U+0130 handled on its own. ToLower walks UTF-8, copying ASCII bytes
 * directly and decoding the rest; the Ascii functions change only A to Z and leave every other
 * byte alone.
 */
#include "libs/text/case.h"

#include <algorithm>

#include "libs/text/unicode_tables.h"
#include "libs/text/utf8.h"

namespace taskwren::text {

char32_t ToLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // As a single rune U+0130 becomes plain 'i'; ToLower on a string instead writes 'i' followed by
  // U+0307.
  if (c == U'\u0130') return U'i';
  const internal::CaseMapping* first = internal::kLowerMappings;
  const internal::CaseMapping* last = first + internal::kLowerMappingsSize;
  // lower_bound needs kLowerMappings sorted by from; a code point absent from it maps to itself.
  const auto* it = std::lower_bound(first, last, c, [](const internal::CaseMapping& m, char32_t v) { return m.from < v; });
  return (it != last && it->from == c) ? it->to : c;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    const DecodedChar d = DecodeFirst(s.substr(i));
    // d.size bytes are copied, so an invalid sequence keeps its original bytes rather than
    // becoming an encoded U+FFFD.
    if (d.code_point == kReplacementChar) {
      // Invalid bytes and a literal U+FFFD alike: copied unchanged.
      out.append(s.substr(i, d.size));
    } else if (d.code_point == U'\u0130') {
      out.push_back('i');
      AppendUtf8(out, U'\u0307');
    } else {
      AppendUtf8(out, ToLowerRune(d.code_point));
    }
    i += d.size;
  }
  return out;
}

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

bool EqualsFoldAscii(std::string_view a, std::string_view b) {
  // Different byte lengths never match, even when the letters differ only in case.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

}  // namespace taskwren::text
