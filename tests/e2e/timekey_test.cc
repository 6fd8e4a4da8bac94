// The time-key cookie on real responses of the running service.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

// Cookie lifetime in seconds: 34,473,600 = 399 × 86,400, the same value the Set-Cookie regexes
// require as Max-Age, so an issued expiry lies kLifetime after the request.
constexpr int64_t kLifetime = 34'473'600;
// Renewal window in seconds: 4,320,000 = 50 × 86,400. A key with at most this much left is
// expected to be replaced, and one with a second more is kept.
constexpr int64_t kRenewWithin = 4'320'000;

int64_t UnixNow() {
  using namespace std::chrono;
  // Whole seconds, truncated, so two reads within the same second compare equal. The renewal test
  // relies on that.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard padded encoding: each full 3-byte group gives 4 characters, a 1-byte tail gives 2
// characters plus "==", and a 2-byte tail gives 3 plus "=". For 32 input bytes, 10 groups make 40
// characters and the 2 left make 4 more, 44 in all.
std::string Base64(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Gathers 6 bits per character and emits a byte whenever 8 are held; bits left over at the end are
// dropped. The first '=' ends the input, and any character outside kB64 returns the "<bad base64>"
// marker instead of a partial result.
std::string Unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // strchr would match the array's terminating NUL, so a NUL input character is rejected
    // explicitly.
    const char* p = c == '\0' ? nullptr : std::strchr(kB64, c);
    if (p == nullptr) return "<bad base64>";
    acc = (acc << 6) | uint32_t(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Form-style escaping: letters, digits and "-_.~" pass, a space becomes '+', and every other byte
// becomes %XX in upper-case hex, so "a=b" becomes "a%3Db". This is why the issued cookie's padding
// shows up as %3D.
std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reverses QueryEscape: "%XX" becomes the byte and '+' becomes a space. A '%' with fewer than two
// characters after it is copied unchanged.
std::string QueryUnescape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(char(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i] == '+' ? ' ' : in[i]);
    }
  }
  return out;
}

// Splits on every comma and keeps empty pieces: "a,,b" gives three pieces, and a string without a
// comma gives one. The key tests count pieces, so a comma inside a field shows up as an extra
// piece.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The caller's identity headers. The cookie is added only for a non-empty key, escaped the way the
// service escapes it when issuing.
Headers Identity(const std::string& user, const std::string& device, const std::string& cookie_key = {}) {
  Headers h{{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", device}};
  if (!cookie_key.empty()) h.push_back({"Cookie", "timeKey=" + QueryEscape(cookie_key)});
  return h;
}

// The key of the one Set-Cookie header, checked for its exact attributes.
std::string IssuedKey(const Response& r) {
  // Uses EXPECT rather than ASSERT, so a mismatch records a failure and the caller gets an empty
  // key instead of the helper aborting.
  std::vector<std::string> cookies = r.HeaderValues("Set-Cookie");
  EXPECT_EQ(cookies.size(), 1u);
  if (cookies.size() != 1) return {};
  std::string escaped;
  EXPECT_TRUE(RE2::FullMatch(cookies[0], R"(timeKey=([A-Za-z0-9%]+); Path=/; Max-Age=34473600)", &escaped))
      << cookies[0];
  return QueryUnescape(escaped);
}

class TimeKey : public ::testing::Test {
 protected:
  // Each test starts its own Server and fails at once, printing its stderr, if it does not get
  // ready.
  void SetUp() override { ASSERT_TRUE(s_.WaitReady()) << s_.Stderr(); }
  Server s_;
};

TEST_F(TimeKey, IssuedCookieShapeAndReuse) {
  // Reading the clock before and after the request bounds the server's own "now", so the expiry
  // must fall between before + kLifetime and after + kLifetime.
  const int64_t before = UnixNow();
  Response first = s_.Get("/ntp", Identity("u1", "d1"));
  const int64_t after = UnixNow();
  ASSERT_EQ(first.status, 200);
  std::vector<std::string> raw = first.HeaderValues("Set-Cookie");
  ASSERT_EQ(raw.size(), 1u);
  // Base64's "+", "/" and "=" never travel raw.
  EXPECT_TRUE(RE2::FullMatch(raw[0], R"(timeKey=[A-Za-z0-9%]+; Path=/; Max-Age=34473600)")) << raw[0];
  // The raw value must end in an escaped '=' before "; Path", so the decoded key is not a multiple
  // of 3 bytes.
  EXPECT_TRUE(RE2::PartialMatch(raw[0], "%3D; Path")) << "padding expected for this length: " << raw[0];

  std::string key = IssuedKey(first);
  // Re-encoding the decoded bytes must reproduce the key, which rules out a URL-safe alphabet and
  // missing padding.
  EXPECT_EQ(Base64(Unbase64(key)), key) << "standard, padded";
  std::vector<std::string> parts = Split(Unbase64(key));
  ASSERT_EQ(parts.size(), 3u) << Unbase64(key);
  // The first field is 16 characters: the 8-4-4 groups of a version-4 UUID plus one more hex
  // digit.
  EXPECT_TRUE(RE2::FullMatch(parts[0], "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]")) << parts[0];
  const int64_t expiry = std::stoll(parts[1]);
  EXPECT_GE(expiry, before + kLifetime);
  EXPECT_LE(expiry, after + kLifetime);
  // The third field is the user id and the device id joined with nothing between them.
  EXPECT_EQ(parts[2], "u1d1");

  // Sending the issued key back with the same identity must not produce a new cookie.
  Response again = s_.Get("/ntp", Identity("u1", "d1", key));
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.HeaderValues("Set-Cookie").empty());

  // Every route runs the check, unknown paths too.
  Response missing = s_.Get("/no/such/path", Identity("u1", "d1"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.HeaderValues("Set-Cookie").size(), 1u);
}

TEST_F(TimeKey, ForeignAndMalformedKeysAreReplaced) {
  std::string mine = IssuedKey(s_.Get("/ntp", Identity("u1", "d1")));
  ASSERT_FALSE(mine.empty());
  // The key issued to u1/d1, presented by another user or another device, is replaced by one
  // naming the caller.
  for (auto [user, device] : {std::pair{"u2", "d1"}, std::pair{"u1", "d2"}}) {
    Response r = s_.Get("/ntp", Identity(user, device, mine));
    std::vector<std::string> parts = Split(Unbase64(IssuedKey(r)));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], std::string(user) + device);
  }
  // The raw cookie unescapes to characters outside the Base64 alphabet, and it must still be
  // answered with a fresh key.
  Response garbage = s_.Get("/ntp", {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}, {"Cookie", "timeKey=%21%21"}});
  EXPECT_EQ(garbage.HeaderValues("Set-Cookie").size(), 1u);
}

