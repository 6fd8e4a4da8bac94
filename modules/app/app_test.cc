#include "modules/app/app.h"

#include <gtest/gtest.h>

#include "libs/http/router.h"

namespace taskwren::app {
namespace {

TEST(GetDeviceKey, FirstValuesCaseInsensitiveEmptyWhenMissing) {
  http::Router r;
  models::DeviceKey seen;
  r.GET("/k", [&](http::Context& c) {
    seen = GetDeviceKey(c);
    c.Status(204);
  });
  r.Serve(http::Request{.target = "/k",
                        .headers = {{"x-zt-user-id", "u1"}, {"X-ZT-USER-ID", "u2"}, {"X-Zt-Device-Id", "d1"}}});
  EXPECT_EQ(seen.UserId, "u1");
  EXPECT_EQ(seen.DeviceId, "d1");
  EXPECT_EQ(seen.Key(), "u1d1");
  r.Serve(http::Request{.target = "/k"});
  EXPECT_EQ(seen.UserId, "");
  EXPECT_EQ(seen.DeviceId, "");
}

TEST(DeviceKey, KeyHasNoSeparator) {
  EXPECT_EQ((models::DeviceKey{"ab", "c"}.Key()), (models::DeviceKey{"a", "bc"}.Key()));
}

TEST(ErrResp, Answers500WithErrorJSONAndStopsTheChain) {
  http::Router r;
  bool later_ran = false;
  r.Use([](http::Context& c) { ErrResp(c, Error("boom")); });
  r.GET("/x", [&](http::Context& c) { later_ran = true; });
  http::Response resp = r.Serve(http::Request{.target = "/x"});
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{}");
  EXPECT_FALSE(later_ran);

  http::Router r2;
  r2.GET("/y", [](http::Context& c) { ErrResp(c, Error("disk I/O error", "sqlite", R"({"Code":10})")); });
  resp = r2.Serve(http::Request{.target = "/y"});
  EXPECT_EQ(resp.body, R"({"Code":10})");
}

}  // namespace
}  // namespace taskwren::app
