// The sync route and its wire format, through the router without a socket.
#include "modules/syc/syc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/http/router.h"
#include "libs/json/json.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/db/test_util.h"
#include "modules/debug/debug.h"
#include "modules/middleware/time_key.h"

namespace taskwren::timeutil {
// Readable failures.
inline void PrintTo(const Time& t, std::ostream* os) { *os << FormatRFC3339Nano(t); }
}  // namespace taskwren::timeutil

namespace taskwren::syc {
namespace {

using ::testing::HasSubstr;

// A bad string fails the current test and yields the zero time.
timeutil::Time T(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time{});
}

TEST(SyncWire, AnswerKeysAndOmittedRetitleList) {
  SyncInfo a;
  a.Diff.OrderInfo.emplace();
  models::OrderItem it;
  it.Id = "a";
  it.ItemType = "DONE";
  it.Num = 1000000;
  it.UserId = "u<1>";
  a.Diff.OrderInfo->OrderList.emplace_back(it);
  a.SyncAt = T("2024-05-01T10:00:00.5+08:00");
  a.Cover = true;
  a.RequestTimezone = "Asia/Shanghai";  // never on the wire
  EXPECT_EQ(json::Marshal(a),
            R"({"diff":{"update":[],"orderInfo":{"order":[{"id":"a","parent":"","deleted":false,"num":1000000,)"
            R"("itemType":"DONE","userId":"u\u003c1\u003e"}],"modifyAt":"0001-01-01T00:00:00Z"}},)"
            R"("syncAt":"2024-05-01T10:00:00.5+08:00","cover":true})");

  SyncInfo r;
  r.BusinessRetitlePredictionMissionIDs = {"m1"};
  // An absent order tree is written as null; a non-empty retitle list appears.
  EXPECT_EQ(json::Marshal(r),
            R"({"diff":{"update":[],"orderInfo":null},"syncAt":"0001-01-01T00:00:00Z","cover":false,)"
            R"("businessRetitlePredictionMissionIds":["m1"]})");
}

TEST(SyncWire, RequestBinding) {
  SyncInfo r;
  // Null entries stay in the update list but are not counted as present. The unknown key "extra"
  // is ignored.
  ASSERT_TRUE(json::Unmarshal(R"({"diff":{"update":[null,{"missionId":"m1"},null],)"
                              R"("orderInfo":{"order":[null,{"id":"m1","itemType":"DONE"}],)"
                              R"("modifyAt":"2024-05-01T10:00:00Z"}},"cover":true,)"
                              R"("businessRetitlePredictionMissionIds":["m1"],"extra":1})",
                              r)
                  .has_value());
  EXPECT_EQ(r.Diff.Update.size(), 3u);
  EXPECT_EQ(r.Diff.PresentUpdateCount(), 1u);
  ASSERT_TRUE(r.Diff.OrderInfo.has_value());
  EXPECT_EQ(r.Diff.OrderInfo->PresentCount(), 1u);
  EXPECT_EQ(r.Diff.OrderInfo->ModifyAt, T("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(r.SyncAt.IsZero());  // absent: a first exchange
  EXPECT_TRUE(r.Cover);
  EXPECT_THAT(r.BusinessRetitlePredictionMissionIDs, ::testing::ElementsAre("m1"));

  SyncInfo n;
  // A null update list binds as empty.
  ASSERT_TRUE(json::Unmarshal(R"({"diff":{"update":null,"orderInfo":null}})", n).has_value());
  EXPECT_TRUE(n.Diff.Update.empty());
  EXPECT_FALSE(n.Diff.OrderInfo.has_value());
}

TEST(SyncWire, UnstorableTimesAreRefusedWithTheirPath) {
  // Each error names the field by its dotted path, without array indices.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"syncAt":"9999-12-31T23:00:00Z"})", R"(json: time "9999-12-31T23:00:00Z" is out of range in field "syncAt")"},
      {R"({"diff":{"update":[null,{"completedAt":"0001-01-01T12:00:00Z"}]}})",
       R"(json: time "0001-01-01T12:00:00Z" is out of range in field "diff.update.completedAt")"},
      {R"({"diff":{"orderInfo":{"modifyAt":"9999-12-31T23:00:00Z"}}})",
       R"(json: time "9999-12-31T23:00:00Z" is out of range in field "diff.orderInfo.modifyAt")"},
  };
  for (const auto& [body, message] : cases) {
    SyncInfo r;
    auto st = json::Unmarshal(body, r);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().message(), message);
  }
  SyncInfo edge;
  // The latest time accepted near the top of the range.
  ASSERT_TRUE(json::Unmarshal(R"({"syncAt":"9999-12-30T23:59:59Z"})", edge).has_value());
  EXPECT_EQ(edge.SyncAt, T("9999-12-30T23:59:59Z"));
}

TEST(SyncWire, ErrorsRenderAsTheirOwnJSON) {
  const Error db("b", std::string(orm::kSQLiteError), orm::SQLiteCodes{1, 1, 0});
  // An error without SQLite codes renders as an empty object.
  EXPECT_EQ(ErrorsJSON({Error("a"), db}), R"([{},{"Code":1,"ExtendedCode":1,"SystemErrno":0}])");
}

// A syncer that keeps what it was asked and answers as told.
class RecordingSyncer final : public Syncer {
 public:
  // Keeps a copy of every request and answers with the given errors.
  SyncResult Do(const SyncInfo& request) override {
    requests.push_back(request);
    SyncResult r;
    r.answer.SyncAt = T("2024-06-01T00:00:00+08:00");
    r.answer.Diff.OrderInfo.emplace();
    r.errors = errors;
    return r;
  }
  std::vector<SyncInfo> requests;
  std::vector<Error> errors;
};

class SyncRouteTest : public db::dbtest::TempDBTest {
 protected:

