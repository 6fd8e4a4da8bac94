// The running service's SQLite as an agent meets it through query_sql.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Agent {
 public:
  explicit Agent(const Server& s) : server_(s) {}

  bool Initialize() {
    Response r = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    session_ = r.Header("Mcp-Session-Id");
    return r.status == 200 && !session_.empty() &&
           post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status == 202;
  }

  // The tool result of one query_sql call.
  boost::json::value QuerySQL(const std::string& sql) const {
    boost::json::object args{{"sql", sql}};
    Response r = post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"query_sql","arguments":)" +
                      json::Marshal(boost::json::value(args)) + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v && v->is_object() && v->as_object().contains("result") ? v->at("result") : boost::json::value();
  }

 private:
  Response post(const std::string& body) const {
    Headers h = {{"Accept", "application/json, text/event-stream"}, {"X-Zt-User-Id", "u1"}};
    if (!session_.empty()) h.push_back({"Mcp-Session-Id", session_});
    return server_.PostJSON("/mcp", body, h);
  }

  const Server& server_;
  std::string session_;
};

TEST(SqliteEngineE2E, AgentsSeeTheBuildsVersionAndFunctions) {
  Server s;
  ASSERT_TRUE(s.WaitReady());
  Agent a(s);
  ASSERT_TRUE(a.Initialize());
  boost::json::value r = a.QuerySQL(
      "SELECT sqlite_version() AS v, concat_ws('-', 'a', 'b') AS c, unhex('6f6b') AS u, "
      "(SELECT string_agg(value, ',' ORDER BY value DESC) FROM json_each('[1,3,2]')) AS s WHERE @uid IS NOT NULL");
  ASSERT_TRUE(r.is_object()) << json::Marshal(r);
  ASSERT_FALSE(r.as_object().contains("isError")) << json::Marshal(r);
  EXPECT_EQ(json::Marshal(r.at("structuredContent").at("data").at("rows")),
            R"([{"c":"a-b","s":"3,2,1","u":"ok","v":"3.45.1"}])");
}

// The time budget cannot stop work inside one function call; such a call
// must give up on its own at the connection's length limit, long before
// the budget, and several at once still within it.
TEST(SqliteEngineE2E, HugeValuesAnswerWithinTheBudget) {
  Server s;
  ASSERT_TRUE(s.WaitReady());
  Agent a(s);
  ASSERT_TRUE(a.Initialize());
  const std::string sql = "SELECT length(printf('%.*c', 2000000000, 'x')) AS n WHERE @uid IS NOT NULL";
  const auto budget = std::chrono::seconds(3);
  auto call = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    boost::json::value r = a.QuerySQL(sql);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.is_object() && !r.as_object().contains("isError")) << json::Marshal(r);
    if (r.is_object() && r.as_object().contains("structuredContent")) {
      EXPECT_EQ(json::Marshal(r.at("structuredContent").at("data").at("rows")), R"([{"n":null}])");
    }
    return took;
  };
  EXPECT_LT(call(), budget / 3) << "alone";
  std::vector<std::future<std::chrono::steady_clock::duration>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, call));
  for (auto& f : calls) EXPECT_LT(f.get(), budget) << "eight at once";
}

// Functions whose built-in cost grows with the product of two lengths end
// within the budget (3 s and a little), with the right answer or an error.
TEST(SqliteEngineE2E, OneFunctionCallEndsWithinTheBudget) {
  Server s;
  ASSERT_TRUE(s.WaitReady());
  Agent a(s);
  ASSERT_TRUE(a.Initialize());
  auto a_n = [](int n) { return "printf('%.*c', " + std::to_string(n) + ", 'a')"; };
  auto stacked = [&](int n) {
    std::string e = "0";
    for (int i = 0; i < n; ++i) e += " + length(upper(hex(" + a_n(4000000 + i) + ")))";
    return e;
  };
  struct Case {
    std::string name, expr;
    std::string rows;   // the rows' JSON, or
    std::string error;  // a part of the error result's text
  };
  const std::vector<Case> cases = {
      {"instr of 1.2M and 600k", "instr(" + a_n(1200000) + ", " + a_n(600000) + " || 'b')", R"([{"v":0}])", ""},
      {"instr found late", "instr(" + a_n(6000000) + " || 'b', " + a_n(3000000) + " || 'b')", R"([{"v":3000001}])",
       ""},
      // printf gives NULL past the connection's length limit.
      {"instr past the length limit", "instr(" + a_n(30000000) + ", " + a_n(15000000) + " || 'b')",
       R"([{"v":null}])", ""},
      {"trim by a long set", "length(trim(" + a_n(4000000) + ", printf('%.*c', 2000000, 'b') || 'a'))",
       R"([{"v":0}])", ""},
      {"like with a long pattern", a_n(4000000) + " LIKE ('%' || " + a_n(40000) + " || 'b')", "",
       "LIKE or GLOB too costly"},
      {"glob with a long set", a_n(4000000) + " GLOB ('*[' || printf('%.*c', 40000, 'b') || ']')", "",
       "LIKE or GLOB too costly"},
      {"like of a short pattern", a_n(4000000) + " LIKE '%aab%'", R"([{"v":0}])", ""},
      // Built-ins stacked in one expression: no step between them for the
      // progress check.
      {"many costly built-ins in one expression", stacked(400), "", "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    boost::json::value r = a.QuerySQL("SELECT " + c.expr + " AS v WHERE @uid IS NOT NULL");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    ASSERT_TRUE(r.is_object()) << json::Marshal(r);
    if (!c.rows.empty()) {
      ASSERT_FALSE(r.as_object().contains("isError")) << json::Marshal(r);
      EXPECT_EQ(json::Marshal(r.at("structuredContent").at("data").at("rows")), c.rows);
    } else {
      ASSERT_TRUE(r.as_object().contains("isError")) << json::Marshal(r).substr(0, 300);
      const std::string text(r.at("content").at(0).at("text").as_string());
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace taskwren::e2e
