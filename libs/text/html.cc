/*
 * Replaces the five HTML-special characters byte by byte with entities and copies every other
 * byte, so multibyte UTF-8 and invalid bytes pass through unchanged.
 */
#include "libs/text/html.h"

namespace taskwren::text {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace taskwren::text
