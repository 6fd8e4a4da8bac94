// Text search against the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// User u1's headers; no timezone header is sent.
const Headers kU1 = {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}};

// Builds two INSERT statements by plain concatenation, so arguments must not contain single
// quotes. Every row gets the same fixed created/updated stamp and an order item with num 1000000.
// item_deleted sets the item's deleted flag.
std::string MissionSQL(const std::string& id, const std::string& user, const std::string& title,
                       const std::string& content, const std::string& modify_at, bool item_deleted = false) {
  const std::string now = "'2026-03-10 10:00:00+08:00'";
  return "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, modify_at, created_at, "
         "updated_at) VALUES ('" + id + "', '" + user + "', '" + title + "', '" + content + "', '" + modify_at +
         "', " + now + ", " + now + ");"
         "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) VALUES ('" +
         id + "', '', " + (item_deleted ? "1" : "0") + ", 1000000, 'NOT_DONE', '" + user + "', " + now + ", " + now +
         ");";
}

// "id:score" of each hit, in order.
std::vector<std::string> Hits(const std::string& body) {
  // The lazy .*? stops at the first "text_score" after each missionId. FindAndConsume moves past
  // every match, so hits come out once each, in body order. Scores stay as the body's text, e.g.
  // "4".
  std::vector<std::string> out;
  static const RE2 hit(R"re("mission":\{"missionId":"([^"]+)".*?"text_score":([0-9.eE+-]+)\})re");
  re2::StringPiece in(body);
  std::string id, score;
  while (RE2::FindAndConsume(&in, hit, &id, &score)) out.push_back(id + ":" + score);
  return out;
}

class SearchE2E : public ::testing::Test {
 protected:
  // One server and one seeded database serve the whole suite. t7's order item is deleted and t8
  // belongs to u2, so u1's searches must miss both. t5 and t6 differ only in the literal "%".
  static void SetUpTestSuite() {
    ServerOptions o;
    o.env = {{"TZ", "Asia/Shanghai"}};
    server_ = new Server(o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
    const std::string db = server_->dbpath() + "taskwren.db";
    Sqlite(db, MissionSQL("t1", "u1", "Quarterly report", "", "2026-03-02 10:00:00+08:00") +
                   MissionSQL("t2", "u1", "REPORT", "", "2026-03-01 10:00:00+08:00") +
                   MissionSQL("t3", "u1", "Notes", "send the report", "2026-03-05 10:00:00+08:00") +
                   MissionSQL("t4", "u1", "Weekly report", "", "2026-03-03 10:00:00+08:00") +
                   MissionSQL("t5", "u1", "Raise 50%", "", "2026-03-01 10:00:00+08:00") +
                   MissionSQL("t6", "u1", "Raise 500", "", "2026-03-01 10:00:00+08:00") +
                   MissionSQL("t7", "u1", "report gone", "", "2026-03-01 10:00:00+08:00", true) +
                   MissionSQL("t8", "u2", "report", "", "2026-03-01 10:00:00+08:00") +
                   MissionSQL("t9", "u1", "下周交报告", "报告草稿", "2026-03-01 10:00:00+08:00"));
  }
  // Pairs with the new in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* SearchE2E::server_ = nullptr;

TEST_F(SearchE2E, RankedHitsOnBothRoutes) {
  // Padded query, and "vector" mode asked for, yet mode_used is "text". The exact title REPORT
  // scores 4, titles containing the word score 3, and content only scores 2. Tied t4 comes before
  // t1, and t4 has the later modify_at.
  auto wrapped = server_->PostJSON("/search", R"({"query":" Report ","mode":"vector"})", kU1);
  ASSERT_EQ(wrapped.status, 200) << wrapped.body;
  EXPECT_THAT(wrapped.body, ::testing::StartsWith(R"({"mode_used":"text","results":[{"mission":{"missionId":"t2")"));
  EXPECT_THAT(Hits(wrapped.body), ::testing::ElementsAre("t2:4", "t4:3", "t1:3", "t3:2"));
  EXPECT_THAT(wrapped.body, ::testing::HasSubstr(R"("chunk_index":0,"text":"send the report","score":0,"text_score":2})"));

  // /rag/search answers a bare array, and limit 2 keeps the top two hits.
  auto bare = server_->PostJSON("/rag/search", R"({"query":"report","limit":2})", kU1);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.body.front(), '[');
  EXPECT_THAT(Hits(bare.body), ::testing::ElementsAre("t2:4", "t4:3"));

  // "%" is matched literally, so "Raise 500" is not a hit.
  auto percent = server_->PostJSON("/search", R"({"query":"50%"})", kU1);
  EXPECT_THAT(Hits(percent.body), ::testing::ElementsAre("t5:3"));
  // An empty query is refused with 500 even when keywords are given.
  auto chinese = server_->PostJSON("/search", R"({"query":"","keywords":["x"]})", kU1);
  EXPECT_EQ(chinese.status, 500);
  // A whitespace-only query with keywords searches by the keywords; only t9 holds this one.
  auto keywords = server_->PostJSON("/rag/search", R"({"query":"  ","keywords":["报告"]})", kU1);
  EXPECT_THAT(Hits(keywords.body), ::testing::ElementsAre("t9:3"));
}

// An empty want leaves the body unchecked. Whitespace-only queries answer an empty result, but an
// empty or missing query, or a body that is not JSON, answers 500.
TEST_F(SearchE2E, EmptyAndRefusedRequests) {
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  } cases[] = {
      {"/search", R"({"query":"nothing matches this"})", 200, R"({"mode_used":"text","results":[]})"},
      {"/search", R"({"query":"   "})", 200, R"({"mode_used":"text","results":[]})"},
      {"/rag/search", R"({"query":"   "})", 200, "[]"},
      {"/rag/search", R"({"query":"nothing matches this"})", 200, "[]"},
      {"/search", R"({"keywords":["report"]})", 500, ""},
      {"/rag/search", R"({"query":""})", 500, ""},
      {"/search", "not json", 500, ""},
  };
  for (const auto& c : cases) {
    auto r = server_->PostJSON(c.path, c.body, kU1);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.path << " " << c.body;
    }
  }
  // Another user sees only their own.
  auto other = server_->PostJSON("/search", R"({"query":"report"})", {{"X-Zt-User-Id", "u2"}});
  EXPECT_THAT(Hits(other.body), ::testing::ElementsAre("t8:4"));
}

}  // namespace
}  // namespace taskwren::e2e
