// The agent tool server of the running service, spoken to over HTTP the
// way an MCP client does.
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Client {
  explicit Client(const Server& s) : server(s) {}

  Response Post(const std::string& body, Headers extra = {}, const std::string& target = "/mcp") const {
    Request r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) r.headers.push_back({"Mcp-Session-Id", session});
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return Send(server.port(), r);
  }

  bool Initialize() {
    Response r = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    session = r.Header("Mcp-Session-Id");
    return r.status == 200 && !session.empty() &&
           Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status == 202;
  }

  boost::json::value Call(const std::string& tool, const std::string& args, Headers extra = {}) const {
    Response r = Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                          R"(","arguments":)" + args + "}}",
                      std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? v->at("result") : boost::json::value();
  }

  const Server& server;
  std::string session;
};

// The wall-clock text of a Unix time in a zone.
std::string Wall(int64_t unix_s, const std::string& zone) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(zone, &tz));
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::FromUnixSeconds(unix_s), tz);
}

ServerOptions InShanghai() {
  ServerOptions o;
  o.env = {{"TZ", "Asia/Shanghai"}};
  return o;
}

TEST(McpE2E, SessionListingAndCalls) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  Client c(s);
  ASSERT_TRUE(c.Initialize());

  Response list = c.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(list.status, 200);
  auto listed = json::Parse(list.body);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& t : listed->at("result").at("tools").as_array()) names.push_back(std::string(t.at("name").as_string()));
  EXPECT_EQ(names, (std::vector<std::string>{"get_todos_count", "get_current_time", "calculate_time", "query_missions",
                                             "search_missions", "get_mission_statistics", "find_duplicate_missions",
                                             "create_missions"}));

  const Headers user = {{"X-Zt-User-Id", "u1"}, {"X-Zt-Timezone", "America/New_York"}};
  boost::json::value r = c.Call("get_current_time", "{}", user);
  EXPECT_FALSE(r.as_object().contains("isError")) << json::Marshal(r);
  const auto& data = r.at("structuredContent").at("data");
  // The header's zone: New York is 12 or 13 hours behind Shanghai.
  const std::string shown(data.at("current_time").as_string());
  const int64_t ts = data.at("timestamp").as_int64();
  const int64_t now = std::time(nullptr);
  EXPECT_LE(std::abs(ts - now), 5);
  EXPECT_EQ(shown, Wall(ts, "America/New_York"));
  EXPECT_TRUE(RE2::FullMatch(std::string(r.at("structuredContent").at("ref_id").as_string()), "ref_[a-z0-9]{8}"));
  EXPECT_EQ(r.at("content").at(0).at("text").as_string(), json::Marshal(r.at("structuredContent")));

  // An explicit zone wins over the header.
  r = c.Call("get_current_time", R"({"timezone":"UTC"})", user);
  EXPECT_EQ(r.at("structuredContent").at("data").at("current_time").as_string(),
            Wall(r.at("structuredContent").at("data").at("timestamp").as_int64(), "UTC"));

  r = c.Call("calculate_time", R"({"start_time":"2026-03-01","end_time":"2026-03-02 13:45"})", user);
  EXPECT_EQ(json::Marshal(r.at("structuredContent").at("data")),
            R"({"start_time":"2026-03-01","end_time":"2026-03-02 13:45","duration_days":1,"duration_hours":13,)"
            R"("duration_minutes":45,"total_hours":37,"total_minutes":2265,"is_negative":false})");

  // No identity; and a schema failure comes before the identity check.
  EXPECT_EQ(json::Marshal(c.Call("calculate_time", R"({"start_time":"2026-03-01","end_time":"2026-03-02"})")),
            R"({"content":[{"type":"text","text":"not auth"}],"isError":true})");
  r = c.Call("calculate_time", R"({"start_time":"2026-03-01"})");
  EXPECT_TRUE(r.at("isError").as_bool());
  EXPECT_TRUE(std::string(r.at("content").at(0).at("text").as_string()).starts_with("validating \"arguments\": "));

  // A handler error comes back as a tool error result.
  r = c.Call("calculate_time", R"({"start_time":"2026/03/01","end_time":"2026-03-02"})", user);
  EXPECT_EQ(json::Marshal(r),
            R"({"content":[{"type":"text","text":"start_time 格式错误: 无法解析时间: 2026/03/01"}],"isError":true})");

  // The stream endpoint does not exist; DELETE ends the session.
  Request get;
  get.target = "/mcp";
  get.headers = {{"Mcp-Session-Id", c.session}, {"Accept", "text/event-stream"}};
  EXPECT_EQ(Send(s.port(), get).status, 405);
  Request del;
  del.method = "DELETE";
  del.target = "/mcp";
  del.headers = {{"Mcp-Session-Id", c.session}};
  EXPECT_EQ(Send(s.port(), del).status, 204);
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 404);
}

TEST(McpE2E, TransportRefusals) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  Client c(s);
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 400);
  EXPECT_EQ(c.Post("{not json").status, 400);
  c.session = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 404);
  c.session.clear();
  ASSERT_TRUE(c.Initialize());
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"MCP-Protocol-Version", "1999-01-01"}}).status, 400);
  // Any path under the group is the transport but the image upload.
  Response deeper = c.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, "/mcp/tools");
  EXPECT_EQ(deeper.status, 200);
  EXPECT_EQ(deeper.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Response upload = c.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, "/mcp/upload_images");
  EXPECT_EQ(upload.status, 401);
  EXPECT_EQ(upload.body, "not auth");
}

TEST(McpE2E, CallsRecordTheFirstActiveTime) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  Client c(s);
  ASSERT_TRUE(c.Initialize());
  c.Call("get_current_time", "{}", {{"X-Zt-User-Id", "agent-user"}});
  const std::string rows =
      Sqlite(s.dbpath() + "taskwren.db", "SELECT count(*) FROM profile_infos WHERE user_id = 'agent-user';");
  EXPECT_EQ(rows, "1\n");
}

}  // namespace
}  // namespace taskwren::e2e
