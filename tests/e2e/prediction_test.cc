// Deadline prediction in the sync exchange of the running service, against a
// scripted date-parsing service: one new mission is predicted inline and
// answered at once, a slow service does not hold the exchange, two new
// missions are predicted in the background, one user's hung calls delay no
// other user's, on a fresh pool or one that already has threads.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/json/json.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_date_nlp.h"

namespace taskwren::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeDateNLP;
using fakes::MatchedSpan;

// 2030-01-02 15:00:00 at +08:00.
constexpr int64_t kDeadline = 1893567600;
constexpr const char* kDeadlineText = "2030-01-02 15:00:00";

// What the service answers for "明天下午3点…": a point, the first six
// characters of the sent text matched.
fakes::ScriptedAnswer ThreePmTomorrow(std::chrono::milliseconds delay = 0ms) {
  fakes::ScriptedAnswer a =
      FakeDateNLP::Result("time_point", {kDeadlineText}, "明天下午3点", MatchedSpan{"明天下午3点", 0, 6, "time_point"});
  a.delay = delay;
  return a;
}

std::string RFC3339Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t t = ts.tv_sec + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
  return std::string(buf) + frac + "+08:00";
}

// The fields of an answered mission that matter here.
struct Got {
  std::string title;
  int64_t deadline = 0;
};

// One device of one user, as a client drives it.
class Client {
 public:
  Client(int port, std::string user) : port_(port), user_(std::move(user)) {}

  struct Answer {
    int status = 0;
    std::string body;
    std::map<std::string, Got> missions;
    std::chrono::milliseconds took{0};
  };

  // Sends the missions (each with an open order item) and keeps "syncAt".
  Answer Sync(const std::vector<std::pair<std::string, std::string>>& missions = {}) {
    std::string body = R"({"diff":{"update":[)";
    std::string order;
    for (size_t i = 0; i < missions.size(); ++i) {
      const auto& [id, title] = missions[i];
      body += (i ? "," : "") + std::string(R"({"missionId":")") + id + R"(","missionTitle":")" + title +
              R"(","modifyAt":")" + RFC3339Now() + R"("})";
      order += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","parent":"","deleted":false,"num":)" +
               std::to_string(1000000 * (i + 1)) + R"(,"itemType":"NOT_DONE"})";
    }
    body += "]";
    if (!missions.empty()) body += R"(,"orderInfo":{"order":[)" + order + R"(],"modifyAt":")" + RFC3339Now() + R"("})";
    body += "}";
    if (!sync_at_.empty()) body += R"(,"syncAt":")" + sync_at_ + R"(")";
    body += "}";

    Request req{"POST",
                "/sync",
                {{"X-Zt-User-Id", user_},
                 {"X-Zt-Device-Id", "d1"},
                 {"X-Zt-Timezone", "Asia/Shanghai"},
                 {"Content-Type", "application/json"}},
                body};
    if (!cookie_.empty()) req.headers.push_back({"Cookie", "timeKey=" + cookie_});
    const auto start = std::chrono::steady_clock::now();
    Response r = Send(port_, req, 30s);
    Answer a;
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    a.status = r.status;
    a.body = r.body;
    for (const std::string& set : r.HeaderValues("Set-Cookie")) {
      if (set.rfind("timeKey=", 0) == 0) cookie_ = set.substr(8, set.find(';') - 8);
    }
    if (r.status != 200) return a;
    auto parsed = json::Parse(r.body);
    EXPECT_TRUE(parsed.has_value()) << r.body;
    if (!parsed) return a;
    const boost::json::object& o = parsed->as_object();
    sync_at_ = std::string(o.at("syncAt").as_string());
    cover_ = o.at("cover").as_bool();
    for (const boost::json::value& m : o.at("diff").at("update").as_array()) {
      const boost::json::object& mo = m.as_object();
      Got g;
      g.title = std::string(mo.at("missionTitle").as_string());
      if (const auto* d = mo.if_contains("missionDeadlineAt")) g.deadline = d->to_number<int64_t>();
      a.missions[std::string(mo.at("missionId").as_string())] = g;
    }
    return a;
  }

  // Until the service knows this device's key, so that later exchanges are
  // incremental as a client's are.
  void Register() {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(Sync().status, 200);
      if (!cover_) return;
    }
    FAIL() << "the device's key never became known";
  }

  // Incremental exchanges until every id has a deadline or the time is up;
  // what arrived meanwhile, by id.
  // `seen` may start with an earlier answer's missions: a background write
  // that wins the race reaches that answer, and later ones leave it out.
  std::map<std::string, Got> PollDeadlines(const std::vector<std::string>& ids, std::chrono::milliseconds limit,
                                           std::map<std::string, Got> seen = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Answer a = Sync();
      EXPECT_EQ(a.status, 200) << a.body;
      for (auto& [id, g] : a.missions) seen[id] = g;
      bool all = true;
      for (const auto& id : ids) all = all && seen.contains(id) && seen[id].deadline > 0;
      if (all) break;
      std::this_thread::sleep_for(200ms);
    }
    return seen;
  }

 private:
  int port_;
  std::string user_;
  std::string cookie_;
  std::string sync_at_;
  bool cover_ = false;
};

class PredictionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.env = {{"TZ", "Asia/Shanghai"}, {"DATENLP_URL", fake_.BaseURL()}};
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
  }

  FakeDateNLP fake_;
  std::unique_ptr<Server> server_;
};

// One new mission: the answer of the same exchange carries the predicted
// deadline and the title without the date words.
TEST_F(PredictionE2E, OneNewMissionIsAnsweredWithItsDeadline) {
  fake_.SetDefault(ThreePmTomorrow());
  Client c(server_->port(), "u1");
  c.Register();

  Client::Answer a = c.Sync({{"m1", "明天 下午3点 开会"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.missions.contains("m1")) << a.body;
  EXPECT_EQ(a.missions["m1"].deadline, kDeadline);
  EXPECT_EQ(a.missions["m1"].title, "开会");

  // What the service was asked: the title without its blanks, from the
  // mission's creation time in the request's zone.
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  auto body = json::Parse(requests[0].body);
  ASSERT_TRUE(body.has_value()) << requests[0].body;
  const boost::json::object& b = body->as_object();
  EXPECT_EQ(b.at("text").as_string(), "明天下午3点开会");
  EXPECT_EQ(b.at("lunar_date").as_bool(), true);
  EXPECT_EQ(b.at("period_results_num").to_number<int64_t>(), 1);
  EXPECT_EQ(b.at("ret_type").as_string(), "str");
  EXPECT_EQ(b.at("strict").as_bool(), false);
  EXPECT_EQ(b.at("virtual_time").as_bool(), false);
  const std::string base(b.at("time_base").as_string());
  std::tm tm{};
  ASSERT_NE(::strptime(base.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << base;
  const int64_t base_unix = static_cast<int64_t>(::timegm(&tm)) - 8 * 3600;
  EXPECT_LE(std::abs(base_unix - static_cast<int64_t>(std::time(nullptr))), 60) << base;

  // Done: the next exchange has nothing new, and nothing more is asked.
  Client::Answer next = c.Sync();
  EXPECT_TRUE(next.missions.empty()) << next.body;
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// A date service slower than the inline limit: the exchange is answered
// within about that limit, and the deadline comes with a later exchange from
// the background attempt.
TEST_F(PredictionE2E, SlowServiceDoesNotHoldTheExchange) {
  fake_.SetDefault(ThreePmTomorrow(2s));
  Client c(server_->port(), "u1");
  c.Register();

  Client::Answer a = c.Sync({{"m1", "明天 下午3点 开会"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_LT(a.took, 1900ms);
  EXPECT_GE(a.took, 1200ms);  // it did wait for the inline attempt
  ASSERT_TRUE(a.missions.contains("m1"));
  EXPECT_EQ(a.missions["m1"].deadline, 0);

  auto seen = c.PollDeadlines({"m1"}, 5s);
  ASSERT_TRUE(seen.contains("m1")) << server_->Stderr();
  EXPECT_EQ(seen["m1"].deadline, kDeadline);
  EXPECT_EQ(seen["m1"].title, "开会");
  EXPECT_EQ(fake_.Requests().size(), 2u);  // the abandoned inline call and the retry
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("INFO tryPredictDeadlinesInline finish uid=u1 mission_id=m1 applied=false skipped=true "
                     "reason=prediction_failed timeout=true"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO schedulePredictedDeadlines finish uid=u1 mission_id=m1 applied=true"), std::string::npos)
      << log;
  // The abandoned inline call reads as a passed deadline, not a cancellation.
  EXPECT_NE(log.find("ctx_err=context deadline exceeded"), std::string::npos) << log;
  EXPECT_EQ(log.find("context canceled"), std::string::npos) << log;
  EXPECT_EQ(log.find("canceled while"), std::string::npos) << log;
}

// Two new missions: nothing inline, both predicted in the background and
// delivered by later exchanges.
TEST_F(PredictionE2E, TwoNewMissionsArePredictedInTheBackground) {
  // Slow enough that no background write can reach the first answer.
  fake_.SetDefault(ThreePmTomorrow(1s));
  Client c(server_->port(), "u1");
  c.Register();

  Client::Answer a = c.Sync({{"m1", "明天 下午3点 开会"}, {"m2", "明天 下午3点 买菜"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.missions.size(), 2u) << a.body;
  EXPECT_EQ(a.missions["m1"].deadline, 0);
  EXPECT_EQ(a.missions["m2"].deadline, 0);
  EXPECT_EQ(a.missions["m2"].title, "明天 下午3点 买菜");

  auto seen = c.PollDeadlines({"m1", "m2"}, 5s);
  EXPECT_EQ(seen["m1"].deadline, kDeadline) << server_->Stderr();
  EXPECT_EQ(seen["m2"].deadline, kDeadline) << server_->Stderr();
  EXPECT_EQ(seen["m1"].title, "开会");
  EXPECT_EQ(seen["m2"].title, "买菜");
  EXPECT_EQ(fake_.Requests().size(), 2u);  // one each, none inline
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("INFO tryPredictDeadlinesInline skipped uid=u1 reason=too_many_candidates candidate_count=2 "
                     "limit=1"),
            std::string::npos)
      << log;
}

// User B's two new missions get their deadlines within about a second,
// whatever else is running.
void ExpectPredictedPromptly(Server& server, Client& b) {
  const auto start = std::chrono::steady_clock::now();
  Client::Answer first = b.Sync({{"b1", "明天 下午3点 买菜"}, {"b2", "明天 下午3点 散步"}});
  ASSERT_EQ(first.status, 200);
  auto seen = b.PollDeadlines({"b1", "b2"}, 3s, first.missions);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(seen["b1"].deadline, kDeadline) << server.Stderr();
  EXPECT_EQ(seen["b2"].deadline, kDeadline) << server.Stderr();
  EXPECT_LT(took, 1500ms);
}

// Waits (bounded) until the date service has seen n requests.
void AwaitRequests(const FakeDateNLP& fake, size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fake.Requests().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

// One user's hung calls hold back no one else: user A's first four
// predictions hang at the date service, user B's still arrives within about
// a second.
TEST_F(PredictionE2E, HungCallsOfOneUserDoNotDelayAnother) {
  fake_.SetDefault(ThreePmTomorrow());
  for (int i = 0; i < 4; ++i) fake_.Enqueue(ThreePmTomorrow(60s));
  Client a(server_->port(), "userA");
  Client b(server_->port(), "userB");
  a.Register();
  b.Register();

  std::vector<std::pair<std::string, std::string>> mine;
  for (int i = 1; i <= 6; ++i) mine.push_back({"a" + std::to_string(i), "明天 下午3点 开会"});
  ASSERT_EQ(a.Sync(mine).status, 200);
  // A's calls have reached the service (and four of them hang there).
  AwaitRequests(fake_, 4, 5s);
  ASSERT_GE(fake_.Requests().size(), 4u);

  ExpectPredictedPromptly(*server_, b);
}

// The same once the background pool has threads: another user's two quick
// predictions ran first, then A's four hang.
TEST_F(PredictionE2E, HungCallsOfOneUserDoNotDelayAnotherOnAWarmServer) {
  fake_.SetDefault(ThreePmTomorrow());
  Client early(server_->port(), "userW");
  Client a(server_->port(), "userA");
  Client b(server_->port(), "userB");
  early.Register();
  a.Register();
  b.Register();

  Client::Answer warm = early.Sync({{"w1", "明天 下午3点 开会"}, {"w2", "明天 下午3点 买菜"}});
  ASSERT_EQ(warm.status, 200);
  auto warmed = early.PollDeadlines({"w1", "w2"}, 5s, warm.missions);
  ASSERT_EQ(warmed["w1"].deadline, kDeadline) << server_->Stderr();
  ASSERT_EQ(warmed["w2"].deadline, kDeadline) << server_->Stderr();
  const size_t before = fake_.Requests().size();

  for (int i = 0; i < 4; ++i) fake_.Enqueue(ThreePmTomorrow(60s));
  std::vector<std::pair<std::string, std::string>> mine;
  for (int i = 1; i <= 4; ++i) mine.push_back({"a" + std::to_string(i), "明天 下午3点 开会"});
  ASSERT_EQ(a.Sync(mine).status, 200);
  // Not asserted: a pool that holds A's jobs back is the fault itself, which
  // B's timing shows.
  AwaitRequests(fake_, before + 4, 2s);

  ExpectPredictedPromptly(*server_, b);
}

}  // namespace
}  // namespace taskwren::e2e
