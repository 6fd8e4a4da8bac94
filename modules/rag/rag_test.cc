/*
 * Tests the mission text search at three levels: the pure helpers (LIKE escaping, choice of query
 * text, request normalisation), the manager's Search and SearchTasks against a temporary database
 * seeded with one user's missions, and the two HTTP routes served through a real router. The
 * SearchTest fixture seeds rows that pin down each score, the literal treatment of LIKE wildcards,
 * case folding, ordering by instant, and each way a mission drops out of the results. Hits reduces
 * an answer to "id:score" strings so that a whole ranking compares in one assertion. The
 * replacement hooks and a null database function check the wiring without running SQL.
 */
#include "modules/rag/rag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "libs/http/router.h"
#include "libs/json/json.h"
#include "modules/db/test_util.h"

namespace taskwren::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Each backslash, '%' and '_' gains one leading backslash and every other byte passes through; the
// three characters backslash, percent, underscore become six.
TEST(EscapeLikePattern, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain 中文", "plain 中文"},
      {"50%", "50\\%"},
      {"a_b", "a\\_b"},
      {"C:\\dir", "C:\\\\dir"},
      {"\\%_", "\\\\\\%\\_"},
      {"[x]*?", "[x]*?"},  // not special to LIKE
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLikePattern(c.in), c.want) << c.in;
}

// A query that is blank after trimming falls back to the keywords. The cases show that trimming
// also strips U+3000 and U+00A0, and that " a" and "b " join to " a b " and then trim to "a b".
TEST(PrimaryQueryText, QueryThenKeywords) {
  struct Case {
    std::string query;
    std::vector<std::string> keywords;
    std::string want;
  } cases[] = {
      {"  Report ", {"x"}, "Report"},
      {"\u3000买菜\u00a0", {}, "买菜"},
      {"   ", {"a", "b"}, "a b"},
      {"", {" a", "b "}, "a b"},
      {"   ", {}, ""},
      {"", {" ", ""}, ""},
  };
  for (const auto& c : cases) {
    SearchRequest req{.Query = c.query, .Keywords = c.keywords};
    EXPECT_EQ(primaryQueryText(req), c.want) << c.query;
  }
}

// Every mode comes out as "text"; a negative limit becomes 20 and a zero TopN becomes 10, while
// positive values pass through unchanged, even a limit of 1000.
TEST(NormalizeSearchRequest, DefaultsAndMode) {
  SearchRequest req{.Query = "x", .Mode = "vector", .Limit = -3, .TopN = 0};
  normalizeSearchRequest(req);
  EXPECT_EQ(req.Mode, "text");
  EXPECT_EQ(req.Limit, 20);
  EXPECT_EQ(req.TopN, 10);
  SearchRequest kept{.Query = "x", .Mode = "hybrid", .Limit = 1000, .TopN = 3};
  normalizeSearchRequest(kept);
  EXPECT_EQ(kept.Mode, "text");
  EXPECT_EQ(kept.Limit, 1000);
  EXPECT_EQ(kept.TopN, 3);
}

