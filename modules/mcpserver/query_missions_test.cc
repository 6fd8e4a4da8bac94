/*
 * Tests the mission query, statistics and search tools against a database seeded with missions of
 * several users. The fixture seeds alice's missions so that each filter has something to keep and
 * something to drop: item-deleted, soft-deleted, itemless, child, done, undeadlined and
 * odd-priority rows, plus bob's look-alike of q1. Query mirrors a request's path: parse JSON, bind
 * it into QueryMissionsArgs, apply the request zone, then run queryMissions as a given user.
 * Table-driven cases compare ids, totals, page counts and the description sentence; the statistics
 * and search tests reuse the same seed and add carol and dave.
 */
#include "modules/mcpserver/query_missions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modules/mcpserver/search_missions.h"
#include "modules/mcpserver/seeded_db_testing.h"
#include "modules/mcpserver/statistics.h"

namespace taskwren::mcpserver {
namespace {

using testing::SeedMission;

// Deadlines in Asia/Shanghai: q1 2026-05-01 10:00, q5 2026-05-03 23:59:59,
// q6 2026-04-20 12:00, q8 2026-05-05 09:00. "Now" is 2026-05-10 12:00 +08:00.
class MissionsFixture : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    // q3, q4 and q7 never appear in alice's answers below. q3's item is marked deleted, q4 is
    // soft-deleted, and q7 is seeded with no item type. That leaves seven visible missions for
    // "{}".
    Seed({
        {.id = "q1", .user = "alice", .title = "写周报", .content = "本周总结 报告", .priority = 1,
         .deadline = 1777600800, .item = "NOT_DONE", .created = "2026-04-01T09:00:00+08:00"},
        {.id = "q2", .user = "alice", .title = "买牛奶", .priority = 3, .item = "DONE",
         .created = "2026-04-02T09:00:00+08:00"},
        {.id = "q3", .user = "alice", .title = "旧任务 报告", .item = "NOT_DONE", .item_deleted = true},
        {.id = "q4", .user = "alice", .title = "删掉的报告", .item = "NOT_DONE", .soft_deleted = true},
        {.id = "q5", .user = "alice", .title = "子任务 报告", .priority = 2, .deadline = 1777823999,
         .item = "NOT_DONE", .parent = "q1", .created = "2026-04-03T09:00:00+08:00"},
        {.id = "q6", .user = "alice", .title = "完成的报告", .priority = 1, .deadline = 1776657600, .item = "DONE",
         .created = "2026-04-04T09:00:00+08:00"},
        {.id = "q7", .user = "alice", .title = "没有顺序项的报告"},
        {.id = "q8", .user = "alice", .title = "逾期未做", .priority = 5, .deadline = 1777942800, .item = "NOT_DONE",
         .created = "2026-04-05T09:00:00+08:00"},
        {.id = "q9", .user = "alice", .title = "50% 进度", .item = "NOT_DONE", .created = "2026-04-06T09:00:00+08:00",
         .end_text = "2026-05-01 12:00:00"},
        {.id = "q10", .user = "alice", .title = "顺序项软删除", .item = "NOT_DONE",
         .created = "2026-04-07T09:00:00+08:00"},
        {.id = "b1", .user = "bob", .title = "写周报", .content = "报告", .priority = 1, .deadline = 1777600800,
         .item = "NOT_DONE"},
    });
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // Only q10's order item gets a deleted_at, without being marked deleted; QueryTable still
    // lists q10, and MissionInfoFields expects it with an empty status.
    ASSERT_TRUE(
        lease->get().Exec("UPDATE order_items SET deleted_at = ? WHERE id = ?", "2026-04-08 00:00:00+08:00", "q10"));
  }

  // The zone defaults to Asia/Shanghai and the user to alice, so most cases pass only the JSON.
  Result<QueryMissionsResult> Query(const std::string& args_json, const std::string& zone = "Asia/Shanghai",
                                    const std::string& uid = "alice") {
    QueryMissionsArgs args;
    auto v = json::Parse(args_json);
    EXPECT_TRUE(v.has_value()) << args_json;
    EXPECT_TRUE(json::BindValue(*v, args).has_value());
    // Applied after binding because RequestTimezone is not read from the JSON.
    args.applyRequestTimezone(zone);
    return queryMissions(am(), uid, args);
  }
};

