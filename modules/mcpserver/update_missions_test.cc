/*
 * Tests the update_missions tool end to end against a seeded database of alice's missions. Each
 * test builds a JSON items request, runs it through updateMissionsTool, then checks both the
 * per-item result and the mission and order rows reloaded afterwards. The seed holds a three-level
 * tree (root, kid, grandkid), standalone missions with a deadline, an image, plain text content
 * and a done state, and two titles that both contain "twin". Tests within one fixture run share no
 * state, but the table test runs all its cases against one database in order, so an early success
 * changes what later cases see.
 */
#include "modules/mcpserver/update_missions.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "libs/json/json.h"
#include "modules/mcpserver/mission_db.h"
#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

using testing::At;

// 2026-05-10 23:59:59 at +08:00; the fixture's clock is 12:00 that day.
constexpr int64_t kDeadline = 1778428799;
// A daily repeat rule stored as a JSON string; the repeat test embeds it as an escaped JSON string
// value, not as a nested object.
constexpr const char* kDaily = R"({"version":1,"frequency":"daily","end":{"type":"never"}})";

// Every test starts from the same seed and from the fixture's fixed clock, which the UpdatedAt
// checks compare against.
class UpdateMissions : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    // Keyword cases depend on these titles: "twin" matches both twin1 and twin2 ("twin b"), while
    // "other top" and "plain text" each match one mission.
    Seed({
        {.id = "root", .user = "alice", .title = "root", .item = "NOT_DONE"},
        {.id = "kid", .user = "alice", .title = "kid", .item = "NOT_DONE", .parent = "root"},
        {.id = "grandkid", .user = "alice", .title = "grandkid", .item = "NOT_DONE", .parent = "kid"},
        {.id = "other", .user = "alice", .title = "other top", .item = "NOT_DONE"},
        {.id = "dl", .user = "alice", .title = "with deadline", .deadline = kDeadline, .item = "NOT_DONE",
         .start_text = "2026-05-01"},
        {.id = "img", .user = "alice", .title = "pictures", .content = "<p>a</p>\n<img src=\"/old.png\">",
         .item = "NOT_DONE"},
        {.id = "plain", .user = "alice", .title = "plain text", .content = "<p>only text</p>", .item = "NOT_DONE"},
        {.id = "done1", .user = "alice", .title = "finished", .item = "DONE"},
        {.id = "twin1", .user = "alice", .title = "twin", .item = "NOT_DONE"},
        {.id = "twin2", .user = "alice", .title = "twin b", .item = "NOT_DONE"},
    });
    // Gives dl a repeat rule after seeding, so ClearDeadlineEndsRepetition can show the rule is
    // dropped together with the deadline.
    Exec(std::string("UPDATE missions SET mission_repeat_rule = '") + kDaily + "' WHERE mission_id = 'dl'");
  }

  // A fatal ASSERT here only returns from Exec, so the calling test keeps running after a failed
  // statement.
  void Exec(const std::string& sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->get().Exec(sql).has_value()) << sql;
  }

  // On a failed load this records a non-fatal failure and returns an empty MissionAndOrder, so the
  // caller's comparisons still run and fail visibly.
  MissionAndOrder Load(const std::string& id) {
    auto mo = am().loadMissionAndOrder("alice", id);
    EXPECT_TRUE(mo.has_value()) << id;
    return mo.value_or(MissionAndOrder{});
  }

  // A parse failure still calls the tool, with a null JSON value, and a tool error yields an empty
  // result, so the caller's Items.size() assertion reports it.
  BatchUpdateMissionResult Run(std::string_view raw) {
    auto v = json::Parse(raw);
    EXPECT_TRUE(v.has_value()) << raw;
    auto r = updateMissionsTool(am(), "alice", v.value_or(boost::json::value()));
    EXPECT_TRUE(r.has_value()) << raw;
    return r.value_or(BatchUpdateMissionResult{});
  }
};

