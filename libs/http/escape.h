#pragma once
// Percent-encoding and path helpers with the exact rules the clients were
// written against: query components escape everything but A-Z a-z 0-9 - _ . ~
// (space as '+'), upper-case hex; unescaping fails on a malformed escape.
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/text/case.h"

namespace taskwren::http {

// Query-component escaping: space as '+', everything except A-Z a-z 0-9
// - _ . ~ as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// '+' becomes a space, %XX its byte; a '%' not followed by two hex digits
// fails with `invalid URL escape "%.."`.
Result<std::string> QueryUnescape(std::string_view s);

// Path-segment escaping: like QueryEscape but space as %20 and
// $ & + : = @ kept.
std::string PathEscape(std::string_view s);
// %XX becomes its byte, '+' stays; malformed escapes fail.
Result<std::string> PathUnescape(std::string_view s);

// Escapes a whole (decoded) path for a Location header: keeps '/' and the
// sub-delimiters a path may carry, escapes '?', space, controls and bytes
// >= 0x80.
std::string EscapePathForLocation(std::string_view path);

// Lexical path cleaning: collapses "//", removes "." and resolves ".."; the
// result starts with '/' when the input did; "" becomes ".".
std::string CleanPath(std::string_view path);

// MIME canonical header key: "content-type" -> "Content-Type". Keys with
// bytes that are not token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True when a and b are equal ignoring ASCII case.
inline bool EqualsFold(std::string_view a, std::string_view b) { return text::EqualsFoldAscii(a, b); }

// An HTTP token character (tchar): letters, digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters (a method, a header or cookie name).
bool IsToken(std::string_view s);

}  // namespace taskwren::http

namespace taskwren::http {
// The URL without its user-info part ("https://u:p@host/x" → "https://host/x"),
// for log lines and error texts, which must never carry credentials.
std::string RedactURL(std::string_view url);
}  // namespace taskwren::http
