#pragma once
// UTF-8 decoding and code point counting. A "character" here is one Unicode
// code point. Invalid input never fails: each byte that does not start a
// well-formed sequence (stray continuation bytes, truncated sequences,
// overlong forms, surrogates, values above U+10FFFF) reads as one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace taskwren::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';
inline constexpr char32_t kMaxCodePoint = U'\U0010FFFF';

struct DecodedChar {
  char32_t code_point = 0;
  size_t size = 0;  // bytes consumed; 0 only for empty input
};

// The first character of s. An invalid byte gives U+FFFD with size 1; a
// well-formed U+FFFD in the input gives U+FFFD with size 3.
DecodedChar DecodeFirst(std::string_view s);

// All characters of s.
std::u32string Decode(std::string_view s);

// Appends c as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendUtf8(std::string& out, char32_t c);
std::string Encode(std::u32string_view chars);

bool IsValidUtf8(std::string_view s);
// s with every invalid byte replaced by U+FFFD (valid input comes back as is).
std::string ToValidUtf8(std::string_view s);

// Number of characters in s.
size_t CharCount(std::string_view s);

// Byte offset where character number pos starts; s.size() when pos is at or
// past the end.
size_t ByteOffsetOfChar(std::string_view s, size_t pos);

// The bytes of characters [pos, pos + count) of s, clamped to its end; the
// original bytes are kept, invalid ones included.
std::string_view CharSubstr(std::string_view s, size_t pos, size_t count = std::string_view::npos);

}  // namespace taskwren::text
