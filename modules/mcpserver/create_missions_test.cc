/*
 * Tests argument normalising, content resolving and the whole creation path against a seeded
 * database. The fixture swaps in a recording predictor and a runner that only queues jobs, so
 * prediction scheduling can be checked before any job runs. A final test interleaves a creation
 * with a sync exchange to show that a new mission reaches the device.
 */
#include "modules/mcpserver/create_missions.h"

#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "libs/json/json.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/mcpserver/seeded_db_testing.h"
#include "modules/syc/syncer.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {
namespace {

// A valid daily repeat rule that never ends, reused wherever a case needs a rule.
constexpr std::string_view kRule = R"({"version":1,"frequency":"daily","end":{"type":"never"}})";

// On bad JSON the test is marked failed and a null value is returned, so the case carries on
// against empty input.
boost::json::value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(boost::json::value());
}

// Wraps text as a JSON string literal, escaping quotes, so a rule object can be embedded as a
// string value.
std::string Quoted(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// Gives the Unix seconds of a wall time in a named zone, the value MissionDeadlineAt should hold.
int64_t Unix(std::string_view wall, std::string_view zone) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(std::string(zone), &tz));
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime("%Y-%m-%d %H:%M:%S", std::string(wall), tz, &t, &err)) << err;
  return absl::ToUnixSeconds(t);
}

TEST(NormalizeCreateMissionsArgs, Table) {
  struct Case {
    std::string name, raw, request_zone;
    std::string batch_zone;
    // Per item: title|request zone|priority|status|number of blocks.
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"absent object", "null", "", "", {}},
      {"not an object", "[1]", "Asia/Tokyo", "", {}},
      {"items not an array", R"({"timezone":"UTC","items":{"title":"x"}})", "", "UTC", {}},
      {"non-object elements skipped", R"({"items":["a",{"title":" A "},7,{"title":"B"}]})", "", "",
       {"A||0||0", "B||0||0"}},
      {"item zone, batch zone, request zone",
       R"({"timezone":" Europe/Berlin ","items":[{"title":"a","timezone":"Asia/Tokyo"},{"title":"b"}]})", "UTC",
       "Europe/Berlin", {"a|Asia/Tokyo|0||0", "b|Europe/Berlin|0||0"}},
      {"extra request zone wins over the key", R"({"_request_timezone":"Asia/Tokyo","items":[{"title":"a"}]})",
       " UTC ", "", {"a|UTC|0||0"}},
      {"blank extra falls back to the key", R"({"_request_timezone":" Asia/Tokyo ","items":[{"title":"a"}]})", "  ",
       "", {"a|Asia/Tokyo|0||0"}},
      {"priorities", R"({"items":[{"title":"a","priority_id":"2"},{"title":"b","priority_id":3.9},)"
                     R"({"title":"c","priority_id":"abc"},{"title":"d","priority_id":true}]})",
       "", "", {"a||2||0", "b||3||0", "c||0||0", "d||0||0"}},
      {"texts from other values", R"({"items":[{"title":12,"status":null}]})", "", "", {"12||0||0"}},
      {"blocks: objects only", R"({"items":[{"title":"a","content_blocks":[{"type":"text","text":"x"},"y",null]}]})",
       "", "", {"a||0||1"}},
      {"blocks not an array", R"({"items":[{"title":"a","content_blocks":{"type":"text"}}]})", "", "", {"a||0||0"}},
  };
  for (const Case& c : cases) {
    const boost::json::value raw = Parse(c.raw);
    NormalizedCreateMissions got = normalizeCreateMissionsArgs(&raw, c.request_zone);
    EXPECT_EQ(got.Timezone, c.batch_zone) << c.name;
    std::vector<std::string> items;
    for (const auto& i : got.Items) {
      items.push_back(i.Title + "|" + i.RequestTimezone + "|" + std::to_string(i.PriorityID) + "|" + i.Status + "|" +
                      std::to_string(i.ContentBlocks.size()));
    }
    EXPECT_EQ(items, c.items) << c.name;
  }
  // Uses the default empty request_zone with a null pointer.
  EXPECT_TRUE(normalizeCreateMissionsArgs(nullptr).Items.empty());

  // One item with padded values checks that every text field and every block field is trimmed; a
  // blank block text becomes "".
  const boost::json::value raw = Parse(
      R"({"items":[{"title":"t","content":" c ","start_time":" 2026-03-01 ","end_time":"2026-03-02 10:00",)"
      R"("repeat_rule":" {} ","parent_id":" p ","status":" done ","content_blocks":[{"type":" image ",)"
      R"("url":" /api/static/x ","alt":" a ","text":" "}]}]})");
  createMissionsItemArgs i = normalizeCreateMissionsArgs(&raw).Items.at(0);
  EXPECT_EQ(i.Content, "c");
  EXPECT_EQ(i.StartTime, "2026-03-01");
  EXPECT_EQ(i.EndTime, "2026-03-02 10:00");
  EXPECT_EQ(i.RepeatRule, "{}");
  EXPECT_EQ(i.ParentID, "p");
  EXPECT_EQ(i.Status, "done");
  ASSERT_EQ(i.ContentBlocks.size(), 1u);
  EXPECT_EQ(i.ContentBlocks[0].Type, "image");
  EXPECT_EQ(i.ContentBlocks[0].URL, "/api/static/x");
  EXPECT_EQ(i.ContentBlocks[0].Alt, "a");
  EXPECT_EQ(i.ContentBlocks[0].Text, "");
}

