// Deadline prediction inside an exchange: which missions qualify, the
// requests built after the merges, one inline call bounded in time, the rest
// (and an inline attempt that ran out or failed) as background jobs.
#include "modules/syc/prediction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/db/test_util.h"

namespace taskwren::syc {
namespace {

using deadlinepredict::BackfillMissionDeadlineParams;
using deadlinepredict::BackfillMissionDeadlineResult;
using exec::CallContext;
using models::Mission;
using models::OrderItem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Used both as Applied's default deadline and as the value WriteDeadline stores, so an answer's
// deadline can be compared with it.
constexpr int64_t kPredicted = 1893456000;  // 2030-01-01 08:00:00 +08:00

// The result of a prediction that was written; its reason string is the one the inline and
// background log lines are checked for.
BackfillMissionDeadlineResult Applied(int64_t at = kPredicted) {
  return {.Applied = true, .Skipped = false, .Reason = "prediction_applied", .DeadlineAt = at};
}
// A result with Skipped set and no deadline; in InlineOutcomeDecidesTheRetry only the reason
// prediction_failed earns a background attempt.
BackfillMissionDeadlineResult Skipped(std::string reason) {
  return {.Applied = false, .Skipped = true, .Reason = std::move(reason), .DeadlineAt = 0};
}

// Writes what the real service would: the deadline and the cleaned title.
void WriteDeadline(const std::string& id, int64_t at, const std::string& title) {
  // ASSERT in this void helper returns from the helper only, so a failed lease or update ends the
  // helper, not the calling test.
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  // Matches on mission_id alone, with no user filter, and sets both columns in one update; on
  // failure the error's message is printed.
  auto n = lease->get().Model<Mission>().Where("mission_id = ?", id).Update(
      orm::Assignments{{"mission_deadline_at", at}, {"mission_title", title}});
  ASSERT_TRUE(n.has_value()) << n.error().message();
}

// A prediction service run by a script; records every call with the time
// its context had left and the context itself (to see a cancel later).
class FakeService final : public deadlinepredict::Service {
 public:
  using Script = std::function<BackfillMissionDeadlineResult(const CallContext&, const BackfillMissionDeadlineParams&)>;
  // One recorded call. The context is kept by value so that a later cancel or deadline can still
  // be read through it after the call returned.
  struct Call {
    BackfillMissionDeadlineParams params;
    // milliseconds::max() when the context has no deadline, so an unbounded call compares above
    // any limit a test checks.
    std::chrono::milliseconds left;
    CallContext ctx;
  };

  explicit FakeService(Script script) : script_(std::move(script)) {}

  // Records the call under the lock, then runs the script without it, so a script that sleeps does
  // not block Calls() on the test thread. finished_ is counted only after the script returns.
  BackfillMissionDeadlineResult MaybeBackfillMissionDeadline(const CallContext& ctx,
                                                             const BackfillMissionDeadlineParams& p) const override {
    {
      std::lock_guard lock(mu_);
      // Measured at entry. With the default inline limit, the inline test expects a value above
      // 1000 ms and at most 1200 ms.
      calls_.push_back({p,
                        ctx.deadline() ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                             *ctx.deadline() - CallContext::Clock::now())
                                       : std::chrono::milliseconds::max(),
                        ctx});
    }
    BackfillMissionDeadlineResult r = script_(ctx, p);
    {
      std::lock_guard lock(mu_);
      // Counting after the script is what lets WaitFinished tell an abandoned call that is still
      // sleeping from one that has returned.
      ++finished_;
    }
    cv_.notify_all();
    return r;
  }

  // Returns a copy, so the caller can iterate while other threads still append.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once at least n calls have returned. False if timeout passes first. Tests call it last so
  // that calls left running return before the test ends.
  bool WaitFinished(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
  }

