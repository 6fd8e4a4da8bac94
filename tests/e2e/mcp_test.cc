// The agent tool server of the running service, spoken to over HTTP the
// way an MCP client does.
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_llm.h"

namespace taskwren::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A minimal MCP client over the Streamable HTTP transport. Initialize stores the session id the
// server hands out, and every later Post sends it back in Mcp-Session-Id.
struct Client {
  explicit Client(const Server& s) : server(s) {}

  // The extra headers are taken by value and moved in one by one after the fixed JSON and
  // event-stream Accept headers.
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
    // The server is expected to return the session id as a header of its answer to initialize. The
    // client confirms it with notifications/initialized, which gets 202 and no body.
    Response r = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    session = r.Header("Mcp-Session-Id");
    // The session is stored before the checks, so a failed Initialize can still leave a non-empty
    // session behind.
    return r.status == 200 && !session.empty() &&
           Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status == 202;
  }

  boost::json::value Call(const std::string& tool, const std::string& args, Headers extra = {}) const {
    // Every call uses JSON-RPC id 7. args must already be JSON text, because it is pasted into the
    // request as it is.
    Response r = Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                          R"(","arguments":)" + args + "}}",
                      std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    // Gives the JSON-RPC result member, or a null value when the body does not parse. The parse
    // failure has already been recorded by the EXPECT above it.
    return v ? v->at("result") : boost::json::value();
  }

  const Server& server;
  std::string session;
};

// The wall-clock text of a Unix time in a zone.
std::string Wall(int64_t unix_s, const std::string& zone) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(zone, &tz));
  // For example, in UTC a time of 0 gives "1970-01-01 00:00:00".
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::FromUnixSeconds(unix_s), tz);
}

// The server runs in Shanghai time, so the tests can tell answers in a header-given zone apart
// from answers in the process zone.
ServerOptions InShanghai() {
  ServerOptions o;
  o.env = {{"TZ", "Asia/Shanghai"}};
  return o;
}

