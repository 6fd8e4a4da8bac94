// The prediction service over a real database file and the fake
// date-parsing service.
#include "modules/deadlinepredict/service.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/db/db.h"
#include "modules/db/test_util.h"
#include "modules/deadlinepredict/log_capture_testing.h"
#include "tests/fakes/fake_date_nlp.h"

namespace taskwren::deadlinepredict {
namespace {

using fakes::FakeDateNLP;
using fakes::MatchedSpan;
using fakes::ScriptedAnswer;
using models::Config;
using models::Mission;
using models::OrderItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "u1";
constexpr const char* kMission = "m1";
constexpr const char* kShanghai = "Asia/Shanghai";

// On an unknown name the test fails, but the function still returns absl's default zone, UTC.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// Expected Unix seconds for a wall time in the named zone. For example, Shanghai 2025-03-02
// 15:00:00 is 07:00:00 UTC.
int64_t Unix(const char* zone, int y, int mo, int d, int h, int mi, int s) {
  return absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), Zone(zone)));
}

// A time kept with the zone's offset, so log output shows "+08:00" for Shanghai.
timeutil::Time At(const char* zone, int y, int mo, int d, int h, int mi, int s) {
  const absl::TimeZone z = Zone(zone);
  return timeutil::InZone(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), z), z);
}

// Makes the fake hold this answer for d, which leaves time to edit rows or take locks during the
// exchange.
ScriptedAnswer Delayed(ScriptedAnswer a, std::chrono::milliseconds d) {
  a.delay = d;
  return a;
}

// The answer for 明天下午3点开会 sent on 2025-03-01.
ScriptedAnswer TomorrowThreePM() {
  // A point at 2025-03-02 15:00:00 with a span over the first six characters; the span is what
  // lets the title be cleaned.
  return FakeDateNLP::Result("point", {"2025-03-02 15:00:00"}, "明天下午3点", MatchedSpan{"明天下午3点", 0, 6, "time"});
}