 private:
  Script script_;
  // All mutable because MaybeBackfillMissionDeadline is a const override that still records; mu_
  // guards calls_ and finished_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Call> calls_;
  mutable size_t finished_ = 0;
};

// Keeps the jobs instead of running them.
struct JobQueue {
  std::mutex mu;
  std::vector<BackgroundJob> jobs;
  // The runner captures this, so the queue must outlive every syncer built with it; PredictionTest
  // keeps it as a member.
  AsyncRunner Runner() {
    return [this](BackgroundJob j) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(j));
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return jobs.size();
  }
  // `stop`: the context the runner gives them (what the process's stop
  // cancels).
  void RunAll(const exec::CallContext& stop = {}) {
    std::vector<BackgroundJob> now;
    {
      std::lock_guard lock(mu);
      // Swapping the list out under the lock and running the jobs outside it means a job that
      // enqueues does not deadlock on mu. Jobs added meanwhile wait for the next RunAll.
      now.swap(jobs);
    }
    // Every job of one RunAll receives the same stop context.
    for (auto& j : now) j(stop);
  }
};

// ModifyAt is set to now so the merge treats the incoming mission as newer than a stored row,
// unless a test resets it. A deadline of 0 and an empty start mean no time is set.
Mission In(const std::string& id, const std::string& title, int64_t deadline = 0, const std::string& start = "") {
  Mission m;
  m.MissionId = id;
  m.MissionTitle = title;
  m.MissionDeadlineAt = deadline;
  m.MissionStartTime = start;
  m.ModifyAt = timeutil::Now();
  return m;
}

// Defaults to not done; Request passes kItemTypeDone to complete missions within the same
// exchange.
OrderItem Item(const std::string& id, std::string_view type = models::kItemTypeNotDone) {
  OrderItem it;
  it.Id = id;
  it.ItemType = std::string(type);
  return it;
}

// Each mission is both an update and an entry of the order tree with done_type. The padded
// timezone lets tests check that requests carry it trimmed.
SyncInfo Request(const std::vector<Mission>& missions, std::vector<std::string> retitled = {},
                 std::string_view done_type = models::kItemTypeNotDone) {
  SyncInfo r;
  SyncOrderInfo& o = r.Diff.OrderInfo.emplace();
  o.ModifyAt = timeutil::Now();
  for (const auto& m : missions) {
    r.Diff.Update.emplace_back(m);
    o.OrderList.emplace_back(Item(m.MissionId, done_type));
  }
  r.BusinessRetitlePredictionMissionIDs = std::move(retitled);
  r.RequestTimezone = " Asia/Shanghai ";
  return r;
}

// Skips null entries of the update list; nullopt when the answer does not carry the mission.
std::optional<Mission> Answered(const SyncResult& got, const std::string& id) {
  for (const auto& m : got.answer.Diff.Update)
    if (m && m->MissionId == id) return *m;
  return std::nullopt;
}

// Every test gets a temporary database from TempDBTest. jobs_ collects the background jobs of
// every syncer the test builds.
class PredictionTest : public db::dbtest::TempDBTest {
 public:

