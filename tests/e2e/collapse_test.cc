// The collapse route and the release build's missing debug route, against
// the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds the two identity headers; each user and device pair has its own stored collapse text.
Headers Device(const std::string& user, const std::string& device) {
  return {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", device}};
}

// Captures the collapse string at the end of a JSON body with its escapes kept as sent: a body
// ending in "collapse":"a\"b"} gives a\"b. If anything follows that field, the match fails and the
// body is printed.
std::string CollapseText(const Response& r) {
  std::string text;
  EXPECT_TRUE(RE2::PartialMatch(r.body, R"re("collapse":"((?:[^"\\]|\\.)*)"\}$)re", &text)) << r.body;
  return text;
}

TEST(CollapseRoute, SaveReadPerDevice) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();

  auto fresh = s.Get("/collapse", Device("alice", "phone"));
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.Header("Content-Type"), "application/json; charset=utf-8");
  // A device that has saved nothing gets a zero record: ID 0, zero timestamps, a null DeletedAt
  // and empty text.
  EXPECT_EQ(fresh.body,
            R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
            R"("DeletedAt":null,"collapse":""})");

  // The saved text is itself JSON sent as a string, so reading it back yields it still escaped.
  auto saved = s.PostJSON("/collapse", R"({"collapse":"{\"folded\":[\"a\"]}"})", Device("alice", "phone"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"msg":"ok"})");
  ASSERT_EQ(s.PostJSON("/collapse", R"({"collapse":"laptop state"})", Device("alice", "laptop")).status, 200);

  auto phone = s.Get("/collapse", Device("alice", "phone"));
  EXPECT_TRUE(RE2::PartialMatch(phone.body, R"re(^\{"ID":\d+,"CreatedAt":"\d{4}-\d\d-\d\dT[^"]+",)re")) << phone.body;
  EXPECT_EQ(CollapseText(phone), R"({\"folded\":[\"a\"]})");
  EXPECT_EQ(CollapseText(s.Get("/collapse", Device("alice", "laptop"))), "laptop state");
  // Texts are stored per user and device, so bob's phone does not see alice's phone.
  EXPECT_EQ(CollapseText(s.Get("/collapse", Device("bob", "phone"))), "") << "another user's device";

  // An empty text leaves the stored one.
  ASSERT_EQ(s.PostJSON("/collapse", R"({"collapse":""})", Device("alice", "laptop")).status, 200);
  EXPECT_EQ(CollapseText(s.Get("/collapse", Device("alice", "laptop"))), "laptop state");

  // A body that is not JSON answers 400 with {} and leaves the stored text as it was.
  auto bad = s.PostJSON("/collapse", "not json", Device("alice", "phone"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{}");
  EXPECT_EQ(CollapseText(s.Get("/collapse", Device("alice", "phone"))), R"({\"folded\":[\"a\"]})");

  // The access log skips this route; an unknown path shows the log works.
  s.Get("/no/such/collapse/path");
  std::string out;
  // Polls stdout up to 100 times, 20 ms apart, until the unknown path's line appears, because
  // access lines reach the output only after a flush delay.
  for (int i = 0; i < 100; ++i) {
    out = s.Stdout();
    if (out.find("/no/such/collapse/path") != std::string::npos) break;
    usleep(20000);
  }
  EXPECT_NE(out.find("/no/such/collapse/path"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"/collapse\""), std::string::npos) << out;
}

TEST(DebugRoute, AbsentInAReleaseBuild) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // The banner must say RELEASE, so the 404 below shows that the route is absent rather than that
  // a different build ran.
  ASSERT_THAT(s.Stderr(), ::testing::HasSubstr("Status: RELEASE"));
  auto r = s.Get("/debug", Device("alice", "phone"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

}  // namespace
}  // namespace taskwren::e2e
