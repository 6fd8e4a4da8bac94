/*
 * Supports the tool call wrapper. It reads the caller's user id and time zone from the call
 * context, and puts the request's zone into free-form JSON inputs. It also makes the ref id for
 * each output envelope and resolves the zone an action should use. Each lookup tries the request
 * header first, then the value stored in the context under the same name.
 */
#include "modules/mcpserver/tool.h"

#include <openssl/rand.h>

#include <boost/json.hpp>

#include <chrono>

#include "libs/text/trim.h"

namespace taskwren::mcpserver {

namespace {

// Either accessor may be empty. A non-blank header wins. Otherwise the stored value is accepted as
// a std::string, a string_view or a non-null const char*, and anything else gives "".
std::string fromCall(const mcp::CallContext& ctx, std::string_view name) {
  if (ctx.header) {
    std::string v(text::TrimSpace(ctx.header(name)));
    if (!v.empty()) return v;
  }
  if (ctx.value) {
    if (const std::any* a = ctx.value(name)) {
      if (const std::string* s = std::any_cast<std::string>(a)) return std::string(text::TrimSpace(*s));
      if (const std::string_view* sv = std::any_cast<std::string_view>(a)) return std::string(text::TrimSpace(*sv));
      if (const char* const* cs = std::any_cast<const char*>(a); cs != nullptr && *cs != nullptr) {
        return std::string(text::TrimSpace(*cs));
      }
    }
  }
  return {};
}

constexpr std::string_view kRefAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string requestUID(const mcp::CallContext& ctx) { return fromCall(ctx, kUserIdHeader); }
std::string requestTimezone(const mcp::CallContext& ctx) { return fromCall(ctx, kTimezoneHeader); }

void applyRequestTimezoneToRaw(boost::json::value& raw, std::string_view zone) {
  const std::string_view trimmed = text::TrimSpace(zone);
  if (trimmed.empty()) return;
  if (raw.is_null()) raw = boost::json::object();
  boost::json::object* obj = raw.if_object();
  // A non-object value, or one that already holds the key, is left unchanged, so a value the
  // caller supplied wins.
  if (obj == nullptr || obj->contains(kRequestTimezoneKey)) return;
  (*obj)[kRequestTimezoneKey] = trimmed;
}

std::string newToolRefIDWith(const std::function<bool(unsigned char* out, size_t n)>& random, int64_t unix_nanos) {
  unsigned char raw[8];
  std::string id = "ref_";
  if (random && random(raw, sizeof raw)) {
    // Taking each byte modulo 36 is slightly uneven, since 256 = 7*36 + 4: the first four symbols,
    // a to d, each come up 8 times in 256 and the rest 7 times.
    for (unsigned char b : raw) id.push_back(kRefAlphabet[b % 36]);
    return id;
  }
  // Base 36 of the clock: digits first, then letters.
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  const bool negative = unix_nanos < 0;
  // Negation is done in unsigned arithmetic so that INT64_MIN has a magnitude.
  uint64_t n = negative ? uint64_t(0) - static_cast<uint64_t>(unix_nanos) : static_cast<uint64_t>(unix_nanos);
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  if (negative) digits.insert(digits.begin(), '-');
  // Only the last 8 digits are kept, which drops any leading sign on long values. Short values are
  // zero-padded, so 35 becomes "0000000z".
  if (digits.size() > 8) digits = digits.substr(digits.size() - 8);
  if (digits.size() < 8) digits.insert(digits.begin(), 8 - digits.size(), '0');
  return id + digits;
}

std::string newToolRefID() {
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // RAND_bytes returns 1 on success. Any other result falls back to the clock digits.
  return newToolRefIDWith([](unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; },
                          nanos);
}

Result<tools::TimezoneLocation> resolveEffectiveActionTimezone(std::string_view explicit_zone,
                                                               std::string_view request_zone) {
  const std::string_view name = text::TrimSpace(explicit_zone);
  if (!name.empty()) {
    tools::TimezoneLocation loc = tools::LoadTimezoneLocation(name);
    // The loader falls back to the local zone for a name it cannot load;
    // only the name itself counts here.
    if (loc.name != name) {
      return Fail(Error::WrapText("timezone 必须是 IANA 时区名，例如 America/New_York: unknown time zone " +
                                      std::string(name),
                                  Error("unknown time zone " + std::string(name))));
    }
    return loc;
  }
  // Without an explicit zone the request's zone goes through the loader's fallback, so this branch
  // never fails.
  return tools::LoadTimezoneLocation(request_zone);
}

}  // namespace taskwren::mcpserver