class ServiceTest : public db::dbtest::TempDirTest {
 public:
  // Every test, and every case that reruns SetUp, starts from a fresh database in the temporary
  // directory.
  void SetUp() override {
    TempDirTest::SetUp();
    auto opened = db::InitDB(dir_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  void TearDown() override {
    (void)db::CloseDB();
    TempDirTest::TearDown();
  }

  // Pins the base URL to the fake, the clock to now_ and the service zone to Shanghai.
  ServiceOptions Options() {
    ServiceOptions o;
    o.date_nlp_base_url = fake_.BaseURL();
    // Captures this, so a later change to now_ is seen by services that were already built.
    o.now = [this] { return now_; };
    o.location = Zone(kShanghai);
    return o;
  }
  std::shared_ptr<const Service> Make() { return NewServiceWithOptions(Options()); }

  // Raw SQL lets cases create states the models would not write, such as dropped tables or
  // triggers.
  void Exec(const std::string& sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // A mission with its open order item.
  void Insert(std::string title, std::string content = "", timeutil::Time created = At(kShanghai, 2025, 3, 1, 10, 0, 0),
              const std::function<void(Mission&)>& edit = {}) {
    Mission m;
    m.MissionId = kMission;
    m.UserId = kUser;
    m.MissionTitle = std::move(title);
    m.MissionContent = std::move(content);
    m.CreatedAt = created;
    // edit runs before anything is written, so a case can preset any mission field.
    if (edit) edit(m);
    OrderItem item;
    item.Id = kMission;
    item.UserId = kUser;
    // The not-done type makes both checkOrderOpen and the update's EXISTS guard pass.
    item.ItemType = std::string(models::kItemTypeNotDone);
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Create(m).has_value());
    ASSERT_TRUE((*lease)->Create(item).has_value());
  }
  // Creates the settings row; tests that never call this have none, which the service treats as
  // keep off.
  void SetKeepDateText(bool keep) {
    Config c;
    c.UserId = kUser;
    c.KeepTaskDateText = keep;
    auto lease = db::DB();
    ASSERT_TRUE((*lease)->Create(c).has_value());
  }
  Mission Load() {
    auto lease = db::DB();
    // Unscoped also returns soft-deleted rows, so a test can read a row the service no longer
    // sees.
    auto m = (*lease)->Model<Mission>().Unscoped().Where("mission_id = ?", kMission).First();
    EXPECT_TRUE(m.has_value());
    return m.value_or(Mission{});
  }
  // A whole-database dump, compared before and after to prove that a refused write changed
  // nothing.
  std::vector<std::string> Snapshot() {
    auto lease = db::DB();
    return db::dbtest::Snapshot(lease->get());
  }
  // Only the ids and the request zone: no baseline, no expectations, no override.
  BackfillMissionDeadlineParams Params() { return {.UID = kUser, .MissionID = kMission, .Timezone = kShanghai}; }
  BackfillMissionDeadlineResult Predict(const BackfillMissionDeadlineParams& p,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // A fresh service per call; the 10 s limit is far above any delay the fake is given here.
    return Make()->MaybeBackfillMissionDeadline(exec::CallContext::WithTimeout(limit), p);
  }

  FakeDateNLP fake_;
  // 2025-03-01 12:00 in Shanghai, two hours after the default creation time.
  timeutil::Time now_ = At(kShanghai, 2025, 3, 1, 12, 0, 0);
};

// The invariants of every result: exactly one of Applied and Skipped, and DeadlineAt 0 unless
// applied.
void ExpectOneOf(const BackfillMissionDeadlineResult& r) {
  EXPECT_NE(r.Applied, r.Skipped);
  if (!r.Applied) {
    EXPECT_EQ(r.DeadlineAt, 0);
  }
}

// --- Every reason word -----------------------------------------------------------

struct ReasonCase {
  std::string name{};
  std::function<void(ServiceTest&)> setup{};  // after the default mission is in
  // Runs before the service is built and may change either the params or the options.
  std::function<void(BackfillMissionDeadlineParams&, ServiceOptions&)> adjust{};
  // nullopt queues nothing, for cases that must stop before any request.
  std::optional<ScriptedAnswer> answer{};
  std::string want_reason{};
  std::string want_event{};     // logged besides the start and finish
  std::string want_conflict{};  // the reason field of "prediction_aborted_conflict"
  // Whether the fake must receive exactly one request.
  bool want_exchange = false;
};

TEST_F(ServiceTest, EachReasonWord) {
  const std::vector<ReasonCase> cases = {
      {.name = "applied",
       .answer = TomorrowThreePM(),
       .want_reason = "prediction_applied",
       .want_event = "prediction_applied",
       .want_exchange = true},
      {.name = "blank user id", .adjust = [](auto& p, auto&) { p.UID = " \u3000"; }, .want_reason = "invalid_input"},
      {.name = "blank mission id", .adjust = [](auto& p, auto&) { p.MissionID = ""; }, .want_reason = "invalid_input"},
      {.name = "no database", .adjust = [](auto&, auto& o) { o.database = nullptr; }, .want_reason = "invalid_input"},
      {.name = "no such mission",
       .adjust = [](auto& p, auto&) { p.MissionID = "other"; },
       .want_reason = "mission_not_found",
       .want_event = "prediction_skipped"},
      {.name = "soft-deleted mission",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE missions SET deleted_at = '2025-03-01 11:00:00+08:00'"); },
       .want_reason = "mission_not_found",
       .want_event = "prediction_skipped"},
      {.name = "mission read fails",
       .setup = [](ServiceTest& t) { t.Exec("DROP TABLE missions"); },
       .want_reason = "mission_load_failed",
       .want_event = "prediction_load_mission_failed"},
      {.name = "database unreachable",
       .adjust = [](auto&, auto& o) { o.database = [] { return Result<db::Lease>(Fail("disk gone")); }; },
       .want_reason = "mission_load_failed",
       .want_event = "prediction_load_mission_failed"},
      {.name = "deadline set",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE missions SET mission_deadline_at = 100"); },
       .want_reason = "deadline_already_set",
       .want_event = "prediction_skipped"},
      {.name = "legacy start text",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE missions SET mission_start_time = '2025-01-01'"); },
       .want_reason = "deadline_already_set",
       .want_event = "prediction_skipped"},
      {.name = "completed",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE missions SET completed_at = '2025-03-01 11:00:00+08:00'"); },
       .want_reason = "mission_completed",
       .want_event = "prediction_skipped"},
      {.name = "row newer than the baseline",
       .adjust =
           [](auto& p, auto&) {
             // An hour before the real clock, so the freshly inserted row's updated_at is later
             // than the baseline.
             p.BaselineUpdatedAt = timeutil::Time{timeutil::Now().instant - absl::Hours(1), 0};
           },
       .want_reason = "prediction_aborted_conflict",
       .want_conflict = "updated_after_baseline"},
      {.name = "title differs by a trailing space",
       .adjust = [](auto& p, auto&) { p.ExpectedTitle = "明天下午3点开会 "; },
       .want_reason = "prediction_aborted_conflict",
       .want_conflict = "title_changed"},
      {.name = "content differs",
       .adjust = [](auto& p, auto&) { p.ExpectedContent = "别的"; },
       .want_reason = "prediction_aborted_conflict",
       .want_conflict = "content_changed"},
      {.name = "order item done",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE order_items SET item_type = 'DONE'"); },
       .want_reason = "prediction_aborted_conflict",
       .want_conflict = "order_not_open"},
      {.name = "order item deleted from the tree",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE order_items SET deleted = 1"); },
       .want_reason = "prediction_aborted_conflict",
       .want_conflict = "order_not_open"},
      {.name = "no order item",
       .setup = [](ServiceTest& t) { t.Exec("DELETE FROM order_items"); },
       .want_reason = "prediction_aborted_conflict",
       .want_conflict = "order_not_open"},
      {.name = "order read fails",
       .setup = [](ServiceTest& t) { t.Exec("DROP TABLE order_items"); },
       .want_reason = "order_load_failed",
       .want_event = "prediction_load_order_failed"},
      {.name = "settings read fails",
       .setup = [](ServiceTest& t) { t.Exec("DROP TABLE configs"); },
       .want_reason = "config_load_failed",
       .want_event = "prediction_load_config_failed"},
      {.name = "no base URL",
       .adjust = [](auto&, auto& o) { o.date_nlp_base_url = " /// "; },
       .want_reason = "datenlp_unavailable",
       .want_event = "prediction_skipped"},
      {.name = "unsupported kind",
       .answer = FakeDateNLP::Result("time_delta", {}),
       .want_reason = "prediction_unsupported_time_delta",
       .want_event = "prediction_skipped",
       .want_exchange = true},
      {.name = "service error",
       .answer = ScriptedAnswer::Text(500, "boom"),
       .want_reason = "prediction_failed",
       .want_event = "prediction_failed",
       .want_exchange = true},
      {.name = "answer not normalisable",
       .answer = FakeDateNLP::Result("point", {"sometime"}),
       .want_reason = "prediction_failed",
       .want_event = "prediction_failed",
       .want_exchange = true},
      {.name = "no date in the text",
       .answer = FakeDateNLP::CannotParse(),
       .want_reason = "prediction_empty",
       .want_event = "prediction_skipped",
       .want_exchange = true},
      {.name = "deadline before 1970",
       .answer = FakeDateNLP::Result("point", {"1970-01-01 00:00:00"}),
       .want_reason = "prediction_empty",
       .want_event = "prediction_skipped",
       .want_exchange = true},
      {.name = "nothing to parse",
       .setup = [](ServiceTest& t) { t.Exec("UPDATE missions SET mission_title = ' ', mission_content = ''"); },
       .want_reason = "prediction_empty",
       .want_event = "prediction_skipped"},
      {.name = "update fails",
       .setup =
           [](ServiceTest& t) {
             // Makes every UPDATE on missions abort, so the write fails after the fake has
             // answered.
             t.Exec("CREATE TRIGGER refuse BEFORE UPDATE ON missions BEGIN SELECT RAISE(ABORT, 'refused'); END");
           },
       .answer = TomorrowThreePM(),
       .want_reason = "prediction_update_failed",
       .want_event = "prediction_update_failed",
       .want_exchange = true},
  };
  // Each case starts from an empty database and a cleared request log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fake_.Service().ClearRequests();
    // The mission every case starts from; setup and adjust then bend it toward the case's reason.
    Insert("明天下午3点开会", "带资料");
    if (c.setup) c.setup(*this);
    if (c.answer) fake_.Enqueue(*c.answer);
    BackfillMissionDeadlineParams p = Params();
    ServiceOptions o = Options();
    if (c.adjust) c.adjust(p, o);

    // Created after the data is in, so it sees only this call's events.
    testlog::LogCapture logs;
    const auto r =
        NewServiceWithOptions(o)->MaybeBackfillMissionDeadline(exec::CallContext::WithTimeout(std::chrono::seconds(10)), p);
    EXPECT_EQ(r.Reason, c.want_reason);
    ExpectOneOf(r);
    EXPECT_EQ(r.Applied, c.want_reason == "prediction_applied");
    // Cases that stop before predicting must not reach the fake at all.
    EXPECT_EQ(fake_.Requests().size(), c.want_exchange ? 1u : 0u);

    const auto finished = logs.Named("prediction_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].Field("reason"), c.want_reason);
    EXPECT_EQ(finished[0].Field("applied"), r.Applied ? "true" : "false");
    EXPECT_EQ(finished[0].Field("skipped"), r.Skipped ? "true" : "false");
    if (!c.want_event.empty()) {
      EXPECT_EQ(logs.Named(c.want_event).size(), 1u) << c.want_event;
    }
    if (c.want_event == "prediction_skipped") {
      EXPECT_EQ(logs.Named(c.want_event)[0].Field("reason"), c.want_reason);
    }
    // invalid_input returns before any step runs, so only the start and finish events are logged.
    if (c.want_reason == "invalid_input") {
      EXPECT_TRUE(logs.Named("prediction_skipped").empty());
    }
    const auto conflicts = logs.Named("prediction_aborted_conflict");
    // Conflict events appear only in the cases that name one; every other reason must log none.
    if (c.want_conflict.empty()) {
      EXPECT_TRUE(conflicts.empty());
    } else {
      ASSERT_EQ(conflicts.size(), 1u);
      EXPECT_EQ(conflicts[0].Field("reason"), c.want_conflict);
    }
  }
}

// --- The guarded update -------------------------------------------------------------

struct RaceCase {
  std::string name{};
  std::string edit_sql{};  // run while the date-parsing service is answering
  // When set, the row's stored updated_at is passed as the baseline.
  bool use_baseline = false;
  bool allow_override = false;
  bool want_applied = false;
};

TEST_F(ServiceTest, GuardedUpdateRefusesARowChangedDuringTheExchange) {
  const std::vector<RaceCase> cases = {
      {.name = "row touched after the baseline",
       .edit_sql = "UPDATE missions SET mission_pinned = 1, updated_at = '2099-01-01 00:00:00+08:00'",
       .use_baseline = true},
      {.name = "title changed", .edit_sql = "UPDATE missions SET mission_title = '开会'"},
      {.name = "content changed", .edit_sql = "UPDATE missions SET mission_content = '不带资料'"},
      {.name = "order item done", .edit_sql = "UPDATE order_items SET item_type = 'DONE'"},
      {.name = "order item deleted from the tree", .edit_sql = "UPDATE order_items SET deleted = 1"},
      {.name = "order item soft-deleted",
       .edit_sql = "UPDATE order_items SET deleted_at = '2025-03-01 11:00:00+08:00'"},
      {.name = "mission completed", .edit_sql = "UPDATE missions SET completed_at = '2025-03-01 11:00:00+08:00'"},
      {.name = "mission soft-deleted", .edit_sql = "UPDATE missions SET deleted_at = '2025-03-01 11:00:00+08:00'"},
      {.name = "deadline set meanwhile", .edit_sql = "UPDATE missions SET mission_deadline_at = 123"},
      {.name = "start text set meanwhile", .edit_sql = "UPDATE missions SET mission_start_time = '2025-01-01'"},
      // Controls: the statement does match when nothing it guards changed.
      {.name = "unrelated edit, no baseline",
       .edit_sql = "UPDATE missions SET mission_pinned = 1, updated_at = '2099-01-01 00:00:00+08:00'",
       .want_applied = true},
      {.name = "deadline set meanwhile, override allowed",
       .edit_sql = "UPDATE missions SET mission_deadline_at = 123",
       .allow_override = true,
       .want_applied = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fake_.Service().ClearRequests();
    Insert("明天下午3点开会", "带资料");
    // The 300 ms delay keeps the service inside the exchange while the edit runs.
    fake_.Enqueue(Delayed(TomorrowThreePM(), std::chrono::milliseconds(300)));
    BackfillMissionDeadlineParams p = Params();
    p.ExpectedTitle = "明天下午3点开会";
    p.ExpectedContent = "带资料";
    p.AllowOverrideExistingTime = c.allow_override;
    // Read before the call, so an edit that moves updated_at past it breaks the baseline guard.
    if (c.use_baseline) p.BaselineUpdatedAt = Load().UpdatedAt;

    testlog::LogCapture logs;
    BackfillMissionDeadlineResult r;
    // The prediction runs on its own thread so that this thread can edit the row mid-exchange.
    std::thread predictor([&] { r = Predict(p); });
    // Waits until the request reaches the fake, so the edit lands after the pre-checks and before
    // the write.
    ASSERT_TRUE(fake_.Service().WaitForRequests(1, std::chrono::seconds(5)));
    Exec(c.edit_sql);
    // Taken after the edit; a refused write must leave the database exactly as this.
    const auto before = Snapshot();
    predictor.join();

    ExpectOneOf(r);
    if (c.want_applied) {
      EXPECT_EQ(r.Reason, "prediction_applied");
      EXPECT_EQ(Load().MissionDeadlineAt, Unix(kShanghai, 2025, 3, 2, 15, 0, 0));
    } else {
      EXPECT_EQ(r.Reason, "prediction_aborted_conflict");
      const auto conflicts = logs.Named("prediction_aborted_conflict");
      ASSERT_EQ(conflicts.size(), 1u);
      // The pre-checks all passed before the edit, so only the conditional update can notice it.
      EXPECT_EQ(conflicts[0].Field("reason"), "conditional_update_missed");
      EXPECT_EQ(Snapshot(), before);  // nothing written
    }
  }
}

TEST_F(ServiceTest, BaselineEqualToTheRowPasses) {
  Insert("明天下午3点开会");
  fake_.Enqueue(TomorrowThreePM());
  BackfillMissionDeadlineParams p = Params();
  // Equal to the row's stamp: the baseline guard uses <=, so the call goes ahead.
  p.BaselineUpdatedAt = Load().UpdatedAt;
  EXPECT_EQ(Predict(p).Reason, "prediction_applied");

  // One second earlier than the row is a conflict.
  TearDown();
  SetUp();
  Insert("明天下午3点开会");
  p.BaselineUpdatedAt = Load().UpdatedAt;
  p.BaselineUpdatedAt.instant -= absl::Seconds(1);
  // One second too early is caught in checkMission, before any request is sent.
  EXPECT_EQ(Predict(p).Reason, "prediction_aborted_conflict");
}

// The row's stamp and the baseline are compared as instants: a stamp kept
// in another offset that is later than the baseline is still a conflict.
TEST_F(ServiceTest, BaselineComparesInstantsNotTexts) {
  Insert("明天下午3点开会");
  fake_.Enqueue(TomorrowThreePM());
  BackfillMissionDeadlineParams p = Params();
  p.BaselineUpdatedAt = timeutil::Time{absl::FromCivil(absl::CivilSecond(2024, 5, 1, 2, 0, 0), absl::UTCTimeZone()),
                                       8 * 3600};  // 10:00:00 +08:00
  // 02:00:01 UTC, one second after the baseline; textually before it.
  Exec("UPDATE missions SET updated_at = '2024-05-01 02:00:01+00:00'");
  // Caught by checkMission's comparison before any request is sent.
  EXPECT_EQ(Predict(p).Reason, "prediction_aborted_conflict");
  // One second before the baseline, in yet another offset: no conflict.
  Exec("UPDATE missions SET updated_at = '2024-05-01 11:59:59+10:00'");
  fake_.Enqueue(TomorrowThreePM());
  // 11:59:59+10:00 is 01:59:59 UTC, one second before the 02:00:00 UTC baseline.
  EXPECT_EQ(Predict(p).Reason, "prediction_applied");
}

// --- What the write does -------------------------------------------------------------

TEST_F(ServiceTest, WriteSetsDeadlineTimesAndCleansTheTitleUnlessKept) {
  struct Case {
    std::string name;
    std::optional<bool> keep;  // nullopt: no settings row
    std::string want_title;
  };
  // Keep on leaves the spaced original; otherwise the matched words and spaces are cut, leaving
  // 开会.
  const std::vector<Case> cases = {
      {"no settings row", std::nullopt, "开会"},
      {"keep off", false, "开会"},
      {"keep on", true, "明天 下午3点 开会"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Insert("明天 下午3点 开会", "带资料");
    if (c.keep) SetKeepDateText(*c.keep);
    fake_.Enqueue(TomorrowThreePM());
    testlog::LogCapture logs;
    const auto r = Predict(Params());
    ASSERT_EQ(r.Reason, "prediction_applied");
    const int64_t want = Unix(kShanghai, 2025, 3, 2, 15, 0, 0);
    EXPECT_EQ(r.DeadlineAt, want);
    const Mission m = Load();
    EXPECT_EQ(m.MissionDeadlineAt, want);
    EXPECT_EQ(m.MissionTitle, c.want_title);
    EXPECT_EQ(m.MissionContent, "带资料");
    // Both stamps come from the fixture clock, read inside the write.
    EXPECT_EQ(m.ModifyAt, now_);
    EXPECT_EQ(m.UpdatedAt, now_);
    const auto applied = logs.Named("prediction_applied");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].Field("title_edited"), "true");  // the outcome's flag, also when kept
  }
}

TEST_F(ServiceTest, OverrideReplacesTheDeadlineAndClearsTheStartText) {
  // Start text only, with deadline 0; hasExistingDeadline still counts the start text.
  Insert("明天下午3点开会", "", At(kShanghai, 2025, 3, 1, 10, 0, 0), [](Mission& m) {
    m.MissionStartTime = "2025-01-01";
    m.MissionDeadlineAt = 0;
  });
  // Stopped before any request, so the answer queued next is the one the override call uses.
  EXPECT_EQ(Predict(Params()).Reason, "deadline_already_set");
  EXPECT_TRUE(fake_.Requests().empty());

  fake_.Enqueue(TomorrowThreePM());
  BackfillMissionDeadlineParams p = Params();
  p.AllowOverrideExistingTime = true;
  const auto r = Predict(p);
  ASSERT_EQ(r.Reason, "prediction_applied");
  const Mission m = Load();
  // The write cleared the start text as well as setting the deadline.
  EXPECT_EQ(m.MissionStartTime, "");
  EXPECT_EQ(m.MissionDeadlineAt, Unix(kShanghai, 2025, 3, 2, 15, 0, 0));

  // The next call sees the written deadline.
  EXPECT_EQ(Predict(Params()).Reason, "deadline_already_set");
}

TEST_F(ServiceTest, DeadlineFromTheAnswer) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    int64_t want;
  };
  // Each expected wall time follows the rule its name states. A range is due at its end, except a
  // one-hour range, which is due at its start. A bare date is due at 23:59:59. Minute precision
  // gets second 0.
  const std::vector<Case> cases = {
      {"range is due by its end", FakeDateNLP::Result("range", {"2025-03-01 15:00:00", "2025-03-01 17:00:00"}),
       Unix(kShanghai, 2025, 3, 1, 17, 0, 0)},
      {"one clock hour is due at its start",
       FakeDateNLP::Result("range", {"2025-03-01 15:00:00", "2025-03-01 15:59:59"}),
       Unix(kShanghai, 2025, 3, 1, 15, 0, 0)},
      {"date alone ends the day", FakeDateNLP::Result("point", {"2025-03-01"}),
       Unix(kShanghai, 2025, 3, 1, 23, 59, 59)},
      {"minute text gets second 0", FakeDateNLP::Normalized("point", "2025-03-01 09:30", ""),
       Unix(kShanghai, 2025, 3, 1, 9, 30, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // No home word, so the local rule does not apply and every case reaches the fake.
    Insert("下周开会");
    fake_.Enqueue(c.answer);
    const auto r = Predict(Params());
    EXPECT_EQ(r.Reason, "prediction_applied");
    EXPECT_EQ(r.DeadlineAt, c.want);
    EXPECT_EQ(Load().MissionTitle, "下周开会");  // no span, no cleaning
  }
}

TEST_F(ServiceTest, SendsTheTextAndTheCreationTimeInTheRequestZone) {
  // Padded spaces in the title, and HTML tags and an image in the content, to show what the
  // service sends.
  Insert("  明天 下午3点 开会 ", "<p>带</p><img src=\"a.png\">\n资料", At(kShanghai, 2025, 3, 1, 10, 0, 0));
  fake_.Enqueue(TomorrowThreePM());
  BackfillMissionDeadlineParams p = Params();
  // A padded zone name; it is trimmed and loaded as UTC.
  p.Timezone = " UTC ";
  (void)Predict(p);
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Title spaces are removed, the content's tags are dropped with its parts joined by one space,
  // and a newline (JSON-escaped here) separates title and content.
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("text":"明天下午3点开会\n带 资料")"));
  // 10:00 Shanghai creation time, printed as UTC wall time.
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("time_base":"2025-03-01 02:00:00")"));
  // And the answer's wall time is read in that zone too.
  EXPECT_EQ(Load().MissionDeadlineAt, Unix("UTC", 2025, 3, 2, 15, 0, 0));
}

TEST_F(ServiceTest, UnknownZoneFallsBackToTheServiceZone) {
  Insert("明天下午3点开会");
  fake_.Enqueue(TomorrowThreePM());
  ServiceOptions o = Options();
  // The service zone is Tokyo, so the deadline shows that the fallback is the service's own zone.
  o.location = Zone("Asia/Tokyo");
  BackfillMissionDeadlineParams p = Params();
  // LoadTimezoneLocation returns this unknown name under a different name, which triggers the
  // fallback warning.
  p.Timezone = "Mars/Base";
  testlog::LogCapture logs;
  const auto r =
      NewServiceWithOptions(o)->MaybeBackfillMissionDeadline(exec::CallContext::WithTimeout(std::chrono::seconds(10)), p);
  EXPECT_EQ(r.DeadlineAt, Unix("Asia/Tokyo", 2025, 3, 2, 15, 0, 0));
  const auto fallback = logs.Named("prediction_invalid_timezone_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].level, "WARN");
  EXPECT_EQ(fallback[0].Field("timezone"), "Mars/Base");
}

// --- The local rule ---------------------------------------------------------------------

TEST_F(ServiceTest, LocalRuleOnlyForThisEvening) {
  struct Case {
    std::string title;
    std::string content;
    bool want_local;
  };
  const std::vector<Case> cases = {
      {"今晚回家做饭", "", true},        {"晚上回家取快递", "", true},
      {"今晚回家拿快递", "", true},      {"今天晚上回去收衣服", "", true},
      {"晚上下班回家", "", true},  // 晚上 comes before 下班
      {"明天晚上回家拿快递", "", false}, {"周五晚上回家", "", false},
      {"下周晚上回家吃饭", "", false},   {"晚上回家", "2025-03-05 交", false},
      {"晚上8点回家", "", false},        {"下午回家，晚上看书", "", false},
      {"晚上看书", "", false},
      // Every wording that names another day goes to the date-parsing service.
      {"星期五晚上回家", "", false},     {"星期天晚上回家", "", false},
      {"星期3晚上回家", "", false},      {"礼拜六晚上回家", "", false},
      {"礼拜天晚上回家", "", false},     {"周日晚上回家", "", false},
      {"周7晚上回家", "", false},        {"后天晚上回家", "", false},
      {"大后天晚上回家", "", false},     {"下周晚上回家", "", false},
      {"下星期晚上回家", "", false},     {"下礼拜晚上回家", "", false},
      {"下个月晚上回家", "", false},     {"下月晚上回家", "", false},
      {"3月5日晚上回家", "", false},     {"3月5号晚上回家", "", false},
      {"三月五日晚上回家", "", false},   {"12月31号晚上回家", "", false},
      {"5号晚上回家", "", false},        {"十五号晚上回家", "", false},
      {"晚上回家", "星期二再说", false}, {"明晚回家", "", false},
      {"2025-03-05晚上回家", "", false},
      // Words that only look like one stay today's.
      {"今晚回家看周刊", "", true},      {"晚上回家查账号", "", true},
      {"今晚回家过周末前收拾", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TearDown();
    SetUp();
    fake_.Service().ClearRequests();
    Insert(c.title, c.content, At(kShanghai, 2025, 3, 1, 10, 0, 0));
    // Queued for every case and dated a day later at 19:00, so the deadline shows which path ran.
    fake_.Enqueue(FakeDateNLP::Result("point", {"2025-03-02 19:00:00"}));
    testlog::LogCapture logs;
    const auto r = Predict(Params());
    // Both paths apply, so only the day and the request count tell them apart.
    ASSERT_EQ(r.Reason, "prediction_applied");
    const auto local = logs.Named("prediction_local_rule_applied");
    if (c.want_local) {
      // Local rule: 19:00 on the 2025-03-01 creation day, with no request sent.
      EXPECT_EQ(r.DeadlineAt, Unix(kShanghai, 2025, 3, 1, 19, 0, 0));
      EXPECT_TRUE(fake_.Requests().empty());
      ASSERT_EQ(local.size(), 1u);
      EXPECT_EQ(local[0].Field("rule"), "today_evening_home_scene");
      // The local rule never cleans the title.
      EXPECT_EQ(Load().MissionTitle, c.title);
    } else {
      EXPECT_EQ(r.DeadlineAt, Unix(kShanghai, 2025, 3, 2, 19, 0, 0));
      EXPECT_EQ(fake_.Requests().size(), 1u);
      EXPECT_TRUE(local.empty());
    }
  }
}

TEST_F(ServiceTest, LocalRuleTakesTheCreationDateInTheZone) {
  // 2025-03-01 02:00 in Shanghai is still 2025-02-28 in UTC.
  Insert("今晚回家做饭", "", At(kShanghai, 2025, 3, 1, 2, 0, 0));
  BackfillMissionDeadlineParams p = Params();
  p.Timezone = "UTC";
  // The day is taken in the request zone, not in the service's Shanghai zone.
  EXPECT_EQ(Predict(p).DeadlineAt, Unix("UTC", 2025, 2, 28, 19, 0, 0));
}

TEST_F(ServiceTest, NoBaseURLEvenForTheLocalRule) {
  Insert("今晚回家做饭");
  ServiceOptions o = Options();
  o.date_nlp_base_url = "";
  const auto r = NewServiceWithOptions(o)->MaybeBackfillMissionDeadline(
      exec::CallContext::WithTimeout(std::chrono::seconds(10)), Params());
  // predict checks the base URL before the local rule is tried.
  EXPECT_EQ(r.Reason, "datenlp_unavailable");
  // Nothing was written.
  EXPECT_EQ(Load().MissionDeadlineAt, 0);
}

TEST(LocalRule, CreationTimeFallsBackToUpdatedThenNow) {
  const absl::TimeZone z = Zone(kShanghai);
  Mission m;
  m.MissionTitle = "今晚回家";
  const timeutil::Time now = At(kShanghai, 2025, 5, 6, 8, 0, 0);
  // No CreatedAt or UpdatedAt, so the day of now, 2025-05-06, is used.
  EXPECT_EQ(tryDeterministicPrediction(m, z, now).deadline, Unix(kShanghai, 2025, 5, 6, 19, 0, 0));
  m.UpdatedAt = At(kShanghai, 2025, 4, 2, 8, 0, 0);
  // UpdatedAt is set, so its day, 2025-04-02, wins over now.
  EXPECT_EQ(tryDeterministicPrediction(m, z, now).deadline, Unix(kShanghai, 2025, 4, 2, 19, 0, 0));
  m.CreatedAt = At(kShanghai, 2025, 3, 1, 8, 0, 0);
  const auto got = tryDeterministicPrediction(m, z, now);
  EXPECT_TRUE(got.applied);
  EXPECT_EQ(got.rule, "today_evening_home_scene");
  // CreatedAt is set, so its day wins over both.
  EXPECT_EQ(got.deadline, Unix(kShanghai, 2025, 3, 1, 19, 0, 0));
}

// --- Limits and the database lease ------------------------------------------------------

TEST_F(ServiceTest, CallerLimitHoldsAgainstASlowService) {
  Insert("明天下午3点开会");
  // The fake waits 5 s, much longer than the inline limit.
  fake_.Enqueue(Delayed(TomorrowThreePM(), std::chrono::seconds(5)));
  const exec::CallContext ctx = exec::CallContext::WithTimeout(kInlinePredictionLimit);
  const auto t0 = Clock::now();
  testlog::LogCapture logs;
  const auto r = Make()->MaybeBackfillMissionDeadline(ctx, Params());
  const auto took = Clock::now() - t0;
  EXPECT_EQ(r.Reason, "prediction_failed");
  // The context's own deadline has passed when the call returns.
  EXPECT_TRUE(ctx.Done());
  // The call ends near the caller's limit rather than waiting out the fake's 5 s.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  const auto failed = logs.Named("prediction_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The error text names the context deadline, so the failure comes from the caller's limit, not
  // from the service.
  EXPECT_THAT(failed[0].Field("err"), HasSubstr("ctx_err=context deadline exceeded"));
  EXPECT_EQ(Load().MissionDeadlineAt, 0);
}

TEST_F(ServiceTest, NoLeaseIsHeldDuringTheExchange) {
  Insert("明天下午3点开会");
  // The 1.5 s delay keeps the exchange open while the exclusive side is taken.
  fake_.Enqueue(Delayed(TomorrowThreePM(), std::chrono::milliseconds(1500)));
  BackfillMissionDeadlineResult r;
  std::thread predictor([&] { r = Predict(Params()); });
  ASSERT_TRUE(fake_.Service().WaitForRequests(1, std::chrono::seconds(5)));
  // The exclusive side waits for every lease in flight.
  const auto t0 = Clock::now();
  {
    // Taking the exclusive side waits for every lease in flight, so getting it in under 700 ms
    // shows none is held during the exchange.
    auto exclusive = db::Exclusive();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(700));
  }
  predictor.join();
  // The write takes a new lease after the exclusive side has been released, and succeeds.
  EXPECT_EQ(r.Reason, "prediction_applied");
}

// --- Logs ---------------------------------------------------------------------------------

TEST_F(ServiceTest, EventsAndTheirFields) {
  Insert("明天 下午3点 开会", "带资料");
  fake_.Enqueue(TomorrowThreePM());
  BackfillMissionDeadlineParams p = Params();
  // A padded uid; the trimmed "u1" must appear in the logs.
  p.UID = "  u1 ";
  p.ExpectedTitle = "明天 下午3点 开会";
  p.ExpectedContent = "带资料";
  // 4102444800 is 2100-01-01T00:00:00Z; with a +08:00 offset and 5 ms it logs as
  // "2100-01-01T08:00:00+08:00", with the milliseconds dropped.
  p.BaselineUpdatedAt = timeutil::Time{absl::FromUnixSeconds(4102444800) + absl::Milliseconds(5), 8 * 3600};
  testlog::LogCapture logs;
  ASSERT_EQ(Predict(p).Reason, "prediction_applied");

  // The full event order of an applied call that goes through the date-parsing service.
  EXPECT_THAT(logs.EventWords(),
              ElementsAre("prediction_started", "prediction_mission_loaded", "prediction_datenlp_request_started",
                          "prediction_datenlp_response_received", "prediction_datenlp_parsed", "prediction_applied",
                          "prediction_finished"));
  const auto started = logs.Named("prediction_started")[0];
  EXPECT_THAT(started.Keys(), ElementsAre("uid", "mission_id", "baseline_updated_at", "expected_title",
                                          "expected_content_len", "timezone"));
  EXPECT_EQ(started.Field("uid"), "u1");
  EXPECT_EQ(started.Field("baseline_updated_at"), "2100-01-01T08:00:00+08:00");
  // Counted in characters, not bytes: 带资料 is three characters.
  EXPECT_EQ(started.Field("expected_content_len"), "3");
  const auto loaded = logs.Named("prediction_mission_loaded")[0];
  EXPECT_THAT(loaded.Keys(), ElementsAre("uid", "mission_id", "title", "content_len", "created_at", "updated_at"));
  EXPECT_EQ(loaded.Field("created_at"), "2025-03-01T10:00:00+08:00");
  const auto parsed = logs.Named("prediction_datenlp_parsed")[0];
  EXPECT_THAT(parsed.Keys(),
              ElementsAre("uid", "mission_id", "prediction_type", "prediction_definition", "prediction_start_time",
                          "prediction_end_time", "deadline", "deadline_at", "matched_text", "title_edited"));
  EXPECT_EQ(parsed.Field("deadline"), "2025-03-02 15:00:00");
  EXPECT_EQ(parsed.Field("matched_text"), "明天下午3点");
  const auto finished = logs.Named("prediction_finished")[0];
  EXPECT_THAT(finished.Keys(),
              ElementsAre("uid", "mission_id", "applied", "skipped", "reason", "deadline_at", "cost_ms"));
  EXPECT_EQ(finished.Field("deadline_at"), std::to_string(Unix(kShanghai, 2025, 3, 2, 15, 0, 0)));
}

TEST(LogTime, FormatPredictionLogTime) {
  EXPECT_EQ(formatPredictionLogTime(timeutil::Time{}), "");
  // 0.9 s after the epoch: the fraction is dropped and offset 0 prints as Z.
  EXPECT_EQ(formatPredictionLogTime(timeutil::Time{absl::FromUnixSeconds(0) + absl::Milliseconds(900), 0}),
            "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatPredictionLogTime(At(kShanghai, 2025, 3, 1, 10, 0, 0)), "2025-03-01T10:00:00+08:00");
}

// --- Construction from the environment ------------------------------------------------------

class EnvTest : public ServiceTest {
 protected:
  // Clears both variables so that later tests see the defaults.
  void TearDown() override {
    ::unsetenv("DATENLP_URL");
    ::unsetenv("NIMBREL_BOX_DOMAIN");
    ServiceTest::TearDown();
  }
};

TEST_F(EnvTest, BaseURLFromTheEnvironment) {
  ::unsetenv("DATENLP_URL");
  ::unsetenv("NIMBREL_BOX_DOMAIN");
  // With neither variable set, the host is plain "datenlp".
  EXPECT_EQ(DateNLPBaseURLFromEnv(), "http://datenlp:8000");
  ::setenv("NIMBREL_BOX_DOMAIN", "box.example", 1);
  EXPECT_EQ(DateNLPBaseURLFromEnv(), "http://datenlp.box.example:8000");
  ::setenv("DATENLP_URL", "", 1);
  // An empty DATENLP_URL counts as unset.
  EXPECT_EQ(DateNLPBaseURLFromEnv(), "http://datenlp.box.example:8000");

  // NewService trims the trailing '/' and reaches the database by itself.
  ::setenv("DATENLP_URL", (fake_.BaseURL() + "//").c_str(), 1);
  Insert("明天下午3点开会");
  fake_.Enqueue(TomorrowThreePM());
  // NewService reaches the database that SetUp opened, without being passed it.
  const auto r =
      NewService()->MaybeBackfillMissionDeadline(exec::CallContext::WithTimeout(std::chrono::seconds(10)), Params());
  EXPECT_EQ(r.Reason, "prediction_applied");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  // The request path is appended to the base URL after its trailing slashes were trimmed.
  EXPECT_EQ(fake_.Requests()[0].path, "/parse-time");
}

// --- HasPredictableDateText -------------------------------------------------------------------

TEST(HasPredictableDateText, Titles) {
  // 下班开会 counts while 下班后开会 does not; blank titles, including one with only a full-width space,
  // are not predictable.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"开会", false},
      {"周五交报告", true},
      {"下班开会", true},
      {"下班后开会", false},
      {"10:30 开会", true},
      {"三点 开会", true},
      {"2025-03-01交", true},
      {" \u3000 ", false},
      {"", false},
      {"明 天开会", true},
      {"晚上看书", true},
      {"下周", true},
      {"2025-03-01 09:00:00", true},
      {"买菜做饭", false},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(HasPredictableDateText(title), want) << title;
}

}  // namespace
}  // namespace taskwren::deadlinepredict
