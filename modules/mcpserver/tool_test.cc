/*
 * Tests the wrapper that AddTool puts around a handler. ProbeServer registers a typed tool and a
 * free-form tool on one mcp::Server, and Probe records what each handler received. Each call goes
 * through Call, with a CallContext from Ctx whose header and value lookups supply the user id and
 * request zone. The cases cover refusal without a user id, schema errors, the ref_id envelope, how
 * the request zone reaches both kinds of input, and the helpers for ref ids and zone resolution.
 */
#include "modules/mcpserver/tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <any>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/mcp/jsonschema.h"
#include "modules/mcpserver/manager.h"
#include "modules/mcpserver/time_tools.h"

namespace taskwren::mcpserver {
namespace {

// The server's zone is fixed for this binary, apart from UTC and from the
// zones the cases name; it is read once, on first use.
[[maybe_unused]] const bool kLocalZoneSet = [] { return ::setenv("TZ", "Europe/Berlin", 1) == 0; }();

// Returns null when the text does not parse, so the case goes on and fails on its own checks; the
// bad text is printed with the failed expectation.
boost::json::value P(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Header lookups give "" for an absent name. The values sit in a shared map so the pointers handed
// out stay valid however often the context is copied, as the Case vectors below do.
mcp::CallContext Ctx(std::map<std::string, std::string> headers, std::map<std::string, std::any> values = {}) {
  mcp::CallContext ctx;
  ctx.header = [headers](std::string_view name) {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  };
  auto shared = std::make_shared<std::map<std::string, std::any>>(std::move(values));
  ctx.value = [shared](std::string_view key) -> const std::any* {
    auto it = shared->find(std::string(key));
    return it == shared->end() ? nullptr : &it->second;
  };
  return ctx;
}

// A probe tool that records what its handler received.
struct Probe {
  // Handler runs; the refusal tests expect 0 because they are refused before the handler.
  int calls = 0;
  std::string uid;
  std::string zone;
  std::string raw;
};

struct ProbeServer {
  ProbeServer() {
    using namespace mcp::jsonschema;
    // The typed tool takes an optional timezone; its output schema is the wrapper's envelope, a
    // ref_id beside data holding the echoed zone.
    ToolSpec typed{"typed", "", Render(Object({Opt("timezone", String())})),
                   Render(Object({Req("ref_id", String()), Req("data", Object({Req("timezone", String())}))}))};
    Status typed_added = AddTool<GetCurrentTimeArgs, GetCurrentTimeArgsEcho>(
                    server, typed,
                    [this](std::string_view uid, const GetCurrentTimeArgs& in) -> Result<GetCurrentTimeArgsEcho> {
                      ++probe.calls;
                      probe.uid = uid;
                      probe.zone = in.Timezone;
                      // The zone "fail" makes the handler return an error for the failure-path
                      // checks.
                      if (in.Timezone == "fail") return Fail("处理失败");
                      return GetCurrentTimeArgsEcho{in.Timezone};
                    });
    EXPECT_TRUE(typed_added.has_value());
    // The raw tool accepts any object as a boost::json::value, so the tests can see keys the
    // wrapper adds.
    ToolSpec raw{"raw", "", Render(FreeObject()),
                 Render(Object({Req("ref_id", String()), Req("data", Object({Req("timezone", String())}))}))};
    Status raw_added = AddTool<boost::json::value, GetCurrentTimeArgsEcho>(
                    server, raw,
                    [this](std::string_view uid, const boost::json::value& in) -> Result<GetCurrentTimeArgsEcho> {
                      ++probe.calls;
                      probe.raw = json::Marshal(in);
                      return GetCurrentTimeArgsEcho{"x"};
                    });
    EXPECT_TRUE(raw_added.has_value());
  }
  struct GetCurrentTimeArgsEcho {
    std::string zone;
    // Writes the data part of the envelope.
    void WriteJSON(json::Writer& w) const { w.BeginObject().Field("timezone", zone).EndObject(); }
  };
  // Only a protocol-level failure of CallTool is flagged here; tool-level errors come back in
  // is_error and text.
  mcp::ToolResult Call(std::string_view tool, std::string_view args, const mcp::CallContext& ctx) {
    const boost::json::value a = P(args);
    auto r = server.CallTool(ctx, tool, &a);
    EXPECT_TRUE(r.has_value());
    return r.value_or(mcp::ToolResult{});
  }
  mcp::Server server{{"t", "1"}};
  Probe probe;
};

// Every case lacks a usable user id: no lookups at all, no header, a header of a space, a tab and
// an ideographic space, a blank header and value, and a value that is not a string. Each is
// refused with "not auth", no structured output and no handler call.
TEST(CallWrapper, NoUserIdIsNotAuthAndNothingRuns) {
  struct Case {
    std::string name;
    mcp::CallContext ctx;
  };
  const std::vector<Case> cases = {
      {"no headers, no values", mcp::CallContext{}},
      {"no header", Ctx({})},
      {"blank header", Ctx({{"X-Zt-User-Id", " \t\u3000"}})},
      {"blank header and value", Ctx({{"X-Zt-User-Id", "  "}}, {{"X-Zt-User-Id", std::string("  ")}})},
      {"value that is not a text", Ctx({}, {{"X-Zt-User-Id", 42}})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProbeServer s;
    mcp::ToolResult r = s.Call("typed", "{}", tc.ctx);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "not auth");
    EXPECT_TRUE(r.structured_json.empty());
    EXPECT_EQ(s.probe.calls, 0);
  }
}

// The header wins over the context value when both are set, and whichever is used is trimmed; a
// context with only a value lookup and no header lookup still yields a user id.
TEST(CallWrapper, UserIdFromHeaderThenContextValue) {
  ProbeServer s;
  s.Call("typed", "{}", Ctx({{"X-Zt-User-Id", "  u1 "}}, {{"X-Zt-User-Id", std::string("u2")}}));
  EXPECT_EQ(s.probe.uid, "u1");
  s.Call("typed", "{}", Ctx({}, {{"X-Zt-User-Id", std::string(" u2 ")}}));
  EXPECT_EQ(s.probe.uid, "u2");
  mcp::CallContext values_only;
  values_only.value = [](std::string_view key) -> const std::any* {
    static const std::any v = std::string("u3");
    return key == "X-Zt-User-Id" ? &v : nullptr;
  };
  s.Call("typed", "{}", values_only);
  EXPECT_EQ(s.probe.uid, "u3");
}

// No user id is given, yet the reply is the schema error, so argument validation runs before the
// user id check; a wrong type names /timezone and an unknown key is refused too.
TEST(CallWrapper, SchemaErrorsComeFirst) {
  ProbeServer s;
  mcp::ToolResult r = s.Call("typed", R"({"timezone":5})", mcp::CallContext{});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("validating \"arguments\": /timezone: ")) << r.text;
  r = s.Call("typed", R"({"zone":"x"})", mcp::CallContext{});
  EXPECT_TRUE(r.text.starts_with("validating \"arguments\": ")) << r.text;
  EXPECT_EQ(s.probe.calls, 0);
}

TEST(CallWrapper, EnvelopeAndRefIds) {
  ProbeServer s;
  // Twenty successful calls must give twenty distinct ids of ref_ plus eight lower-case letters or
  // digits, with the text content equal to the structured JSON.
  const RE2 pattern(R"re(\{"ref_id":"(ref_[a-z0-9]{8})","data":\{"timezone":"Asia/Tokyo"\}\})re");
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    mcp::ToolResult r = s.Call("typed", R"({"timezone":"Asia/Tokyo"})", Ctx({{"X-Zt-User-Id", "u"}}));
    ASSERT_FALSE(r.is_error) << r.text;
    std::string id;
    EXPECT_TRUE(RE2::FullMatch(r.structured_json, pattern, &id)) << r.structured_json;
    EXPECT_EQ(r.Text(), r.structured_json);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);

