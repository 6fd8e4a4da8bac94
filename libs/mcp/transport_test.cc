/*
 * Tests drive the handler through an http::Router with in-memory requests, so routing, headers and
 * status codes are exercised as a client sees them. Fixture binds a handler to one process-wide
 * server with an echo tool. Its Send adds a JSON Content-Type when none is given and swaps the
 * kSid placeholder for the id Initialize stored. The table test starts each case from a fresh
 * fixture. Further tests cover version negotiation, session deletion, body encoding, the shared
 * answer budget, per-user sharing with a tool held on another thread, and idle expiry and the
 * session cap under a fake clock.
 */
#include "libs/mcp/transport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "libs/http/router.h"
#include "libs/json/json.h"

namespace taskwren::mcp {
namespace {

using http::HeaderField;

// Send replaces any header value equal to this with the fixture's session, so table cases can be
// written before a session exists.
constexpr std::string_view kSid = "$SID";  // replaced by a live session id

Server& TestServer() {
  // The lambda runs once, and the server is never deleted, so it outlives every fixture that
  // points at it.
  static Server* s = [] {
    auto* server = new Server({"test-server", "1.2.3"});
    // The echo schema requires a string x and allows no other properties; the tool answers with x
    // marshalled as structured content.
    Status st = server->AddTool(
        {"echo", "Echoes x.",
         R"({"type":"object","required":["x"],"properties":{"x":{"type":"string"}},"additionalProperties":false})",
         ""},
        [](const CallContext&, const boost::json::value& args) {
          return ToolResult::Structured(json::Marshal(args.as_object().at("x")));
        });
    // A failed registration is reported inside whichever test first asks for the server.
    EXPECT_TRUE(st.has_value());
    return server;
  }();
  return *s;
}

struct Fixture {
  explicit Fixture(TransportOptions opts = {})
      : handler([](const http::Context&) { return &TestServer(); }, std::move(opts)) {
    auto& group = router.Group("/mcp");
    // The bare prefix and the wildcard route both reach the handler; the "/mcp/x/y" case depends
    // on the second.
    group.Any("", [this](http::Context& c) { handler.Serve(c); });
    group.Any("/*path", [this](http::Context& c) { handler.Serve(c); });
  }

  http::Response Send(std::string method, std::string body, std::vector<HeaderField> headers = {},
                      std::string target = "/mcp") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    bool has_type = false;
    for (auto& h : headers) {
      // Placeholders are replaced before the headers are moved into the request.
      if (h.value == kSid) h.value = session;
      if (h.name == "Content-Type") has_type = true;
    }
    // A default type is added only when the case sets none, so the form-body and charset cases can
    // send their own.
    if (!has_type) headers.push_back({"Content-Type", "application/json"});
    r.headers = std::move(headers);
    return router.Serve(std::move(r));
  }

  // Opens a session and keeps its id.
  std::string Initialize(std::string_view version = "2025-06-18") {
    http::Response resp = Send("POST", InitBody(version));
    EXPECT_EQ(resp.status, 200) << resp.body;
    // Each call overwrites session, so kSid always names the latest session opened.
    session = resp.Header("Mcp-Session-Id");
    return session;
  }

  static std::string InitBody(std::string_view version) {
    // The version is spliced in unescaped and sent with request id 1.
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  }

