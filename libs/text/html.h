#pragma once
// HTML text escaping for content that ends up inside markup or attribute
// values.
#include <string>
#include <string_view>

namespace taskwren::text {

// Escapes the five characters that matter in HTML text and quoted
// attributes: & as "&amp;", ' as "&#39;", < as "&lt;", > as "&gt;" and
// " as "&#34;". Every other byte is copied as it is.
std::string HTMLEscape(std::string_view s);

}  // namespace taskwren::text
