/*
 * Seeds a shared database with missions of two users. Some of alice's order items are marked
 * deleted, and one mission has no order item at all. The tests then check parent validation, next
 * sibling numbers and mission loading against those rows.
 */
#include "modules/mcpserver/mission_db.h"

#include <gtest/gtest.h>

#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

class MissionDB : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    Seed({
        {.id = "p", .user = "alice", .title = "parent", .item = "DONE"},
        {.id = "c1", .user = "alice", .title = "child", .item = "NOT_DONE", .parent = "p"},
        {.id = "c2", .user = "alice", .title = "child marked deleted", .item = "NOT_DONE", .item_deleted = true,
         .parent = "p"},
        {.id = "gone", .user = "alice", .title = "item marked deleted", .item = "NOT_DONE", .item_deleted = true},
        {.id = "bare", .user = "alice", .title = "no order item"},
        {.id = "b", .user = "bob", .title = "bob's", .item = "NOT_DONE"},
    });
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // The deleted sibling c2 is given a higher number than c1, so it would set the result if
    // deleted items were counted.
    ASSERT_TRUE(lease->get().Exec("UPDATE order_items SET num = 5000000 WHERE id = 'c2'"));
    ASSERT_TRUE(lease->get().Exec("UPDATE order_items SET num = 3000000 WHERE id = 'c1'"));
  }
};

TEST_F(MissionDB, ParentCheckAndSiblingNumbers) {
  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  const orm::DB& db = lease->get();
  EXPECT_EQ(validateParentMissionID(db, "alice", "  ").value(), "");
  EXPECT_EQ(validateParentMissionID(db, "alice", " p ").value(), "p");  // a done parent is fine
  // The cases are, in order: an item marked deleted, another user's item, a mission with no order
  // item, and an unknown id.
  for (const std::string bad : {"gone", "b", "bare", "nope"}) {
    auto r = validateParentMissionID(db, "alice", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(),
              "parent_id 只能填写父任务ID/mission_id，不能填写标题或自然语言描述；未找到父任务ID: " + bad);
  }
  // Siblings marked deleted do not count.
  EXPECT_EQ(nextSparseSiblingNumWithDB(db, "alice", "p").value(), 4'000'000);
  EXPECT_EQ(nextSparseSiblingNumWithDB(db, "alice", "c1").value(), 1'000'000);
  // At the root only p is a live item of alice, so its seeded number plus one step gives
  // 2,000,000.
  EXPECT_EQ(nextSparseSiblingNumWithDB(db, "alice", "").value(), 2'000'000);
  // bob has no items under p, so he gets the first step.
  EXPECT_EQ(nextSparseSiblingNumWithDB(db, "bob", "p").value(), 1'000'000);
}

TEST_F(MissionDB, LoadMissionAndOrder) {
  auto ok = am().loadMissionAndOrder("alice", "c1");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->mission.MissionTitle, "child");
  EXPECT_EQ(ok->order.Parent, "p");
  // The cases are an order item marked deleted, no order item, another user's mission, and an
  // unknown id. All four give the same message.
  for (const std::string missing : {"gone", "bare", "b", "nope"}) {
    auto r = am().loadMissionAndOrder("alice", missing);
    ASSERT_FALSE(r.has_value()) << missing;
    EXPECT_EQ(r.error().message(), "未找到任务");
  }
}

}  // namespace
}  // namespace taskwren::mcpserver