  // A handler failure passes its message through unchanged and carries no envelope, so no ref_ id
  // appears anywhere in the serialized result.
  mcp::ToolResult failed = s.Call("typed", R"({"timezone":"fail"})", Ctx({{"X-Zt-User-Id", "u"}}));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "处理失败");
  EXPECT_TRUE(failed.structured_json.empty());
  EXPECT_EQ(mcp::ToolResultJSON(failed).find("ref_"), std::string::npos);
}

// The request zone is trimmed and used only when the argument is missing or blank; an explicit UTC
// is kept, and an empty header leaves the zone empty.
TEST(CallWrapper, RequestZoneFillsOnlyABlankZone) {
  struct Case {
    std::string args, header, want;
  };
  const std::vector<Case> cases = {
      {"{}", " Asia/Shanghai ", "Asia/Shanghai"},
      {R"({"timezone":"  "})", "Asia/Shanghai", "Asia/Shanghai"},
      {R"({"timezone":"UTC"})", "Asia/Shanghai", "UTC"},
      {"{}", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args + " / " + tc.header);
    ProbeServer s;
    s.Call("typed", tc.args, Ctx({{"X-Zt-User-Id", "u"}, {"X-Zt-Timezone", tc.header}}));
    EXPECT_EQ(s.probe.zone, tc.want);
  }
  // The zone may come from the context value as well.
  ProbeServer s;
  s.Call("typed", "{}", Ctx({{"X-Zt-User-Id", "u"}}, {{"X-Zt-Timezone", std::string("Asia/Tokyo")}}));
  EXPECT_EQ(s.probe.zone, "Asia/Tokyo");
}

