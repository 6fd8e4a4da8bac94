/*
 * Issues and checks the "timeKey" cookie. generateTimekey encodes the key text with absl's padded
 * Base64; isActiveTimeKey reads it back with a stricter local decoder, splits it on commas, then
 * compares the device key and the parsed expiry. IsIssuedTimeKeyForm makes the same form checks
 * without judging the expiry or logging. The CoverTimeKeyCheck middleware reads its clock once per
 * request, so the check and the new key's expiry use the same time.
 */
#include "modules/middleware/time_key.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_split.h>
#include <absl/time/clock.h>

#include <charconv>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/uuid.h"
#include "libs/log/log.h"
#include "modules/app/app.h"

namespace taskwren::middleware {
namespace {

// Maps the standard alphabet to 0..63; anything else, including "=", "-" and "_", gives -1.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The offset counts every input byte, skipped newlines included.
Error CorruptAt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Standard alphabet with required padding. CR and LF are skipped; unused
// low bits of the last quantum are not checked. Stricter than absl's
// decoder, which accepts missing padding: a key that was not issued by us
// in this exact form does not count.
Result<std::string> DecodeStdBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  // Skips CR and LF, then returns the next byte's index and moves past it; nullopt at the end.
  auto next = [&]() -> std::optional<size_t> {  // index of the next non-newline byte
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
    if (i == in.size()) return std::nullopt;
    return i++;
  };
  for (;;) {
    uint32_t acc = 0;
    int have = 0;
    // Reported when the input ends inside a quantum: "QQ" without padding fails at offset 0.
    size_t quantum_start = 0;
    while (have < 4) {
      std::optional<size_t> at = next();
      if (!at) {
        // Ending on a quantum boundary is success; empty input decodes to an empty string.
        if (have == 0) return out;
        return Fail(CorruptAt(quantum_start));
      }
      if (have == 0) quantum_start = *at;
      unsigned char c = static_cast<unsigned char>(in[*at]);
      // "=" after two digits needs a second "="; after three, one is enough. Either way the
      // padding must be the last non-newline byte.
      if (c == '=') {
        if (have < 2) return Fail(CorruptAt(*at));
        if (have == 2) {
          std::optional<size_t> second = next();
          if (!second) return Fail(CorruptAt(in.size()));
          if (in[*second] != '=') return Fail(CorruptAt(*second));
        }
        if (std::optional<size_t> extra = next()) return Fail(CorruptAt(*extra));
        // Zero-fills the missing digits to 24 bits. "QQ==": Q is 16, so acc is 16<<6|16 = 1040;
        // shifted by 12 it is 4259840, whose top byte is 65, "A".
        acc <<= 6 * (4 - have);
        out.push_back(static_cast<char>(acc >> 16));
        if (have == 3) out.push_back(static_cast<char>(acc >> 8));
        return out;
      }
      int d = Base64Digit(c);
      if (d < 0) return Fail(CorruptAt(*at));
      acc = (acc << 6) | static_cast<uint32_t>(d);
      ++have;
    }
    // A full quantum gives three bytes, high first; the casts keep the low 8 bits.
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>(acc >> 8));
    out.push_back(static_cast<char>(acc));
  }
}

// A signed decimal: at most one sign, then one or more digits, nothing
// else around it ("+-5" and "-+5" are not numbers).
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // At most one sign is stripped; a second sign then fails the digit check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return Fail("parsing \"" + std::string(s) + "\": invalid syntax");
  // from_chars takes a "-" but not a "+".
  std::string_view number = !s.empty() && s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // More digits than int64 holds, such as twenty nines, is out of range.
  if (ec == std::errc::result_out_of_range) return Fail("parsing \"" + std::string(s) + "\": value out of range");
  if (ec != std::errc() || p != number.data() + number.size()) {
    return Fail("parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return v;
}

int64_t SystemUnixNow() { return absl::ToUnixSeconds(absl::Now()); }

}  // namespace

// The first 16 characters of a fresh UUID make each key different. The device key goes in as it
// is, so one with a comma splits into four parts and never matches later.
std::string generateTimekey(std::string_view device_key, int64_t now) {
  std::string plain = NewUUID().substr(0, 16);
  plain += ',';
  plain += std::to_string(now + kTimeKeyLifetime);
  plain += ',';
  plain += device_key;
  return absl::Base64Escape(plain);
}

std::string generateTimekey(std::string_view device_key) { return generateTimekey(device_key, SystemUnixNow()); }

bool isActiveTimeKey(std::string_view value, std::string_view device_key, int64_t now) {
  Result<std::string> plain = DecodeStdBase64(value);
  if (!plain) {
    log::Println("cookie decode", plain.error());
    return false;
  }
  // Empty pieces are kept, so an empty device key gives an empty third part that can still match.
  std::vector<std::string_view> parts = absl::StrSplit(*plain, ',');
  if (parts.size() != 3) return false;
  if (parts[2] != device_key) return false;
  Result<int64_t> expiry = ParseInt64(parts[1]);
  if (!expiry) {
    log::Println("over unix ", expiry.error());
    return false;
  }
  // Compared without wrapping: a forged expiry far in the past stays expired.
  return static_cast<__int128>(*expiry) - now > kTimeKeyRenewWithin;
}

bool IsIssuedTimeKeyForm(std::string_view value, std::string_view device_key) {
  // The length cap is checked before any decoding.
  if (value.empty() || value.size() > kMaxTimeKeyBytes) return false;
  Result<std::string> plain = DecodeStdBase64(value);
  if (!plain) return false;
  std::vector<std::string_view> parts = absl::StrSplit(*plain, ',');
  return parts.size() == 3 && parts[0].size() == 16 && ParseInt64(parts[1]).has_value() && parts[2] == device_key;
}

bool isActiveTimeKey(std::string_view value, std::string_view device_key) {
  return isActiveTimeKey(value, device_key, SystemUnixNow());
}

http::Handler CoverTimeKeyCheck(UnixClock now) {
  return [now = std::move(now)](http::Context& c) {
    const std::string device_key = app::GetDeviceKey(c).Key();
    // A missing cookie is treated as empty, which decodes to one part and is never active.
    const std::string value = c.Cookie(kTimeKeyCookie).value_or("");
    // Set before the check so later handlers always find a bool.
    c.Set(std::string(kCoverKey), false);
    // Read once, so the check and the new expiry use the same second.
    const int64_t t = now();
    if (!isActiveTimeKey(value, device_key, t)) {
      // Max-Age is the key's lifetime, so the cookie and the expiry inside it end together.
      c.SetCookie(kTimeKeyCookie, generateTimekey(device_key, t), static_cast<int>(kTimeKeyLifetime), "/");
      c.Set(std::string(kCoverKey), true);
    }
    // Always continues; the request is never rejected.
    c.Next();
  };
}

http::Handler CoverTimeKeyCheck() { return CoverTimeKeyCheck(SystemUnixNow); }

}  // namespace taskwren::middleware