TEST(ResolveCreateMissionContent, Table) {
  struct Case {
    std::string name;
    createMissionsItemArgs item;
    std::string want;  // content, or "error: ..."
  };
  const std::vector<Case> cases = {
      {"plain text trimmed", {.Content = "  hi  "}, "hi"},
      {"nothing", {}, ""},
      {"blocks rendered",
       {.ContentBlocks = {{"text", "a<b", "", ""}, {"image", "", "/api/static/x", ""}}},
       "<p>a&lt;b</p>\n<img src=\"/api/static/x\">"},
      {"blank content beside blocks", {.Content = "  ", .ContentBlocks = {{"text", "a", "", ""}}}, "<p>a</p>"},
      {"both", {.Content = "x", .ContentBlocks = {{"text", "a", "", ""}}},
       "error: content 和 content_blocks 不能同时设置"},
      {"bad block", {.ContentBlocks = {{"text", "a", "", ""}, {"image", "", "javascript:alert(1)", ""}}},
       "error: content_blocks[1].url 不是受支持的图片链接: javascript:alert(1)"},
  };
  for (const Case& c : cases) {
    auto got = resolveCreateMissionContent(c.item);
    // Success and failure share one string form, so a single column can hold both.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.name;
  }
}

// The prediction service as the creation sees it: records each call.
class RecordingPredictor final : public deadlinepredict::Service {
 public:
  // Records each call's params and whether the context carried a deadline, then answers that
  // nothing was applied.
  deadlinepredict::BackfillMissionDeadlineResult MaybeBackfillMissionDeadline(
      const exec::CallContext& ctx, const deadlinepredict::BackfillMissionDeadlineParams& p) const override {
    std::lock_guard lk(mu);
    calls.push_back(p);
    bounded = ctx.deadline().has_value();
    return {.Applied = false, .Skipped = true, .Reason = "prediction_empty"};
  }
  // Mutable because the override is const; the mutex guards calls made from job threads.
  mutable std::mutex mu;
  mutable std::vector<deadlinepredict::BackfillMissionDeadlineParams> calls;
  mutable bool bounded = false;
};