// One user's missions covering every rank, the wildcard characters and the
// ways a mission stops being live.
class SearchTest : public db::dbtest::TempDBTest {
 protected:
  void SetUp() override {
    TempDBTest::SetUp();
    // id, user, title, content, modify_at
    Add("t01", "u1", "Report", "", "2026-03-01 10:00:00+08:00");
    // t01 and t02 both score 4 and share modify_at, so only the id order puts t01 first.
    Add("t02", "u1", "REPORT", "", "2026-03-01 10:00:00+08:00");  // ties t01 on time: id decides
    Add("t03", "u1", "Weekly report draft", "", "2026-03-03 10:00:00+08:00");
    Add("t04", "u1", "Quarterly report", "", "2026-03-02 10:00:00+08:00");
    Add("t05", "u1", "Notes", "see the Report", "2026-03-09 10:00:00+08:00");
    Add("t06", "u1", "Budget 50%", "", "2026-03-01 10:00:00+08:00");
    Add("t07", "u1", "Budget 500", "", "2026-03-01 10:00:00+08:00");
    Add("t08", "u1", "a_b plan", "", "2026-03-01 10:00:00+08:00");
    Add("t09", "u1", "axb plan", "", "2026-03-01 10:00:00+08:00");
    Add("t10", "u1", "C:\\dir", "", "2026-03-01 10:00:00+08:00");
    Add("t11", "u1", "买菜", "去超市买菜", "2026-03-01 10:00:00+08:00");
    Add("t12", "u1", "äpfel", "", "2026-03-01 10:00:00+08:00");
    Add("t13", "u1", "Äpfel kaufen", "", "2026-03-01 10:00:00+08:00");
    // Same wall-clock text, different offsets: t15 is the later instant
    // although its text sorts first.
    Add("t14", "u1", "zone a", "", "2026-03-01 10:00:00+08:00");
    // 09:00 at +00:00 is 17:00 at +08:00, later than t14's 10:00 at +08:00, so only an ordering by
    // instant puts t15 first.
    Add("t15", "u1", "zone b", "", "2026-03-01 09:00:00+00:00");
    // Never found.
    Add("x01", "u1", "report deleted item", "", "2026-03-01 10:00:00+08:00", /*item_deleted=*/true);
    Add("x02", "u1", "report soft deleted", "", "2026-03-01 10:00:00+08:00", false, /*soft_deleted=*/true);
    Add("x03", "u2", "report", "", "2026-03-01 10:00:00+08:00");
    Add("x04", "u1", "report foreign item", "", "2026-03-01 10:00:00+08:00", false, false, /*item_user=*/"u2");
    Add("x05", "u1", "report item gone", "", "2026-03-01 10:00:00+08:00", false, false, "", /*item_soft=*/true);
  }