// Missions uploaded by a sync, then grouped by the tool over HTTP: titles
// that differ only in blanks are one group (the oldest kept); a done copy
// and one under another parent stay out.
TEST(McpE2E, DuplicateFinderGroupsSyncedMissions) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  // m1 and m2 share parent p, are NOT_DONE, and match after blanks collapse: " Write \t the
  // report " becomes "Write the report", and "a\nb" becomes "a b". m3 is DONE under p. m4 has an
  // empty parent. m1 has the earlier CreatedAt.
  const std::string body =
      R"({"diff":{"update":[)"
      R"({"missionId":"m2","missionTitle":" Write \t the  report ","missionContent":"a\nb","CreatedAt":"2026-03-02T09:00:00+08:00","modifyAt":"2026-03-02T09:00:00+08:00"},)"
      R"({"missionId":"m1","missionTitle":"Write the report","missionContent":"a b","CreatedAt":"2026-03-01T09:00:00+08:00","modifyAt":"2026-03-01T09:00:00+08:00"},)"
      R"({"missionId":"m3","missionTitle":"Write the report","missionContent":"a b","modifyAt":"2026-03-01T09:00:00+08:00"},)"
      R"({"missionId":"m4","missionTitle":"Write the report","missionContent":"a b","modifyAt":"2026-03-01T09:00:00+08:00"}],)"
      R"("orderInfo":{"order":[{"id":"p","parent":"","num":1,"itemType":"NOT_DONE"},)"
      R"({"id":"m1","parent":"p","num":3,"itemType":"NOT_DONE"},{"id":"m2","parent":"p","num":2,"itemType":"NOT_DONE"},)"
      R"({"id":"m3","parent":"p","num":1,"itemType":"DONE"},{"id":"m4","parent":"","num":2,"itemType":"NOT_DONE"}],)"
      R"("modifyAt":"2026-03-03T09:00:00+08:00"}}})";
  Request sync;
  sync.method = "POST";
  sync.target = "/sync";
  sync.headers = {{"X-Zt-User-Id", "dup"}, {"X-Zt-Device-Id", "d1"}};
  sync.body = body;
  ASSERT_EQ(Send(s.port(), sync).status, 200);

  Client c(s);
  ASSERT_TRUE(c.Initialize());
  boost::json::value r = c.Call("find_duplicate_missions", "{}", {{"X-Zt-User-Id", "dup"}});
  ASSERT_FALSE(r.as_object().contains("isError")) << json::Marshal(r);
  const auto& data = r.at("structuredContent").at("data");
  EXPECT_EQ(data.at("group_count").as_int64(), 1) << json::Marshal(data);
  // One group of two missions, so duplicate_count is 2.
  EXPECT_EQ(data.at("duplicate_count").as_int64(), 2);
  const auto& group = data.at("groups").at(0);
  EXPECT_EQ(group.at("normalized_title").as_string(), "Write the report");
  EXPECT_EQ(group.at("normalized_content").as_string(), "a b");
  EXPECT_EQ(group.at("parent_id").as_string(), "p");
  EXPECT_EQ(group.at("suggested_keep_mission_id").as_string(), "m1");
  std::vector<std::string> ids;
  for (const auto& m : group.at("missions").as_array()) ids.push_back(std::string(m.at("mission_id").as_string()));
  // The missions are listed oldest first, m1 before m2, although the upload sent m2 first.
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(group.at("missions").at(1).at("title").as_string(), " Write \t the  report ") << "titles as stored";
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
  // The exact order of the names is part of what is checked.
  EXPECT_EQ(names, (std::vector<std::string>{"get_todos_count", "get_current_time", "parse_time_range",
                                             "calculate_time", "query_missions",
                                             "search_missions", "get_mission_statistics", "find_duplicate_missions",
                                             "query_sql", "create_missions", "update_missions"}));

  const Headers user = {{"X-Zt-User-Id", "u1"}, {"X-Zt-Timezone", "America/New_York"}};
  // @uid is bound to the caller's X-Zt-User-Id. The reply shows the query with LIMIT 200 appended,
  // and a fresh server has no configs rows.
  boost::json::value sql = c.Call("query_sql", R"({"sql":"SELECT @uid AS me, count(*) AS n FROM configs"})", user);
  EXPECT_EQ(json::Marshal(sql.at("structuredContent").at("data")),
            R"({"columns":["me","n"],"rows":[{"me":"u1","n":0}],"returned":1,)"
            R"("query":"SELECT @uid AS me, count(*) AS n FROM configs LIMIT 200"})");
  boost::json::value r = c.Call("get_current_time", "{}", user);
  EXPECT_FALSE(r.as_object().contains("isError")) << json::Marshal(r);
  const auto& data = r.at("structuredContent").at("data");
  // The header's zone: New York is 12 or 13 hours behind Shanghai.
  const std::string shown(data.at("current_time").as_string());
  const int64_t ts = data.at("timestamp").as_int64();
  const int64_t now = std::time(nullptr);
  // The timestamp must be within 5 s of the test's own clock.
  EXPECT_LE(std::abs(ts - now), 5);
  EXPECT_EQ(shown, Wall(ts, "America/New_York"));
  // Every tool result carries a ref_id of "ref_" followed by eight lowercase letters or digits.
  EXPECT_TRUE(RE2::FullMatch(std::string(r.at("structuredContent").at("ref_id").as_string()), "ref_[a-z0-9]{8}"));
  // The text content is the structured content marshalled to JSON.
  EXPECT_EQ(r.at("content").at(0).at("text").as_string(), json::Marshal(r.at("structuredContent")));

  // An explicit zone wins over the header.
  r = c.Call("get_current_time", R"({"timezone":"UTC"})", user);
  EXPECT_EQ(r.at("structuredContent").at("data").at("current_time").as_string(),
            Wall(r.at("structuredContent").at("data").at("timestamp").as_int64(), "UTC"));

  // Midnight to 13:45 the next day is 37 h 45 min. That is 1 day, 13 hours and 45 minutes, 37
  // total hours, and 37 × 60 + 45 = 2265 minutes.
  r = c.Call("calculate_time", R"({"start_time":"2026-03-01","end_time":"2026-03-02 13:45"})", user);
  EXPECT_EQ(json::Marshal(r.at("structuredContent").at("data")),
            R"({"start_time":"2026-03-01","end_time":"2026-03-02 13:45","duration_days":1,"duration_hours":13,)"
            R"("duration_minutes":45,"total_hours":37,"total_minutes":2265,"is_negative":false})");

  // No identity; and a schema failure comes before the identity check.
  EXPECT_EQ(json::Marshal(c.Call("calculate_time", R"({"start_time":"2026-03-01","end_time":"2026-03-02"})")),
            R"({"content":[{"type":"text","text":"not auth"}],"isError":true})");
  // Without end_time the arguments fail schema validation, and that error is returned even though
  // the call also has no identity.
  r = c.Call("calculate_time", R"({"start_time":"2026-03-01"})");
  EXPECT_TRUE(r.at("isError").as_bool());
  EXPECT_TRUE(std::string(r.at("content").at(0).at("text").as_string()).starts_with("validating \"arguments\": "));

  // A handler error comes back as a tool error result.
  r = c.Call("calculate_time", R"({"start_time":"2026/03/01","end_time":"2026-03-02"})", user);
  EXPECT_EQ(json::Marshal(r),
            R"({"content":[{"type":"text","text":"start_time 格式错误: 无法解析时间: 2026/03/01"}],"isError":true})");

  // The stream endpoint does not exist; DELETE ends the session.
  Request get;
  // The request carries the session and asks only for an event stream, which the endpoint answers
  // with 405.
  get.target = "/mcp";
  get.headers = {{"Mcp-Session-Id", c.session}, {"Accept", "text/event-stream"}};
  EXPECT_EQ(Send(s.port(), get).status, 405);
  Request del;
  del.method = "DELETE";
  del.target = "/mcp";
  del.headers = {{"Mcp-Session-Id", c.session}};
  EXPECT_EQ(Send(s.port(), del).status, 204);
  // After DELETE the session id is unknown, so even a ping gets 404.
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 404);
}