class CreateMissions : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    // p is a done root item, gone is a deleted root item, and bobs belongs to another user; they
    // cover the parent checks and sibling numbering.
    Seed({
        {.id = "p", .user = "alice", .title = "parent", .item = "DONE"},
        {.id = "gone", .user = "alice", .title = "deleted item", .item = "NOT_DONE", .item_deleted = true},
        {.id = "bobs", .user = "bob", .title = "bob's", .item = "NOT_DONE"},
    });
    predictor_ = std::make_shared<RecordingPredictor>();
    am_->deadlinePredictor = predictor_;
    // Jobs are queued, not run, so a test can see what was scheduled before any prediction
    // happens.
    am_->asyncRunner = [this](actionManager::AsyncJob job) { jobs_.push_back(std::move(job)); };
  }

  // Follows createMissionsTool's path but passes the request zone explicitly.
  Result<BatchCreateMissionResult> Call(std::string_view uid, std::string_view args, std::string_view zone = {}) {
    const boost::json::value raw = Parse(args);
    NormalizedCreateMissions n = normalizeCreateMissionsArgs(&raw, zone);
    return createMissions(am(), uid, n.Timezone, n.Items);
  }

  // Loads only alice's rows; absent when the load fails.
  std::optional<MissionAndOrder> Stored(const std::string& id) {
    auto got = am().loadMissionAndOrder("alice", id);
    if (!got) return std::nullopt;
    return *got;
  }

  // Every row, soft-deleted or not.
  int64_t Count(const std::string& table) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    // Unscoped counts soft-deleted rows too, so any leftover row from a failed item shows up.
    auto n = table == "missions" ? lease->get().Model<models::Mission>().Unscoped().Count()
                                 : lease->get().Model<models::OrderItem>().Unscoped().Count();
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  std::shared_ptr<RecordingPredictor> predictor_;
  std::vector<actionManager::AsyncJob> jobs_;
};

TEST_F(CreateMissions, OneItemTable) {
  struct Case {
    std::string name, item;
    // Matched as a substring of the entry's error.
    std::string error{};  // empty: created
    std::string shown{};  // start_time and end_time of the entry
    int64_t deadline = 0;
    int64_t priority = 4;
    // type is the stored order item type; status is the status shown in the entry.
    std::string type = "NOT_DONE", status = "not_done", parent{};
  };
  const std::string sh = R"("timezone":"Asia/Shanghai")";
  const std::vector<Case> cases = {
      {"start date only", R"({"title":"a","start_time":"2026-03-01",)" + sh + "}", "", "2026-03-01 23:59:59",
       Unix("2026-03-01 23:59:59", "Asia/Shanghai")},
      {"end wins over start", R"({"title":"a","start_time":"2026-03-01","end_time":"2026-03-02 08:30",)" + sh + "}", "",
       "2026-03-02 08:30:00", Unix("2026-03-02 08:30:00", "Asia/Shanghai")},
      {"the zone places the deadline", R"({"title":"a","end_time":"2026-03-02 08:30","timezone":"America/New_York"})",
       "", "2026-03-02 08:30:00", Unix("2026-03-02 08:30:00", "America/New_York")},
      {"start still checked", R"({"title":"a","start_time":"明天","end_time":"2026-03-02",)" + sh + "}",
       "开始时间必须是绝对时间"},
      {"relative end", R"({"title":"a","end_time":"明天"})", "结束时间必须是绝对时间"},
      {"RFC 3339 is not one of the forms", R"({"title":"a","end_time":"2026-03-02T10:00:00Z"})",
       "结束时间必须是绝对时间"},
      {"blank title", R"({"title":"  ","end_time":"2026-03-02"})", "任务标题不能为空"},
      {"unknown own zone", R"({"title":"a","timezone":"Mars/Base"})",
       "timezone 必须是 IANA 时区名，例如 America/New_York"},
      {"priority 0", R"({"title":"a","priority_id":0})", "", "", 0, 4},
      {"priority 7", R"({"title":"a","priority_id":7})", "", "", 0, 4},
      {"priority text", R"({"title":"a","priority_id":"2"})", "", "", 0, 2},
      {"upper-case DONE stays open", R"({"title":"a","status":"DONE"})", "", "", 0, 4, "NOT_DONE", "DONE"},
      {"done", R"({"title":"a","status":"done"})", "", "", 0, 4, "DONE", "done"},
      {"rule without a deadline", R"({"title":"a","repeat_rule":)" + Quoted(kRule) + "}",
       "设置重复任务必须提供截止时间"},
      {"invalid rule", R"({"title":"a","end_time":"2026-03-02","repeat_rule":"{\"version\":2}"})",
       "repeat_rule.version 必须为 1"},
      {"parent by title", R"({"title":"a","parent_id":"parent"})",
       "parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: parent"},
      {"parent marked deleted", R"({"title":"a","parent_id":"gone"})", "未找到父任务ID: gone"},
      {"another user's parent", R"({"title":"a","parent_id":"bobs"})", "未找到父任务ID: bobs"},
      {"done parent", R"({"title":"a","parent_id":" p "})", "", "", 0, 4, "NOT_DONE", "not_done", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t missions_before = Count("missions");
    // Each case is sent as a one-item batch, so the call succeeds and the outcome is in the single
    // entry.
    auto got = Call("alice", R"({"items":[)" + c.item + "]}");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->Items.size(), 1u);
    const BatchCreateMissionItemResult& e = got->Items[0];
    if (!c.error.empty()) {
      EXPECT_FALSE(e.Success);
      EXPECT_NE(e.Error.find(c.error), std::string::npos) << e.Error;
      EXPECT_EQ(e.MissionID, "");
      EXPECT_EQ(got->FailureCount, 1);
      // A failed item must leave no mission row, whichever step refused it.
      EXPECT_EQ(Count("missions"), missions_before) << "a failed item leaves no rows";
      continue;
    }
    ASSERT_TRUE(e.Success) << e.Error;
    EXPECT_EQ(e.StartTime, c.shown);
    EXPECT_EQ(e.EndTime, c.shown);
    EXPECT_EQ(e.PriorityID, c.priority);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.ParentID, c.parent);
    // Length 36 with '4' at index 14 means a version-4 UUID in canonical form.
    EXPECT_EQ(e.MissionID.size(), 36u);
    EXPECT_EQ(e.MissionID[14], '4');
    auto stored = Stored(e.MissionID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->mission.MissionDeadlineAt, c.deadline);
    EXPECT_EQ(stored->mission.MissionPriorityId, c.priority);
    // The chosen time is stored only as the deadline, never as start or end text.
    EXPECT_EQ(stored->mission.MissionStartTime, "");
    EXPECT_EQ(stored->mission.MissionEndTime, "");
    EXPECT_FALSE(stored->mission.MissionPinned);
    EXPECT_EQ(stored->mission.CompletedAt.has_value(), c.type == "DONE");
    // All three stamps come from one clock read, so created and modified are equal.
    EXPECT_EQ(stored->mission.CreatedAt, stored->mission.ModifyAt);
    EXPECT_EQ(stored->order.ItemType, c.type);
    EXPECT_EQ(stored->order.Parent, c.parent);
  }
}