  // A row as another writer left it.
  static void Store(Mission m, const std::string& uid = "u1") {
    // The owner is set here, so uid decides whose row it is; rows stored for u2 are how tests show
    // that another user's row counts as none.
    m.UserId = uid;
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto st = lease->get().Create(m);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. Gives nullopt
  // when the row is missing or the read fails.
  static std::optional<Mission> Stored(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto m = lease->get().Model<Mission>().Where("mission_id = ?", id).Take();
    if (!m) return std::nullopt;
    return *m;
  }

  // A u1 syncer whose predictor uses the given service, inline limit and hand-off, and whose
  // background jobs are queued in jobs_ rather than run. A null service exercises the no-predictor
  // path.
  std::shared_ptr<Syncer> SyncerWith(std::shared_ptr<const deadlinepredict::Service> service,
                                     std::chrono::milliseconds inline_limit = deadlinepredict::kInlinePredictionLimit,
                                     HandOff helper = ExchangeHandOff()) {
    return newSyncerWithOptions(SyncerOptions{
        .uid = "u1",
        .orderManager = order::NewManager("u1"),
        .missionManager = mission::NewManager("u1"),
        .deadlinePredictor = NewDeadlinePredictor(
            {.service = std::move(service), .inline_limit = inline_limit, .helper = std::move(helper)}),
        .asyncRunner = jobs_.Runner(),
    });
  }

  JobQueue jobs_;
};

// Who qualifies, judged before the merge against the stored rows.
TEST_F(PredictionTest, CandidateCollection) {
  // The id is left empty here; the loop gives each case's stored row its own id.
  Mission completed = In("", "明天开会");
  completed.CompletedAt = timeutil::Now();
  struct Case {
    const char* name;
    std::optional<Mission> stored;  // its id is the case's
    Mission incoming;
    std::vector<std::string> retitled;
    // nullopt means no candidate map at all. Otherwise the map has exactly one entry, keyed by the
    // case id. Its bool is true only in retitled cases and becomes AllowOverrideExistingTime
    // later.
    std::optional<newMissionCandidate> want;
    std::string stored_uid = "u1";
  };
  // Unlisted missions qualify only with no deadline, no start text (blank counts as none) and
  // either no row of this user or a stored row with empty text and no deadline. Listed ids qualify
  // when the mission is not completed and the title is not blank, and either there is no row, or
  // the title changed and carries date words. A completed row never qualifies.
  std::vector<Case> cases = {
      {"new, no time", {}, In("", "明天 下午3点 开会"), {}, newMissionCandidate{"明天 下午3点 开会", "", false}},
      // The service decides about the wording of a new mission.
      {"new, no date words", {}, In("", "买菜"), {}, newMissionCandidate{"买菜", "", false}},
      {"new, has deadline", {}, In("", "明天开会", 1700000000), {}, std::nullopt},
      {"new, has start text", {}, In("", "明天开会", 0, "2024-01-01 09:00"), {}, std::nullopt},
      {"new, blank start text", {}, In("", "明天开会", 0, " \u3000"), {}, newMissionCandidate{"明天开会", "", false}},
      {"another user's row is no row", In("", "明天开会"), In("", "明天开会"), {},
       newMissionCandidate{"明天开会", "", false}, "u2"},
      {"stored with text, sent again", In("", "明天开会"), In("", "明天开会"), {}, std::nullopt},
      {"stored with text, edited", In("", "开会"), In("", "明天开会"), {}, std::nullopt},
      {"stored empty, now text", In("", ""), In("", "明天开会"), {}, newMissionCandidate{"明天开会", "", false}},
      {"stored empty, still empty", In("", ""), In("", "  "), {}, std::nullopt},
      {"stored empty with deadline", In("", "", 1700000000), In("", "明天开会"), {}, std::nullopt},
      {"stored completed", completed, In("", "后天开会"), {}, std::nullopt},
      {"retitled completed", completed, In("", "后天开会", 1700000000), {"ID"}, std::nullopt},
      {"retitled with date words", In("", "开会", 1700000000), In("", "后天开会", 1700000000), {"ID"},
       newMissionCandidate{"后天开会", "", true}},
      {"retitled, id padded", In("", "开会", 1700000000), In("", "后天开会", 1700000000), {" x ", " ID\t"},
       newMissionCandidate{"后天开会", "", true}},
      {"retitled to the same title", In("", "后天开会", 1700000000), In("", "后天开会", 1700000000), {"ID"},
       std::nullopt},
      {"retitled without date words", In("", "开会", 1700000000), In("", "开大会", 1700000000), {"ID"},
       std::nullopt},
      {"retitled to blank", In("", "", 0), In("", " ", 0), {"ID"}, std::nullopt},
      {"retitled, brand new", {}, In("", "开会", 1700000000), {"ID"}, newMissionCandidate{"开会", "", true}},
      {"listed is not this id", In("", "开会", 1700000000), In("", "后天开会", 1700000000), {"other"},
       std::nullopt},
  };
  // Ids c0, c1, … keep the rows of earlier cases from matching later ones in the shared database.
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n++);
    if (c.stored) {
      c.stored->MissionId = id;
      Store(*c.stored, c.stored_uid);
    }
    c.incoming.MissionId = id;
    // Only "ID" is replaced and the padding is kept, so "retitled, id padded" checks that listed
    // ids are trimmed before matching.
    for (auto& r : c.retitled)
      if (auto at = r.find("ID"); at != std::string::npos) r.replace(at, 2, id);
    // Called on the request as sent, before any merge, so stored rows are judged as another writer
    // left them.
    auto got = collectNewMissionCandidates("u1", Request({c.incoming}, c.retitled));
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->begin()->first, id);
    EXPECT_EQ(got->begin()->second, *c.want);
  }
}

