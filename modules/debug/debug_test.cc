/*
 * Tests for the debug capture store and its GET route against a real database created in a fresh
 * temporary directory for each test and removed afterwards. They cover filtering by user across
 * devices, soft-deleted rows, failures after the table is dropped, and a custom database function
 * being called for every operation.
 */
#include "modules/debug/debug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "libs/json/json.h"
#include "modules/db/db.h"

namespace taskwren::debug {
namespace {

class DebugTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the writable buffer; the database must open there before the
  // route is registered.
  void SetUp() override {
    char tmpl[] = "/tmp/debug_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto db = db::InitDB(dir_);
    ASSERT_TRUE(db) << db.error().message();
    // The route falls back to &db::DB, so it reads the same database InitDB just opened.
    RegisterHttp(router_.Group("/debug"));
  }
  void TearDown() override {
    (void)db::CloseDB();
    std::filesystem::remove_all(dir_);
  }

  // The response embeds the request text so each row can be recognised in the checks.
  static models::DebugSync Capture(std::string user, std::string device, std::string request) {
    models::DebugSync s;
    s.UserId = std::move(user);
    s.DeviceId = std::move(device);
    s.Date = timeutil::Now();
    s.Request = std::move(request);
    s.Response = "{\"answer\":\"" + s.Request + "\"}";
    return s;
  }
  http::Response Get(const std::string& user, const std::string& device) {
    http::Request req;
    req.target = "/debug";
    // The route builds the caller's device key from these two headers.
    req.headers = {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", device}};
    return router_.Serve(std::move(req));
  }

  std::string dir_;
  http::Router router_;
};

TEST_F(DebugTest, AUserSeesEveryDeviceAndNoOtherUser) {
  models::DebugSync first = Capture("u1", "d1", "r1");
  ASSERT_TRUE(Store(&db::DB, first));
  EXPECT_EQ(first.ID, 0) << "a copy is inserted, the caller's record is left alone";
  ASSERT_TRUE(Store(&db::DB, Capture("u2", "d1", "other user")));
  ASSERT_TRUE(Store(&db::DB, Capture("u1", "d2", "r2")));

  // Device d9 has no captures yet still gets both of u1's, so only the user id filters.
  auto mine = loadAllSyncInfo(&db::DB, {"u1", "d9"});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].DeviceId, "d1");
  EXPECT_EQ((*mine)[0].Request, "r1");
  EXPECT_EQ((*mine)[0].Response, R"({"answer":"r1"})");
  EXPECT_EQ((*mine)[1].DeviceId, "d2");
  EXPECT_EQ((*mine)[1].Request, "r2");
  for (const auto& s : *mine) EXPECT_EQ(s.UserId, "u1");

  auto r = Get("u1", "any device");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The body is exactly the marshalled rows, with nothing added by the route.
  EXPECT_EQ(r.body, json::Marshal(*mine));

  auto nobody = Get("u3", "d1");
  EXPECT_EQ(nobody.status, 200);
  // A user with no captures gets an empty JSON list and status 200, not an error.
  EXPECT_EQ(nobody.body, "[]");
}

TEST_F(DebugTest, SoftDeletedCapturesAreLeftOut) {
  ASSERT_TRUE(Store(&db::DB, Capture("u1", "d1", "gone")));
  ASSERT_TRUE(Store(&db::DB, Capture("u1", "d1", "kept")));
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease);
    // The delete only marks the row, which the listing then leaves out.
    ASSERT_TRUE((*lease)->Model<models::DebugSync>().Where("request = ?", "gone").Delete());
  }
  auto mine = loadAllSyncInfo(&db::DB, {"u1", "d1"});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].Request, "kept");
}

TEST_F(DebugTest, DatabaseFailures) {
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease);
    // Dropping the table makes every later query fail while the connection itself still works.
    ASSERT_TRUE((*lease)->Exec("DROP TABLE debug_syncs"));
  }
  EXPECT_FALSE(Store(&db::DB, Capture("u1", "d1", "r")));
  EXPECT_FALSE(loadAllSyncInfo(&db::DB, {"u1", "d1"}));
  auto r = Get("u1", "d1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Code":1,"ExtendedCode":1,"SystemErrno":0})");
}

// Captures go to and come from the database given; the route answers a
// failure of it with 500.
TEST(DebugDatabase, UsesTheGivenDatabase) {
  int calls = 0;
  // One call each from Store, loadAllSyncInfo and the routed request makes three; the route
  // answers this plain error with body "{}".
  db::DatabaseFn down = [&]() -> Result<db::Lease> {
    ++calls;
    return Fail("database down");
  };
  EXPECT_FALSE(Store(down, models::DebugSync{}).has_value());
  EXPECT_FALSE(loadAllSyncInfo(down, {"u1", "d1"}).has_value());
  http::Router router;
  RegisterHttp(router.Group("/debug"), down);
  http::Request req;
  req.target = "/debug";
  req.headers = {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}};
  auto r = router.Serve(std::move(req));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace taskwren::debug
