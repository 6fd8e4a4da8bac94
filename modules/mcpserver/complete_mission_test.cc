/*
 * Exercises completion and reopening against a seeded database. The fixture seeds one user's tree:
 * a repeating root r under top, children a and b, grandchild c already done, and a child whose
 * order item is deleted. It also seeds keyword targets and another user's row, then sets order
 * numbers and repeat rules by raw SQL. Each test calls completeMission or reopenMission and checks
 * the returned fields, the rows written and the row count, including that a failed child copy
 * changes nothing. Every expected timestamp assumes the fixture's clock, 12:00 +08:00 on the
 * deadline's day.
 */
#include "modules/mcpserver/complete_mission.h"

#include <gtest/gtest.h>

#include <map>

#include "modules/mcpserver/mission_db.h"
#include "modules/mcpserver/reopen_mission.h"
#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

using testing::At;

// 2026-05-10 23:59:59 at +08:00; the fixture's clock is 12:00 that day.
constexpr int64_t kDeadline = 1778428799;
// Seconds in a day; a daily rule moves each deadline by this much, so r's next occurrence is
// expected at kDeadline + kDay.
constexpr int64_t kDay = 86400;
// A daily rule with no end; set on r and norule, and expected verbatim on the next occurrence.
constexpr const char* kDaily = R"({"version":1,"frequency":"daily","end":{"type":"never"}})";
// A count rule with one occurrence remaining; completing it ends the series, so no next occurrence
// is expected.
constexpr const char* kLastCount = R"({"version":1,"frequency":"daily","end":{"type":"count","remaining":1}})";

// Seeds the same tree before each test, so every test starts from open r, a and b, done c and
// deleted gone, whatever an earlier test completed.
class CompleteMission : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    // b is seeded without a deadline, and its copy is expected to keep deadline 0; gone is seeded
    // so subtree copying has a deleted item to leave out.
    Seed({
        {.id = "r", .user = "alice", .title = "日报", .deadline = kDeadline, .item = "NOT_DONE", .parent = "top"},
        {.id = "a", .user = "alice", .title = "child A", .deadline = kDeadline - 3600, .item = "NOT_DONE", .parent = "r"},
        {.id = "b", .user = "alice", .title = "child B", .item = "NOT_DONE", .parent = "r"},
        {.id = "c", .user = "alice", .title = "child C", .item = "DONE", .parent = "a"},
        {.id = "gone", .user = "alice", .title = "deleted child", .item = "NOT_DONE", .item_deleted = true, .parent = "r"},
        {.id = "top", .user = "alice", .title = "top", .item = "NOT_DONE"},
        {.id = "w1", .user = "alice", .title = "Weekly report", .item = "NOT_DONE"},
        {.id = "w2", .user = "alice", .title = "weekly report draft", .item = "NOT_DONE"},
        {.id = "w3", .user = "alice", .title = "weekly report", .item = "NOT_DONE"},
        {.id = "m1", .user = "alice", .title = "milk", .content = "buy milk", .item = "NOT_DONE"},
        {.id = "d1", .user = "alice", .title = "finished thing", .item = "DONE"},
        {.id = "x1", .user = "alice", .title = "dup title", .item = "NOT_DONE"},
        {.id = "x2", .user = "alice", .title = "other dup title", .item = "NOT_DONE"},
        {.id = "norule", .user = "alice", .title = "rule without deadline", .item = "NOT_DONE"},
        {.id = "last", .user = "alice", .title = "last one", .deadline = kDeadline, .item = "NOT_DONE"},
        {.id = "bobs", .user = "bob", .title = "bob's", .item = "NOT_DONE"},
    });
    // r's order number is the one the next occurrence's 4,000,000 is checked against; b's
    // 7,000,000 is expected unchanged on its copy.
    Exec("UPDATE order_items SET num = 3000000 WHERE id = 'r'");
    Exec("UPDATE order_items SET num = 7000000 WHERE id = 'b'");
    // norule gets a rule but no deadline, so completing it must create no occurrence.
    Exec(std::string("UPDATE missions SET mission_repeat_rule = '") + kDaily + "' WHERE mission_id IN ('r', 'norule')");
    Exec(std::string("UPDATE missions SET mission_repeat_rule = '") + kLastCount + "' WHERE mission_id = 'last'");
  }

  // ASSERT inside a void helper only returns from the helper, so the calling test keeps running
  // after a failed statement; the SQL is printed with the failure.
  void Exec(const std::string& sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->get().Exec(sql).has_value()) << sql;
  }

  // The occurrences created from a mission: rows whose generated-from id is that mission's id.
  std::vector<models::Mission> GeneratedFrom(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    return lease->get().Model<models::Mission>().Where("mission_repeat_generated_from_id = ?", id).Find().value();
  }
  // Item and Row return nullopt when no row matches; each opens its own lease.
  std::optional<models::OrderItem> Item(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto r = lease->get().Model<models::OrderItem>().Where("id = ?", id).First();
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<models::Mission> Row(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto r = lease->get().Model<models::Mission>().Where("mission_id = ?", id).First();
    if (!r) return std::nullopt;
    return *r;
  }
  // Total mission rows; tests compare it before and after a call to show that no occurrence or
  // copy was inserted.
  int64_t Missions() {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    return lease->get().Model<models::Mission>().Count().value();
  }
};

