/*
 * Decodes and encodes UTF-8 one code point at a time. Every loop here steps by DecodeFirst, which
 * consumes at least one byte of non-empty input, so each loop ends. Invalid input reads as U+FFFD
 * with size 1; that size is how IsValidUtf8 and ToValidUtf8 tell it from a real U+FFFD of size 3.
 * Counting and slicing treat each invalid byte as one character.
 */
#include "libs/text/utf8.h"

namespace taskwren::text {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedChar DecodeFirst(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // A bad sequence consumes only its first byte, so the next call restarts at the following byte;
  // e.g. "\xe4\xb8z" gives U+FFFD, U+FFFD, 'z'.
  const DecodedChar bad{kReplacementChar, 1};

  size_t need;
  // Narrowing the second byte for E0, ED, F0 and F4 rejects overlong forms, surrogates and values
  // above U+10FFFF at that byte. E.g. ED A0 80 would be U+D800 and fails, since A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // C0 and C1 could only start overlong forms, so they fall to bad along with F5..FF and bare
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  // A sequence cut short by the end of s is bad before any byte past the end is read.
  if (s.size() < need + 1) return bad;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  cp = (cp << 6) | (b1 & 0x3F);
  // Later bytes need only the continuation pattern, because the second-byte range already excludes
  // every out-of-range value.
  for (size_t i = 2; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: 明 is E6 98 8E. The lead gives 0x6, then (0x6<<6)|0x18 = 0x198, then (0x198<<6)|0x0E =
  // 0x660E, size 3.
  return {cp, need + 1};
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedChar d = DecodeFirst(s);
    out.push_back(d.code_point);
    s.remove_prefix(d.size);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Unencodable values become U+FFFD first, so the branches below see only real code points.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > kMaxCodePoint) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // E.g. U+1F600: the lead is F0|0 = F0, then 0x1F, 0x18 and 0x00, each or'd with 0x80, give 9F
    // 98 80.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) AppendUtf8(out, c);
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedChar d = DecodeFirst(s);
    // Only a size-1 U+FFFD is invalid; an encoded U+FFFD passes.
    if (d.code_point == kReplacementChar && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedChar d = DecodeFirst(s);
    if (d.code_point == kReplacementChar && d.size == 1) {
      // Each invalid byte becomes the three bytes EF BF BD.
      AppendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeFirst(s).size);
    ++n;
  }
  return n;
}

size_t ByteOffsetOfChar(std::string_view s, size_t pos) {
  size_t offset = 0;
  // The loop stops at the end of s, so a pos at or past the end gives s.size().
  for (size_t i = 0; i < pos && offset < s.size(); ++i) {
    offset += DecodeFirst(s.substr(offset)).size;
  }
  return offset;
}

std::string_view CharSubstr(std::string_view s, size_t pos, size_t count) {
  const size_t begin = ByteOffsetOfChar(s, pos);
  std::string_view rest = s.substr(begin);
  if (count == std::string_view::npos) return rest;
  // count is in characters of the rest, turned into a byte length that is clamped to its end.
  return rest.substr(0, ByteOffsetOfChar(rest, count));
}

}  // namespace taskwren::text
