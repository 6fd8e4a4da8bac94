/*
 * Tests run the cover middleware on a router whose clock reads a field the test can move, with a
 * handler that records whether it ran and the "cover" value it saw, plus the Set-Cookie lines. The
 * decoding and expiry rules are also tested by calling isActiveTimeKey directly with a fixed time.
 */
#include "modules/middleware/time_key.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_split.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "libs/http/escape.h"
#include "libs/http/router.h"

namespace taskwren::middleware {
namespace {

constexpr int64_t kNow = 1'760'000'000;

// A key as we issue it, with a chosen expiry and device key.
std::string KeyText(int64_t expiry, std::string_view device_key, std::string_view rand16 = "0f1e2d3c-4b5a-49") {
  return absl::Base64Escape(std::string(rand16) + "," + std::to_string(expiry) + "," + std::string(device_key));
}

struct Seen {
  bool ran = false;
  std::optional<bool> cover;
  std::string set_cookie;
  std::vector<std::string> set_cookies;
};

class CoverCheck : public ::testing::Test {
 protected:
  CoverCheck() {
    // The clock returns now_, so a test can age a key by changing it.
    router_.Use(CoverTimeKeyCheck([this] { return now_; }));
    router_.GET("/x", [this](http::Context& c) {
      seen_.ran = true;
      // GetAs gives null when the value was never set; cover then stays empty.
      if (const bool* b = c.GetAs<bool>(kCoverKey)) seen_.cover = *b;
      c.Status(204);
    });
  }

  // One request; the cookie header is sent when `cookie` is not empty.
  Seen Send(std::string user, std::string device, std::string cookie_header = {}) {
    seen_ = {};
    http::Request req;
    req.target = "/x";
    if (!user.empty()) req.headers.push_back({"X-Zt-User-Id", user});
    if (!device.empty()) req.headers.push_back({"X-Zt-Device-Id", device});
    if (!cookie_header.empty()) req.headers.push_back({"Cookie", cookie_header});
    http::Response resp = router_.Serve(req);
    seen_.set_cookies = resp.HeaderValues("Set-Cookie");
    if (!seen_.set_cookies.empty()) seen_.set_cookie = seen_.set_cookies.front();
    return seen_;
  }
  Seen SendKey(std::string user, std::string device, std::string_view key_text) {
    // The key is percent-escaped, since its "+", "/" and "=" must travel that way.
    return Send(std::move(user), std::move(device), "timeKey=" + http::QueryEscape(key_text));
  }