// Picking the mission by id or keyword through completeMission; each case expects the completed id
// or the error text.
TEST_F(CompleteMission, FindingTheMission) {
  struct Case {
    std::string name, id, keyword, uid = "alice";
    std::string want;  // the completed id, or "error: ..."
  };
  const std::vector<Case> cases = {
      {"both blank", " ", "  ", "alice", "error: mission_id 和 keyword 不能同时为空"},
      {"keyword in the content", "", "buy", "alice", "m1"},
      {"id wins over keyword (and a done mission completes again)", " m1 ", "weekly", "alice", "m1"},
      {"no match", "", "nothing like it", "alice", "error: 未找到匹配任务"},
      {"only done missions match", "", "finished", "alice", "error: 未找到匹配任务"},
      {"two exact titles, letter case aside", "", "WEEKLY REPORT", "alice",
       "error: 找到多个匹配任务，请提供更具体的关键词"},
      {"several without an exact title", "", "dup", "alice", "error: 找到多个匹配任务，请提供更具体的关键词"},
      {"exact title chosen", "", "dup title", "alice", "x1"},
      {"unknown id", "nope", "", "alice", "error: 未找到任务"},
      {"another user's id", "bobs", "", "alice", "error: 未找到任务"},
      {"order item marked deleted", "gone", "", "alice", "error: 未找到任务"},
  };
  // Cases share one database and run in order, so m1, completed by keyword in the second case, is
  // already done when the third completes it again by id.
  for (const Case& c : cases) {
    auto got = completeMission(am(), c.uid, c.id, c.keyword, "Asia/Shanghai");
    EXPECT_EQ(got ? got->MissionID : "error: " + got.error().message(), c.want) << c.name;
  }
  // Two exact titles ("Weekly report", "weekly report") are ambiguous; with
  // one of them done the other is the one.
  Exec("UPDATE order_items SET item_type = 'DONE' WHERE id = 'w1'");
  // w2 still matches the keyword as a substring, but only w3's title equals it case folded among
  // the open items, so w3 is chosen.
  auto got = completeMission(am(), "alice", "", "weekly report", "Asia/Shanghai");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->MissionID, "w3");
}