TEST_F(CreateMissions, RuleIsStoredTrimmedAndBlocksRendered) {
  // The rule is padded with spaces inside its JSON string to check that it is stored trimmed.
  auto got = Call("alice", R"({"timezone":"Asia/Shanghai","items":[{"title":" t ","end_time":"2026-03-02",)"
                           R"("repeat_rule":)" + Quoted(std::string("  ") + std::string(kRule) + "  ") + R"(,"content_blocks":[)"
                           R"({"type":"text","text":"line1\nline2"},{"type":"image","url":"/api/static/abc","alt":"x"}]}]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& e = got->Items.at(0);
  ASSERT_TRUE(e.Success) << e.Error;
  EXPECT_EQ(e.Title, "t");
  EXPECT_EQ(e.RepeatRule, kRule);
  auto stored = Stored(e.MissionID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->mission.MissionRepeatRule, kRule);
  // A newline inside a text block renders as <br>, and alt is kept on the image.
  EXPECT_EQ(stored->mission.MissionContent, "<p>line1<br>line2</p>\n<img src=\"/api/static/abc\" alt=\"x\">");
  EXPECT_EQ(e.Content, stored->mission.MissionContent);
  EXPECT_EQ(stored->mission.MissionTitle, "t");
}

TEST_F(CreateMissions, UnknownBatchOrRequestZoneFallsBackToTheServerZone) {
  const absl::TimeZone local = tools::DefaultTimezoneLocation();
  // The expected deadline is 08:30 in the server's default zone.
  const int64_t want = absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2026, 3, 2, 8, 30, 0), local));
  // One case has an unknown batch zone and the other a request zone that is not a zone name; both
  // fall back instead of failing the item.
  for (const std::string args : {R"({"timezone":"Nowhere/Zone","items":[{"title":"a","end_time":"2026-03-02 08:30"}]})",
                                 R"({"_request_timezone":"../etc","items":[{"title":"a","end_time":"2026-03-02 08:30"}]})"}) {
    auto got = Call("alice", args);
    ASSERT_TRUE(got.has_value()) << args;
    ASSERT_TRUE(got->Items.at(0).Success) << got->Items[0].Error;
    EXPECT_EQ(Stored(got->Items[0].MissionID)->mission.MissionDeadlineAt, want) << args;
  }
}