  http::Router router;
  StreamableHTTPHandler handler;
  std::string session;
};

// The JSON-RPC error code of a body (0: a result; 1: no JSON-RPC body).
int RpcCode(const std::string& body) {
  // Bodies left empty by 202 and 204 replies count as "no JSON-RPC body".
  if (body.empty()) return 1;
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return 1;
  // An "error" member takes precedence and its numeric code is returned.
  if (const auto* e = v->as_object().if_contains("error")) return static_cast<int>(e->at("code").to_number<int64_t>());
  return v->as_object().contains("result") ? 0 : 1;
}

TEST(Transport, Table) {
  const std::string sid_hdr = "Mcp-Session-Id";
  struct Case {
    std::string name;
    bool with_session;
    std::string method;
    std::vector<HeaderField> headers;
    std::string body;
    int status;
    int code;  // 0 result, 1 no body
    std::string target = "/mcp";
  };
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const std::vector<Case> cases = {
      {"initialize with a session id", true, "POST", {{sid_hdr, std::string(kSid)}},
       Fixture::InitBody("2025-06-18"), 400, kInvalidRequest},
      {"request without a session id", true, "POST", {}, list, 400, kTransportError},
      {"unknown session id", true, "POST", {{sid_hdr, "nope"}}, list, 404, kSessionNotFound},
      {"tools/list", true, "POST", {{sid_hdr, std::string(kSid)}}, list, 200, 0},
      {"tools/list on a deeper path", true, "POST", {{sid_hdr, std::string(kSid)}}, list, 200, 0, "/mcp/x/y"},
      {"ping", true, "POST", {{sid_hdr, std::string(kSid)}}, R"({"jsonrpc":"2.0","id":"p","method":"ping"})", 200, 0},
      {"unknown method", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", 200, kMethodNotFound},
      {"second initialize in a session", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})", 400, kInvalidRequest},
      {"unknown tool", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":{}}})", 200,
       kInvalidParams},
      {"tools/call without params", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", 200, kInvalidParams},
      {"malformed JSON", true, "POST", {{sid_hdr, std::string(kSid)}}, R"({"jsonrpc":"2.0",)", 400, kParseError},
      {"malformed JSON without a session", false, "POST", {}, "nope", 400, kParseError},
      {"batch", true, "POST", {{sid_hdr, std::string(kSid)}}, "[" + list + "]", 400, kInvalidRequest},
      {"wrong jsonrpc version", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"1.0","id":2,"method":"ping"})", 400, kInvalidRequest},
      {"id of the wrong type", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 400, kInvalidRequest},
      {"notification", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, 1},
      {"notification without a session", true, "POST", {},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 400, kTransportError},
      {"client response", true, "POST", {{sid_hdr, std::string(kSid)}}, R"({"jsonrpc":"2.0","id":7,"result":{}})",
       202, 1},
      {"client error response", true, "POST", {{sid_hdr, std::string(kSid)}},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})", 202, 1},
      {"supported protocol header", true, "POST",
       {{sid_hdr, std::string(kSid)}, {"MCP-Protocol-Version", "2025-03-26"}}, list, 200, 0},
      {"unsupported protocol header", true, "POST",
       {{sid_hdr, std::string(kSid)}, {"MCP-Protocol-Version", "2099-01-01"}}, list, 400, kTransportError},
      {"unsupported protocol header on initialize", false, "POST", {{"MCP-Protocol-Version", "bogus"}},
       Fixture::InitBody("2025-06-18"), 400, kTransportError},
      {"form body", true, "POST",
       {{sid_hdr, std::string(kSid)}, {"Content-Type", "application/x-www-form-urlencoded"}}, list, 415,
       kTransportError},
      {"JSON with charset", true, "POST",
       {{sid_hdr, std::string(kSid)}, {"Content-Type", "Application/JSON; charset=utf-8"}}, list, 200, 0},
      {"GET stream", true, "GET", {{sid_hdr, std::string(kSid)}}, "", 405, kTransportError},
      {"PUT", true, "PUT", {{sid_hdr, std::string(kSid)}}, list, 405, kTransportError},
      {"DELETE without a session id", true, "DELETE", {}, "", 400, kTransportError},
      {"DELETE of an unknown session", true, "DELETE", {{sid_hdr, "nope"}}, "", 404, kSessionNotFound},
  };
  // A fresh fixture per case keeps sessions created by one case out of the next.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    if (tc.with_session) {
      // ASSERT inside the loop ends the whole test at the first case that cannot open a session.
      ASSERT_FALSE(f.Initialize().empty());
    }
    http::Response resp = f.Send(tc.method, tc.body, tc.headers, tc.target);
    EXPECT_EQ(resp.status, tc.status) << resp.body;
    EXPECT_EQ(RpcCode(resp.body), tc.code) << resp.body;
    // Every 405 must advertise the two methods that are served.
    if (tc.status == 405) {
      EXPECT_EQ(resp.Header("Allow"), "POST, DELETE");
    }
  }
}