TEST_F(PredictionTest, CandidateListEdges) {
  // An empty request gives no map, not an empty one.
  EXPECT_FALSE(collectNewMissionCandidates("u1", SyncInfo{}).has_value());

  // "a" appears twice and the later title is kept. The id of two spaces counts as blank.
  SyncInfo r = Request({In("a", "早上跑步"), In("  ", "明天开会"), In("a", "晚上跑步")});
  r.Diff.Update.insert(r.Diff.Update.begin(), std::nullopt);
  // An empty title with content still qualifies; the content is carried as the candidate's second
  // text.
  Mission content_only = In("b", "");
  content_only.MissionContent = "周五前交";
  r.Diff.Update.emplace_back(content_only);
  auto got = collectNewMissionCandidates("u1", r);
  ASSERT_TRUE(got.has_value());
  // A later entry replaces an earlier one; a blank id and a null are no
  // missions.
  EXPECT_EQ(*got, (MissionCandidates{{"a", {"晚上跑步", "", false}}, {"b", {"", "周五前交", false}}}));

  // A failed read of the stored rows gives nothing, and says so.
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // Renaming the table makes every later read of missions in this test fail.
    ASSERT_TRUE(lease->get().Exec("ALTER TABLE missions RENAME TO missions_away").has_value());
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(collectNewMissionCandidates("u1", r).has_value());
  // Given the candidates found before the rename, a failed load yields no requests and an ERROR
  // line.
  EXPECT_TRUE(preparePredictionRequests("u1", *got, "").empty());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, HasSubstr("ERROR collectNewMissionCandidates existing query "));
  EXPECT_THAT(logged, HasSubstr("ERROR preparePredictionRequests load missions "));
}

// After the merge: which rows still may get a prediction, and what the
// request carries.
TEST_F(PredictionTest, RequestsFollowTheMergedRows) {
  Mission done = In("done", "明天开会");
  done.CompletedAt = timeutil::Now();
  Store(done);
  Store(In("timed", "明天开会", 1700000000));
  Store(In("started", "明天开会", 0, "09:00"));
  Store(In("override", "后天开会", 1700000000));
  Mission open = In("open", "明天 开会");
  open.MissionContent = "带电脑";
  Store(open);
  Store(In("theirs", "明天开会"), "u2");

  // All seven are passed as if found before the merge, and the current rows decide. The completed,
  // timed, started, u2 and missing rows drop out. "override" stays despite its deadline because
  // its flag allows replacing the deadline.
  MissionCandidates candidates = {
      {"done", {"明天开会", "", false}},    {"timed", {"明天开会", "", false}},
      {"started", {"明天开会", "", false}}, {"override", {"后天开会", "", true}},
      {"open", {"明天 开会", "带电脑", false}}, {"theirs", {"明天开会", "", false}},
      {"gone", {"明天开会", "", false}},
  };
  // The tab and space around the timezone are trimmed in the params.
  std::vector<predictionRequest> got = preparePredictionRequests("u1", candidates, "\tAsia/Shanghai ");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].missionID, "open");  // in id order
  EXPECT_EQ(got[1].missionID, "override");
  const BackfillMissionDeadlineParams& p = got[0].params;
  EXPECT_EQ(p.UID, "u1");
  EXPECT_EQ(p.MissionID, "open");
  // The baseline is the row's UpdatedAt as loaded, never zero for a stored row.
  EXPECT_EQ(p.BaselineUpdatedAt, Stored("open")->UpdatedAt);
  EXPECT_FALSE(p.BaselineUpdatedAt.IsZero());
  EXPECT_EQ(p.ExpectedTitle, "明天 开会");
  EXPECT_EQ(p.ExpectedContent, "带电脑");
  EXPECT_EQ(p.Timezone, "Asia/Shanghai");
  EXPECT_FALSE(p.AllowOverrideExistingTime);
  EXPECT_EQ(got[0].title, "明天 开会");
  // The candidate's bool becomes AllowOverrideExistingTime.
  EXPECT_TRUE(got[1].params.AllowOverrideExistingTime);

  EXPECT_TRUE(preparePredictionRequests("u1", {}, "").empty());
}