// Sorting only when a case allows any order lets both sides compare as sets, while ordered cases
// also check the answer's sort.
std::vector<std::string> Ids(const QueryMissionsResult& r, bool sorted) {
  std::vector<std::string> ids;
  for (const auto& m : r.Missions) ids.push_back(m.MissionID);
  if (sorted) std::sort(ids.begin(), ids.end());
  return ids;
}

using Ids_ = std::vector<std::string>;

TEST_F(MissionsFixture, QueryTable) {
  struct Case {
    std::string args;
    Ids_ ids;      // in answer order unless `any_order`
    int64_t total;
    std::string info;
    bool any_order = false;
    std::string zone = "Asia/Shanghai";
  };
  // Worked cases: the Los Angeles range drops q1 because 10:00 in Shanghai on 05-01 is 19:00 on
  // 04-30 there, while q5 (05-03 23:59:59 in Shanghai) is 08:59:59 on 05-03. With done, an end of
  // 2099-12-31 23:59:59 is wide open and dropped, so q2 without a deadline stays; 2099-12-31 alone
  // is not, leaving q6. is_overdue outweighs status and start_time and keeps the not-done
  // deadlined q1, q5 and q8. Total counts every match, not the page: limit 2 offset 1 shows two of
  // four, and limit 0 with offset 10 shows all four.
  const std::vector<Case> cases = {
      {"{}", {"q10", "q2", "q5", "q6", "q8", "q9", "q1"}, 7, "查询全部任务", true},
      {R"({"status":"done"})", {"q2", "q6"}, 2, "查询条件: 状态: 已完成"},
      {R"({"status":"not_done","order_by":"created_at","order":"Desc"})", {"q10", "q9", "q8", "q5", "q1"}, 5,
       "查询条件: 状态: 未完成"},
      {R"({"keywords":["报告"," 报告 ",""]})", {"q6", "q1", "q5"}, 3, "查询条件: 关键词: [报告]"},
      {R"({"search_text":"牛奶","keywords":["周报"]})", {"q2", "q1"}, 2, "查询条件: 关键词: [周报 牛奶]"},
      {R"({"keywords":["牛奶"],"text_expr":{"op":"and","items":[{"contains":"报告"},{"op":"not","item":{"contains":"完成"}}]}})",
       {"q1", "q5"}, 2, "查询条件: 文本条件: 包含 报告 且 不包含 完成"},
      {R"({"parent_id":" q1 "})", {"q5"}, 1, "查询条件: 父任务: q1 的第一层子任务"},
      {R"({"is_overdue":true,"status":"done","start_time":"2026-01-01"})", {"q1", "q5", "q8"}, 3, "查询条件: 逾期任务"},
      {R"({"has_deadline":false})", {"q10", "q2", "q9"}, 3, "查询条件: 无截止日期", true},
      {R"({"has_deadline":true,"order_by":"priority","order":"down"})", {"q8", "q5", "q1", "q6"}, 4,
       "查询条件: 有截止日期", true},
      {R"({"priority_ids":[5]})", {"q8"}, 1, "查询条件: 优先级: [5]"},
      {R"({"priority_ids":[1,2]})", {"q6", "q1", "q5"}, 3, "查询条件: 优先级: [1 2]"},
      {R"({"start_time":"2026-05-01","end_time":"2026-05-03"})", {"q1", "q5"}, 2,
       "查询条件: 任务截止时间范围: 2026-05-01 至 2026-05-03"},
      // The same dates in Los Angeles end fifteen hours later.
      {R"({"start_time":"2026-05-01","end_time":"2026-05-03"})", {"q5"}, 1,
       "查询条件: 任务截止时间范围: 2026-05-01 至 2026-05-03", false, "America/Los_Angeles"},
      {R"({"time_field":"foo","start_time":"2026-05-04"})", {"q8"}, 1, "查询条件: 任务截止时间: 2026-05-04 之后"},
      {R"({"status":"done","start_time":"2000-01-01","end_time":"2099-12-31 23:59:59"})", {"q2", "q6"}, 2,
       "查询条件: 状态: 已完成"},
      {R"({"status":"done","start_time":"2000-01-01","end_time":"2099-12-31"})", {"q6"}, 1,
       "查询条件: 任务截止时间范围: 2000-01-01 至 2099-12-31, 状态: 已完成"},
      {R"({"keywords":["50%"]})", {"q9"}, 1, "查询条件: 关键词: [50%]"},
      {R"({"keywords":["周_"]})", {"q1"}, 1, "查询条件: 关键词: [周_]"},
      {R"({"limit":500,"order":"desc"})", {"q10", "q2", "q5", "q6", "q8", "q9", "q1"}, 7, "查询全部任务", true},
      {R"({"limit":2,"offset":1,"has_deadline":true})", {"q1", "q5"}, 4, "查询条件: 有截止日期"},
      {R"({"limit":0,"offset":10,"has_deadline":true})", {"q6", "q1", "q5", "q8"}, 4, "查询条件: 有截止日期"},
      {R"({"use_multi_time_fields":true,"start_time":"2026-05-01","end_time":"2026-05-01"})", {"q1", "q9"}, 2,
       "查询条件: 任务开始时间或结束时间范围: 2026-05-01 至 2026-05-01", true},
      {R"({"use_multi_time_fields":true,"start_time":"soon"})", {"q10", "q2", "q5", "q6", "q8", "q9", "q1"}, 7,
       "查询条件: 任务开始时间或结束时间: soon 之后", true},
      {R"({"created_at":"any","start_time":"2026-04-05"})", {"q10", "q8", "q9"}, 3, "查询条件: 创建时间: 2026-04-05 之后",
       true},
      // Rows are stored at +02:00 (the server's zone); the bound, read in
      // Tokyo, compares as the same instant: 2026-04-03 08:30 in Tokyo is
      // 07:30 in Shanghai, before q5 was created.
      {R"({"time_field":"created_at","start_time":"2026-04-03 08:30","end_time":"2026-04-04 09:30"})",
       {"q5"}, 1, "查询条件: 创建时间范围: 2026-04-03 08:30 至 2026-04-04 09:30", false, "Asia/Tokyo"},
      {R"({"time_field":"created_at","end_time":"2026-04-02"})", {"q1"}, 1, "查询条件: 创建时间: 2026-04-02 之前"},
      {R"({"end_time":"   "})", {}, 0, "查询条件: 任务截止时间: " "   " " 之前"},
      {R"({"time_field":"mission_end_time","start_time":"2026-05-01","end_time":"2026-05-01"})", {"q9"}, 1,
       "查询条件: 任务结束时间范围: 2026-05-01 至 2026-05-01"},
  };
  // Each case is traced with its zone, since the same arguments are run in more than one zone.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args + " in " + tc.zone);
    auto r = Query(tc.args, tc.zone);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Ids_ want = tc.ids;
    if (tc.any_order) std::sort(want.begin(), want.end());
    EXPECT_EQ(Ids(*r, tc.any_order), want);
    EXPECT_EQ(r->Total, tc.total);
    // Returned must always equal the page actually returned, whatever Total says.
    EXPECT_EQ(r->Returned, static_cast<int64_t>(r->Missions.size()));
    EXPECT_EQ(r->QueryInfo, tc.info);
  }
}