  // Each mission gets an order_items row with the same id, since the search only keeps missions
  // whose order item is live and the user's own.
  void Add(const std::string& id, const std::string& user, const std::string& title, const std::string& content,
           const std::string& modify_at, bool item_deleted = false, bool soft_deleted = false,
           std::string item_user = "", bool item_soft = false) {
    // An empty item_user gives the order item to the mission's own user.
    if (item_user.empty()) item_user = user;
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    const char* now = "2026-03-10 10:00:00+08:00";
    // deleted_at stays NULL unless soft_deleted, in which case it is set to the fixed now time.
    auto st = lease->get().Exec(
        "INSERT INTO missions (mission_id, user_id, mission_title, mission_content, modify_at, created_at, "
        "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, user, title, content, modify_at, now, now, soft_deleted ? orm::Arg(now) : orm::Arg(nullptr));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st = lease->get().Exec(
        "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at, deleted_at) "
        "VALUES (?, '', ?, 1000000, 'NOT_DONE', ?, ?, ?, ?)",
        id, item_deleted, item_user, now, now, item_soft ? orm::Arg(now) : orm::Arg(nullptr));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // "id:score" per hit, in answer order.
  std::vector<std::string> Hits(std::string query, std::vector<std::string> keywords = {}, int64_t limit = 0) {
    // A fresh manager on the default database function each call, so rows added after SetUp, as in
    // DefaultLimitIsTwenty, are seen.
    auto m = NewRagManager();
    SearchRequest req{.Query = std::move(query), .Keywords = std::move(keywords), .Limit = limit};
    auto hits = m->Search("u1", &req);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    std::vector<std::string> out;
    if (!hits) return out;
    for (const auto& h : *hits) {
      // Text search sets Text to the mission content and leaves ChunkIndex and Score at zero; only
      // TextScore varies between hits.
      EXPECT_EQ(h.Text, h.Mission.MissionContent);
      EXPECT_EQ(h.ChunkIndex, 0);
      EXPECT_EQ(h.Score, 0);
      out.push_back(h.Mission.MissionId + ":" + std::to_string(static_cast<int>(h.TextScore)));
    }
    return out;
  }
};

// Scores: 4 for an exact title, 3 for a title containing the term, 2 for content only. A limit of
// 0 is normalised to 20 and 1000 is kept, so both return all five. The "%" and "_" cases each
// match one row only because they are escaped; unescaped they would match every row.
TEST_F(SearchTest, RanksAndMatches) {
  struct Case {
    std::string query;
    std::vector<std::string> keywords;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      // Exact titles (ASCII case ignored) first, then titles containing the
      // term, then contents; newest first within a score, then the id.
      {"report", {}, 0, {"t01:4", "t02:4", "t03:3", "t04:3", "t05:2"}},
      {"  Report  ", {}, 0, {"t01:4", "t02:4", "t03:3", "t04:3", "t05:2"}},
      {"report", {}, 3, {"t01:4", "t02:4", "t03:3"}},
      {"report", {}, 1000, {"t01:4", "t02:4", "t03:3", "t04:3", "t05:2"}},
      // Wildcards are literal.
      {"50%", {}, 0, {"t06:3"}},
      {"a_b", {}, 0, {"t08:3"}},
      {"\\", {}, 0, {"t10:3"}},
      {"%", {}, 0, {"t06:3"}},
      {"_", {}, 0, {"t08:3"}},
      {"买菜", {}, 0, {"t11:4"}},
      {"超市", {}, 0, {"t11:2"}},
      // The term folds fully; stored text folds ASCII only.
      {"ÄPFEL", {}, 0, {"t12:4"}},
      {"äpfel", {}, 0, {"t12:4"}},
      // Later instant first whatever the offsets' texts.
      {"zone", {}, 0, {"t15:3", "t14:3"}},
      // Blank query: the keywords.
      {"   ", {"Budget", "50%"}, 0, {"t06:4"}},
      {"", {"a_b"}, 0, {"t08:3"}},
      {"   ", {}, 0, {}},
      {"nothing like this", {}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Hits(c.query, c.keywords, c.limit), ElementsAreArray(c.want)) << "query " << c.query;
  }
}

// The 25 missions are m00 to m24, all scoring 4 on "many"; a limit of 0 becomes the default of 20,
// while an explicit 25 returns every row.
TEST_F(SearchTest, DefaultLimitIsTwenty) {
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", i);
    Add(id, "u1", "many", "", "2026-03-01 10:00:00+08:00");
  }
  EXPECT_EQ(Hits("many", {}, 0).size(), 20u);
  EXPECT_EQ(Hits("many", {}, 25).size(), 25u);
}

TEST_F(SearchTest, ReplacementsAndNoDatabase) {
  // With no database function a search succeeds with no hits, but a null request fails before that
  // point.
  RagManager none(RagOptions{.database = nullptr});
  SearchRequest req{.Query = "report"};
  auto hits = none.Search("u1", &req);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  EXPECT_FALSE(none.Search("u1", nullptr).has_value());
  EXPECT_EQ(none.SearchTasks("u1", nullptr).error().message(), "search request is nil");

  // The text search gets the trimmed text and the normalised limit; its
  // hits are cut to the limit.
  RagManager m(RagOptions{});
  std::string seen;
  int64_t seen_limit = 0;
  m.textSearchFn = [&](const std::string&, std::string_view text, int64_t limit) -> Result<std::vector<SearchResult>> {
    seen = text;
    seen_limit = limit;
    // Five empty hits come back and Search cuts them to the normalised limit of 2.
    return std::vector<SearchResult>(5);
  };
  SearchRequest two{.Query = " a ", .Limit = 2};
  auto cut = m.Search("u1", &two);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 2u);
  EXPECT_EQ(seen, "a");
  EXPECT_EQ(seen_limit, 2);

  m.textSearchFn = [](const std::string&, std::string_view, int64_t) -> Result<std::vector<SearchResult>> {
    // The replacement's error comes out of SearchTasks unwrapped.
    return Fail("boom");
  };
  SearchRequest failing{.Query = "a"};
  EXPECT_EQ(m.SearchTasks("u1", &failing).error().message(), "boom");
}