  // The route behind a stand-in for the time-key check that sets "cover"
  // as given (nullopt: not at all).
  void Mount(std::shared_ptr<Manager> manager, std::optional<bool> context_cover, bool debug = false) {
    http::RouterGroup& g = router_->Group("/sync");
    g.Use([context_cover](http::Context& c) {
      if (context_cover) c.Set(std::string(middleware::kCoverKey), *context_cover);
      c.Next();
    });
    // users_ is this fixture's own time-key manager; the route keeps a pointer to it.
    RegisterRoute(g, RouteOptions{.manager = std::move(manager), .users = &users_, .debug = debug});
  }
  void MountRecording(std::optional<bool> context_cover) {
    recorder_ = std::make_shared<RecordingSyncer>();
    // The factory returns the same recorder for any uid.
    Mount(std::make_shared<Manager>([r = recorder_](const std::string&) { return r; }), context_cover);
  }

  http::Response Post(const std::string& body, const std::string& time_key = "", const std::string& user = "u1") {
    http::Request req;
    req.method = "POST";
    req.target = "/sync";
    req.body = body;
    req.headers = {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "d1"}, {"X-Zt-Timezone", " Asia/Tokyo "}};
    // The time key travels in the timeKey cookie only when one is given.
    if (!time_key.empty()) req.headers.push_back({"Cookie", "timeKey=" + time_key});
    return router_->Serve(std::move(req));
  }

  std::unique_ptr<http::Router> router_ = std::make_unique<http::Router>();
  user::Manager users_;
  std::shared_ptr<RecordingSyncer> recorder_;
};

