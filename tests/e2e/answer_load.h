#pragma once
// Many query_sql calls at once whose rows' JSON is just under the 8 MiB cap
// (500 rows of 8,300 quote characters, each written as two), while another
// user syncs a small exchange now and then: what the server's peak memory
// grows by, how the calls end, and how long the bystander waits. Shared by
// the end-to-end check and the benchmark.
#include <sys/types.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"

namespace taskwren::e2e {

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
inline size_t ProcStatusBytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoul(line.substr(key.size() + 1)) << 10;
  }
  return 0;
}

struct AnswerLoad {
  size_t peak_growth = 0;   // VmHWM at the end minus VmRSS at the start
  int results = 0;          // 200 with a tool result
  int error_results = 0;    // 200 with an error result
  int other = 0;            // anything else (status, body)
  std::string first_other;  // what the first of those was
  std::string first_error;  // the first error result's text
  std::vector<double> bystander_ms;  // each small sync's time
  int bystander_failed = 0;
  double wall_ms = 0;
};

inline const std::string& AnswerLoadSQL() {
  static const std::string sql =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<500) "
      "SELECT printf('%.*c', 8300, '\"') AS q FROM r WHERE @uid IS NOT NULL LIMIT 500";
  return sql;
}

// Runs `calls` query_sql calls at once on a server that is up.
inline AnswerLoad RunAnswerLoad(const Server& s, int calls) {
  using Clock = std::chrono::steady_clock;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  AnswerLoad out;
  auto post = [&](const std::string& body, const std::string& session) {
    Headers h = {{"Accept", "application/json, text/event-stream"}, {"X-Zt-User-Id", "agent"}};
    if (!session.empty()) h.push_back({"Mcp-Session-Id", session});
    return Send(s.port(), Request{"POST", "/mcp", h, body}, std::chrono::seconds(120));
  };
  Response init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"load","version":"1"}}})",
                       "");
  const std::string session = init.Header("Mcp-Session-Id");
  boost::json::object args{{"sql", AnswerLoadSQL()}};
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_sql",)"
                           R"("arguments":)" +
                           json::Marshal(boost::json::value(args)) + "}}";
  auto sync = [&] {
    Request req{"POST", "/sync", {{"X-Zt-User-Id", "bystander"}, {"X-Zt-Device-Id", "phone"}}, R"({"diff":{"update":[]}})"};
    req.headers.push_back({"Content-Type", "application/json"});
    return Send(s.port(), req, std::chrono::seconds(60)).status;
  };
  // Warm: the confined connection, the bystander's first sync.
  post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_sql","arguments":)"
       R"({"sql":"SELECT 1 AS n WHERE @uid IS NOT NULL"}}})",
       session);
  sync();
  std::ofstream(std::string("/proc/") + std::to_string(s.pid()) + "/clear_refs") << "5";
  const size_t before = ProcStatusBytes(s.pid(), "VmRSS");

  std::atomic<bool> done{false};
  std::thread bystander([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      const int status = sync();
      out.bystander_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (status != 200) ++out.bystander_failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Each answer is classified as it comes and then dropped: 64 answers of
  // 25 MB would otherwise fill this process instead.
  std::mutex mu;
  auto classify = [&](Response r) {
    auto v = json::Parse(r.body);
    std::string().swap(r.body);
    std::lock_guard lk(mu);
    const boost::json::object* result =
        r.status == 200 && v && v->is_object() && v->as_object().contains("result") ? v->at("result").if_object()
                                                                                  : nullptr;
    if (result == nullptr) {
      if (out.other++ == 0) out.first_other = std::to_string(r.status);
    } else if (result->contains("isError")) {
      if (out.error_results++ == 0) out.first_error = std::string(result->at("content").at(0).at("text").as_string());
    } else if (result->at("structuredContent").at("data").at("returned").as_int64() == 500) {
      ++out.results;
    } else if (out.other++ == 0) {
      out.first_other = "rows " + json::Marshal(result->at("structuredContent").at("data").at("returned"));
    }
  };
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) threads.emplace_back([&] { classify(post(call, session)); });
  for (auto& t : threads) t.join();
  out.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  done = true;
  bystander.join();
  const size_t peak = ProcStatusBytes(s.pid(), "VmHWM");
  out.peak_growth = peak - std::min(before, peak);
  return out;
}

}  // namespace taskwren::e2e