// Cases run in order on one database: "rename" sets other's title to "renamed", which is why the
// later clear_parent case expects that title. Clearing a parent the mission does not have still
// succeeds, with a description that names no changed field.
TEST_F(UpdateMissions, OneItemTable) {
  struct Case {
    std::string name, item;
    std::string state;  // success / failure
    std::string message;  // description or error
  };
  const std::vector<Case> cases = {
      {"rename", R"({"mission_id":"other","title":"renamed"})", "success", "成功更新任务「renamed」的标题"},
      {"move under a descendant", R"({"mission_id":"root","parent_id":"grandkid"})", "failure",
       "不能将任务移动到自身或其子任务下"},
      {"move under itself", R"({"mission_id":"root","parent_id":"root"})", "failure", "parent_id 不能指向任务自身"},
      {"clear_parent on a root-level mission", R"({"mission_id":"other","clear_parent":true})", "success",
       "成功更新任务「renamed」"},
      {"priority out of range", R"({"mission_id":"other","priority_id":5})", "failure",
       "priority_id 必须在 1 到 4 之间"},
      {"timezone alone", R"({"mission_id":"other","timezone":"UTC"})", "failure", "没有检测到可更新字段"},
      {"keyword matching two", R"({"keyword":"twin","title":"x"})", "failure",
       "找到多个匹配任务，请提供更具体的关键词"},
      // The keyword is looked up before the end time is checked.
      {"unknown keyword with a relative end time", R"({"keyword":"zzz-nomatch","end_time":"明天"})", "failure",
       "未找到匹配任务"},
      {"keyword matching two with a relative end time", R"({"keyword":"twin","end_time":"明天"})", "failure",
       "找到多个匹配任务，请提供更具体的关键词"},
      {"repeat without a deadline", std::string(R"({"mission_id":"other","repeat_rule":)") +
                                        boost::json::serialize(boost::json::string(kDaily)) + "}",
       "failure", "设置重复任务必须先提供截止时间"},
      {"replace_images_only without images",
       R"({"mission_id":"plain","content_blocks":[{"type":"text","text":"x"}],"image_mode":"replace_images_only"})",
       "failure", "当前任务描述中没有可替换的图片"},
  };
  // Reloaded per case so the parent check compares against the state just before this item ran.
  for (const Case& c : cases) {
    const auto before = Load("root");
    auto r = Run(R"({"items":[)" + c.item + "]}");
    ASSERT_EQ(r.Items.size(), 1u) << c.name;
    const auto& e = r.Items[0];
    EXPECT_EQ(e.ResultState, c.state) << c.name;
    // Successes are judged by their description and failures by their error text.
    EXPECT_EQ(c.state == "success" ? e.Description : e.Error, c.message) << c.name;
    // A failed item must leave root's parent and other's repeat rule untouched, the fields that
    // the move and repeat cases would write.
    if (c.state == "failure") {
      EXPECT_EQ(Load("root").order.Parent, before.order.Parent) << c.name;
      EXPECT_EQ(Load("other").mission.MissionRepeatRule, "") << c.name;
    }
  }
}

// " other " is padded with spaces yet counts as a repeat of "other", so ids are compared after
// trimming. The skipped item reports the mission as the first item left it. The keyword item is
// unaffected: 3 total = 2 successes + 1 skip.
TEST_F(UpdateMissions, SameMissionTwiceSkipsTheSecond) {
  auto r = Run(R"({"items":[{"mission_id":"other","title":"first"},{"mission_id":" other ","title":"second"},)"
               R"({"keyword":"plain text","priority_id":1}]})");
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(r.SuccessCount, 2);
  EXPECT_EQ(r.SkippedCount, 1);
  ASSERT_EQ(r.Items.size(), 3u);
  EXPECT_EQ(r.Items[1].ResultState, "skipped");
  EXPECT_EQ(r.Items[1].SkipReason, "mission_id 重复，已跳过");
  EXPECT_EQ(r.Items[1].Title, "first");  // the current state
  EXPECT_EQ(r.Items[1].Status, "not_done");
  EXPECT_EQ(Load("other").mission.MissionTitle, "first");
  EXPECT_EQ(Load("plain").mission.MissionPriorityId, 1);
  // Checks the skip count's JSON field name in the serialized result, not only the struct.
  std::string out = json::Marshal(r);
  EXPECT_NE(out.find(R"("skipped_count":1)"), std::string::npos) << out;
}

TEST_F(UpdateMissions, MoveStampsOrderItemAndLeavesMissionRow) {
  // other is not a child of root, so raising its number shows the moved mission's position is not
  // taken from it.
  Exec("UPDATE order_items SET num = 5000000 WHERE id = 'other'");
  auto r = Run(R"({"items":[{"mission_id":"dl","parent_id":"root"}]})");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Description, "成功将任务「with deadline」移动到「root」下");
  const auto mo = Load("dl");
  EXPECT_EQ(mo.order.Parent, "root");
  EXPECT_EQ(mo.order.Num, 2'000'000);  // above the child "kid"
  // A move stamps the order row with the fixture clock while the mission row's ModifyAt keeps its
  // seeded value.
  EXPECT_EQ(mo.order.UpdatedAt.instant, At("2026-05-10T12:00:00+08:00").instant);
  EXPECT_EQ(mo.mission.ModifyAt.instant, At("2026-04-01T09:00:00+08:00").instant);
}