// A cover exchange when the request was issued a new key, when its key is
// seen for the first time, or when the client asks; its "syncAt" is then
// replaced by the zero time.
TEST_F(SyncRouteTest, CoverDecision) {
  struct Case {
    const char* name;
    std::optional<bool> context_cover;
    bool key_known;
    bool request_cover;
    bool cover;
  };
  const std::vector<Case> cases = {
      {"incremental", false, true, false, false},
      {"no context value", std::nullopt, true, false, false},
      {"new key issued", true, true, false, true},
      {"key not seen before", false, false, false, true},
      {"client asks", false, true, true, true},
      {"all of them", true, false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router per case, since Mount adds another /sync group each time.
    router_ = std::make_unique<http::Router>();
    MountRecording(c.context_cover);
    // A distinct key per case, so one case's remembered key does not decide the next.
    const std::string key = middleware::generateTimekey("u1d1", 1'760'000'000 + n++);
    if (c.key_known) {
      // The first check returns false and remembers the key, making it known before the post.
      ASSERT_FALSE(users_.IsIntialized({"u1", "d1"}, key));  // now it is known
    }

    const std::string sent_at = "2024-05-01T10:00:00+08:00";
    http::Response r = Post(std::string(R"({"syncAt":")") + sent_at + R"(","cover":)" +
                                (c.request_cover ? "true" : "false") + "}",
                            key);
    ASSERT_EQ(r.status, 200) << r.body;
    SyncInfo answer;
    ASSERT_TRUE(json::Unmarshal(r.body, answer).has_value()) << r.body;
    EXPECT_EQ(answer.Cover, c.cover);
    ASSERT_EQ(recorder_->requests.size(), 1u);
    // A cover exchange replaces the sent syncAt with the zero time before the syncer sees it.
    EXPECT_EQ(recorder_->requests[0].SyncAt, c.cover ? timeutil::Time{} : T(sent_at));
    EXPECT_EQ(recorder_->requests[0].RequestTimezone, "Asia/Tokyo");
    // Whatever this exchange was, the key is known from now on.
    EXPECT_TRUE(users_.IsIntialized({"u1", "d1"}, key));
  }
}

TEST_F(SyncRouteTest, UnbindableBodyIs400WithoutAnExchange) {
  MountRecording(false);
  for (const char* body : {"", "not json", R"({"syncAt":"yesterday"})", R"({"diff":{"update":{}}})",
                           // Times no table could store.
                           R"({"syncAt":"9999-12-31T23:00:00Z"})",
                           R"({"diff":{"update":[{"missionId":"m1","modifyAt":"0001-01-01T12:00:00Z"}]}})",
                           R"({"diff":{"orderInfo":{"modifyAt":"0000-12-31T23:00:00-08:00"}}})"}) {
    SCOPED_TRACE(body);
    http::Response r = Post(body, "k");
    EXPECT_EQ(r.status, 400);
    // The body is "{}" in every case.
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_TRUE(recorder_->requests.empty());
}

TEST_F(SyncRouteTest, ExchangeErrorsAre500WithTheirList) {
  MountRecording(false);
  recorder_->errors = {Error("merge"), Error("read")};
  http::Response r = Post("{}", "k");
  EXPECT_EQ(r.status, 500);
  // Each error renders as its own JSON entry.
  EXPECT_EQ(r.body, "[{},{}]");
}

// A broken table behind the real syncer: 500, never a 200 without the rows.
TEST_F(SyncRouteTest, UnreadableChangesAre500) {
  // A real syncer with no predictor and an empty runner, so only the database is exercised.
  Mount(std::make_shared<Manager>(nullptr, AsyncRunner{}), false);
  // The same post succeeds before the table is broken.
  ASSERT_EQ(Post("{}", "k").status, 200);
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->get().Exec("ALTER TABLE missions RENAME TO missions_away").has_value());
  }
  ::testing::internal::CaptureStderr();
  http::Response r = Post("{}", "k");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  // One entry: the database error as its own JSON.
  EXPECT_THAT(r.body, ::testing::StartsWith(R"([{"Code":1,)"));
  EXPECT_THAT(r.body, ::testing::EndsWith("}]"));
}

// Debug builds keep exchanges that carry changes, as bound (cover: zero
// "syncAt") and as answered.
TEST_F(SyncRouteTest, DebugCapture) {
  struct Case {
    const char* name;
    bool debug;
    std::string body;
    bool captured;
  };
  const std::string tree = R"({"diff":{"orderInfo":{"order":[{"id":"m1"}],"modifyAt":"2024-05-01T10:00:00Z"}},)"
                           R"("syncAt":"2024-05-01T10:00:00+08:00"})";
  const std::vector<Case> cases = {
      {"tree", true, tree, true},
      {"mission, tree of nulls",
       true,
       R"({"diff":{"update":[{"missionId":"m2"}],"orderInfo":{"order":[null]}}})",
       true},
      {"missions without a tree", true, R"({"diff":{"update":[{"missionId":"m3"}]}})", false},
      {"tree of nulls only", true, R"({"diff":{"orderInfo":{"order":[null]}}})", false},
      {"release build", false, tree, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lease = db::DB();
      ASSERT_TRUE(lease.has_value());
      // Clears the captures left by earlier cases.
      ASSERT_TRUE(lease->get().Exec("DELETE FROM debug_syncs").has_value());
    }
    router_ = std::make_unique<http::Router>();
    // The middleware sets cover, so a captured request shows the zero syncAt.
    Mount(std::make_shared<Manager>(nullptr, AsyncRunner{}), true, c.debug);
    ::testing::internal::CaptureStderr();
    http::Response r = Post(c.body, "k");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, 200) << r.body;
    auto rows = debug::loadAllSyncInfo(&db::DB, {"u1", "d1"});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), c.captured ? 1u : 0u);
    // The log line appears exactly when a row is stored.
    EXPECT_EQ(logged.find("debug save ing") != std::string::npos, c.captured);
    if (!c.captured || rows->empty()) continue;
    const models::DebugSync& d = rows->front();
    EXPECT_EQ(d.DeviceId, "d1");
    EXPECT_THAT(d.Request, HasSubstr(R"("syncAt":"0001-01-01T00:00:00Z")"));
    // The stored answer is byte for byte the body that was served.
    EXPECT_EQ(d.Response, r.body);
  }
}

// Start-up logs the error as its fatal line and ends the process.
TEST_F(SyncRouteTest, RegistrationFailsWhenTimeKeysDoNotLoad) {
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // Without this table the time keys cannot load.
    ASSERT_TRUE(lease->get().Exec("ALTER TABLE user_infos RENAME TO user_infos_away").has_value());
  }
  http::Router router;
  Status st = RegisterHttp(router.Group("/sync"), Options{});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("new usermanager no such table: user_infos"));
  http::Request req;
  req.method = "POST";
  req.target = "/sync";
  req.body = "{}";
  // No route was registered, so the router answers 404.
  EXPECT_EQ(router.Serve(std::move(req)).status, 404);
}

}  // namespace
}  // namespace taskwren::syc