TEST(McpE2E, TransportRefusals) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  Client c(s);
  // Before initialize there is no session header, and the request gets 400. Unparsable JSON also
  // gets 400, while a well-formed but unknown session gets 404.
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 400);
  EXPECT_EQ(c.Post("{not json").status, 400);
  c.session = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 404);
  c.session.clear();
  ASSERT_TRUE(c.Initialize());
  // An unsupported MCP-Protocol-Version header is refused with 400, even in a valid session.
  EXPECT_EQ(c.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"MCP-Protocol-Version", "1999-01-01"}}).status, 400);
  // Any path under the group is the transport but the image upload.
  Response deeper = c.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, "/mcp/tools");
  EXPECT_EQ(deeper.status, 200);
  EXPECT_EQ(deeper.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Response upload = c.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, "/mcp/upload_images");
  // The upload path is not JSON-RPC. Without an identity it answers 401 with a plain "not auth"
  // body.
  EXPECT_EQ(upload.status, 401);
  EXPECT_EQ(upload.body, "not auth");
}

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
size_t StatusBytes(pid_t pid, std::string_view key) {
  // The values in this file are in kB. For example, "VmRSS:   1234 kB" is parsed by stoul as 1234,
  // skipping the leading blanks and stopping at " kB", and 1234 << 10 gives 1263616 bytes.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Checking for the colon right after the key keeps a key from matching a longer name that
    // starts with it.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoul(line.substr(key.size() + 1)) << 10;
  }
  return 0;
}

// Starts the process's peak resident size over from what it holds now.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current
  // resident size. The write only succeeds for a process the test may modify, such as its own
  // child server.
  out << "5";
  out.close();
  return out.good();
}