// Clearing the deadline also empties the start time and the repeat rule, since a repeat needs a
// deadline.
TEST_F(UpdateMissions, ClearDeadlineEndsRepetition) {
  auto r = Run(R"({"items":[{"mission_id":"dl","clear_deadline":true}]})");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Description, "成功更新任务「with deadline」的截止时间");
  const auto m = Load("dl").mission;
  EXPECT_EQ(m.MissionDeadlineAt, 0);
  EXPECT_EQ(m.MissionStartTime, "");
  EXPECT_EQ(m.MissionRepeatRule, "");
  EXPECT_EQ(m.UpdatedAt.instant, At("2026-05-10T12:00:00+08:00").instant);
}

// Covers both ways of naming the mission: a relative end time fails the whole item, so the rename
// in the same item is not written either. rfind(prefix, 0) == 0 is a starts-with test.
TEST_F(UpdateMissions, RelativeEndTimeOfAFoundMissionFailsAndWritesNothing) {
  for (const char* target : {R"("mission_id":"other")", R"("keyword":"other top")"}) {
    auto r = Run(std::string(R"({"items":[{)") + target + R"(,"title":"renamed","end_time":"明天"}]})");
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Items[0].ResultState, "failure") << target;
    EXPECT_EQ(r.Items[0].Error.rfind("结束时间必须是绝对时间", 0), 0u) << r.Items[0].Error;
    EXPECT_EQ(Load("other").mission.MissionTitle, "other top") << target;
  }
}

// The first item renames and completes in one go, and its description names the new title. The
// second reopens a mission seeded as done.
TEST_F(UpdateMissions, StatusDoneAndNotDone) {
  auto r = Run(R"({"items":[{"mission_id":"other","title":"renamed","status":"done"},)"
               R"({"mission_id":"done1","status":"not_done"}]})");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].ResultState, "success");
  EXPECT_EQ(r.Items[0].Status, "done");
  EXPECT_EQ(r.Items[0].Description, "成功完成任务「renamed」");
  EXPECT_EQ(Load("other").order.ItemType, models::kItemTypeDone);
  EXPECT_EQ(r.Items[1].ResultState, "success") << r.Items[1].Error;
  EXPECT_EQ(r.Items[1].Status, "not_done");
  EXPECT_EQ(Load("done1").order.ItemType, models::kItemTypeNotDone);
}

TEST_F(UpdateMissions, InvalidStatusWritesNothing) {
  // Status is matched case-sensitively: "DONE" is refused like "finished", and the refusal comes
  // before any write, so neither the title nor the item type changes.
  for (const char* status : {"finished", "DONE"}) {
    auto r = Run(std::string(R"({"items":[{"mission_id":"other","title":"renamed","status":")") + status + "\"}]}");
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Items[0].Error, "status 只支持 done 或 not_done");
    const auto mo = Load("other");
    EXPECT_EQ(mo.mission.MissionTitle, "other top") << status;
    EXPECT_EQ(mo.order.ItemType, models::kItemTypeNotDone) << status;
  }
}

// replace_images_only drops the old image and inserts the new one while keeping the surrounding
// text.
TEST_F(UpdateMissions, ImageModesOnExistingContent) {
  auto r = Run(R"({"items":[{"mission_id":"img","content_blocks":[{"type":"image","url":"/new.png"}],)"
               R"("image_mode":"replace_images_only"}]})");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].ResultState, "success") << r.Items[0].Error;
  const std::string replaced = Load("img").mission.MissionContent;
  EXPECT_EQ(replaced.find("/old.png"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("<p>a</p>"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("/new.png"), std::string::npos) << replaced;

  // append keeps the stored content as a prefix and adds the rendered block, while replace_all
  // stores only the rendered block, "<p>fresh</p>".
  r = Run(R"({"items":[{"mission_id":"plain","content_blocks":[{"type":"text","text":"more"}],"image_mode":"append"},)"
          R"({"mission_id":"other","content_blocks":[{"type":"text","text":"fresh"}],"image_mode":"replace_all"}]})");
  ASSERT_EQ(r.Items.size(), 2u);
  const std::string appended = Load("plain").mission.MissionContent;
  EXPECT_EQ(appended.rfind("<p>only text</p>", 0), 0u) << appended;
  EXPECT_NE(appended.find("<p>more</p>"), std::string::npos) << appended;
  EXPECT_EQ(Load("other").mission.MissionContent, "<p>fresh</p>");
}

}  // namespace
}  // namespace taskwren::mcpserver