// For free-form input the trimmed request zone is appended as _request_timezone; an existing key
// is left as it stands even when null, and a blank header adds nothing.
TEST(CallWrapper, FreeFormInputsGetTheZoneKey) {
  struct Case {
    std::string args, header, want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", " Asia/Shanghai ", R"({"a":1,"_request_timezone":"Asia/Shanghai"})"},
      {R"({"_request_timezone":"Europe/Paris"})", "Asia/Shanghai", R"({"_request_timezone":"Europe/Paris"})"},
      {R"({"_request_timezone":null})", "Asia/Shanghai", R"({"_request_timezone":null})"},
      {R"({"a":1})", "  ", R"({"a":1})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args + " / " + tc.header);
    ProbeServer s;
    s.Call("raw", tc.args, Ctx({{"X-Zt-User-Id", "u"}, {"X-Zt-Timezone", tc.header}}));
    EXPECT_EQ(s.probe.raw, tc.want);
  }
}

// An empty zone leaves null alone; a non-blank one turns null into an object with the trimmed
// zone; an array is left unchanged.
TEST(ApplyRequestTimezoneToRaw, NullBecomesAnObject) {
  boost::json::value v;
  applyRequestTimezoneToRaw(v, "");
  EXPECT_TRUE(v.is_null());
  applyRequestTimezoneToRaw(v, " UTC ");
  EXPECT_EQ(json::Marshal(v), R"({"_request_timezone":"UTC"})");
  boost::json::value list = boost::json::array{1};
  applyRequestTimezoneToRaw(list, "UTC");
  EXPECT_EQ(json::Marshal(list), "[1]");
}

TEST(NewToolRefID, FallbackUsesTheClockInBase36) {
  // A random source that reports failure forces the fallback, which encodes the number passed.
  auto broken = [](unsigned char*, size_t) { return false; };
  // 36^8 - 1 is "zzzzzzzz"; one more has nine digits, of which the last
  // eight are kept.
  EXPECT_EQ(newToolRefIDWith(broken, 2821109907455), "ref_zzzzzzzz");
  EXPECT_EQ(newToolRefIDWith(broken, 2821109907456), "ref_00000000");
  // 35 is the single base-36 digit z, padded on the left with zeros to eight characters.
  EXPECT_EQ(newToolRefIDWith(broken, 35), "ref_0000000z");
  auto fixed = [](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i == 0 ? 0 : (i == 1 ? 25 : (i == 2 ? 26 : 255)));
    return true;
  };
  // Letters first: 0 -> a, 25 -> z, 26 -> 0, 255 % 36 = 3 -> d.
  EXPECT_EQ(newToolRefIDWith(fixed, 0), "ref_az0ddddd");
}

// An explicit zone is trimmed and must load: an unknown name fails with the message prefix and a
// wrapped cause, as does a path-like name. A blank explicit zone falls back to the request zone,
// and when that does not load either, the process zone set at the top is used without error.
TEST(ResolveEffectiveActionTimezone, ExplicitMustLoad) {
  auto ok = resolveEffectiveActionTimezone(" Asia/Tokyo ", "Asia/Shanghai");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "Asia/Tokyo");

  auto bad = resolveEffectiveActionTimezone("Mars/Olympus", "Asia/Shanghai");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("timezone 必须是 IANA 时区名，例如 America/New_York: "))
      << bad.error().message();
  EXPECT_NE(bad.error().cause(), nullptr);
  EXPECT_FALSE(resolveEffectiveActionTimezone("../../etc/passwd", "").has_value());

  auto from_request = resolveEffectiveActionTimezone("  ", "Asia/Shanghai");
  ASSERT_TRUE(from_request.has_value());
  EXPECT_EQ(from_request->name, "Asia/Shanghai");

  auto local = resolveEffectiveActionTimezone("", "Mars/Olympus");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->name, "Europe/Berlin");
}

}  // namespace
}  // namespace taskwren::mcpserver
