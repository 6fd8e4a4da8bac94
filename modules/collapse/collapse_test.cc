#include "modules/collapse/collapse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "modules/db/db.h"

namespace taskwren::collapse {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kEmptyRecord =
    R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z","DeletedAt":null,"collapse":""})";

class CollapseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/collapse_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto db = db::InitDB(dir_);
    ASSERT_TRUE(db) << db.error().message();
    RegisterHttp(router_.Group("/collapse"));
  }
  void TearDown() override {
    (void)db::CloseDB();
    std::filesystem::remove_all(dir_);
  }

  http::Response Get(const std::string& user, const std::string& device) {
    http::Request req;
    req.target = "/collapse";
    req.headers = {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", device}};
    return router_.Serve(std::move(req));
  }
  http::Response Post(const std::string& user, const std::string& device, std::string body) {
    http::Request req;
    req.method = "POST";
    req.target = "/collapse";
    req.headers = {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", device}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return router_.Serve(std::move(req));
  }
  // The stored text of the device's collapse state, "" when none.
  std::string Stored(const std::string& user, const std::string& device) {
    auto r = Get(user, device);
    EXPECT_EQ(r.status, 200);
    std::string text;
    EXPECT_TRUE(RE2::PartialMatch(r.body, R"re("collapse":"([^"]*)"\}$)re", &text)) << r.body;
    return text;
  }
  int64_t Rows() {
    auto lease = db::DB();
    EXPECT_TRUE(lease);
    auto n = (*lease)->Model<models::CollapseInfo>().Unscoped().Count();
    return n.value_or(-1);
  }

  std::string dir_;
  http::Router router_;
};

TEST_F(CollapseTest, EmptyRecordBeforeAnySave) {
  auto r = Get("u1", "d1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, kEmptyRecord);
  EXPECT_EQ(Rows(), 0) << "reading stores nothing";
}

TEST_F(CollapseTest, SaveThenRead) {
  auto saved = Post("u1", "d1", R"({"collapse":"[\"a\",\"b\"]"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"msg":"ok"})");
  auto r = Get("u1", "d1");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(RE2::FullMatch(r.body,
                             R"re(\{"ID":1,"CreatedAt":"\d{4}-[^"]+","UpdatedAt":"[^"]+","DeletedAt":null,)re"
                             R"re("collapse":"\[\\"a\\",\\"b\\"\]"\})re"))
      << r.body;
  EXPECT_EQ(r.body.find("0001-01-01"), std::string::npos) << r.body;
}

TEST_F(CollapseTest, ServerOwnedFieldsInTheBodyAreIgnored) {
  // A client-chosen id at the top of the range would exhaust the id
  // sequence for every user; row times and soft deletion are the server's.
  constexpr const char* kForged =
      R"({"ID":9223372036854775807,"CreatedAt":"2000-01-01T00:00:00Z",)"
      R"("DeletedAt":"2000-01-01T00:00:00Z","collapse":"x"})";
  ASSERT_EQ(Post("u1", "d1", kForged).status, 200);
  ASSERT_EQ(Post("u1", "d2", R"({"collapse":"y"})").status, 200) << "later inserts still work";
  ASSERT_EQ(Post("u1", "d1", kForged).status, 200) << "and so do updates";
  auto r = Get("u1", "d1");
  EXPECT_TRUE(RE2::PartialMatch(r.body, R"re(^\{"ID":1,)re")) << r.body;
  EXPECT_EQ(r.body.find("2000-01-01"), std::string::npos) << r.body;
  EXPECT_EQ(Stored("u1", "d1"), "x");
  EXPECT_EQ(Stored("u1", "d2"), "y");
  EXPECT_EQ(Rows(), 2);
}

TEST_F(CollapseTest, DevicesAndUsersKeepSeparateTexts) {
  ASSERT_EQ(Post("u1", "d1", R"({"collapse":"one"})").status, 200);
  ASSERT_EQ(Post("u1", "d2", R"({"collapse":"two"})").status, 200);
  ASSERT_EQ(Post("u2", "d1", R"({"collapse":"other user"})").status, 200);
  EXPECT_EQ(Stored("u1", "d1"), "one");
  EXPECT_EQ(Stored("u1", "d2"), "two");
  EXPECT_EQ(Stored("u2", "d1"), "other user");
  EXPECT_EQ(Stored("u2", "d2"), "");
  EXPECT_EQ(Rows(), 3);

  ASSERT_EQ(Post("u1", "d1", R"({"collapse":"one, changed"})").status, 200);
  EXPECT_EQ(Stored("u1", "d1"), "one, changed");
  EXPECT_EQ(Stored("u1", "d2"), "two");
  EXPECT_EQ(Rows(), 3) << "a second save updates the row";
}

TEST_F(CollapseTest, EmptyTextKeepsTheEarlierOneButTouchesTheRow) {
  ASSERT_EQ(Post("u1", "d1", R"({"collapse":"kept"})").status, 200);
  std::string before = Get("u1", "d1").body;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const char* body : {R"({"collapse":""})", "{}", R"({"collapse":null})"}) {
    ASSERT_EQ(Post("u1", "d1", body).status, 200) << body;
    EXPECT_EQ(Stored("u1", "d1"), "kept") << body;
  }
  std::string updated_before, updated_after;
  ASSERT_TRUE(RE2::PartialMatch(before, R"re("UpdatedAt":"([^"]+)")re", &updated_before));
  ASSERT_TRUE(RE2::PartialMatch(Get("u1", "d1").body, R"re("UpdatedAt":"([^"]+)")re", &updated_after));
  EXPECT_NE(updated_before, updated_after) << "the update time is renewed";
  EXPECT_EQ(Rows(), 1);
}

TEST_F(CollapseTest, UnbindableBodyAnswers400AndStoresNothing) {
  for (const char* body : {"not json", "", R"({"collapse":5})", "[1,2]", R"({"collapse":"x")"}) {
    auto r = Post("u1", "d1", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{}") << body;
  }
  EXPECT_EQ(Rows(), 0);
}

TEST_F(CollapseTest, DatabaseFailuresAnswer500) {
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec("DROP TABLE collapse_infos"));
  }
  auto r = Get("u1", "d1");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr(R"("Code":1)"));

  ::testing::internal::CaptureStderr();
  auto saved = Post("u1", "d1", R"({"collapse":"x"})");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved.status, 500);
  EXPECT_THAT(err, HasSubstr("SaveCollapse - Error: u1, d1, no such table: collapse_infos"));
}

// A service that always fails: the handlers answer 500 and stop the chain.
class FailingService : public CollapseService {
 public:
  Result<models::CollapseInfo> GetCollpase(const models::DeviceKey&) override { return Fail("boom"); }
  Status SaveCollapse(const models::DeviceKey& key, models::CollapseInfo info) override {
    seen_user = key.UserId;
    seen_text = info.CollapseStatus;
    return Fail("boom");
  }
  std::string seen_user, seen_text;
};

TEST(CollapseHttp, ServiceFailureStopsTheChain) {
  auto service = std::make_shared<FailingService>();
  http::Router r;
  bool aborted = false;
  r.Use([&](http::Context& c) {
    c.Next();
    aborted = c.IsAborted();
  });
  RegisterHttp(r.Group("/collapse"), service);
  http::Request get;
  get.target = "/collapse";
  auto resp = r.Serve(get);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{}");
  EXPECT_TRUE(aborted);

  http::Request post;
  post.method = "POST";
  post.target = "/collapse";
  post.headers = {{"X-Zt-User-Id", "u9"}};
  post.body = R"({"COLLAPSE":"case-insensitive key"})";
  resp = r.Serve(post);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(service->seen_user, "u9");
  EXPECT_EQ(service->seen_text, "case-insensitive key");
}

// The service reads and writes through the database it was given.
TEST(CollapseService, UsesTheGivenDatabase) {
  int calls = 0;
  auto svc = NewCollapseService([&]() -> Result<db::Lease> {
    ++calls;
    return Fail("database down");
  });
  auto got = svc->GetCollpase(models::DeviceKey{"u1", "d1"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "database down");
  auto st = svc->SaveCollapse(models::DeviceKey{"u1", "d1"}, models::CollapseInfo{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "database down");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace taskwren::collapse
