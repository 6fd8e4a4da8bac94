#pragma once
// The time key: an opaque cookie naming the device and carrying an expiry.
// A device that brings no valid key for itself gets a new one, and the
// request is marked "cover" so the sync answers with the user's whole data
// instead of changes.
//
// Key text: standard Base64 (padded) of "<16 random chars>,<expiry unix s>,<device key>".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/http/context.h"

namespace taskwren::middleware {

inline constexpr std::string_view kTimeKeyCookie = "timeKey";
// Context value (bool): true when this request was issued a new key.
inline constexpr std::string_view kCoverKey = "cover";
inline constexpr int64_t kTimeKeyLifetime = 34'473'600;   // 399 days; also the cookie's Max-Age
inline constexpr int64_t kTimeKeyRenewWithin = 4'320'000;  // 50 days

// Current Unix seconds.
using UnixClock = std::function<int64_t()>;

// Runs on every request and never rejects one: sets "cover" to false, or,
// when the "timeKey" cookie is not an active key of this device, sets a new
// cookie and "cover" to true.
http::Handler CoverTimeKeyCheck();
http::Handler CoverTimeKeyCheck(UnixClock now);

// A new key for the device key text, expiring kTimeKeyLifetime after now.
std::string generateTimekey(std::string_view device_key);
std::string generateTimekey(std::string_view device_key, int64_t now);

// Longest key text the service remembers. An issued key is Base64 of
// 16 + 1 + up to 20 + 1 bytes plus the device key; identity headers are
// far shorter than what this leaves them.
inline constexpr size_t kMaxTimeKeyBytes = 512;

// Whether value has the form of a key issued to this device key: at most
// kMaxTimeKeyBytes, padded standard Base64 of three parts (16 random
// bytes, a signed decimal expiry, the device key itself). The expiry's
// value is not judged. Logs nothing.
bool IsIssuedTimeKeyForm(std::string_view value, std::string_view device_key);

// Whether value is a key issued to this device key with more than 50 days
// left. Undecodable values and unreadable expiries are logged.
bool isActiveTimeKey(std::string_view value, std::string_view device_key);
bool isActiveTimeKey(std::string_view value, std::string_view device_key, int64_t now);

}  // namespace taskwren::middleware
