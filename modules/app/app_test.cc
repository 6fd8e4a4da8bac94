/*
 * Tests the request helpers through an in-process router: header lookup for the device identity,
 * the 500 answer that halts the chain, and which errors expose SQLite codes in the body.
 */
#include "modules/app/app.h"

#include <gtest/gtest.h>

#include "libs/http/router.h"
#include "libs/json/json.h"
#include "libs/orm/orm.h"

namespace taskwren::app {
namespace {

TEST(GetDeviceKey, FirstValuesCaseInsensitiveEmptyWhenMissing) {
  http::Router r;
  models::DeviceKey seen;
  r.GET("/k", [&](http::Context& c) {
    seen = GetDeviceKey(c);
    c.Status(204);
  });
  // Header names match regardless of case, and of the two user-id headers the first one wins.
  r.Serve(http::Request{.target = "/k",
                        .headers = {{"x-zt-user-id", "u1"}, {"X-ZT-USER-ID", "u2"}, {"X-Zt-Device-Id", "d1"}}});
  EXPECT_EQ(seen.UserId, "u1");
  EXPECT_EQ(seen.DeviceId, "d1");
  EXPECT_EQ(seen.Key(), "u1d1");
  // With no headers at all, both parts come back empty.
  r.Serve(http::Request{.target = "/k"});
  EXPECT_EQ(seen.UserId, "");
  EXPECT_EQ(seen.DeviceId, "");
}

TEST(DeviceKey, KeyHasNoSeparator) {
  // Key joins the two parts directly, so the splits ab+c and a+bc give the same key.
  EXPECT_EQ((models::DeviceKey{"ab", "c"}.Key()), (models::DeviceKey{"a", "bc"}.Key()));
}

TEST(ErrResp, Answers500WithErrorJSONAndStopsTheChain) {
  http::Router r;
  bool later_ran = false;
  // The middleware answers first, so the GET handler after it must not run once Abort stops the
  // chain.
  r.Use([](http::Context& c) { ErrResp(c, Error("boom")); });
  r.GET("/x", [&](http::Context& c) { later_ran = true; });
  http::Response resp = r.Serve(http::Request{.target = "/x"});
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{}");
  EXPECT_FALSE(later_ran);

  http::Router r2;
  r2.GET("/y", [](http::Context& c) {
    // An error built with the SQLite kind and codes renders them even without a database behind
    // it.
    ErrResp(c, Error("disk I/O error", std::string(orm::kSQLiteError), orm::SQLiteCodes{10, 10, 0}));
  });
  resp = r2.Serve(http::Request{.target = "/y"});
  EXPECT_EQ(resp.body, R"({"Code":10,"ExtendedCode":10,"SystemErrno":0})");
}

// Only a database failure shows anything: its codes, through every wrap.
TEST(ErrorBody, CodesForSQLiteFailuresEmptyForTheRest) {
  auto db = orm::DB::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)").has_value());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ('a')").has_value());
  // A second insert of the same primary key is a constraint violation: code 19, extended code
  // 1555.
  auto dup = db->Exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup.has_value());
  auto syntax = db->Exec("SELEKT 1");
  ASSERT_FALSE(syntax.has_value());
  // A query that returns no row fails without being an SQLite error, so its body is {}.
  auto missing = db->RawScalar<int64_t>("SELECT 1 WHERE 0");
  ASSERT_FALSE(missing.has_value());
  struct Bound {
    int64_t n = 0;
    void BindJSON(json::FieldBinder& b) { b.Field("n", n); }
  } bound;
  // A string where an integer is expected makes the JSON bind fail.
  auto unbound = json::Unmarshal(R"({"n":"x"})", bound);
  ASSERT_FALSE(unbound.has_value());
  (void)db->Close();

  const struct {
    const char* name;
    Error err;
    std::string body;
  } cases[] = {
      {"unique violation", dup.error(), R"({"Code":19,"ExtendedCode":1555,"SystemErrno":0})"},
      {"wrapped twice", Error::Wrap("save", Error::WrapText("list save failed", dup.error())),
       R"({"Code":19,"ExtendedCode":1555,"SystemErrno":0})"},
      {"syntax", syntax.error(), R"({"Code":1,"ExtendedCode":1,"SystemErrno":0})"},
      {"not found", missing.error(), "{}"},
      {"table layer's own", Error("orm: no", std::string(orm::kOrmError)), "{}"},
      {"failed bind", unbound.error(), "{}"},
      {"service's own", Error("boom"), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBody(c.err), c.body) << c.name;
}

}  // namespace
}  // namespace taskwren::app