// One answer's rows stop at 8 MiB of JSON, escapes counted, and the
// server's memory grows by a few times that at most.
TEST(McpE2E, QuerySQLAnswersStayNearTheirCap) {
  // 8 << 20 is 8388608 bytes, which is 8 MiB.
  constexpr size_t kCap = size_t{8} << 20;
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  Client c(s);
  ASSERT_TRUE(c.Initialize());
  const Headers user = {{"X-Zt-User-Id", "u1"}};
  struct Case {
    std::string name, sql;
    size_t nuls;  // 0: the call fails on the cap; else the one value's length
  };
  const std::vector<Case> cases = {
      {"four 8 MB zeroblobs",
       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<4) SELECT zeroblob(8000000) AS z FROM "
       "r WHERE @uid IS NOT NULL",
       0},
      // [{"z":"..."}]: ten bytes and six for each NUL.
      {"NULs filling the cap", "SELECT zeroblob(1398099) AS z WHERE @uid IS NOT NULL", 1398099},
      {"one NUL more", "SELECT zeroblob(1398100) AS z WHERE @uid IS NOT NULL", 0},
  };
  // The first call builds the confined connection; that is not measured.
  c.Call("query_sql", R"({"sql":"SELECT 1 AS n WHERE @uid IS NOT NULL"})", user);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The peak is reset before each case and RSS is read right after, so peak minus that reading
    // is the growth caused by this one call alone.
    ASSERT_TRUE(ResetPeak(s.pid()));
    const size_t before = StatusBytes(s.pid(), "VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    boost::json::value r = c.Call("query_sql", "{\"sql\":" + json::Quote(k.sql) + "}", user);
    const auto took = std::chrono::steady_clock::now() - t0;
    const size_t grown = StatusBytes(s.pid(), "VmHWM") - before;
    EXPECT_LT(took, std::chrono::seconds(3));
    // SQLite itself holds a value of up to 8 MiB (the confined connection's
    // limit) for a row; the rest is the answer's.
#ifndef __SANITIZE_ADDRESS__  // its allocator keeps freed blocks and adds red zones
    EXPECT_LT(grown, 8 * kCap) << "the server's peak grew by " << grown;
#else
    (void)grown;
#endif
    ASSERT_TRUE(r.is_object());
    if (k.nuls == 0) {
      // Both over-cap cases, four 8 MB blobs and one blob a single NUL over, fail with the same
      // tool error, which names the cap in MiB and in bytes.
      EXPECT_EQ(json::Marshal(r), R"({"content":[{"type":"text","text":"读取行数据失败: the rows' JSON exceeds the cap )"
                                  R"(of 8 MiB (8388608 bytes) on one answer"}],"isError":true})");
      continue;
    }
    EXPECT_FALSE(r.as_object().contains("isError"));
    const auto& data = r.at("structuredContent").at("data");
    EXPECT_EQ(data.at("returned").as_int64(), 1);
    // The blob comes back as a string of exactly k.nuls NUL characters.
    EXPECT_EQ(data.at("rows").at(0).at("z").as_string(), std::string(k.nuls, '\0'));
    EXPECT_EQ(r.at("content").at(0).at("text").as_string(), json::Marshal(r.at("structuredContent")));
  }
}

TEST(McpE2E, CallsRecordTheFirstActiveTime) {
  Server s(InShanghai());
  ASSERT_TRUE(s.WaitReady());
  Client c(s);
  ASSERT_TRUE(c.Initialize());
  // No session state is involved: one tool call from a new user creates that user's profile row.
  c.Call("get_current_time", "{}", {{"X-Zt-User-Id", "agent-user"}});
  const std::string rows =
      Sqlite(s.dbpath() + "taskwren.db", "SELECT count(*) FROM profile_infos WHERE user_id = 'agent-user';");
  EXPECT_EQ(rows, "1\n");
}