TEST_F(CreateMissions, CallFailuresComeBeforeAnyCreation) {
  const int64_t before = Count("missions");
  struct Case {
    std::string args, error;
  };
  // Each case fails the whole call; none yields per-item entries.
  for (const Case& c : std::vector<Case>{
           {R"({})", "任务列表不能为空"},
           {R"({"items":"x"})", "任务列表不能为空"},
           {R"({"items":[1,"a"]})", "任务列表不能为空"},
           {R"({"items":["skip",{"title":"ok"},{"title":"b","content":"x","content_blocks":[{"type":"text","text":"y"}]}]})",
            "items[1]: content 和 content_blocks 不能同时设置"},
           {R"({"items":[{"title":"ok"},{"title":"b","content_blocks":[{"type":"image","url":"evil.png"}]}]})",
            "items[1]: content_blocks[0].url 不是受支持的图片链接: evil.png"},
       }) {
    auto got = Call("alice", c.args);
    ASSERT_FALSE(got.has_value()) << c.args;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The valid items before the failing one were not created either, and nothing was queued.
  EXPECT_EQ(Count("missions"), before);
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(CreateMissions, BatchGoesOnPastAFailedItem) {
  // The leading string is dropped, so the three objects get indexes 0, 1 and 2.
  auto got = Call("alice", R"({"items":["text first",{"title":"one"},{"title":"two","end_time":"明天"},{"title":"three"}]})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Total, 3);
  EXPECT_EQ(got->SuccessCount, 2);
  EXPECT_EQ(got->FailureCount, 1);
  ASSERT_EQ(got->Items.size(), 3u);
  EXPECT_EQ(got->Items[0].Index, 0);
  EXPECT_EQ(got->Items[2].Index, 2);
  // Checked through the JSON form: a failed entry has no mission_id but echoes its input.
  const boost::json::value failed = Parse(json::Marshal(got->Items[1]));
  EXPECT_FALSE(failed.as_object().contains("mission_id"));
  EXPECT_EQ(failed.at("index").as_int64(), 1);
  EXPECT_EQ(failed.at("title").as_string(), "two");
  EXPECT_EQ(failed.at("end_time").as_string(), "明天");
  EXPECT_FALSE(failed.at("success").as_bool());
  EXPECT_TRUE(Stored(got->Items[0].MissionID).has_value());
  EXPECT_TRUE(Stored(got->Items[2].MissionID).has_value());
}

TEST_F(CreateMissions, NewItemsSortFirstAmongTheirLiveSiblings) {
  // Siblings are numbered in creation order under the same parent.
  auto got = Call("alice", R"({"items":[{"title":"c1","parent_id":"p"},{"title":"c2","parent_id":"p"},{"title":"root"}]})");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->SuccessCount, 3);
  EXPECT_EQ(Stored(got->Items[0].MissionID)->order.Num, 1'000'000);
  EXPECT_EQ(Stored(got->Items[1].MissionID)->order.Num, 2'000'000);
  // The root level holds "p" and "gone" (marked deleted, not counted) at 1,000,000.
  EXPECT_EQ(Stored(got->Items[2].MissionID)->order.Num, 2'000'000);
}

TEST_F(CreateMissions, PredictionOnlyForOpenMissionsWithoutDeadline) {
  // a is open without a deadline; b has a deadline; c is done; d's "DONE" keeps it open. Only a
  // and d should be scheduled.
  auto got = Call("alice",
                  R"({"items":[{"title":"明天交报告","content":"c"},{"title":"b","end_time":"2026-03-02"},)"
                  R"({"title":"c","status":"done"},{"title":"d","status":"DONE","timezone":"Asia/Tokyo"}]})",
                  "Europe/Berlin");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->SuccessCount, 4);
  // Both jobs are queued and none has run when the call returns.
  ASSERT_EQ(jobs_.size(), 2u) << "the tool answers before any prediction runs";
  EXPECT_TRUE(predictor_->calls.empty());
  // A default context has no deadline, so a bounded context can only come from the job's own
  // timeout.
  for (auto& job : jobs_) job(exec::CallContext());
  ASSERT_EQ(predictor_->calls.size(), 2u);
  const auto& p = predictor_->calls[0];
  auto stored = Stored(got->Items[0].MissionID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(p.UID, "alice");
  EXPECT_EQ(p.MissionID, got->Items[0].MissionID);
  EXPECT_EQ(p.ExpectedTitle, "明天交报告");
  EXPECT_EQ(p.ExpectedContent, "c");
  // a had no zone of its own, so it gets the request zone; d keeps its own Asia/Tokyo.
  EXPECT_EQ(p.Timezone, "Europe/Berlin");
  EXPECT_FALSE(p.AllowOverrideExistingTime);
  EXPECT_EQ(p.BaselineUpdatedAt, stored->mission.UpdatedAt) << "the baseline is the stored stamp";
  EXPECT_EQ(predictor_->calls[1].Timezone, "Asia/Tokyo");
  EXPECT_TRUE(predictor_->bounded) << "a job gets its own time limit";

  // Without a prediction service nothing is scheduled.
  am_->deadlinePredictor = nullptr;
  jobs_.clear();
  ASSERT_TRUE(Call("alice", R"({"items":[{"title":"x"}]})").has_value());
  EXPECT_TRUE(jobs_.empty());
}

// The creation stamps its rows under the write lock, so an exchange running
// meanwhile either answers the new mission or hands out a "syncAt" before
// its stamp, and the next exchange answers it.
TEST_F(CreateMissions, CreationDuringASyncExchangeReachesTheDevice) {
  // A sync manager for alice; the base exchange gives a starting syncAt.
  syc::Manager syncers(nullptr, syc::AsyncRunner{});
  std::shared_ptr<syc::Syncer> device = syncers.GetSyncer("alice");
  syc::SyncResult base = device->Do(syc::SyncInfo{});
  ASSERT_TRUE(base.errors.empty());

  std::optional<syc::SyncResult> during;
  std::thread exchange;
  std::atomic<bool> started = false;
  // The hook runs when the action manager reads the clock, which the creation does inside its
  // write transaction. On the first read it starts a concurrent exchange.
  am_->nowFunc = [&] {
    const timeutil::Time t = timeutil::Now();
    // exchange() makes the hook start the thread once, even if the clock is read again.
    if (!started.exchange(true)) {
      exchange = std::thread([&] {
        syc::SyncInfo r;
        r.SyncAt = base.answer.SyncAt;
        during = device->Do(r);
      });
      // Let the exchange reach the database while the creation is open.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return t;
  };
  // The deadline keeps the mission out of the prediction path.
  auto got = Call("alice", R"({"items":[{"title":"written during the exchange","end_time":"2026-03-02"}]})");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Items.at(0).Success) << got->Items.at(0).Error;
  ASSERT_TRUE(exchange.joinable());
  exchange.join();
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(during->errors.empty());
  const std::string id = got->Items[0].MissionID;
  auto answered = [&](const syc::SyncInfo& a) {
    return std::any_of(a.Diff.Update.begin(), a.Diff.Update.end(), [&](const auto& m) { return m && m->MissionId == id; });
  };
  auto stored = Stored(id);
  ASSERT_TRUE(stored.has_value());
  // Either outcome is valid; what matters is that the stamp and the syncAt agree on which side of
  // the exchange the row fell.
  if (answered(during->answer)) {
    EXPECT_LT(stored->mission.UpdatedAt, during->answer.SyncAt);
  } else {
    // Not answered means the row was stamped at or after the handed-out syncAt, so the next
    // exchange from there must include it.
    EXPECT_GE(stored->mission.UpdatedAt, during->answer.SyncAt);
    syc::SyncInfo r;
    r.SyncAt = during->answer.SyncAt;
    syc::SyncResult next = device->Do(r);
    ASSERT_TRUE(next.errors.empty());
    EXPECT_TRUE(answered(next.answer)) << "the mission never reaches the device";
  }
}

}  // namespace
}  // namespace taskwren::mcpserver
