#pragma once
// Helpers shared by the writer and the binder; not part of the API.
#include <cstdint>
#include <string>
#include <string_view>

namespace taskwren::json::internal {

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at p
// does not start one: a bad byte is then consumed alone, so each byte of an
// invalid sequence counts once. Surrogates (ED A0..BF) and overlongs are
// invalid. *cp receives the code point of a valid sequence.
inline int Utf8SeqLen(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  unsigned c0 = p[0];
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  auto cont = [&](ptrdiff_t i, unsigned lo, unsigned hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    *cp = ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c0 < 0xF0) {
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *cp = ((c0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c0 < 0xF5) {
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *cp = ((c0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// s with every byte of an invalid sequence replaced by U+FFFD.
void AppendSanitizedUtf8(std::string& out, std::string_view s);

// Shortest round-trip digits; plain decimal for 1e-6 <= |v| < 1e21, else
// exponent form (1e+21, 1e-7). The value must be finite.
void AppendDouble(std::string& out, double v);
void AppendFloat(std::string& out, float v);

}  // namespace taskwren::json::internal