// Background jobs expect what the client sent: read back at their start
// from the row that holds it, or carried along when the merge kept the
// server's row (whose texts must then not be predicted from).
TEST_F(PredictionTest, BackgroundJobsExpectWhatTheClientSent) {
  // The server's row for "kept" holds a different title from the one the client sends.
  Store(In("kept", "旧的说明"));
  Mission stale = In("kept", "明天开会");
  // With a zero ModifyAt the incoming "kept" loses the merge, and the stored title stays.
  stale.ModifyAt = timeutil::Time{};  // older than the row: the merge drops it
  Mission fresh = In("fresh", "后天 交报告");
  fresh.MissionContent = "两页";
  // Answers without writing, so the stored titles remain for the check below.
  auto service = std::make_shared<FakeService>(
      [](const CallContext&, const BackfillMissionDeadlineParams&) { return Skipped("prediction_empty"); });
  auto s = SyncerWith(service);
  ::testing::internal::CaptureStderr();
  // Two candidates, so both go to the background. "kept" is listed as retitled, so it qualifies
  // despite its stored text.
  SyncResult got = s->Do(Request({stale, fresh}, {"kept"}));
  jobs_.RunAll();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.errors.empty());
  ASSERT_EQ(Stored("kept")->MissionTitle, "旧的说明");

  // Keyed by mission id so the comparison does not depend on the order the jobs ran.
  std::map<std::string, std::pair<std::string, std::string>> expected;
  for (const auto& call : service->Calls())
    expected[call.params.MissionID] = {call.params.ExpectedTitle, call.params.ExpectedContent};
  using Texts = std::pair<std::string, std::string>;
  // "kept" expects the client's title with empty content, not the stored text the merge kept.
  EXPECT_EQ(expected, (std::map<std::string, Texts>{{"fresh", {"后天 交报告", "两页"}}, {"kept", {"明天开会", ""}}}));
}

// One new mission: predicted inline within the limit, and the same answer
// carries what the prediction wrote. Nothing goes to the background.
TEST_F(PredictionTest, OneCandidateIsPredictedInlineAndAnswered) {
  // Writes before returning, so the answer built after the call reads the written deadline and
  // title.
  auto service = std::make_shared<FakeService>([](const CallContext&, const BackfillMissionDeadlineParams& p) {
    WriteDeadline(p.MissionID, kPredicted, "开会");
    return Applied();
  });
  auto s = SyncerWith(service);
  ::testing::internal::CaptureStderr();
  SyncResult got = s->Do(Request({In("m1", "明天 下午3点 开会")}));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.errors.empty());

  auto calls = service->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Together with the next line: the inline call starts with more than 1000 ms and at most 1200 ms
  // left.
  EXPECT_LE(calls[0].left, 1200ms);
  EXPECT_GT(calls[0].left, 1000ms);
  EXPECT_EQ(calls[0].params.MissionID, "m1");
  EXPECT_EQ(calls[0].params.ExpectedTitle, "明天 下午3点 开会");
  EXPECT_EQ(calls[0].params.Timezone, "Asia/Shanghai");
  EXPECT_FALSE(calls[0].params.BaselineUpdatedAt.IsZero());
  EXPECT_EQ(jobs_.size(), 0u);

  auto m = Answered(got, "m1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->MissionDeadlineAt, kPredicted);
  // The title the service wrote reaches the client in this answer, not only the deadline.
  EXPECT_EQ(m->MissionTitle, "开会");
  EXPECT_THAT(logged, HasSubstr("INFO tryPredictDeadlinesInline finish uid=u1 mission_id=m1 applied=true "
                                "skipped=false reason=prediction_applied timeout=false cost_ms="));
  EXPECT_THAT(logged, Not(HasSubstr("schedulePredictedDeadlines")));
}