TEST_F(TimeKey, DeviceKeyWithCommaIsRenewedEveryTime) {
  // The comma in the user id lands in the third field, so the decoded key no longer splits into
  // three parts. The test expects a new, different key on each of the next two requests.
  std::string key = IssuedKey(s_.Get("/ntp", Identity("u,1", "d1")));
  for (int i = 0; i < 2; ++i) {
    std::string next = IssuedKey(s_.Get("/ntp", Identity("u,1", "d1", key)));
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next, key);
    key = next;
  }
}

TEST_F(TimeKey, RenewedWithFiftyDaysLeftKeptWithOneSecondMore) {
  // Builds a key of the issued shape, with a 16-character first field and the given expiry, for
  // u1/d1.
  auto key_with = [](int64_t expiry) { return Base64("0123456789abcdef," + std::to_string(expiry) + ",u1d1"); };

  // Time only moves on, so "exactly 50 days" can only become less.
  Response at_limit = s_.Get("/ntp", Identity("u1", "d1", key_with(UnixNow() + kRenewWithin)));
  EXPECT_EQ(at_limit.HeaderValues("Set-Cookie").size(), 1u);

  // One second more is kept, unless the server's clock passed a second
  // boundary between building the key and checking it; then try again.
  bool decided = false;
  // Five attempts bound the retry, and every renewed attempt must have straddled a second on the
  // test's clock.
  for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
    const int64_t t0 = UnixNow();
    Response r = s_.Get("/ntp", Identity("u1", "d1", key_with(t0 + kRenewWithin + 1)));
    const int64_t t1 = UnixNow();
    if (r.HeaderValues("Set-Cookie").empty()) {
      decided = true;
    } else {
      ASSERT_NE(t0, t1) << "a key with 50 days and 1 s left was renewed";
    }
  }
  // False only if all five attempts crossed a second boundary.
  EXPECT_TRUE(decided);
}

// Only keys of the form the service issues to the caller are remembered:
// forged, foreign or oversized ones leave no row and keep the exchange a
// cover one.
TEST_F(TimeKey, SyncRemembersOnlyIssuedKeys) {
  const std::string db = s_.dbpath() + "taskwren.db";
  auto sync = [&](const std::string& key) {
    Headers h = Identity("u1", "d1", key);
    h.push_back({"Content-Type", "application/json"});
    return s_.PostJSON("/sync", "{}", h);
  };
  // 32 bytes plus 4,000 'x' make 4,032 bytes, which encode to 5,376 characters, far over the
  // 512-character check below.
  const std::string big = Base64("0123456789abcdef,1900000000,u1d1" + std::string(4000, 'x'));
  const std::string foreign = IssuedKey(s_.Get("/ntp", Identity("u2", "d1")));
  // Four keys the service never issued to u1/d1: an oversized one, one issued to u2, one with
  // non-numeric fields, and one containing '-', which is outside the alphabet.
  for (const std::string& key : {big, foreign, Base64("junk,junk,u1d1"), std::string("not-base64")}) {
    Response r = sync(key);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("cover":true)"), std::string::npos) << r.body;
  }
  // None of them may leave a row. The length query singles out the oversized key in a failure
  // message.
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM user_infos;"), "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM user_infos WHERE length(time_key) > 512;"), "0\n");

  // The device's own key is remembered once: the next exchange is incremental.
  const std::string mine = IssuedKey(s_.Get("/ntp", Identity("u1", "d1")));
  // The first sync with the device's own key is still a cover exchange and is the one that stores
  // the key, so the second is incremental and exactly one row exists.
  ASSERT_NE(sync(mine).body.find(R"("cover":true)"), std::string::npos);
  EXPECT_NE(sync(mine).body.find(R"("cover":false)"), std::string::npos);
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM user_infos;"), "1\n");
}

}  // namespace
}  // namespace taskwren::e2e
