#pragma once
// Unicode case mapping.
#include <string>
#include <string_view>

namespace taskwren::text {

// The lower-case form of one code point (a code point without one maps to
// itself). U+0130, whose full mapping is two code points, gives 'i' here.
char32_t ToLowerRune(char32_t c);

// s lower-cased with the full Unicode mapping of each code point (so U+0130
// becomes "i" U+0307), without context: a final capital sigma gives σ.
// Invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// The ASCII-only forms, for protocol names (header names, charsets, SQL
// identifiers) where other bytes must compare as they are.
char AsciiLowerChar(char c);
std::string AsciiLower(std::string_view s);
bool EqualsFoldAscii(std::string_view a, std::string_view b);

}  // namespace taskwren::text