  http::Router router_;
  int64_t now_ = kNow;
  Seen seen_;
};

// The key inside a Set-Cookie line, checked for the exact attribute set.
std::string IssuedKey(const std::string& set_cookie) {
  std::string escaped;
  // The line must carry exactly these attributes; Max-Age is kTimeKeyLifetime.
  EXPECT_TRUE(RE2::FullMatch(set_cookie, R"(timeKey=([^;]+); Path=/; Max-Age=34473600)", &escaped)) << set_cookie;
  auto key = http::QueryUnescape(escaped);
  EXPECT_TRUE(key.has_value()) << escaped;
  return key.value_or("");
}

TEST_F(CoverCheck, NoCookieIssuesAKeyForTheDevice) {
  Seen s = Send("u1", "d1");
  EXPECT_TRUE(s.ran);
  ASSERT_EQ(s.cover, true);
  ASSERT_EQ(s.set_cookies.size(), 1u);
  std::string key = IssuedKey(s.set_cookie);
  std::string plain;
  ASSERT_TRUE(absl::Base64Unescape(key, &plain));
  // Re-encoding the decoded bytes gives the same text only for padded standard Base64.
  EXPECT_EQ(absl::Base64Escape(plain), key) << "padded standard alphabet";
  std::vector<std::string> parts = absl::StrSplit(plain, ',');
  ASSERT_EQ(parts.size(), 3u) << plain;
  // The first 16 UUID characters: 8 hex digits, a dash, 4 hex, a dash, the version digit 4 and one
  // more hex digit.
  EXPECT_TRUE(RE2::FullMatch(parts[0], "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]")) << parts[0];
  EXPECT_EQ(parts[1], std::to_string(kNow + 34'473'600));
  EXPECT_EQ(parts[2], "u1d1");

  // The issued key is what the cookie escaping has to carry: +, / and =
  // travel percent-encoded.
  EXPECT_EQ(s.set_cookie, "timeKey=" + http::QueryEscape(key) + "; Path=/; Max-Age=34473600");

  // Bringing back the issued key gives no cover and no new cookie.
  Seen again = Send("u1", "d1", "timeKey=" + http::QueryEscape(key));
  EXPECT_EQ(again.cover, false);
  EXPECT_TRUE(again.set_cookies.empty()) << again.set_cookie;
  EXPECT_TRUE(again.ran);
}

TEST_F(CoverCheck, KeysAreRandomPerIssue) {
  std::string a = IssuedKey(Send("u1", "d1").set_cookie);
  std::string b = IssuedKey(Send("u1", "d1").set_cookie);
  EXPECT_NE(a, b);
}

TEST_F(CoverCheck, RenewsOrKeeps) {
  struct Case {
    const char* name;
    std::string cookie_header;
    bool renewed;
  };
  // 100 days left, well past the 50-day renewal window.
  const std::string mine = KeyText(kNow + 100 * 86400, "u1d1");
  const Case cases[] = {
      {"own active key", "timeKey=" + http::QueryEscape(mine), false},
      {"own key among other cookies", "a=1; timeKey=" + http::QueryEscape(mine) + "; b=2", false},
      {"exactly 50 days left", "timeKey=" + http::QueryEscape(KeyText(kNow + 4'320'000, "u1d1")), true},
      {"50 days and one second left", "timeKey=" + http::QueryEscape(KeyText(kNow + 4'320'001, "u1d1")), false},
      {"expired", "timeKey=" + http::QueryEscape(KeyText(kNow - 1, "u1d1")), true},
      {"other user's key", "timeKey=" + http::QueryEscape(KeyText(kNow + 100 * 86400, "u2d1")), true},
      {"other device's key", "timeKey=" + http::QueryEscape(KeyText(kNow + 100 * 86400, "u1d2")), true},
      {"not base64", "timeKey=%21%21%21%21", true},
      {"base64 without padding", "timeKey=" + http::QueryEscape(absl::WebSafeBase64Escape(",1900000000,u1d1")), true},
      {"two parts", "timeKey=" + http::QueryEscape(absl::Base64Escape("r,1900000000")), true},
      {"four parts", "timeKey=" + http::QueryEscape(absl::Base64Escape("r,1900000000,u1d1,x")), true},
      {"expiry not a number", "timeKey=" + http::QueryEscape(absl::Base64Escape("r,19e9,u1d1")), true},
      {"expiry out of range", "timeKey=" + http::QueryEscape(absl::Base64Escape("r,99999999999999999999,u1d1")), true},
      {"undecodable escape", "timeKey=%zz", true},
      {"empty value", "timeKey=", true},
  };
  for (const Case& c : cases) {
    Seen s = Send("u1", "d1", c.cookie_header);
    EXPECT_TRUE(s.ran) << c.name;
    EXPECT_EQ(s.cover, c.renewed) << c.name;
    EXPECT_EQ(s.set_cookies.size(), c.renewed ? 1u : 0u) << c.name;
    if (c.renewed && !s.set_cookies.empty()) {
      std::string plain;
      ASSERT_TRUE(absl::Base64Unescape(IssuedKey(s.set_cookie), &plain)) << c.name;
      // A renewed key carries the new expiry and this device's key.
      EXPECT_TRUE(plain.ends_with("," + std::to_string(kNow + 34'473'600) + ",u1d1")) << c.name << ": " << plain;
    }
  }
}

TEST_F(CoverCheck, ExplicitPlusSignInExpiryIsAccepted) {
  // A single "+" before the expiry is read as a number.
  std::string key = absl::Base64Escape("0f1e2d3c-4b5a-49,+" + std::to_string(kNow + 100 * 86400) + ",u1d1");
  EXPECT_EQ(SendKey("u1", "d1", key).cover, false);
}

TEST(IsActiveTimeKey, ExpiryIsOneSignedDecimal) {
  struct Case {
    std::string expiry;
    bool number;  // read as a number (then judged by its value)
  };
  const std::string far = std::to_string(kNow + 100 * 86400);
  const Case cases[] = {
      {far, true},        {"+" + far, true},  {"-5", true},          {"abc", false},
      {"+-5", false},     {"-+5", false},     {"--5", false},        {"++" + far, false},
      {"+", false},       {"-", false},       {"", false},           {" " + far, false},
      {far + " ", false}, {"0x10", false},    {"1_000", false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    bool active = isActiveTimeKey(absl::Base64Escape("r," + c.expiry + ",u1d1"), "u1d1", kNow);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(active, c.number && c.expiry.find(far) != std::string::npos) << c.expiry;
    if (c.number) {
      EXPECT_EQ(logged.find("over unix"), std::string::npos) << c.expiry << ": " << logged;
    } else {
      EXPECT_NE(logged.find("over unix "), std::string::npos) << c.expiry << ": " << logged;
      EXPECT_NE(logged.find("invalid syntax"), std::string::npos) << c.expiry << ": " << logged;
    }
  }
}

TEST_F(CoverCheck, AKeyAgesIntoRenewal) {
  std::string key = IssuedKey(Send("u1", "d1").set_cookie);
  // 50 days and one second before expiry the key is kept; one second later it is renewed with a
  // new random part.
  now_ = kNow + 34'473'600 - 4'320'001;
  EXPECT_EQ(SendKey("u1", "d1", key).cover, false);
  now_ += 1;
  Seen s = SendKey("u1", "d1", key);
  EXPECT_EQ(s.cover, true);
  EXPECT_NE(IssuedKey(s.set_cookie), key);
}

TEST_F(CoverCheck, DeviceKeyWithCommaIsAlwaysRenewed) {
  // The comma in the user id splits the key into four parts, so every request gets a new key.
  Seen first = Send("u,1", "d1");
  ASSERT_EQ(first.cover, true);
  std::string key = IssuedKey(first.set_cookie);
  for (int i = 0; i < 2; ++i) {
    Seen s = SendKey("u,1", "d1", key);
    EXPECT_EQ(s.cover, true);
    ASSERT_EQ(s.set_cookies.size(), 1u);
    key = IssuedKey(s.set_cookie);
  }
}

TEST_F(CoverCheck, RequestsWithoutIdentityShareTheEmptyDeviceKey) {
  // With no identity the device key is empty, the key text ends in ",", and it matches only other
  // requests without identity.
  Seen first = Send("", "");
  ASSERT_EQ(first.cover, true);
  std::string key = IssuedKey(first.set_cookie);
  std::string plain;
  ASSERT_TRUE(absl::Base64Unescape(key, &plain));
  EXPECT_TRUE(plain.ends_with(",")) << plain;
  EXPECT_EQ(SendKey("", "", key).cover, false);
  EXPECT_EQ(SendKey("u1", "", key).cover, true);
}

http::Request UnknownPathRequest() {
  http::Request r;
  r.target = "/nowhere";
  return r;
}

TEST_F(CoverCheck, RunsOnUnknownPathsToo) {
  // Middleware added with Use runs even when no route matches.
  http::Response resp = router_.Serve(UnknownPathRequest());
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.HeaderValues("Set-Cookie").size(), 1u);
}

TEST(IsActiveTimeKey, DecodingRules) {
  const std::string device = "u1d1";
  const std::string good = KeyText(kNow + 100 * 86400, device);
  struct Case {
    const char* name;
    std::string value;
    bool active;
  };
  std::string with_newlines = good;
  // Line breaks anywhere are skipped by the decoder.
  with_newlines.insert(8, "\r\n");
  std::string trailing = good + "QQ==";
  ASSERT_TRUE(good.ends_with("=")) << good;
  // The asserted bytes make the encoding begin with "+/", which is then replaced by the url-safe
  // "-_" that the decoder refuses.
  std::string url_safe = absl::Base64Escape(std::string("\xfb\xff,") + std::to_string(kNow + 100 * 86400) + ",u1d1");
  ASSERT_EQ(url_safe.substr(0, 2), "+/") << url_safe;
  url_safe.replace(0, 2, "-_");
  const Case cases[] = {
      {"as issued", good, true},
      {"line breaks are skipped", with_newlines, true},
      {"data after the padding", trailing, false},
      {"missing padding", good.substr(0, good.find('=')), false},
      {"url-safe alphabet", url_safe, false},
      {"standard alphabet of the same bytes",
       absl::Base64Escape(std::string("\xfb\xff,") + std::to_string(kNow + 100 * 86400) + ",u1d1"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isActiveTimeKey(c.value, device, kNow), c.active) << c.name << ": " << c.value;
  }
}

}  // namespace
}  // namespace taskwren::middleware