// Status values are matched exactly: "DONE" and " done" both fail. A parent id fails alike whether
// it is a title, an item-deleted mission or another user's mission. The last two cases fix the
// order of checks: text_expr first, then parent, then status.
TEST_F(MissionsFixture, Errors) {
  struct Case {
    std::string args, message;
  };
  const std::vector<Case> cases = {
      {R"({"status":"DONE"})", "不支持的状态: DONE"},
      {R"({"status":" done"})", "不支持的状态:  done"},
      {R"({"parent_id":"写周报"})", "parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: 写周报"},
      {R"({"parent_id":"q3"})", "parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: q3"},
      {R"({"parent_id":"b1"})", "parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: b1"},
      {R"({"start_time":"2026/05/01"})", "开始时间格式错误: 无法解析时间: 2026/05/01"},
      {R"({"end_time":"tomorrow"})", "结束时间格式错误: 无法解析时间: tomorrow"},
      {R"({"text_expr":{"op":"and","items":[{"contains":"a"}]}})", "text_expr 无效: and 节点至少需要 2 个 items"},
      // The text condition is checked before the parent and the status.
      {R"({"text_expr":{"op":"xor"},"parent_id":"nope","status":"x"})", "text_expr 无效: 不支持的 op: xor"},
      {R"({"parent_id":"nope","status":"x"})",
       "parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: nope"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    auto r = Query(tc.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.message);
  }
}

// The expected JSON has no repeat_rule key because q1's is empty. updated_at is copied from the
// answer, since its value is not fixed by the seed.
TEST_F(MissionsFixture, MissionInfoFields) {
  auto r = Query(R"({"keywords":["周报"]})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Missions.size(), 1u);
  EXPECT_EQ(json::Marshal(r->Missions[0]),
            R"({"mission_id":"q1","title":"写周报","content":"本周总结 报告","priority_id":1,"priority_name":"高",)"
            R"("status":"未完成","is_deleted":false,"start_time":"2026-05-01 10:00:00","end_time":"",)"
            R"("created_at":"2026-04-01 09:00:00","updated_at":")" + r->Missions[0].UpdatedAt +
                R"(","modify_at":"2026-04-01 09:00:00"})");
  // Shown in the request's zone.
  auto la = Query(R"({"keywords":["周报"]})", "America/Los_Angeles");
  ASSERT_TRUE(la.has_value());
  // Times are shown in the request's zone: 10:00 on 05-01 in Shanghai is 19:00 on 04-30 in Los
  // Angeles, and the 09:00 creation on 04-01 becomes 18:00 on 03-31.
  EXPECT_EQ(la->Missions[0].StartTime, "2026-04-30 19:00:00");
  EXPECT_EQ(la->Missions[0].CreatedAt, "2026-03-31 18:00:00");

  // An order item soft-deleted but not marked deleted: listed without a status.
  auto soft = Query(R"({"keywords":["软删除"]})");
  ASSERT_TRUE(soft.has_value());
  ASSERT_EQ(soft->Missions.size(), 1u);
  EXPECT_EQ(soft->Missions[0].Status, "");
  EXPECT_FALSE(soft->Missions[0].IsDeleted);

  // Priority 5 is outside 1 to 4, so its name is the unknown label.
  auto unknown = Query(R"({"priority_ids":[5]})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Missions[0].PriorityName, "未知");
}

// b1 has q1's title and deadline, so each of these filters would match it if the user filter were
// missing. bob in turn sees only b1.
TEST_F(MissionsFixture, OtherUsersNeverShow) {
  for (const std::string args : {"{}", R"({"keywords":["写周报"]})", R"({"start_time":"2026-05-01","end_time":"2026-05-01"})"}) {
    SCOPED_TRACE(args);
    auto r = Query(args);
    ASSERT_TRUE(r.has_value());
    for (const auto& m : r->Missions) EXPECT_NE(m.MissionID, "b1");
    auto bob = Query(args, "Asia/Shanghai", "bob");
    ASSERT_TRUE(bob.has_value());
    EXPECT_EQ(Ids(*bob, true), Ids_({"b1"}));
  }
}

// The cases show one wide bound is enough when the other is empty, that blanks around a bound are
// trimmed, and that both bounds given must both be wide. Two empty bounds are not a wide-open
// range.
TEST(QueryHelpers, WideOpenRangesAndKeywords) {
  struct Case {
    std::string start, end;
    bool open;
  };
  const std::vector<Case> cases = {
      {"", "", false},
      {"2000-01-01", "", true},
      {"2000-01-01 00:00:00", "", true},
      {"2000-01-01 00:00:01", "", false},
      {"", "2099-12-31 23:59:59", true},
      {"", "2099-12-31", false},
      {" 1999-12-31 ", " 2100-01-01 ", true},
      {"2000-01-01", "2099-12-31", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(isDefaultWideOpenTimeRange(tc.start, tc.end), tc.open) << tc.start << " / " << tc.end;
  }
  // " b " trims to a repeat of "b" and is dropped. The expected output also leaves out the "<nil>"
  // entry.
  EXPECT_EQ(normalizeMissionKeywords({" a", "b", "", "a", "<nil>"}, " b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalizeMissionKeywords({}, ""), std::vector<std::string>{});

  // The fallback is shown to apply with mission_start_time as the field too. It is skipped once
  // UseMultiTimeFields is set.
  QueryMissionsArgs done;
  done.Status = "done";
  done.TimeField = "mission_start_time";
  done.StartTime = "1990-01-01";
  EXPECT_TRUE(normalizeDoneMissionDeadlineFallback(done).StartTime.empty());
  done.UseMultiTimeFields = true;
  EXPECT_EQ(normalizeDoneMissionDeadlineFallback(done).StartTime, "1990-01-01");
}

}  // namespace
}  // namespace taskwren::mcpserver

namespace taskwren::mcpserver {
namespace {

// The third argument field is left empty, and the zone is applied after construction, as Query
// does.
Result<GetMissionStatisticsResult> Stats(const actionManager& am, const std::string& uid, const std::string& start,
                                         const std::string& end, const std::string& zone = "Asia/Shanghai") {
  GetMissionStatisticsArgs args{start, end, ""};
  args.applyRequestTimezone(zone);
  return getMissionStatistics(am, uid, args);
}

TEST_F(MissionsFixture, Statistics) {
  // carol's priorities 0 and 7 both fall outside 1 to 4. Her item type LATER is neither done nor
  // not done.
  Seed({
      {.id = "c1", .user = "carol", .title = "p0", .priority = 0, .item = "NOT_DONE"},
      {.id = "c2", .user = "carol", .title = "p7", .priority = 7, .item = "DONE"},
      {.id = "c3", .user = "carol", .title = "p7b", .priority = 7, .item = "DONE"},
      {.id = "c4", .user = "carol", .title = "odd type", .priority = 1, .item = "LATER"},
  });
  struct Case {
    std::string uid, start, end, json;
  };
  // Worked numbers: alice has 2 done of 7, so the rate is 2/7*100 = 28.571428571428573, shown as
  // 28.6% in the text. The May range keeps q1 and q5, and an end of 04-30 keeps only q6 (deadline
  // 04-20), with an empty start printed before the dash. nobody's zero total gives a rate of 0.
  // carol's total is 4 but done plus not done is 3, because of LATER.
  const std::vector<Case> cases = {
      {"alice", "", "",
       R"j({"total":7,"done":2,"not_done":5,"deleted":1,"completion_rate":28.571428571428573,)j"
       R"j("priority_distribute":{"中":1,"低":1,"无":2,"未知":1,"高":2},)j"
       R"j("description":"总任务: 7, 已完成: 2, 未完成: 5, 完成率: 28.6%"})j"},
      {"alice", "2026-05-01", "2026-05-03",
       R"j({"total":2,"done":0,"not_done":2,"deleted":0,"completion_rate":0,"priority_distribute":{"中":1,"高":1},)j"
       R"j("description":"总任务: 2, 已完成: 0, 未完成: 2, 完成率: 0.0% (时间范围: 2026-05-01 - 2026-05-03)"})j"},
      {"alice", "", "2026-04-30",
       R"j({"total":1,"done":1,"not_done":0,"deleted":0,"completion_rate":100,"priority_distribute":{"高":1},)j"
       R"j("description":"总任务: 1, 已完成: 1, 未完成: 0, 完成率: 100.0% (时间范围:  - 2026-04-30)"})j"},
      {"nobody", "", "",
       R"j({"total":0,"done":0,"not_done":0,"deleted":0,"completion_rate":0,"priority_distribute":{},)j"
       R"j("description":"总任务: 0, 已完成: 0, 未完成: 0, 完成率: 0.0%"})j"},
      // Ids 0 and 7 both read "未知" and add up; an odd item type is in the
      // total and the distribution only.
      {"carol", "", "",
       R"j({"total":4,"done":2,"not_done":1,"deleted":0,"completion_rate":50,"priority_distribute":{"未知":3,"高":1},)j"
       R"j("description":"总任务: 4, 已完成: 2, 未完成: 1, 完成率: 50.0%"})j"},
      {"bob", "", "",
       R"j({"total":1,"done":0,"not_done":1,"deleted":0,"completion_rate":0,"priority_distribute":{"高":1},)j"
       R"j("description":"总任务: 1, 已完成: 0, 未完成: 1, 完成率: 0.0%"})j"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uid + " " + tc.start + " - " + tc.end);
    auto r = Stats(am(), tc.uid, tc.start, tc.end);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), tc.json);
  }
  // The same day in Los Angeles starts fifteen hours later: q1 (10:00 in
  // Shanghai) falls outside.
  auto la = Stats(am(), "alice", "2026-05-01", "2026-05-03", "America/Los_Angeles");
  ASSERT_TRUE(la.has_value());
  EXPECT_EQ(la->Total, 1);

  auto bad = Stats(am(), "alice", "someday", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "开始时间格式错误: 无法解析时间: someday");
  // Only the prefix is checked for a month of 13, so the parser's own wording may change.
  bad = Stats(am(), "alice", "", "2026-13-01");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("结束时间格式错误: ")) << bad.error().message();
}

// 2 of 3 done: the JSON keeps 66.66666666666667 while the description rounds to 66.7%.
TEST_F(MissionsFixture, StatisticsRateIsUnrounded) {
  Seed({
      {.id = "d1", .user = "dave", .title = "a", .item = "DONE"},
      {.id = "d2", .user = "dave", .title = "b", .item = "DONE"},
      {.id = "d3", .user = "dave", .title = "c", .item = "NOT_DONE"},
  });
  auto r = Stats(am(), "dave", "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(json::Marshal(*r).find(R"("completion_rate":66.66666666666667,)"), std::string::npos);
  EXPECT_EQ(r->Description, "总任务: 3, 已完成: 2, 未完成: 1, 完成率: 66.7%");
}

TEST_F(MissionsFixture, Search) {
  struct Case {
    std::string args;
    Ids_ ids;
    std::string info;
  };
  // searchMissionsTool takes raw JSON and is looser than queryMissions. A lone string is accepted
  // as keywords, null items are dropped and 3 becomes "3". " done " is trimmed and accepted,
  // although queryMissions rejects " done". A limit given as the string "1" still limits the page.
  // Its description lists the status before the keywords.
  const std::vector<Case> cases = {
      {R"({"search_text":"报告","status":"not_done"})", {"q1", "q5"}, "查询条件: 状态: 未完成, 关键词: [报告]"},
      {R"({"keywords":"牛奶"})", {"q2"}, "查询条件: 关键词: [牛奶]"},
      {R"({"keywords":[" 周报 ", null, 3],"status":" done "})", {}, "查询条件: 状态: 已完成, 关键词: [周报 3]"},
      {R"({"search_text":"报告","limit":"1","order":"desc"})", {"q5"}, "查询条件: 关键词: [报告]"},
      {R"({"parent_id":"q1"})", {"q5"}, "查询条件: 父任务: q1 的第一层子任务"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    auto raw = json::Parse(tc.args);
    ASSERT_TRUE(raw.has_value());
    auto r = searchMissionsTool(am(), "alice", *raw);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Ids(*r, false), tc.ids);
    EXPECT_EQ(r->QueryInfo, tc.info);
  }
  // The request's zone reaches the display texts.
  auto raw = json::Parse(R"({"search_text":"周报","_request_timezone":"America/Los_Angeles"})");
  auto r = searchMissionsTool(am(), "alice", *raw);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Missions.size(), 1u);
  EXPECT_EQ(r->Missions[0].StartTime, "2026-04-30 19:00:00");

  // The zone passed in is trimmed, and a null argument object is accepted.
  auto args = normalizeSearchMissionsArgs(&*raw, " Asia/Tokyo ");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->RequestTimezone, "Asia/Tokyo");
  EXPECT_TRUE(normalizeSearchMissionsArgs(nullptr, "").has_value());

  // An unknown status fails with the same message queryMissions gives.
  auto bad = searchMissionsTool(am(), "alice", *json::Parse(R"({"status":"finished"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "不支持的状态: finished");
}

}  // namespace
}  // namespace taskwren::mcpserver