TEST_F(SearchTest, FailedQueryIsWrapped) {
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  // Dropping order_items makes the ranking statement fail at run time.
  ASSERT_TRUE(lease->get().Exec("DROP TABLE order_items").has_value());
  // The lease is given back before the search, which takes a lease of its own.
  lease->Release();
  SearchRequest req{.Query = "report"};
  auto hits = NewRagManager()->Search("u1", &req);
  ASSERT_FALSE(hits.has_value());
  EXPECT_THAT(hits.error().message(), HasSubstr("failed to search missions by sqlite text: "));
}

class SearchRoutesTest : public SearchTest {
 protected:
  // The router is built once per test, with both groups on one manager; the X-Zt-User-Id header
  // carries the user.
  http::Response Post(const std::string& path, const std::string& body) {
    if (!router_) {
      router_ = std::make_unique<http::Router>();
      auto m = NewRagManager();
      m->Register(router_->Group("/rag"));
      m->RegisterTaskSearch(router_->Group("/search"));
    }
    http::Request req;
    req.method = "POST";
    req.target = path;
    req.headers = {{"X-Zt-User-Id", "u1"}, {"Content-Type", "application/json"}};
    req.body = body;
    return router_->Serve(std::move(req));
  }
  std::unique_ptr<http::Router> router_;
};

// A blank query answers 200 with no hits on either route, and the mode is reported as "text"
// whatever was asked. An absent or empty query answers 500 with "{}" even when the keywords would
// match, unlike the blank query. Malformed JSON and a fractional limit also answer 500.
TEST_F(SearchRoutesTest, Answers) {
  struct Case {
    std::string path, body;
    int status;
    std::string want;  // whole body, or "" to skip
  } cases[] = {
      {"/rag/search", R"({"query":"   "})", 200, "[]"},
      {"/search", R"({"query":"   "})", 200, R"({"mode_used":"text","results":[]})"},
      {"/search", R"({"query":"nothing like this","mode":"vector"})", 200, R"({"mode_used":"text","results":[]})"},
      {"/rag/search", R"({"keywords":["report"]})", 500, "{}"},
      {"/search", R"({"query":"","keywords":["report"]})", 500, "{}"},
      {"/search", "not json", 500, ""},
      {"/search", R"({"query":"a","limit":1.5})", 500, ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.path << " " << c.body;
    }
  }
}

TEST_F(SearchRoutesTest, HitsOnTheWire) {
  auto bare = Post("/rag/search", R"({"query":"买菜"})");
  ASSERT_EQ(bare.status, 200);
  // Field order on the wire is fixed. The check that "E0" is absent keeps numbers such as the zero
  // score out of exponent form.
  EXPECT_THAT(bare.body, HasSubstr(R"("chunk_index":0,"text":"去超市买菜","score":0,"text_score":4})"));
  EXPECT_EQ(bare.body.find("E0"), std::string::npos);
  auto v = json::Parse(bare.body);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_array());
  ASSERT_EQ(v->as_array().size(), 1u);
  EXPECT_EQ(v->as_array()[0].as_object().at("mission").as_object().at("missionId").as_string(), "t11");

  // A limit of 2 keeps only the two exact-title hits, t01 then t02, out of the five "report" hits.
  auto wrapped = Post("/search", R"({"query":"report","limit":2,"mode":"hybrid"})");
  ASSERT_EQ(wrapped.status, 200);
  auto w = json::Parse(wrapped.body);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->as_object().at("mode_used").as_string(), "text");
  const auto& results = w->as_object().at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].as_object().at("mission").as_object().at("missionId").as_string(), "t01");
  EXPECT_EQ(results[1].as_object().at("mission").as_object().at("missionId").as_string(), "t02");
  EXPECT_THAT(wrapped.body, HasSubstr(R"("text_score":4})"));
}

}  // namespace
}  // namespace taskwren::rag
