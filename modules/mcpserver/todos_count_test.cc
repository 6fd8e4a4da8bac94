#include "modules/mcpserver/todos_count.h"

#include <gtest/gtest.h>

#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

using testing::SeedMission;

class TodosCount : public testing::SeededDBTest {
 protected:
  void SetUp() override {
    SeededDBTest::SetUp();
    // The expected counts follow from these rows. deleted is 6: every main-user row except the
    // soft-deleted one. total is 4: a1, a2, a5 and a6. done is a2 and a6, and not_done is a1 and
    // a5. a7 has no item, so only deleted includes it.
    Seed({
        {.id = "a1", .user = "alice", .title = "open", .item = "NOT_DONE"},
        {.id = "a2", .user = "alice", .title = "done", .item = "DONE"},
        {.id = "a3", .user = "alice", .title = "item marked deleted", .item = "NOT_DONE", .item_deleted = true},
        {.id = "a4", .user = "alice", .title = "soft-deleted mission", .item = "NOT_DONE", .soft_deleted = true},
        {.id = "a5", .user = "alice", .title = "child", .item = "NOT_DONE", .parent = "a1"},
        {.id = "a6", .user = "alice", .title = "done 2", .item = "DONE"},
        {.id = "a7", .user = "alice", .title = "no order item"},
        {.id = "b1", .user = "bob", .title = "other user", .item = "NOT_DONE"},
    });
  }
};

TEST_F(TodosCount, FlagsPickTheCounts) {
  struct Case {
    todosCountReq req;
    std::string uid, json;
  };
  const std::vector<Case> cases = {
      {{}, "alice", "{}"},
      {{.WithDeleted = true}, "alice", R"({"deleted":6})"},
      {{.WithTotal = true}, "alice", R"({"total":4})"},
      {{.WithDone = true, .WithNotDone = true}, "alice", R"({"done":2,"not_done":2})"},
      {{true, true, true, true}, "alice", R"({"deleted":6,"done":2,"not_done":2,"total":4})"},
      {{true, true, true, true}, "bob", R"({"deleted":1,"done":0,"not_done":1,"total":1})"},
      {{true, true, true, true}, "nobody", R"({"deleted":0,"done":0,"not_done":0,"total":0})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uid + " " + tc.json);
    auto r = todosCount(am(), tc.uid, tc.req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), tc.json);
  }
}

TEST_F(TodosCount, AFailedCountFailsTheTool) {
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // Renaming the order items table breaks every joined count. The lease is scoped to this block
    // so it ends before the tool is called.
    ASSERT_TRUE(lease->get().Exec("ALTER TABLE order_items RENAME TO order_items_gone").has_value());
  }
  todosCountReq req{.WithDeleted = true, .WithTotal = true};
  // The total count fails while deleted succeeds, and the call still fails as a whole.
  EXPECT_FALSE(todosCount(am(), "alice", req).has_value());
  // The count that needs no order items still works alone.
  auto only = todosCount(am(), "alice", todosCountReq{.WithDeleted = true});
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(json::Marshal(*only), R"({"deleted":6})");
}

}  // namespace
}  // namespace taskwren::mcpserver