// The inline call's helper comes from the hand-off: a test's runs it on the
// exchange's own thread; when no helper is free the exchange does not wait
// for one, and the mission goes to the background instead.
TEST_F(PredictionTest, InlineCallGoesThroughTheHandOff) {
  struct Case {
    const char* name;
    // Decides where the inline call runs; when the hand-off refuses a job or is empty, the mission
    // is queued instead.
    HandOff helper;
    bool called_inline;
    size_t background_jobs;
  };
  std::vector<Case> cases = {
      {"runs on the calling thread", InlineHandOff(), true, 0},
      {"no helper free", [](Job) { return false; }, false, 1},
      {"no hand-off", HandOff{}, false, 1},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "h" + std::to_string(n++);
    // Captured by reference; this is safe here because RunAll below runs any queued call within
    // the same iteration.
    std::thread::id ran_on;
    auto service = std::make_shared<FakeService>([&](const CallContext&, const BackfillMissionDeadlineParams& p) {
      ran_on = std::this_thread::get_id();
      WriteDeadline(p.MissionID, kPredicted, "开会");
      return Applied();
    });
    auto s = SyncerWith(service, deadlinepredict::kInlinePredictionLimit, c.helper);
    ::testing::internal::CaptureStderr();
    SyncResult got = s->Do(Request({In(id, "明天开会")}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.errors.empty());
    EXPECT_EQ(service->Calls().size(), c.called_inline ? 1u : 0u);
    if (c.called_inline) {
      EXPECT_EQ(ran_on, std::this_thread::get_id());
      EXPECT_EQ(Answered(got, id)->MissionDeadlineAt, kPredicted);
    } else {
      EXPECT_THAT(logged, HasSubstr("ERROR tryPredictDeadlinesInline start no helper thread free"));
      // Without the inline call, the answer carries no deadline.
      EXPECT_EQ(Answered(got, id)->MissionDeadlineAt, 0);
    }
    EXPECT_EQ(jobs_.size(), c.background_jobs);
    jobs_.RunAll();
    // One call in every case: the inline call, or the background job's call made by RunAll.
    EXPECT_EQ(service->Calls().size(), 1u) << "the background attempt makes the call";
  }
}

// Two new missions: nothing inline, one background job each with the long
// limit; their deadlines reach the client with a later exchange.
TEST_F(PredictionTest, TwoCandidatesGoToTheBackground) {
  auto service = std::make_shared<FakeService>([](const CallContext&, const BackfillMissionDeadlineParams& p) {
    WriteDeadline(p.MissionID, kPredicted, "done");
    return Applied();
  });
  auto s = SyncerWith(service);
  ::testing::internal::CaptureStderr();
  // The quotes in the first title show up escaped in the enqueue log line.
  SyncResult first = s->Do(Request({In("m1", "明天 \"交\" 报告"), In("m2", "后天开会")}));
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.errors.empty());
  EXPECT_TRUE(service->Calls().empty());
  EXPECT_EQ(Answered(first, "m1")->MissionDeadlineAt, 0);
  // With two candidates and an inline limit of one, nothing is called inline.
  EXPECT_THAT(logged, HasSubstr("INFO tryPredictDeadlinesInline skipped uid=u1 reason=too_many_candidates "
                                "candidate_count=2 limit=1"));
  EXPECT_THAT(logged, HasSubstr("INFO schedulePredictedDeadlines loaded uid=u1 candidate_count=2 request_count=2"));
  EXPECT_THAT(logged, HasSubstr("INFO schedulePredictedDeadlines enqueue uid=u1 mission_id=m1 timeout_sec=600 "
                                "title=\"明天 \\\"交\\\" 报告\""));
  EXPECT_THAT(logged, HasSubstr("INFO schedulePredictedDeadlines enqueue uid=u1 mission_id=m2 timeout_sec=600 "
                                "title=\"后天开会\""));
  // One job per request.
  ASSERT_EQ(jobs_.size(), 2u);

  ::testing::internal::CaptureStderr();
  auto stop = std::make_shared<exec::CancelToken>();
  // The jobs run with a context that a token can cancel, as the runner's stop context would be.
  jobs_.RunAll(exec::CallContext().WithCancel(stop));
  logged = ::testing::internal::GetCapturedStderr();
  auto calls = service->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    // Each call has its own deadline of up to 600 s, the long limit, not the inline one.
    EXPECT_GT(c.left, 599s);
    EXPECT_LE(c.left, 600s);
    EXPECT_FALSE(c.ctx.Done());
  }
  // The process's stop ends their calls too.
  stop->Cancel();
  // Cancelling after the calls returned still shows on their recorded contexts, so each call's
  // context derives from the runner's.
  for (const auto& c : calls) EXPECT_EQ(c.ctx.Err(), exec::kContextCanceled);
  EXPECT_THAT(logged, HasSubstr("INFO schedulePredictedDeadlines start uid=u1 mission_id=m1"));
  EXPECT_THAT(logged, HasSubstr("INFO schedulePredictedDeadlines finish uid=u1 mission_id=m2 applied=true "
                                "skipped=false reason=prediction_applied deadline_at=1893456000 cost_ms="));

  SyncInfo since;
  // An incremental exchange from the first answer's SyncAt returns the rows the background jobs
  // changed.
  since.SyncAt = first.answer.SyncAt;
  SyncResult later = s->Do(since);
  ASSERT_TRUE(later.errors.empty());
  EXPECT_EQ(Answered(later, "m1")->MissionDeadlineAt, kPredicted);
  EXPECT_EQ(Answered(later, "m2")->MissionDeadlineAt, kPredicted);
}