TEST(Transport, InitializeNegotiatesTheVersion) {
  struct Case {
    std::string requested, answered;
  };
  // Known versions come back unchanged; the unknown "2024-10-07" and the empty request both get
  // "2025-11-25".
  const std::vector<Case> cases = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
                                   {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
                                   {"2024-10-07", "2025-11-25"}, {"", "2025-11-25"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.requested);
    Fixture f;
    http::Response resp = f.Send("POST", Fixture::InitBody(tc.requested));
    ASSERT_EQ(resp.status, 200);
    auto v = json::Parse(resp.body);
    ASSERT_TRUE(v.has_value());
    const auto& result = v->at("result");
    EXPECT_EQ(result.at("protocolVersion").as_string(), tc.answered);
    EXPECT_EQ(json::Marshal(result.at("serverInfo")), R"({"name":"test-server","version":"1.2.3"})");
    EXPECT_EQ(v->at("id").as_int64(), 1);
    const std::string sid = resp.Header("Mcp-Session-Id");
    // The id must be exactly the 32 lowercase hex digits produced from 16 random bytes.
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Transport, SessionsAreDistinctAndDeleteEndsOne) {
  Fixture f;
  const std::string a = f.Initialize();
  // A second initialize on the same fixture opens a second session and overwrites f.session.
  const std::string b = f.Initialize();
  EXPECT_NE(a, b);
  EXPECT_EQ(f.handler.SessionCount(), 2u);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // After the DELETE, both a POST and a second DELETE on a get 404, while b still answers 200.
  EXPECT_EQ(f.Send("DELETE", "", {{"Mcp-Session-Id", a}}).status, 204);
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", a}}).status, 404);
  EXPECT_EQ(f.Send("DELETE", "", {{"Mcp-Session-Id", a}}).status, 404);
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", b}}).status, 200);
  EXPECT_EQ(f.handler.SessionCount(), 1u);
}

TEST(Transport, ToolCallAnswersOneJSONBody) {
  Fixture f;
  f.Initialize();
  http::Response resp =
      f.Send("POST", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"x":"<a&b>"}}})",
             {{"Mcp-Session-Id", std::string(kSid)}});
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.body,
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"\"\\u003ca\\u0026b\\u003e\""}],)"
            R"("structuredContent":"\u003ca\u0026b\u003e"}})");
}

// A tool server behind the transport with an answer budget of 1 MiB, and
// POSTs to it, with a user id when one is given.
struct BudgetRig {
  // Every request resolves to the server passed in.
  explicit BudgetRig(Server& server) : handler([&server](const http::Context&) { return &server; }, Options()) {
    router.Group("/mcp").Any("", [this](http::Context& c) { handler.Serve(c); });
  }
  static TransportOptions Options() {
    TransportOptions opts;
    opts.answer_budget = size_t{1} << 20;  // large answers may hold 896 KiB of it
    return opts;
  }
  // The user and session headers are added only when non-empty, so initialize can be sent without
  // a session.
  http::Response Post(const std::string& body, const std::string& session, const std::string& user = "") {
    http::Request r;
    r.method = "POST";
    r.target = "/mcp";
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    if (!user.empty()) r.headers.push_back({"X-Zt-User-Id", user});
    if (!session.empty()) r.headers.push_back({"Mcp-Session-Id", session});
    return router.Serve(std::move(r));
  }
  StreamableHTTPHandler handler;
  http::Router router;
};

