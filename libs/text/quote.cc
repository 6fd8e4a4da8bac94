/*
 * Builds a double-quoted, escaped form of a string by decoding one character at a time with
 * DecodeFirst. For each character it picks a backslash escape, the raw bytes or a hex escape.
 * Invalid bytes are told apart from a real U+FFFD by the decoded size.
 */
#include "libs/text/quote.h"

#include <cstdint>

#include "libs/text/chars.h"
#include "libs/text/utf8.h"

namespace taskwren::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits*4 bits of v as lower-case hex, most significant digit first; e.g. v=0x1B
// with digits=2 gives "1b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const DecodedChar d = DecodeFirst(s);
    const char32_t c = d.code_point;
    // U+FFFD with size 1 marks an invalid byte, escaped as its raw value. A well-formed U+FFFD has
    // size 3, is printable and stays.
    if (c == kReplacementChar && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      // Printable characters keep their original bytes.
      out.append(s.substr(0, d.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Controls and DEL take two digits; other non-printables take four digits in the BMP,
          // else eight.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

}  // namespace taskwren::text