// Completing r: the returned fields, r's own row, the next occurrence, the copied subtree, and
// then a second completion.
TEST_F(CompleteMission, RepeatingMissionWithSubtree) {
  auto got = completeMission(am(), "alice", "r", "", "Asia/Shanghai");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->RepeatRule, "");
  // StartTime is the deadline shown in Asia/Shanghai; CompletedAt is the fixture's clock.
  EXPECT_EQ(got->StartTime, "2026-05-10 23:59:59");
  EXPECT_EQ(got->CompletedAt, "2026-05-10 12:00:00");
  EXPECT_EQ(got->Message, "成功完成任务「日报」");

  auto done = Row("r");
  ASSERT_TRUE(done.has_value());
  // Completion detaches r from its series: both its rule and its series id are cleared.
  EXPECT_EQ(done->MissionRepeatRule, "");
  EXPECT_EQ(done->MissionRepeatSeriesId, "");
  EXPECT_EQ(done->CompletedAt, At("2026-05-10T12:00:00+08:00"));
  EXPECT_EQ(done->UpdatedAt, At("2026-05-10T12:00:00+08:00"));
  EXPECT_EQ(Item("r")->ItemType, "DONE");

  std::vector<models::Mission> next = GeneratedFrom("r");
  ASSERT_EQ(next.size(), 1u);
  const models::Mission& n = next[0];
  // 1778428799 + 86400 = 1778515199, the next day's 23:59:59 at +08:00.
  EXPECT_EQ(n.MissionDeadlineAt, kDeadline + kDay);
  EXPECT_EQ(n.MissionRepeatIndex, 1);
  // The new occurrence's series id is r's own id, because r had none before.
  EXPECT_EQ(n.MissionRepeatSeriesId, "r");
  EXPECT_EQ(n.MissionRepeatRule, kDaily);
  EXPECT_EQ(n.MissionTitle, "日报");
  EXPECT_FALSE(n.CompletedAt.has_value());
  auto ni = Item(n.MissionId);
  ASSERT_TRUE(ni.has_value());
  // Expected after r in order (4,000,000 against r's 3,000,000) and under r's parent top.
  EXPECT_EQ(ni->Num, 4'000'000);
  EXPECT_EQ(ni->Parent, "top");
  EXPECT_EQ(ni->ItemType, "NOT_DONE");

  // The copies: A' and B' under the new occurrence, C' under A', all open.
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  std::map<std::string, models::OrderItem> copies;  // by title
  // Children are found through the order items' parent column; titles come from the mission rows,
  // so copies are keyed by title.
  auto under = [&](const std::string& parent) {
    return lease->get().Model<models::OrderItem>().Where("parent = ?", parent).Find().value();
  };
  for (const auto& i : under(n.MissionId)) copies[Row(i.Id)->MissionTitle] = i;
  ASSERT_EQ(copies.size(), 2u);
  ASSERT_TRUE(copies.contains("child A") && copies.contains("child B"));
  // A's deadline, an hour before r's, moves by the same day: 1778425199 + 86400 = 1778511599.
  EXPECT_EQ(Row(copies["child A"].Id)->MissionDeadlineAt, kDeadline - 3600 + kDay);
  EXPECT_EQ(Row(copies["child B"].Id)->MissionDeadlineAt, 0);
  EXPECT_EQ(copies["child B"].Num, 7'000'000);
  auto grand = under(copies["child A"].Id);
  ASSERT_EQ(grand.size(), 1u);
  EXPECT_EQ(Row(grand[0].Id)->MissionTitle, "child C");
  EXPECT_EQ(grand[0].ItemType, "NOT_DONE");
  EXPECT_FALSE(Row(grand[0].Id)->CompletedAt.has_value());
  // C' is a new row and open, even though c was done.
  EXPECT_NE(grand[0].Id, "c");
  EXPECT_EQ(Item("c")->ItemType, "DONE") << "the original subtree is left as it was";

  // Completing again (reopened in between): the rule is gone, no second occurrence.
  Exec("UPDATE order_items SET item_type = 'NOT_DONE' WHERE id = 'r'");
  // r was reopened by raw SQL, so its rule stays cleared from the first completion and the count
  // must not grow.
  const int64_t before = Missions();
  ASSERT_TRUE(completeMission(am(), "alice", "r", "", "Asia/Shanghai").has_value());
  EXPECT_EQ(Missions(), before);
}

// Completions that create no occurrence but still mark the item done and clear the rule.
TEST_F(CompleteMission, NoOccurrence) {
  struct Case {
    std::string name, id;
  };
  // d1 gets a completion time, so the test can show that a second completion keeps it.
  Exec("UPDATE missions SET completed_at = '2026-05-01 08:00:00+08:00' WHERE mission_id = 'd1'");
  for (const Case& c : std::vector<Case>{{"rule without deadline", "norule"},
                                         {"count at its last occurrence", "last"},
                                         {"already done", "d1"}}) {
    const int64_t before = Missions();
    auto got = completeMission(am(), "alice", c.id, "", "Asia/Shanghai");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(Missions(), before) << c.name;
    EXPECT_EQ(Item(c.id)->ItemType, "DONE") << c.name;
    EXPECT_EQ(Row(c.id)->MissionRepeatRule, "") << c.name;
  }
  EXPECT_EQ(Row("d1")->CompletedAt, At("2026-05-01T08:00:00+08:00")) << "the first completion time is kept";
  // The kept time is returned formatted in Asia/Shanghai, the zone it was stored in.
  EXPECT_EQ(completeMission(am(), "alice", "d1", "", "Asia/Shanghai")->CompletedAt, "2026-05-01 08:00:00");
}