// Only a time-out or an outright failure earns a background attempt.
TEST_F(PredictionTest, InlineOutcomeDecidesTheRetry) {
  struct Case {
    const char* name;
    std::chrono::milliseconds sleep;
    BackfillMissionDeadlineResult result;
    bool retried;
    const char* logged;
  };
  // Applied, empty and conflict are final. A failure or an overrun earns one background attempt.
  const std::vector<Case> cases = {
      {"applied", 0ms, Applied(), false, "applied=true skipped=false reason=prediction_applied timeout=false"},
      {"empty", 0ms, Skipped("prediction_empty"), false,
       "applied=false skipped=true reason=prediction_empty timeout=false"},
      {"conflict", 0ms, Skipped("prediction_aborted_conflict"), false,
       "applied=false skipped=true reason=prediction_aborted_conflict timeout=false"},
      {"failed", 0ms, Skipped("prediction_failed"), true,
       "applied=false skipped=true reason=prediction_failed timeout=false"},
      // An overrun is abandoned whatever it would have said.
      {"overrun", 400ms, Skipped("prediction_empty"), true,
       "applied=false skipped=true reason=prediction_failed timeout=true"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(n++);
    // c is captured by value because an overrun script still runs on its helper after Do returns
    // and this iteration moves on.
    auto service = std::make_shared<FakeService>([c](const CallContext&, const BackfillMissionDeadlineParams&) {
      std::this_thread::sleep_for(c.sleep);
      return c.result;
    });
    // A 100 ms limit, so the 400 ms script overruns.
    auto s = SyncerWith(service, 100ms);
    ::testing::internal::CaptureStderr();
    SyncResult got = s->Do(Request({In(id, "明天开会")}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.errors.empty());
    // An overrun is logged as prediction_failed with timeout=true, although the script returns
    // prediction_empty.
    EXPECT_THAT(logged, HasSubstr("INFO tryPredictDeadlinesInline finish uid=u1 mission_id=" + id + " " + c.logged));
    ASSERT_EQ(jobs_.size(), c.retried ? 1u : 0u);
    if (c.retried) {
      EXPECT_THAT(logged, HasSubstr("INFO schedulePredictedDeadlines enqueue uid=u1 mission_id=" + id));
      jobs_.RunAll();
      auto calls = service->Calls();
      ASSERT_EQ(calls.size(), 2u);
      // calls[1] is the background attempt; the first entry is the inline one.
      EXPECT_GT(calls[1].left, 599s);  // the retry has the long limit
    } else {
      EXPECT_THAT(logged, Not(HasSubstr("schedulePredictedDeadlines")));
    }
    // Waits for the overrun's sleeping inline call too, so no script outlives its iteration.
    ASSERT_TRUE(service->WaitFinished(c.retried ? 2 : 1, 5s));
  }
}

// A date service that hangs holds the user's lock no longer than the inline
// limit: the exchange is answered, the abandoned call is canceled (and
// reads as timed out), and the mission is retried in the background.
TEST_F(PredictionTest, InlineLimitBoundsTheExchange) {
  auto service = std::make_shared<FakeService>([](const CallContext&, const BackfillMissionDeadlineParams&) {
    // Ignores ctx, so only the exchange's own limit ends the wait.
    std::this_thread::sleep_for(3s);  // deaf to its context
    return Applied();
  });
  auto s = SyncerWith(service);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  SyncResult got = s->Do(Request({In("m1", "明天 下午3点 开会")}));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.errors.empty());
  // The exchange waits the whole inline limit, then answers within 200 ms more.
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 1400ms);
  // The answer still carries the mission, without a prediction.
  EXPECT_TRUE(Answered(got, "m1").has_value());
  EXPECT_THAT(logged, HasSubstr("mission_id=m1 applied=false skipped=true reason=prediction_failed timeout=true"));
  EXPECT_EQ(jobs_.size(), 1u);
  auto calls = service->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Abandoned at its deadline: a time-out, not a cancellation.
  EXPECT_EQ(calls[0].ctx.Err(), exec::kContextDeadlineExceeded);
  // The abandoned call's cancel token is set as well, besides its deadline having passed.
  EXPECT_TRUE(calls[0].ctx.cancel_token()->Canceled());

  // The lock is free again at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->Do(SyncInfo{}).errors.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
  // The 3 s sleeper is still running; this lets it return before the test ends.
  ASSERT_TRUE(service->WaitFinished(1, 5s));
}