// The civil day of now in the zone, moved by days.
std::string DayIn(const std::string& zone, int days) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(zone, &tz));
  // days moves the civil day. For example, 1 is tomorrow in that zone.
  const absl::CivilDay d = absl::ToCivilDay(absl::Now(), tz) + days;
  return absl::FormatCivilTime(d);
}

std::string MondayIn(const std::string& zone) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(zone, &tz));
  const absl::CivilDay today = absl::ToCivilDay(absl::Now(), tz);
  // The day after today, moved back to the nearest Monday before it, is today when today is Monday
  // and otherwise the Monday that began this week.
  return absl::FormatCivilTime(absl::PrevWeekday(today + 1, absl::Weekday::monday));
}

TEST(McpE2E, ParseTimeRangeSlotsTheUsersLLMAndThePhraseTable) {
  // box is the service-wide LLM given by the environment. mine is the custom provider u-range sets
  // later in its own settings.
  fakes::FakeLLM box, mine;
  ServerOptions o = InShanghai();
  o.env["OPENAI_BASEURL"] = box.BaseURL();
  o.env["OPENAI_API_KEY"] = "sk-e2e-box-key";
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  Client c(s);
  ASSERT_TRUE(c.Initialize());
  const Headers user = {{"X-Zt-User-Id", "u-range"}, {"X-Zt-Timezone", "America/New_York"}};

  // Flat slots in the header's zone (the day is read on both sides of the call).
  const std::string before = DayIn("America/New_York", 1);
  boost::json::value r = c.Call("parse_time_range", R"({"unit":"day","offset":1,"part_of_day":"下午"})", user);
  ASSERT_FALSE(r.as_object().contains("isError")) << json::Marshal(r);
  const auto& flat = r.at("structuredContent").at("data");
  const std::string day = std::string(flat.at("start_date").as_string());
  EXPECT_TRUE(day == before || day == DayIn("America/New_York", 1)) << day;
  // Tomorrow's afternoon slot runs from 14:00:00 to 17:59:59 on that day in the header's zone.
  EXPECT_EQ(json::Marshal(flat), R"({"start_time":")" + day + R"( 14:00:00","end_time":")" + day +
                                     R"( 17:59:59","start_date":")" + day + R"(","end_date":")" + day +
                                     R"(","description":"明天下午"})");
  // Flat slots are resolved without any LLM request.
  EXPECT_TRUE(box.Requests().empty());

  // An expression goes to the start-up endpoint, and its answer is used.
  box.Enqueue(fakes::FakeLLM::TimeRange("2026-04-01 00:00:00", "2026-06-30 23:59:59", "2026-04-01", "2026-06-30",
                                        "下个季度"));
  r = c.Call("parse_time_range", R"({"expression":"下个季度"})", user);
  EXPECT_EQ(json::Marshal(r.at("structuredContent").at("data")),
            R"({"start_time":"2026-04-01 00:00:00","end_time":"2026-06-30 23:59:59","start_date":"2026-04-01",)"
            R"("end_date":"2026-06-30","description":"下个季度"})");
  ASSERT_EQ(box.Requests().size(), 1u);
  const fakes::RecordedRequest sent = box.Requests()[0];
  EXPECT_EQ(sent.path, fakes::FakeLLM::kPath);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-e2e-box-key");
  auto body = json::Parse(sent.body);
  ASSERT_TRUE(body.has_value());
  // With no user provider set, the request uses the default model name and the key from
  // OPENAI_API_KEY.
  EXPECT_EQ(body->at("model").as_string(), "gpt-oss:20b-128k");
  // The second message carries the user's expression in quotes.
  EXPECT_NE(std::string(body->at("messages").at(1).at("content").as_string()).find("用户的时间表达式: \"下个季度\""),
            std::string::npos);

  // A custom provider in the user's settings takes the call to its base URL with its key.
  const Headers settings = {{"X-Zt-User-Id", "u-range"}, {"X-Zt-Device-Id", "d1"}};
  // The settings are saved through /config under the same user id that the tool calls send.
  Response saved = s.PostJSON("/config",
                              R"({"llmProvider":"custom","llmModel":"qwen-e2e","llmBaseURL":")" + mine.BaseURL() +
                                  R"(","llmApiKey":"sk-e2e-mine-key"})",
                              settings);
  ASSERT_EQ(saved.status, 200) << saved.body;
  mine.Enqueue(fakes::FakeLLM::TimeRange("2026-05-01 00:00:00", "2026-05-05 23:59:59", "2026-05-01", "2026-05-05",
                                         "劳动节"));
  r = c.Call("parse_time_range", R"({"expression":"劳动节"})", user);
  EXPECT_EQ(r.at("structuredContent").at("data").at("description").as_string(), "劳动节") << json::Marshal(r);
  ASSERT_EQ(mine.Requests().size(), 1u);
  // The service-wide LLM gets no new request once the user has a provider.
  EXPECT_EQ(box.Requests().size(), 1u);
  EXPECT_EQ(mine.Requests()[0].Header("Authorization"), "Bearer sk-e2e-mine-key");
  EXPECT_EQ(json::Parse(mine.Requests()[0].body)->at("model").as_string(), "qwen-e2e");

  // The LLM fails (the fake answers 503 unscripted): the phrase table answers.
  const std::string monday = MondayIn("America/New_York");
  // The blanks around the expression are trimmed, so the description comes back without them.
  r = c.Call("parse_time_range", R"({"expression":" 本周 "})", user);
  const auto& week = r.at("structuredContent").at("data");
  EXPECT_EQ(week.at("description").as_string(), "本周") << json::Marshal(r);
  EXPECT_TRUE(week.at("start_date").as_string() == monday ||
              week.at("start_date").as_string() == MondayIn("America/New_York"));
  // The dates are ten characters long, so substr(10) keeps only the time, from midnight at the
  // start of the week to the last second at its end.
  EXPECT_EQ(std::string(week.at("start_time").as_string()).substr(10), " 00:00:00");
  EXPECT_EQ(std::string(week.at("end_time").as_string()).substr(10), " 23:59:59");

  // Neither the LLM nor the table knows it; with a bad unit both errors come back.
  EXPECT_EQ(json::Marshal(c.Call("parse_time_range", R"({"expression":"下个季度"})", user)),
            R"({"content":[{"type":"text","text":"不支持的时间表达式: 下个季度"}],"isError":true})");
  // The bad unit error and the fallback error are joined in one message.
  EXPECT_EQ(json::Marshal(c.Call("parse_time_range", R"({"unit":"year","expression":"下个季度"})", user)),
            R"({"content":[{"type":"text","text":"unit 不能为空，且必须是 day/week/month; fallback failed: )"
            R"(不支持的时间表达式: 下个季度"}],"isError":true})");
  // An offset alone is neither a complete set of flat slots nor an expression.
  EXPECT_EQ(json::Marshal(c.Call("parse_time_range", R"({"offset":2})", user)),
            R"({"content":[{"type":"text","text":"parse_time_range 至少需要提供扁平槽位或 expression"}],"isError":true})");
  r = c.Call("parse_time_range", R"({"hour":"9"})", user);
  EXPECT_TRUE(r.at("isError").as_bool());

  // The keys never reach a log line.
  const std::string logs = s.Stderr() + s.Stdout();
  // Both API keys were sent in requests, yet neither may appear in stdout or stderr. The fallback
  // is still logged.
  EXPECT_EQ(logs.find("sk-e2e-box-key"), std::string::npos);
  EXPECT_EQ(logs.find("sk-e2e-mine-key"), std::string::npos);
  EXPECT_NE(logs.find("[Action] expression fallback 的 LLM 解析失败，尝试规则匹配"), std::string::npos);
}

}  // namespace
}  // namespace taskwren::e2e