// A trigger aborts the insert of B's copy partway through completion; everything the completion
// already wrote must roll back with it.
TEST_F(CompleteMission, FailureInTheChildCopyRollsEverythingBack) {
  Exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON missions WHEN NEW.mission_title = 'child B' "
       "BEGIN SELECT RAISE(ABORT, 'forced'); END");
  const int64_t before = Missions();
  auto got = completeMission(am(), "alice", "r", "", "Asia/Shanghai");
  ASSERT_FALSE(got.has_value());
  // The failure carries the child-copy prefix, followed by the database's own message.
  EXPECT_TRUE(got.error().message().starts_with("创建下一次重复子任务失败: ")) << got.error().message();
  EXPECT_EQ(Missions(), before);
  // Item type, completion time and rule are all as seeded, so the transaction left nothing behind.
  EXPECT_EQ(Item("r")->ItemType, "NOT_DONE");
  EXPECT_FALSE(Row("r")->CompletedAt.has_value());
  EXPECT_EQ(Row("r")->MissionRepeatRule, kDaily);
}

// Reopening shares the id-or-keyword lookup but searches only done items.
TEST_F(CompleteMission, Reopening) {
  Exec("UPDATE order_items SET item_type = 'DONE' WHERE id IN ('r', 'w1', 'w2', 'x1', 'x2')");
  // r and norule get series data, so the test can show which reopening clears it.
  Exec("UPDATE missions SET completed_at = '2026-05-01 08:00:00+08:00', mission_repeat_series_id = 's', "
       "mission_repeat_generated_from_id = 'g', mission_repeat_index = 3 WHERE mission_id IN ('r', 'norule')");
  struct Case {
    std::string name, id, keyword;
    std::string want;  // the reopened id, or "error: ..."
  };
  const std::vector<Case> cases = {
      {"both blank", "", " ", "error: mission_id 和 keyword 不能同时为空"},
      {"keyword matching only open missions", "", "milk", "error: 未找到匹配任务"},
      {"exact title in another letter case", "", "WEEKLY REPORT", "w1"},
      {"several without an exact title", "", "dup", "error: 找到多个匹配任务，请提供更具体的关键词"},
      {"order item marked deleted", "gone", "", "error: 未找到任务"},
      {"another user's", "bobs", "", "error: 未找到任务"},
  };
  for (const Case& c : cases) {
    auto got = reopenMission(am(), "alice", c.id, c.keyword, "Asia/Shanghai");
    EXPECT_EQ(got ? got->MissionID : "error: " + got.error().message(), c.want) << c.name;
  }

  // A done repeating mission leaves its series; an open one keeps its rule.
  auto done = reopenMission(am(), "alice", " r ", "", "Asia/Tokyo");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Status, "not_done");
  EXPECT_EQ(done->Message, "成功重新打开任务「日报」");
  EXPECT_EQ(done->StartTime, "2026-05-11 00:59:59");
  EXPECT_EQ(Item("r")->ItemType, "NOT_DONE");
  auto r = Row("r");
  EXPECT_FALSE(r->CompletedAt.has_value());
  EXPECT_EQ(r->MissionRepeatRule, "");
  EXPECT_EQ(r->MissionRepeatSeriesId, "");
  EXPECT_EQ(r->MissionRepeatGeneratedFromId, "");
  EXPECT_EQ(r->MissionRepeatIndex, 0);
  // UpdatedAt is the fixture's clock.
  EXPECT_EQ(r->UpdatedAt, At("2026-05-10T12:00:00+08:00"));

  // norule's item was never marked done, so reopening only clears its completion time and keeps
  // its rule and index.
  ASSERT_TRUE(reopenMission(am(), "alice", "norule", "", "Asia/Shanghai").has_value());
  auto open = Row("norule");
  EXPECT_FALSE(open->CompletedAt.has_value());
  EXPECT_EQ(open->MissionRepeatRule, kDaily);
  EXPECT_EQ(open->MissionRepeatIndex, 3);
}

// Without a time the result is empty; with a zone 12:00 +08:00 shows as 13:00 in Tokyo; without a
// zone it prints in the offset the time carries.
TEST(FormatCompletedAt, ZoneOrOwnOffset) {
  absl::TimeZone tokyo;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Tokyo", &tokyo));
  EXPECT_EQ(formatCompletedAtInLocation(std::nullopt, tokyo), "");
  EXPECT_EQ(formatCompletedAtInLocation(At("2026-05-10T12:00:00+08:00"), tokyo), "2026-05-10 13:00:00");
  EXPECT_EQ(formatCompletedAtInLocation(At("2026-05-10T12:00:00+08:00"), std::nullopt), "2026-05-10 12:00:00");
}

}  // namespace
}  // namespace taskwren::mcpserver
