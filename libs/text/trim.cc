#include "libs/text/trim.h"

#include "libs/text/chars.h"
#include "libs/text/utf8.h"

namespace taskwren::text {

std::string_view TrimLeftFunc(std::string_view s, CharPredicate pred) {
  while (!s.empty()) {
    const DecodedChar d = DecodeFirst(s);
    if (!pred(d.code_point)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRightFunc(std::string_view s, CharPredicate pred) {
  // Mostly the last character stays, and then it alone is decoded: a byte
  // that is not a continuation byte always starts a character of the
  // forward decoding, so the last such byte starts the last character when
  // that character takes every byte after it.
  for (size_t i = s.size(); i > 0 && s.size() - i < 4;) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    const DecodedChar d = DecodeFirst(s.substr(i));
    if (i + d.size == s.size() && !pred(d.code_point)) return s;
    break;
  }
  // Forward scan: UTF-8 cannot be decoded backwards reliably when invalid.
  size_t keep = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedChar d = DecodeFirst(s.substr(i));
    i += d.size;
    if (!pred(d.code_point)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view TrimLeftSpace(std::string_view s) { return TrimLeftFunc(s, IsSpace); }
std::string_view TrimRightSpace(std::string_view s) { return TrimRightFunc(s, IsSpace); }
std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimASCIISpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const DecodedChar d = DecodeFirst(s.substr(i));
    if (IsSpace(d.code_point)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

}  // namespace taskwren::text
