/*
 * Drives the manager through a real router with the manager mounted on "/mcp". The Mounted fixture
 * builds the manager over a back end with a fixed clock. Initialize opens a session, and Send
 * posts JSON-RPC bodies that carry the session header. The tests check which paths under the group
 * reach the transport and which reach the image upload, and that the user and zone headers of a
 * request reach a tool call.
 */
#include "modules/mcpserver/manager.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "libs/http/router.h"
#include "libs/json/json.h"

namespace taskwren::mcpserver {
namespace {

struct Mounted {
  Mounted() {
    auto am = std::make_shared<actionManager>();
    // The clock is fixed so that get_current_time has an exact answer: 01:30 UTC shows as 09:30:00
    // in the +8 zone sent by CallsCarryTheHeaders.
    am->nowFunc = [] { return timeutil::ParseRFC3339("2026-03-10T01:30:00Z").value(); };
    auto m = NewMcpServerManagerWith(am);
    EXPECT_TRUE(m.has_value());
    manager = std::move(*m);
    manager->Register(router.Group("/mcp"));
  }
  http::Response Send(std::string method, std::string target, std::string body,
                      std::vector<http::HeaderField> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    // The JSON content type is appended after the caller's headers, so every request sent through
    // this fixture carries it.
    headers.push_back({"Content-Type", "application/json"});
    r.headers = std::move(headers);
    return router.Serve(std::move(r));
  }
  std::string Initialize() {
    auto resp = Send("POST", "/mcp",
                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(resp.status, 200);
    // Later calls must send this id back as "Mcp-Session-Id". An empty id makes the tests stop
    // early.
    return resp.Header("Mcp-Session-Id");
  }
  http::Router router;
  std::unique_ptr<McpServerManager> manager;
};

TEST(Register, EveryPathButTheImageUploadReachesTheTransport) {
  Mounted m;
  const std::string sid = m.Initialize();
  ASSERT_FALSE(sid.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // "/mcp/a/upload_images" nests the name one level deeper, so it still reaches the transport like
  // any other path below the group.
  for (const std::string target : {"/mcp", "/mcp/", "/mcp/a/upload_images", "/mcp/tools"}) {
    SCOPED_TRACE(target);
    auto resp = m.Send("POST", target, ping, {{"Mcp-Session-Id", sid}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  }
  // Only a POST of upload_images is the image upload; it wants a user id.
  for (const std::string target : {"/mcp/upload_images", "/mcp/upload_images/"}) {
    SCOPED_TRACE(target);
    auto resp = m.Send("POST", target, ping, {{"Mcp-Session-Id", sid}});
    // No "X-Zt-User-Id" header is sent, so the upload refuses with 401 before it looks at the
    // body.
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, "not auth");
  }
  EXPECT_EQ(m.Send("GET", "/mcp/upload_images", "").status, 405);
  // A GET is refused with 405 both on the group path and on the upload path.
  EXPECT_EQ(m.Send("GET", "/mcp", "").status, 405);
}

TEST(Register, CallsCarryTheHeaders) {
  Mounted m;
  const std::string sid = m.Initialize();
  auto resp = m.Send("POST", "/mcp",
                     R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_current_time","arguments":{}}})",
                     {{"Mcp-Session-Id", sid}, {"X-Zt-User-Id", "u1"}, {"X-Zt-Timezone", "Asia/Shanghai"}});
  ASSERT_EQ(resp.status, 200);
  auto v = json::Parse(resp.body);
  ASSERT_TRUE(v.has_value());
  const auto& result = v->at("result");
  // A successful call has no "isError" member at all, rather than one set to false.
  EXPECT_FALSE(result.as_object().contains("isError"));
  EXPECT_EQ(result.at("structuredContent").at("data").at("current_time").as_string(), "2026-03-10 09:30:00");
  // The text block is the marshalled structuredContent, so the two views of the answer stay
  // identical.
  EXPECT_EQ(result.at("content").at(0).at("text").as_string(), json::Marshal(result.at("structuredContent")));

  resp = m.Send("POST", "/mcp",
                R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_current_time","arguments":{}}})",
                {{"Mcp-Session-Id", sid}});
  // Without a user id the tool call still gets a JSON-RPC result, not a protocol error, but that
  // result is flagged with isError and carries the text "not auth".
  EXPECT_EQ(resp.body, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"not auth"}],"isError":true}})");
}

}  // namespace
}  // namespace taskwren::mcpserver