// Without a service the candidates are still found and the gap is logged;
// a mission completed in the same exchange gets no request.
TEST_F(PredictionTest, NothingToPredict) {
  {
    // A syncer without a service: candidates are found and logged, but no job is queued.
    auto s = SyncerWith(nullptr);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(s->Do(Request({In("a", "明天开会")})).errors.empty());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("INFO schedulePredictedDeadlines skipped uid=u1 reason=no_predictor candidate_count=1"));
    EXPECT_EQ(jobs_.size(), 0u);
  }
  auto service = std::make_shared<FakeService>(
      [](const CallContext&, const BackfillMissionDeadlineParams&) { return Applied(); });
  auto s = SyncerWith(service);
  ::testing::internal::CaptureStderr();
  // The mission is completed in the same exchange, so the request step finds nothing to ask.
  ASSERT_TRUE(s->Do(Request({In("b", "明天开会")}, {}, models::kItemTypeDone)).errors.empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("INFO tryPredictDeadlinesInline skipped uid=u1 reason=no_requests"));
  // Sent again unchanged: no candidate at all.
  ::testing::internal::CaptureStderr();
  // "a" is now stored by the first syncer with this title, so the same title sent again is no
  // candidate.
  ASSERT_TRUE(s->Do(Request({In("a", "明天开会")})).errors.empty());
  // Neither the inline step nor the background step logs anything.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("PredictDeadlines")));
  EXPECT_TRUE(service->Calls().empty());
  EXPECT_EQ(jobs_.size(), 0u);
}

// The production runner hands jobs to the bounded executor's workers.
TEST(PredictionRunnerTest, RunsJobsOnTheExecutor) {
  std::promise<std::thread::id> ran;
  // PredictionRunner() gives a runner taking the uid and the job; the job reports the thread it
  // ran on.
  PredictionRunner()("u1", [&](const exec::CallContext&) { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  // Bounded wait, so a runner that never runs the job fails the test instead of hanging.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // A different thread from the caller's.
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace taskwren::syc
