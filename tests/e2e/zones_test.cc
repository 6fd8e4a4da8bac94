// The service on a host without zone files: zones come from the copy built
// into the binary, not silently from UTC.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Client for the service's /mcp endpoint; Initialize must succeed before Call, because it stores
// the session id that every later Post sends back.
struct Mcp {
  Response Post(const std::string& body, const Headers& extra = {}) const {
    Request r;
    r.method = "POST";
    r.target = "/mcp";
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    // The session header is sent only once Initialize has stored an id, so the initialize request
    // itself goes without one.
    if (!session.empty()) r.headers.push_back({"Mcp-Session-Id", session});
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return Send(port, r);
  }
  bool Initialize() {
    Response r = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    // An empty session id here makes Initialize fail, and the notification is then never sent,
    // because the && chain stops early.
    session = r.Header("Mcp-Session-Id");
    return r.status == 200 && !session.empty() &&
           Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status == 202;
  }
  // The structured content's "data" of a tool call.
  boost::json::value Call(const std::string& tool, const std::string& args, const Headers& extra) const {
    // The arguments are pasted in as raw JSON text, so args must already be a complete object such
    // as "{}".
    Response r = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                          R"(","arguments":)" + args + "}}",
                      extra);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    // When the body does not parse or lacks "result", this records a failure and returns a null
    // value, so the caller's is_object assertion stops that case.
    if (!v || !v->is_object() || !v->as_object().contains("result")) {
      ADD_FAILURE() << r.body;
      return {};
    }
    const boost::json::value& result = v->at("result");
    // A tool that fails still answers 200 but marks the result with isError, which this check
    // catches.
    EXPECT_FALSE(result.as_object().contains("isError")) << r.body;
    return result.at("structuredContent").at("data");
  }
  int port = 0;
  std::string session;
};

// Wall-clock text in a zone, read by this process (which has the host's files).
std::string Wall(int64_t unix_s, const char* zone) {
  // The expected wall-clock text comes from this process's own zone files, independent of the
  // server under test.
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(zone, &tz)) << zone;
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::FromUnixSeconds(unix_s), tz);
}

TEST(Zones, AnEmptyZoneDirectoryIsServedFromTheBuiltInCopy) {
  // An empty directory as TZDIR leaves the server with no zone files to load.
  const std::string empty = MakeTempDir("taskwren_e2e_tzdir");
  ServerOptions o;
  o.env = {{"TZDIR", empty}, {"TZ", "Europe/Berlin"}};
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // QuoteMeta makes the temporary path match literally; the pattern expects a release tag of four
  // digits and a letter.
  EXPECT_TRUE(RE2::PartialMatch(s.Stderr(), R"(\d\d:\d\d:\d\d time zones: the built-in tzdata \d{4}[a-z] \(no zone )"
                                            R"(files in )" + RE2::QuoteMeta(empty) + R"(\)\n)"))
      << s.Stderr();

  Mcp c{.port = s.port()};
  ASSERT_TRUE(c.Initialize());
  struct Case {
    const char* name;
    Headers headers;
    const char* zone;  // the zone the answer must be in
  };
  // The header's zone must win over TZ; without the header, the server's TZ zone applies.
  const std::vector<Case> cases = {
      {"the header's zone", {{"X-Zt-User-Id", "u1"}, {"X-Zt-Timezone", "Asia/Shanghai"}}, "Asia/Shanghai"},
      {"the server's zone (TZ)", {{"X-Zt-User-Id", "u1"}}, "Europe/Berlin"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    boost::json::value data = c.Call("get_current_time", "{}", k.headers);
    ASSERT_TRUE(data.is_object());
    const int64_t ts = data.at("timestamp").as_int64();
    // The timestamp must lie within 5 seconds of this process's clock.
    EXPECT_LE(std::abs(ts - std::time(nullptr)), 5);
    const std::string shown(data.at("current_time").as_string());
    EXPECT_EQ(shown, Wall(ts, k.zone));
    // Both zones differ from UTC all year, so a silent UTC fallback would make this fail.
    EXPECT_NE(shown, Wall(ts, "UTC"));
  }
  // A "timezone" argument names the zone directly; without it the answer would be in Berlin time,
  // since no zone header is sent.
  boost::json::value data = c.Call("get_current_time", R"({"timezone":"America/New_York"})", {{"X-Zt-User-Id", "u1"}});
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(std::string(data.at("current_time").as_string()), Wall(data.at("timestamp").as_int64(), "America/New_York"));

  // 18:00 in Shanghai is 10:00 UTC.
  c.Call("create_missions", R"({"items":[{"title":"evening","end_time":"2026-03-02 18:00"}]})",
         {{"X-Zt-User-Id", "u1"}, {"X-Zt-Timezone", "Asia/Shanghai"}});
  // Shanghai is UTC+8, so 2026-03-02 18:00 there is 10:00 UTC; the deadline must be stored as that
  // instant in Unix seconds.
  const int64_t want = absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2026, 3, 2, 10, 0, 0), absl::UTCTimeZone()));
  // The sqlite output ends with a newline, hence the appended "\n".
  EXPECT_EQ(Sqlite(s.dbpath() + "taskwren.db", "SELECT mission_deadline_at FROM missions WHERE mission_title = 'evening';"),
            std::to_string(want) + "\n");
}

// With real zone files, the startup log must name the directory and keep the built-in copy only
// for zones missing from it.
TEST(Zones, TheHostsDirectoryIsNamedWhenItHasZoneFiles) {
  ServerOptions o;
  o.env = {{"TZDIR", "/usr/share/zoneinfo"}};
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  EXPECT_TRUE(RE2::PartialMatch(s.Stderr(), R"(time zones: /usr/share/zoneinfo, and the built-in tzdata \d{4}[a-z] )"
                                            R"(for zones missing there\n)"))
      << s.Stderr();
}

}  // namespace
}  // namespace taskwren::e2e
