// The process's long-lived threads against the real binary: a reopen of the
// database (backup, restore) starts none, each has a name of its own, and a
// termination signal ends them all in order, even with an outgoing call in
// flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/fakes/fake_date_nlp.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Zt-User-Id", "alice"},
                                                                  {"X-Zt-Device-Id", "phone-1"}};

// Thread id to name.
std::map<std::string, std::string> Threads(pid_t pid) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(e.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[e.path().filename().string()] = name;
  }
  return out;
}

// Threads per name, once the count has held still for a moment (a thread
// that ends after its last request is not an idle one).
std::map<std::string, int> SettledNames(pid_t pid) {
  size_t last = Threads(pid).size();
  for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = Threads(pid).size();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  std::map<std::string, int> out;
  for (const auto& [tid, name] : Threads(pid)) ++out[name];
  return out;
}

// The pools that take on a thread when a blocked handler or job finds none
// idle, up to their bound, and keep it. A new thread otherwise carries its
// starter's name, so a thread started by a handler shows as "http".
bool OnDemand(const std::string& name) {
  return name == "http" || name == "exec" || name == "deadlinepredict" || name == "resolver";
}

void Sync(int port, const std::string& id) {
  Request req{"POST", "/sync", kAlice,
              R"({"diff":{"update":[{"missionId":")" + id +
                  R"(","missionTitle":"t","modifyAt":"2024-01-01T00:00:00+08:00"}]}})"};
  req.headers.push_back({"Content-Type", "application/json"});
  ASSERT_EQ(Send(port, req, 60s).status, 200);
}

// One of each reopen: a backup, a restore of it.
void Reopens(int port, int round) {
  Sync(port, "m" + std::to_string(round));
  Response made = Send(port, {"POST", "/manage/backup-db", kAlice, ""}, 60s);
  ASSERT_EQ(made.status, 200) << made.body;
  Response restored = Send(port,
                           {"POST", "/manage/restore-db", kAlice,
                            R"({"backup_path":")" + StringMember(made.body, "backup_file") + R"("})"},
                           60s);
  ASSERT_EQ(restored.status, 200) << restored.body;
  ASSERT_EQ(Send(port, {"POST", "/manage/backup-db", kAlice, ""}, 60s).status, 200);
}

TEST(ThreadsE2E, BackupsAndRestoresLeaveTheIdleThreadCountAsItWas) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // The first round starts what starts on demand (HTTP workers, executors).
  Reopens(s.port(), 0);
  auto before = SettledNames(s.pid());
  for (int round = 1; round <= 10; ++round) Reopens(s.port(), round);
  auto after = SettledNames(s.pid());
  // One for the process from its start, whatever the handles it served.
  EXPECT_EQ(before["db-reaper"], 1);
  EXPECT_EQ(after["db-reaper"], 1);
  // One request at a time: a pool may find its one idle thread still busy
  // once or twice on a loaded machine, never once per reopen (30 here).
  for (auto& [name, n] : after) {
    if (OnDemand(name)) {
      EXPECT_LE(n - before[name], 2) << name << " threads after 10 rounds of backups and restores";
      n = before[name];
    }
  }
  const auto none = [](const auto& e) { return e.second == 0; };
  std::erase_if(before, none);
  std::erase_if(after, none);
  EXPECT_EQ(after, before) << "threads after 10 rounds of backups and restores";
}

// A thread without a name of its own carries its starter's; one started
// at start-up then cannot be told from the main thread in top -H.
TEST(ThreadsE2E, EveryThreadBesideTheMainOneHasANameOfItsOwn) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  Reopens(s.port(), 0);
  const auto threads = Threads(s.pid());
  const std::string main_name = threads.at(std::to_string(s.pid()));
  for (const auto& [tid, name] : threads) {
    if (tid == std::to_string(s.pid())) continue;
    EXPECT_NE(name, main_name) << "thread " << tid;
  }
}

// Two new missions' deadlines are predicted in the background by a date
// service that holds every call; both calls wait for it when the signal
// comes. The stop cancels them and joins the workers, and the process ends
// by the signal (143 as the shell tells it) well within the 5 s grace.
TEST(ThreadsE2E, TerminationSignalEndsACallInFlightWithinTheGrace) {
  fakes::FakeDateNLP date_nlp;
  fakes::ScriptedAnswer held = fakes::FakeDateNLP::CannotParse();
  held.delay = 60s;
  date_nlp.SetDefault(held);
  ServerOptions o;
  o.env = {{"DATENLP_URL", date_nlp.BaseURL()}};
  Server s(o);
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  Request req{"POST", "/sync", kAlice,
              R"({"diff":{"update":[)"
              R"({"missionId":"m1","missionTitle":"明天 下午3点 开会","modifyAt":"2024-01-01T00:00:00+08:00"},)"
              R"({"missionId":"m2","missionTitle":"后天 买菜","modifyAt":"2024-01-01T00:00:00+08:00"}],)"
              R"("orderInfo":{"order":[)"
              R"({"id":"m1","parent":"","deleted":false,"num":1000000,"itemType":"NOT_DONE"},)"
              R"({"id":"m2","parent":"","deleted":false,"num":2000000,"itemType":"NOT_DONE"}],)"
              R"("modifyAt":"2024-01-01T00:00:00+08:00"}}})"};
  req.headers.push_back({"Content-Type", "application/json"});
  ASSERT_EQ(Send(s.port(), req, 30s).status, 200);
  ASSERT_TRUE(date_nlp.Service().WaitForRequests(2, 10s)) << s.Stderr();

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  while (s.Running() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.Running());
  EXPECT_LT(took, 2500ms) << s.Stderr();
  ASSERT_TRUE(WIFSIGNALED(s.wait_status())) << s.wait_status();
  EXPECT_EQ(128 + WTERMSIG(s.wait_status()), 143);
  for (const char* id : {"m1", "m2"}) {
    EXPECT_THAT(s.Stderr(), ::testing::HasSubstr(std::string("schedulePredictedDeadlines finish uid=alice mission_id=") +
                                                 id + " applied=false"));
  }
}

}  // namespace
}  // namespace taskwren::e2e
