// What all callers share (the body budget, the tool-answer budget, memory)
// is not held by one user or a handful of connections: each attack below
// runs while a bystander user's calls must still succeed, and a quiet
// server still takes one user's largest first sync.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/answer_load.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/raw_conn.h"

namespace taskwren::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = size_t{1} << 20;

std::string SyncHead(const std::string& user, size_t length, bool keep_alive = false) {
  return "POST /sync HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: " + user +
         "\r\nX-Zt-Device-Id: d1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

// A first sync with one mission, padded in a key the exchange ignores.
std::string PaddedSync(const std::string& id, size_t size) {
  const std::string head = R"({"diff":{"update":[{"missionId":")" + id +
                           R"(","missionTitle":"padded","modifyAt":"2026-01-02T03:04:05+08:00"}]},"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// One sync on a fresh connection: its status and whether it named the
// mission back.
std::pair<int, bool> Sync(int port, const std::string& user, const std::string& id, size_t size) {
  Request req{"POST", "/sync", {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "d1"}}, PaddedSync(id, size)};
  req.headers.push_back({"Content-Type", "application/json"});
  const Response r = Send(port, req, 120s);
  return {r.status, r.body.find(R"("missionId":")" + id + "\"") != std::string::npos};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string McpPost(int port, const std::string& user, const std::string& session, const std::string& body) {
  Headers h = {{"Accept", "application/json, text/event-stream"}, {"X-Zt-User-Id", user}};
  if (!session.empty()) h.push_back({"Mcp-Session-Id", session});
  const Response r = Send(port, Request{"POST", "/mcp", h, body}, 60s);
  return session.empty() ? r.Header("Mcp-Session-Id") : std::to_string(r.status) + " " + r.body;
}

std::string McpSession(int port, const std::string& user) {
  return McpPost(port, user, "",
                 R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"fair","version":"1"}}})");
}

std::string QuerySqlCall(const std::string& sql) {
  boost::json::object args{{"sql", sql}};
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_sql","arguments":)" +
         json::Marshal(boost::json::value(args)) + "}}";
}

// The bystander's small sync, which must pass while any attack runs.
void BystanderSyncs(const Server& s) {
  for (int i = 0; i < 3; ++i) {
    auto [status, named] = Sync(s.port(), "bystander", "by_" + std::to_string(i), 2048);
    EXPECT_EQ(status, 200) << "bystander sync " << i;
    EXPECT_TRUE(named) << "bystander sync " << i;
  }
}

// Another user's large first sync, with a small one after it.
void LargeSyncPasses(const Server& s) {
  auto [status, named] = Sync(s.port(), "other", "other_1", 20 * kMiB);
  EXPECT_EQ(status, 200) << "another user's 20 MiB first sync";
  EXPECT_TRUE(named);
  EXPECT_EQ(Sync(s.port(), "other", "other_2", kMiB).first, 200) << "another user's 1 MiB sync";
  BystanderSyncs(s);
}

// Each attack leaves what it holds open in the returned connections while
// the bystander calls; `after` looks at them then.
using Conns = std::vector<Conn>;
struct Row {
  const char* name;
  std::function<std::shared_ptr<Conns>(const Server&)> attack;
  std::function<void(const Server&)> bystander;
  size_t attack_peak_growth = 0;  // at most, when not 0
  std::function<void(Conns&)> after = nullptr;
};

