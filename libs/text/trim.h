#pragma once
// White-space trimming and splitting by Unicode white space (see IsSpace),
// so U+3000 and U+00A0 count like a blank. Invalid bytes read as U+FFFD,
// which is neither space nor punctuation, and are kept.
#include <string>
#include <string_view>
#include <vector>

namespace taskwren::text {

using CharPredicate = bool (*)(char32_t);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// s without the ASCII blanks of protocol texts (space, tab, CR, LF) at
// either end; other bytes, Unicode white space included, stay. For header
// values and PEM lines, where only those count.
std::string_view TrimASCIISpace(std::string_view s);

// s without its leading characters for which pred holds.
std::string_view TrimLeftFunc(std::string_view s, CharPredicate pred);
// s without its trailing characters for which pred holds.
std::string_view TrimRightFunc(std::string_view s, CharPredicate pred);

// The non-empty pieces of s between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);
// Fields joined by single blanks: trimmed, each inner run of white space
// becomes one blank.
std::string CollapseSpace(std::string_view s);

}  // namespace taskwren::text