// Answers share one budget: an answer that would pass it becomes an error
// result naming the bound (still 200), and each answer's charge is given
// back once it is sent, so later calls pass again.
TEST(Transport, AnswersShareOneBudget) {
  Server server({"budget-server", "1"});
  ASSERT_TRUE(server
                  .AddTool({"echo", "Echoes x.", R"({"type":"object","properties":{"x":{"type":"string"}}})", ""},
                           [](const CallContext&, const boost::json::value& args) {
                             return ToolResult::Structured(json::Marshal(args.as_object().at("x")));
                           })
                  .has_value());
  // Charges n bytes while it builds, and says whether it got them.
  ASSERT_TRUE(server
                  .AddTool({"hold", "Holds n bytes.", R"({"type":"object","properties":{"n":{"type":"integer"}}})", ""},
                           [](const CallContext& ctx, const boost::json::value& args) {
                             // n is read with as_int64, which the integer schema lets through.
                             const auto n = static_cast<size_t>(args.as_object().at("n").as_int64());
                             // ctx.answer is set only when the transport has a budget, as
                             // BudgetRig's options give.
                             const bool got = ctx.answer != nullptr && ctx.answer->Grow(n);
                             return ToolResult::Structured(got ? "true" : "false");
                           })
                  .has_value());
  BudgetRig rig(server);
  auto post = [&](const std::string& body, const std::string& session) { return rig.Post(body, session); };
  const std::string session = post(Fixture::InitBody("2025-06-18"), "").Header("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  const std::string refusal =
      "tool answers being built and sent would pass the budget of 1 MiB (1048576 bytes) that all calls share; try "
      "again shortly";
  struct Case {
    std::string name, tool, args;
    std::string text;  // the text content when it is an error result; "" for a result
    std::string structured = "";
  };
  // An echo answer carries x twice (text and structured content): 100,000 characters make about
  // 200,000 bytes, while 600,000 make over 1,200,000, past the 1,048,576-byte budget.
  const std::string x100k(100'000, 'a'), x600k(600'000, 'a');
  const std::vector<Case> cases = {
      {"an answer within the budget", "echo", R"({"x":")" + x100k + R"("})", ""},
      {"an answer past it", "echo", R"({"x":")" + x600k + R"("})", refusal},
      {"a small answer after the refusal", "echo", R"({"x":"ok"})", "", R"("ok")"},
      {"a tool charging most of the budget", "hold", R"({"n":800000})", "", "true"},
      {"and again: the first charge was given back", "hold", R"({"n":800000})", "", "true"},
      {"a tool charging past it", "hold", R"({"n":1000000})", "", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + c.tool +
                                   R"(","arguments":)" + c.args + "}}",
                               session);
    ASSERT_EQ(resp.status, 200);
    auto v = json::Parse(resp.body);
    ASSERT_TRUE(v.has_value());
    const auto& result = v->at("result").as_object();
    // Refusals must be error results carrying the exact refusal text; nothing else is checked for
    // them.
    if (!c.text.empty()) {
      EXPECT_TRUE(result.contains("isError"));
      EXPECT_EQ(result.at("content").at(0).at("text").as_string(), c.text);
      continue;
    }
    // Only the first 300 bytes are printed, since bodies here can reach hundreds of kilobytes.
    EXPECT_FALSE(result.contains("isError")) << resp.body.substr(0, 300);
    if (!c.structured.empty()) EXPECT_EQ(json::Marshal(result.at("structuredContent")), c.structured);
  }
}