const Row kRows[] = {
    // Chunk-size lines of about 0.93 MiB with no end: each is refused
    // (400) once it passes what a chunk line may be, so these bytes are
    // never held.
    {"chunk-line flood",
     [](const Server& s) -> std::shared_ptr<Conns> {
       constexpr int kConns = 200;
       auto conns = std::make_shared<Conns>();
       const std::string head = "POST /sync HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: flood\r\nX-Zt-Device-Id: d1\r\n"
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1;";
       const std::string ext(930 << 10, 'e');
       for (int i = 0; i < kConns; ++i) {
         conns->emplace_back(s.port());
         conns->back().Send(head);
         conns->back().Send(ext);
       }
       int refused = 0;
       const auto end = Clock::now() + 5s;
       for (auto& c : *conns) {
         const auto left = std::max<Clock::duration>(end - Clock::now(), 50ms);
         if (auto r = c.ReadResponse(std::chrono::duration_cast<std::chrono::milliseconds>(left)); r && r->first == 400) {
           ++refused;
         }
       }
       EXPECT_EQ(refused, kConns) << "chunk lines past their bound answer 400";
       return conns;
     },
     LargeSyncPasses, 48 * kMiB},
    // Connections that sent one 63 KiB sync each and then sit idle hold
    // nothing of the body budget.
    {"idle connections then a large body",
     [](const Server& s) -> std::shared_ptr<Conns> {
       constexpr int kConns = 2200, kThreads = 8;
       auto conns = std::make_shared<Conns>();
       conns->reserve(kConns);
       for (int i = 0; i < kConns; ++i) conns->emplace_back(s.port());
       const std::string body = PaddedSync("idle_1", 63 << 10);
       const std::string request = SyncHead("idle", body.size(), true) + body;
       std::vector<std::thread> threads;
       for (int t = 0; t < kThreads; ++t) {
         threads.emplace_back([&, t] {
           for (int i = t; i < kConns; i += kThreads) {
             (*conns)[i].Send(request);
             (*conns)[i].ReadResponse(30s);
           }
         });
       }
       for (auto& t : threads) t.join();
       return conns;
     },
     LargeSyncPasses, 96 * kMiB},
    // One user's 16 bodies declare the largest sync and bring 9 MiB each,
    // one after another, then nothing: together they fill the large-body
    // budget (the last of them finds no room). Another user's body is taken, room coming back
    // from them (503 with Retry-After on the slowest).
    {"slow bodies of one user",
     [](const Server& s) -> std::shared_ptr<Conns> {
       constexpr int kConns = 16;
       auto conns = std::make_shared<Conns>();
       // Every header is taken while the budget is still empty.
       for (int i = 0; i < kConns; ++i) {
         conns->emplace_back(s.port());
         conns->back().Send(SyncHead("slow", 128 * kMiB));
       }
       std::this_thread::sleep_for(300ms);
       const std::string part = "{\"pad\":\"" + std::string(9 * kMiB, 'x');
       for (auto& c : *conns) c.Send(part);
       std::this_thread::sleep_for(300ms);
       // Those refused for want of room go; the rest hold it.
       std::erase_if(*conns, [](Conn& c) { return c.ReadUntil("\r\n\r\n", 10ms).has_value(); });
       EXPECT_GE(conns->size(), size_t{kConns - 2});
       return conns;
     },
     LargeSyncPasses, 0,
     [](Conns& conns) {
       int refused = 0;
       for (auto& c : conns) {
         auto head = c.ReadUntil("\r\n\r\n", 100ms);
         if (head && head->starts_with("HTTP/1.1 503 ") && head->find("\r\nRetry-After: 5\r\n") != std::string::npos) {
           ++refused;
         }
       }
       EXPECT_GE(refused, 1) << "room came back from the slowest bodies";
     }},
    // One user's query_sql calls with answers of about 8 MiB go to peers
    // that never read; another user's query_sql is still served.
    {"unread answers of one user",
     [](const Server& s) -> std::shared_ptr<Conns> {
       constexpr int kCalls = 6;
       const std::string session = McpSession(s.port(), "reader");
       EXPECT_FALSE(session.empty());
       const std::string call = QuerySqlCall(AnswerLoadSQL());
       auto conns = std::make_shared<Conns>();
       for (int i = 0; i < kCalls; ++i) {
         conns->emplace_back(s.port(), 4096);
         conns->back().Send("POST /mcp HTTP/1.1\r\nHost: t\r\nX-Zt-User-Id: reader\r\nContent-Type: application/json\r\n"
                            "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " +
                            session + "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
         std::this_thread::sleep_for(200ms);  // built in turn, the oldest first
       }
       std::this_thread::sleep_for(1s);
       return conns;
     },
     [](const Server& s) {
       const std::string session = McpSession(s.port(), "bystander");
       const std::string sql =
           "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<100) "
           "SELECT printf('%.*c', 1000, 'b') AS q FROM r WHERE @uid IS NOT NULL LIMIT 100";
       for (int i = 0; i < 3; ++i) {
         const std::string answer = McpPost(s.port(), "bystander", session, QuerySqlCall(sql));
         EXPECT_TRUE(answer.starts_with("200 ")) << answer.substr(0, 200);
         EXPECT_EQ(answer.find("\"isError\""), std::string::npos) << answer.substr(0, 300);
         EXPECT_NE(answer.find("\"returned\":100"), std::string::npos) << answer.substr(0, 300);
       }
       BystanderSyncs(s);
     }},
    // Nobody else asks: one user may fill the budget with its largest
    // first sync.
    {"one user's 128 MiB first sync on a quiet server",
     [](const Server&) { return std::make_shared<Conns>(); },
     [](const Server& s) {
       auto [status, named] = Sync(s.port(), "big", "big_1", 128 * kMiB);
       EXPECT_EQ(status, 200);
       EXPECT_TRUE(named);
     }},
};

TEST(FairShareE2E, NoUserHoldsWhatAllShare) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Server s;
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    BystanderSyncs(s);  // warm: the bystander exists, the database is open
    std::ofstream(std::string("/proc/") + std::to_string(s.pid()) + "/clear_refs") << "5";
    const size_t before = ProcStatusBytes(s.pid(), "VmRSS");
    const auto t0 = Clock::now();
    size_t attack_peak = 0;
    {
      std::shared_ptr<Conns> held = row.attack(s);
      attack_peak = ProcStatusBytes(s.pid(), "VmHWM");
      row.bystander(s);
      if (row.after) row.after(*held);
      EXPECT_TRUE(s.Running());
    }
    const size_t peak = ProcStatusBytes(s.pid(), "VmHWM");
    const size_t growth = attack_peak - std::min(attack_peak, before);
    std::printf("%s: %.1f s; resident %zu MiB before, peak %zu MiB during the attack, %zu MiB with the bystander\n",
                row.name, std::chrono::duration<double>(Clock::now() - t0).count(), before >> 20, attack_peak >> 20,
                peak >> 20);
#ifndef __SANITIZE_ADDRESS__  // its allocator keeps freed blocks and adds red zones
    // What the attack holds stays within a fixed allowance, not its count
    // of connections times what each sent.
    if (row.attack_peak_growth) EXPECT_LT(growth, row.attack_peak_growth) << (growth >> 20) << " MiB";
#endif
  }
}

}  // namespace
}  // namespace taskwren::e2e