// Answers are counted for their user too: when another user's answer finds
// no room, a user holding more than half gives back its oldest answer (its
// connection is cut off; this one has none), and the other user is served.
TEST(Transport, AUserHoldingMoreThanHalfGivesBackRoom) {
  // Shared between the test thread and the tool: holding says the tool has charged, release lets
  // it continue.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  Server server({"share-server", "1"});
  // Charges n bytes, and, when asked, waits and then asks for one more.
  ASSERT_TRUE(server
                  .AddTool({"hold", "Holds n bytes.",
                            R"({"type":"object","properties":{"n":{"type":"integer"},"wait":{"type":"boolean"}}})", ""},
                           [&](const CallContext& ctx, const boost::json::value& args) {
                             const auto& a = args.as_object();
                             const auto n = static_cast<size_t>(a.at("n").as_int64());
                             // Grows n first, then, with wait set, reports holding and blocks
                             // until release before asking for n + 1 more.
                             bool got = ctx.answer != nullptr && ctx.answer->Grow(n);
                             if (a.contains("wait")) {
                               std::unique_lock lock(mu);
                               holding = true;
                               cv.notify_all();
                               cv.wait(lock, [&] { return release; });
                               got = got && ctx.answer->Grow(n + 1);
                             }
                             return ToolResult::Structured(got ? "true" : "false");
                           })
                  .has_value());
  BudgetRig rig(server);
  auto post = [&](const std::string& user, const std::string& body, const std::string& session) {
    return rig.Post(body, session, user);
  };
  auto call = [](const std::string& args) {
    return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hold","arguments":)" + args + "}}";
  };
  auto structured = [](const http::Response& r) {
    auto v = json::Parse(r.body);
    return v ? json::Marshal(v->at("result").at("structuredContent")) : r.body;
  };
  const std::string session = post("alice", Fixture::InitBody("2025-06-18"), "").Header("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  http::Response alice;
  // Alice's call runs on its own thread and blocks inside the tool while holding 800,000 bytes.
  std::thread held([&] { alice = post("alice", call(R"({"n":800000,"wait":true})"), session); });
  // Lets the held call go and joins it on every way out, a failed
  // assertion too: a joinable thread left behind ends the whole binary.
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (held.joinable()) held.join();
  };
  // The destructor runs let_go on every exit, including the early return of a failed ASSERT.
  struct Guard {
    decltype(let_go)& f;
    ~Guard() { f(); }
  } guard{let_go};
  {
    std::unique_lock lock(mu);
    // A tool that never reaches holding within five seconds fails the test, and the guard still
    // releases and joins the thread.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
  }
  // Bob's answer fits half the budget: served at once.
  EXPECT_EQ(structured(post("bob", call(R"({"n":300000})"), session)), "true");
  // Called directly so Alice's answer is ready to check; the guard's later call only sets the flag
  // again and skips the join.
  let_go();
  EXPECT_EQ(structured(alice), "false") << "the answer given back takes no more";
  // Alone, one user may fill the budget.
  EXPECT_EQ(structured(post("alice", call(R"({"n":900000})"), session)), "true");
}

// fn captures this, so the clock must outlive the fixture it is given to; changing now moves what
// the handler sees.
struct FakeClock {
  // Starts at the clock's epoch; only differences matter to the handler.
  std::chrono::steady_clock::time_point now{};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(Transport, IdleSessionsExpire) {
  FakeClock clock;
  TransportOptions opts;
  opts.session_idle_timeout = std::chrono::minutes(10);
  opts.clock = clock.fn();
  Fixture f(opts);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string sid = f.Initialize();
  clock.now += std::chrono::minutes(9);
  // At 9 minutes the session is live and its last use moves to 9.
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", sid}}).status, 200);  // refreshes
  clock.now += std::chrono::minutes(9);
  // Nine more minutes is still under the time-out, measured from the refresh rather than from
  // creation.
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", sid}}).status, 200);
  clock.now += std::chrono::minutes(10);
  // Ten minutes after the last use meets the inclusive time-out: 404, and the session is erased,
  // leaving a count of 0.
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", sid}}).status, 404);
  EXPECT_EQ(f.handler.SessionCount(), 0u);
}

TEST(Transport, SessionCapReplacesTheLeastRecentlyUsed) {
  FakeClock clock;
  TransportOptions opts;
  opts.max_sessions = 3;
  opts.clock = clock.fn();
  Fixture f(opts);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(f.Initialize());
    // Advancing a second per session gives distinct last uses at 0, 1 and 2 seconds.
    clock.now += std::chrono::seconds(1);
  }
  // The first is used again, so the second is now the oldest.
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", ids[0]}}).status, 200);
  clock.now += std::chrono::seconds(1);
  // Opened at 4 seconds with the map full; nothing is idle for 30 minutes, so the least recently
  // used, ids[1] at 1 second, is evicted.
  const std::string fourth = f.Initialize();
  EXPECT_EQ(f.handler.SessionCount(), 3u);
  EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", ids[1]}}).status, 404);
  // The refreshed first session, the third and the new one all remain live.
  for (const std::string& live : {ids[0], ids[2], fourth}) {
    EXPECT_EQ(f.Send("POST", ping, {{"Mcp-Session-Id", live}}).status, 200);
  }
}

}  // namespace
}  // namespace taskwren::mcp
