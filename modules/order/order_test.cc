/*
 * Tests the order merge in two layers. The pure steps (GenOrder's grouping, sorting and
 * renumbering, ComputeItemsDiff and inheritedState) are checked on items in memory. Merge,
 * SyncBack and SyncBackJSON run against a temporary database that each OrderDBTest seeds with
 * exact row times. Most database tests seed rows at kT0 and send a tree whose ModifyAt lies
 * before, at or after that stamp. They then read back either each row's parent and number (Shape)
 * or a whole-table Snapshot, which shows that nothing was written. Log lines are captured from
 * stderr, and triggers or a renamed table force failures partway through a merge.
 */
#include "modules/order/order.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/json/json.h"
#include "modules/db/db.h"
#include "modules/db/test_util.h"
#include "modules/mission/mission.h"

namespace taskwren::order {
namespace {

using models::OrderItem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The user every manager under test is bound to; Seed writes its rows for this user unless it is
// given another.
constexpr const char* kUser = "u1";
// Short name for the numbering step, so expected numbers read as multiples: the highest of three
// siblings is 3 * M.
constexpr int64_t M = kNumStep;

// A bad literal fails the test, and the zero time is returned so the test can go on.
timeutil::Time T(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time{});
}

// Sets only the fields the merge compares and numbers; UserId and the row times keep their
// defaults.
OrderItem Item(std::string id, std::string parent, int64_t num, std::string type = "NOT_DONE", bool deleted = false) {
  OrderItem it;
  it.Id = std::move(id);
  it.Parent = std::move(parent);
  it.Num = num;
  it.ItemType = std::move(type);
  it.Deleted = deleted;
  return it;
}

// Gives walk order with numbers, the form GenCase.want is written in.
std::vector<std::pair<std::string, int64_t>> IdNums(const std::vector<OrderItem>& items) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& it : items) out.emplace_back(it.Id, it.Num);
  return out;
}

// Runs fn while stderr is captured and returns what it printed, so a test can match the merge's
// log lines.
std::string CaptureStderrOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Runs fn on a thread with a small stack: a recursive walk of a deep tree
// would overflow it.
void RunOnSmallStack(const std::function<void()>& fn, size_t stack_bytes = 256 * 1024) {
  // An ASSERT_ failure returns from this helper early; if the thread cannot be set up, fn never
  // runs.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t th;
  // fn goes to the thread as a raw pointer; the join below keeps the caller's function alive for
  // the thread's whole run.
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// GenOrder -------------------------------------------------------------------

struct GenCase {
  const char* name;
  std::vector<OrderItem> in;
  std::vector<std::pair<std::string, int64_t>> want;  // walk order with new numbers
};

// Each want follows from the sort and the walk. In depth_first_preorder, the top group b(1), a(2)
// sorts to a, b and gets 2M, M. a's group a1(1), a2(7) sorts to a2, a1. Each item is placed before
// its children, which gives a, a2, a1, b, b1.
TEST(GenOrderTest, Table) {
  const std::vector<GenCase> cases = {
      {"empty", {}, {}},
      {"equal_numbers_by_id",
       {Item("b", "", 5), Item("a", "", 5), Item("c", "", 9)},
       {{"c", 3 * M}, {"a", 2 * M}, {"b", M}}},
      // Bytes compare unsigned: "B" (0x42) < "a" (0x61) < "é" (0xC3 0xA9).
      {"ids_bytewise",
       {Item("\xC3\xA9", "", 1), Item("a", "", 1), Item("B", "", 1)},
       {{"B", 3 * M}, {"a", 2 * M}, {"\xC3\xA9", M}}},
      {"extreme_numbers",
       {Item("x", "", -5), Item("y", "", std::numeric_limits<int64_t>::max()), Item("z", "", 0)},
       {{"y", 3 * M}, {"z", 2 * M}, {"x", M}}},
      {"depth_first_preorder",
       {Item("a1", "a", 1), Item("b", "", 1), Item("a", "", 2), Item("b1", "b", 0), Item("a2", "a", 7)},
       {{"a", 2 * M}, {"a2", 2 * M}, {"a1", M}, {"b", M}, {"b1", M}}},
      {"orphan_left_out", {Item("a", "", 1), Item("x", "missing", 1), Item("x1", "x", 1)}, {{"a", M}}},
      {"parent_cycle_left_out",
       {Item("a", "", 1), Item("p", "q", 1), Item("q", "p", 1), Item("self", "self", 1)},
       {{"a", M}}},
      {"no_top_level", {Item("p", "q", 1), Item("q", "p", 1)}, {}},
      // The empty id's "children" are the top level again: each id is still
      // placed once and the walk ends.
      {"empty_id_first_at_top",
       {Item("", "", 3), Item("a", "", 2), Item("b", "a", 1)},
       {{"", 2 * M}, {"a", M}, {"b", M}}},
      {"empty_id_below_an_item",
       {Item("a", "", 2), Item("q", "", 1), Item("", "a", 1)},
       {{"a", 2 * M}, {"", M}, {"q", M}}},
      // A repeated id: the first placed wins, the second is skipped.
      {"repeated_id", {Item("a", "", 2), Item("a", "", 1), Item("c", "a", 1)}, {{"a", 2 * M}, {"c", M}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is a copy because GenOrder renumbers its argument in place, and the loop below checks
    // that.
    std::vector<OrderItem> items = c.in;
    auto out = GenOrder(items);
    EXPECT_THAT(IdNums(out), ElementsAreArray(c.want));
    // Every given item is renumbered, reachable or not.
    for (const auto& it : items) {
      // Unreachable items, such as the orphan x or the cycle p, q, are still numbered inside their
      // own groups, so no Num keeps its unscaled value.
      EXPECT_EQ(it.Num % M, 0) << it.Id;
      EXPECT_GE(it.Num, M) << it.Id;
    }
  }
}

TEST(GenOrderTest, ArrivalOrderBreaksFullTiesStably) {
  // Same id and number: the sort must keep them in arrival order, so the
  // first one is placed and gets the higher number.
  std::vector<OrderItem> items = {Item("a", "", 1, "DONE"), Item("a", "", 1, "NOT_DONE")};
  auto out = GenOrder(items);
  ASSERT_EQ(out.size(), 1u);
  // The second "a" is skipped along with anything below it, so only the DONE copy comes out.
  EXPECT_EQ(out[0].ItemType, "DONE");
  EXPECT_EQ(out[0].Num, 2 * M);
}

TEST(GenOrderTest, DeepChainOnSmallStack) {
  // The chain is a hundred thousand levels deep: a walk that used one frame per level would far
  // exceed the 256 KiB stack that RunOnSmallStack gives.
  constexpr int kDepth = 100000;
  std::vector<OrderItem> items;
  items.reserve(kDepth);
  // Leaves first, so grouping sees the chain in reverse.
  for (int i = kDepth - 1; i >= 0; --i)
    items.push_back(
        Item(fmt::format("c{}", i), i == 0 ? "" : fmt::format("c{}", i - 1), i, i == 0 ? "DONE" : "NOT_DONE", i == 0));
  std::vector<OrderItem> out;
  // Both steps run on the small stack, so neither may recurse once per level.
  RunOnSmallStack([&] {
    out = GenOrder(items);
    inheritedState(out);
  });
  ASSERT_EQ(out.size(), static_cast<size_t>(kDepth));
  // Every group holds a single item, so each item is numbered 1 × M, and pre-order along the chain
  // puts c{i} at position i. The prime stride samples positions spread across the whole list.
  for (int i = 0; i < kDepth; i += 9973) {
    EXPECT_EQ(out[i].Id, fmt::format("c{}", i));
    EXPECT_EQ(out[i].Num, M);
  }
  // Done and deleted are set only on c0, yet they reach the deepest leaf a hundred thousand steps
  // down.
  EXPECT_EQ(out.back().Id, fmt::format("c{}", kDepth - 1));
  EXPECT_EQ(out.back().ItemType, "DONE");
  EXPECT_TRUE(out.back().Deleted);
}

// owner differs only in UserId and same differs in nothing, so both stay out. The rest come back
// in new_items' order; new is included because it has no old counterpart.
TEST(ComputeItemsDiffTest, NewOrDifferentInTheFourFields) {
  std::vector<OrderItem> old_items = {Item("same", "", M),    Item("num", "", M),  Item("parent", "", M),
                                      Item("deleted", "", M), Item("type", "", M), Item("owner", "", M)};
  old_items.back().UserId = "x";
  std::vector<OrderItem> new_items = {Item("type", "", M, "DONE"), Item("new", "", M),
                                      Item("same", "", M),         Item("num", "", 2 * M),
                                      Item("parent", "p", M),      Item("deleted", "", M, "NOT_DONE", true),
                                      Item("owner", "", M)};
  new_items.back().UserId = "y";  // not compared
  auto diff = ComputeItemsDiff(old_items, new_items);
  std::vector<std::string> ids;
  for (const auto& it : diff) ids.push_back(it.Id);
  EXPECT_THAT(ids, ElementsAre("type", "new", "num", "parent", "deleted"));
}

TEST(InheritedStateTest, FlowsDownNeverClears) {
  std::vector<OrderItem> l = {Item("p", "", M, "DONE"),
                              Item("c", "p", M, "NOT_DONE", false),
                              Item("g", "c", M, "NOT_DONE", false),
                              Item("q", "", M, "NOT_DONE", true),
                              Item("qc", "q", M, "DONE", false),
                              Item("o", "absent", M, "NOT_DONE", false)};
  // p's DONE reaches c and then g because parents come first in the list. q's deleted flag reaches
  // qc, whose DONE stays. o's parent is not in the list, so o keeps its state.
  inheritedState(l);
  EXPECT_EQ(l[1].ItemType, "DONE");
  EXPECT_EQ(l[2].ItemType, "DONE");
  EXPECT_FALSE(l[2].Deleted);
  EXPECT_TRUE(l[4].Deleted);
  EXPECT_EQ(l[4].ItemType, "DONE");  // a NOT_DONE parent clears nothing
  EXPECT_EQ(l[5].ItemType, "NOT_DONE");
}

// Merge against the database -------------------------------------------------

class OrderDBTest : public db::dbtest::TempDBTest {
 protected:

  void Sql(const std::string& sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = lease->get().Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Rows with exact row times.
  void Seed(const std::vector<OrderItem>& items, const timeutil::Time& updated_at, const std::string& user = kUser) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    for (const auto& it : items) {
      auto r = lease->get().Exec(
          "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          it.Id, it.Parent, it.Deleted, it.Num, it.ItemType, user, updated_at, updated_at);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
  // Live rows by id.
  std::map<std::string, OrderItem> Stored() {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto rows = lease->get().Model<OrderItem>().Unscoped().Find();
    EXPECT_TRUE(rows.has_value());
    std::map<std::string, OrderItem> out;
    for (auto& r : rows.value_or(std::vector<OrderItem>{})) out[r.Id] = r;
    return out;
  }
  std::vector<std::string> Snapshot() {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    return db::dbtest::Snapshot(lease->get());
  }
  int64_t Count() {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    return lease->get().RawScalar<int64_t>("SELECT count(*) FROM order_items").value_or(-1);
  }
  static models::OrderInfo Tree(std::vector<OrderItem> items, const timeutil::Time& modify_at) {
    models::OrderInfo info;
    info.OrderList = std::move(items);
    info.ModifyAt = modify_at;
    return info;
  }
};

const timeutil::Time kT0 = T("2024-05-01T10:00:00+08:00");

using Shape = std::map<std::string, std::pair<std::string, int64_t>>;  // id -> (parent, num)

Shape ShapeOf(const std::map<std::string, OrderItem>& rows) {
  Shape out;
  for (const auto& [id, it] : rows) out[id] = {it.Parent, it.Num};
  return out;
}

// The client's tree counts for existing items only when its modifyAt lies
// strictly after the newest stored update time; new items count always.
TEST_F(OrderDBTest, MergeDecidesForTheWholeTreeByModifyAt) {
  struct Case {
    const char* name;
    timeutil::Time modify_at;
    bool accepted;
    const char* client_text;  // as the refusal line prints it
  };
  // The earlier case is one nanosecond before the stored kT0 but prints in whole seconds. The
  // equal case names kT0's instant in UTC, and an equal time does not count as newer.
  const std::vector<Case> cases = {
      {"earlier", T("2024-05-01T09:59:59.999999999+08:00"), false, "2024-05-01T09:59:59+08:00"},
      {"equal", T("2024-05-01T02:00:00Z"), false, "2024-05-01T02:00:00Z"},
      {"later", T("2024-05-01T10:00:00.000000001+08:00"), true, nullptr},
  };
  // Trace when accepted: top group b(3M), a(2M) becomes 2M, M. b's group c(5), untouched(M)
  // becomes untouched 2M, c M. a's group holds n alone, at M.
  const Shape accepted = {
      {"a", {"", M}}, {"b", {"", 2 * M}}, {"c", {"b", M}}, {"n", {"a", M}}, {"untouched", {"b", 2 * M}}};
  // Refused: the stored tree plus the new item, renumbered.
  const Shape refused = {
      {"a", {"", 2 * M}}, {"b", {"", M}}, {"c", {"a", 2 * M}}, {"n", {"a", M}}, {"untouched", {"b", M}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same rows, so the three runs cannot see one another's writes.
    Sql("DELETE FROM order_items");
    Seed({Item("a", "", 2 * M), Item("b", "", M), Item("c", "a", M)}, kT0);
    // untouched is older than kT0, so kT0 alone is the newest stored stamp that the client's time
    // is compared with.
    Seed({Item("untouched", "b", M)}, T("2024-05-01T09:00:00+08:00"));
    // b moves first, c moves under b, a new item arrives under a with a
    // foreign owner the merge must not keep.
    std::vector<OrderItem> sent = {Item("b", "", 3 * M), Item("a", "", 2 * M), Item("c", "b", 5), Item("n", "a", 0)};
    sent.back().UserId = "evil";
    auto mgr = NewManager(kUser);
    Status st;
    // The log is captured around Merge alone, so an accepted tree must print nothing at all.
    std::string logged = CaptureStderrOf([&] { st = mgr->Merge(Tree(sent, c.modify_at)); });
    ASSERT_TRUE(st.has_value()) << st.error().message();

    auto rows = Stored();
    EXPECT_EQ(ShapeOf(rows), c.accepted ? accepted : refused);
    // Every row ends up owned by kUser, including n, which was sent with the owner "evil".
    for (const auto& [id, it] : rows) EXPECT_EQ(it.UserId, kUser) << id;
    if (c.accepted) {
      EXPECT_EQ(logged, "");
      continue;
    }
    EXPECT_THAT(logged, HasSubstr(fmt::format("服务器数据更新 (服务器: 2024-05-01T10:00:00+08:00, 客户端: {})\n",
                                              c.client_text)));
    // Every item the client sent comes back in this sync's answer with the
    // server's values; the one it did not send and that did not change
    // stays out.
    auto synced = mgr->SyncBack(kT0);
    ASSERT_TRUE(synced.has_value()) << synced.error().message();
    std::map<std::string, OrderItem> back;
    for (auto& it : *synced) back[it.Id] = it;
    Shape want = refused;
    want.erase("untouched");
    EXPECT_EQ(ShapeOf(back), want);
  }
}

TEST_F(OrderDBTest, RefusedTreeWithoutChangesOnlyRefreshesWhatWasSent) {
  // modify_at equals the stored stamp, so the tree is refused. Renumbering the stored rows changes
  // nothing, which leaves only the stamp refresh of a and c, the two ids that were sent.
  Seed({Item("a", "", 2 * M), Item("b", "", M), Item("c", "a", M)}, kT0);
  auto mgr = NewManager(kUser);
  const timeutil::Time before = timeutil::Now();
  std::string logged = CaptureStderrOf([&] {
    ASSERT_TRUE(mgr->Merge(Tree({Item("a", "", 1), Item("c", "", 9, "DONE", true)}, kT0)).has_value());
  });
  auto rows = Stored();
  EXPECT_EQ(ShapeOf(rows), (Shape{{"a", {"", 2 * M}}, {"b", {"", M}}, {"c", {"a", M}}}));
  EXPECT_EQ(rows["c"].ItemType, "NOT_DONE");
  EXPECT_FALSE(rows["c"].Deleted);
  // before is read ahead of the merge, so these stamps come from the manager's clock during the
  // merge; b was not sent and keeps kT0.
  EXPECT_GE(rows["a"].UpdatedAt, before);
  EXPECT_GE(rows["c"].UpdatedAt, before);
  EXPECT_EQ(rows["b"].UpdatedAt, kT0);
}

// Done and deleted flow down whole subtrees and are never taken back by a
// parent's change.
TEST_F(OrderDBTest, InheritanceAcrossMerges) {
  Seed({Item("p", "", M), Item("c", "p", M), Item("g", "c", M), Item("s", "", 2 * M)}, kT0);
  struct Step {
    const char* name;
    OrderItem p;  // the parent as the client sends it
    const char* want_child_type;
    bool want_child_deleted;
  };
  // The child expectations carry over from step to step: once done or deleted has reached c and g,
  // later steps that clear it on p leave the children as they are.
  const std::vector<Step> steps = {
      {"done", Item("p", "", M, "DONE"), "DONE", false},
      {"not_done_again", Item("p", "", M, "NOT_DONE"), "DONE", false},
      {"deleted", Item("p", "", M, "NOT_DONE", true), "DONE", true},
      {"undeleted", Item("p", "", M, "NOT_DONE", false), "DONE", true},
  };
  auto mgr = NewManager(kUser);
  timeutil::Time modify_at = T("2030-01-01T00:00:00Z");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step moves modify_at one second later, so every tree is newer than the seeded kT0 and
    // than the tree of the step before.
    modify_at.instant += absl::Seconds(1);
    ASSERT_TRUE(mgr->Merge(Tree({s.p}, modify_at)).has_value());
    auto rows = Stored();
    EXPECT_EQ(rows["p"].ItemType, s.p.ItemType);
    EXPECT_EQ(rows["p"].Deleted, s.p.Deleted);
    for (const char* id : {"c", "g"}) {
      EXPECT_EQ(rows[id].ItemType, s.want_child_type) << id;
      EXPECT_EQ(rows[id].Deleted, s.want_child_deleted) << id;
    }
    // s is p's sibling, not below it, so neither state reaches it.
    EXPECT_EQ(rows["s"].ItemType, "NOT_DONE");
    EXPECT_FALSE(rows["s"].Deleted);
  }
}

TEST_F(OrderDBTest, UnreachableItemsAreNeitherWrittenNorStored) {
  Seed({Item("a", "", M), Item("b", "a", M)}, kT0);
  const auto before = Snapshot();
  const timeutil::Time later = T("2030-01-01T00:00:00Z");
  std::vector<OrderItem> sent = {Item("b", "gone", 7),      // an orphan now: its stored row stays
                                 Item("n1", "missing", 1),  // new orphan
                                 Item("c1", "c2", 1), Item("c2", "c1", 1), Item("self", "self", 1)};
  ASSERT_TRUE(NewManager(kUser)->Merge(Tree(sent, later)).has_value());
  // a and b are renumbered to M, as before, and the unreachable items never enter the walked list,
  // so the snapshot matches.
  EXPECT_EQ(Snapshot(), before);

  // Without any top-level item nothing is reachable, so nothing is written.
  Sql("DELETE FROM order_items");
  const auto empty = Snapshot();
  ASSERT_TRUE(NewManager(kUser)->Merge(Tree({Item("x", "y", 1), Item("y", "x", 1)}, later)).has_value());
  EXPECT_EQ(Snapshot(), empty);
}

// Every row already holds the number its place in its group gives (a 2M over b M, each child M
// alone) and the state its parent hands down. The diff is therefore empty, whatever order the
// client sent.
TEST_F(OrderDBTest, UnchangedTreeWritesNothing) {
  Seed({Item("a", "", 2 * M, "DONE"), Item("a1", "a", M, "DONE"), Item("b", "", M, "NOT_DONE", true),
        Item("b1", "b", M, "NOT_DONE", true)},
       kT0);
  const auto before = Snapshot();
  // The client's copy, in another order, sent as it is stored.
  std::vector<OrderItem> sent = {Item("b1", "b", M, "NOT_DONE", true), Item("a", "", 2 * M, "DONE"),
                                 Item("b", "", M, "NOT_DONE", true), Item("a1", "a", M, "DONE")};
  ASSERT_TRUE(NewManager(kUser)->Merge(Tree(sent, T("2030-01-01T00:00:00Z"))).has_value());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(OrderDBTest, AnotherUsersRowIsLeftUnchanged) {
  // x belongs to u2. mine's 2M comes from its M sorting above x's small number in a top group of
  // two.
  Seed({Item("x", "", 5)}, kT0, "u2");
  Seed({Item("mine", "", M)}, kT0);
  ASSERT_TRUE(NewManager(kUser)->Merge(Tree({Item("x", "", 9, "DONE")}, T("2030-01-01T00:00:00Z"))).has_value());
  auto rows = Stored();
  EXPECT_EQ(rows["x"].UserId, "u2");
  EXPECT_EQ(rows["x"].Num, 5);
  EXPECT_EQ(rows["x"].ItemType, "NOT_DONE");
  EXPECT_EQ(rows["x"].UpdatedAt, kT0);
  // x still took part in the numbering of the group; only its write was refused.
  EXPECT_EQ(rows["mine"].Num, 2 * M);
  EXPECT_EQ(rows["mine"].UserId, kUser);
}

TEST_F(OrderDBTest, NullEntriesAreIgnored) {
  std::vector<std::optional<OrderItem>> wire;
  // Two of the three wire entries are null. a has no parent field, lands in the top group and is
  // numbered M as its only member.
  ASSERT_TRUE(json::Unmarshal(R"([null,{"id":"a","num":3},null])", wire).has_value());
  ASSERT_EQ(wire.size(), 3u);
  ASSERT_TRUE(NewManager(kUser)->Merge(wire, T("2030-01-01T00:00:00Z")).has_value());
  EXPECT_EQ(ShapeOf(Stored()), (Shape{{"a", {"", M}}}));
}

// 2,500 changed items go out in chunks of kWriteChunkRows in one
// transaction: a failure in the last chunk leaves every row as it was.
TEST_F(OrderDBTest, LargeWriteIsOneTransaction) {
  // k's 5 sorts above the 0 of the 2,499 new items, so the top group reads k, n0000 … n2498 and
  // the numbers run from 2500M down to M. k changes too, which makes 2,500 rows to write.
  Seed({Item("k", "", 5)}, kT0);  // renumbered: the first changed item
  std::vector<OrderItem> sent;
  for (int i = 0; i < 2499; ++i) sent.push_back(Item(fmt::format("n{:04d}", i), "", 0));
  const auto before = Snapshot();
  // The trigger aborts the insert of n2498, the last item in walk order and so part of the last
  // chunk.
  Sql("CREATE TRIGGER boom BEFORE INSERT ON order_items WHEN NEW.id = 'n2498' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto mgr = NewManager(kUser);
  ::testing::internal::CaptureStdout();
  auto st = mgr->Merge(Tree(sent, T("2030-01-01T00:00:00Z")));
  const std::string statements = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("boom"));
  EXPECT_EQ(Snapshot(), before);
  // The failing statement is the last chunk, of what is left of 2,500 rows,
  // nine values each.
  static_assert(2500 % kWriteChunkRows != 0);
  auto insert = statements.find("INSERT INTO \"order_items\"");
  ASSERT_NE(insert, std::string::npos);
  // Only the first INSERT line in the captured output is examined; each nine-placeholder group in
  // it counts as one row.
  std::string failed = statements.substr(insert, statements.find('\n', insert) - insert);
  size_t rows = 0;
  for (size_t pos = failed.find("(?,?,?,?,?,?,?,?,?)"); pos != std::string::npos;
       pos = failed.find("(?,?,?,?,?,?,?,?,?)", pos + 1))
    ++rows;
  EXPECT_EQ(rows, 2500 % kWriteChunkRows);

  Sql("DROP TRIGGER boom");
  // With the trigger gone, the same merge succeeds, so the failed attempt left nothing behind that
  // blocks a retry.
  ASSERT_TRUE(mgr->Merge(Tree(sent, T("2030-01-01T00:00:00Z"))).has_value());
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2500u);
  EXPECT_EQ(stored["k"].Num, 2500 * M);
  EXPECT_EQ(stored["n0000"].Num, 2499 * M);
  EXPECT_EQ(stored["n2498"].Num, M);
}

TEST_F(OrderDBTest, ReadFailuresAreLoggedAndReturned) {
  {
    // With the table renamed, the read of the newest stored stamp fails first; its message is both
    // logged and returned.
    Sql("ALTER TABLE order_items RENAME TO order_items_away");
    Status st;
    std::string logged = CaptureStderrOf([&] { st = NewManager(kUser)->Merge(Tree({Item("a", "", 1)}, {})); });
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(logged, HasSubstr("ERROR order last modified at  " + st.error().message()));
    Sql("ALTER TABLE order_items_away RENAME TO order_items");
  }
  {
    // The newest row reads fine; an older one does not.
    Seed({Item("good", "", M)}, kT0);
    // Only the read of all rows meets bad's text num; the newest-stamp read goes through, as the
    // absent log line below confirms.
    Sql("INSERT INTO order_items (id, parent, num, user_id, updated_at) VALUES ('bad', '', 'not a number', 'u1', "
        "'2020-01-01 00:00:00+08:00')");
    Status st;
    std::string logged = CaptureStderrOf([&] { st = NewManager(kUser)->Merge(Tree({Item("a", "", 1)}, {})); });
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(logged, HasSubstr("Error get all " + st.error().message()));
    EXPECT_THAT(logged, Not(HasSubstr("ERROR order last modified at")));
  }
}

TEST_F(OrderDBTest, RefreshFailureIsReturnedAndNothingElseWritten) {
  Seed({Item("a", "", M)}, kT0);
  const auto before = Snapshot();
  // modify_at equals kT0, so the tree is refused and a's stamp must be refreshed. The trigger
  // blocks every update, and the new n is not stored either, since both writes share one
  // transaction.
  Sql("CREATE TRIGGER no_update BEFORE UPDATE ON order_items BEGIN SELECT RAISE(ABORT, 'no update'); END");
  Status st;
  (void)CaptureStderrOf([&] { st = NewManager(kUser)->Merge(Tree({Item("a", "", 1), Item("n", "", 0)}, kT0)); });
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("no update"));
  EXPECT_EQ(Snapshot(), before);  // the new item was not written either
}

TEST_F(OrderDBTest, RefreshOfMoreIdsThanTheVariableLimit) {
  Seed({Item("a", "", M)}, kT0);
  std::vector<OrderItem> sent;
  // The refused merge refreshes stamps for all 40,001 ids sent, more than the variable limit, and
  // still succeeds. The 40,000 orphans are new and unreachable, so only a is stored.
  for (int i = 0; i < 40000; ++i) sent.push_back(Item(fmt::format("orphan{}", i), "nowhere", 0));
  sent.push_back(Item("a", "", 1));
  Status st;
  (void)CaptureStderrOf([&] { st = NewManager(kUser)->Merge(Tree(sent, kT0)); });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows["a"].UpdatedAt, kT0);
}

// The server's tree time is its newest stamp by instant, not by text.
TEST_F(OrderDBTest, NewestStampIsTakenByInstant) {
  Seed({Item("a", "", M), Item("b", "", M)}, kT0);
  // As text, b's '09:59:59+08:00' sorts after a's '02:00:01+00:00', but a's stamp is the later
  // instant: 10:00:01 at +08:00, one second past the client's kT0. The tree is therefore refused,
  // whereas choosing by text would take b's 09:59:59 and accept it.
  Sql("UPDATE order_items SET updated_at = '2024-05-01 02:00:01+00:00' WHERE id = 'a'");  // 10:00:01 +08:00
  Sql("UPDATE order_items SET updated_at = '2024-05-01 09:59:59+08:00' WHERE id = 'b'");
  Status st;
  std::string logged =
      CaptureStderrOf([&] { st = NewManager(kUser)->Merge(Tree({Item("a", "b", M)}, kT0)); });  // older
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The server time is printed with its stored offset, here UTC, not converted to the client's
  // offset.
  EXPECT_THAT(logged, HasSubstr("服务器数据更新 (服务器: 2024-05-01T02:00:01Z, 客户端: 2024-05-01T10:00:00+08:00)"));
  EXPECT_EQ(Stored()["a"].Parent, "") << "the older tree's edit is dropped";
}

// Stamps of other offsets (older files, a zone change) compare as instants.
TEST_F(OrderDBTest, SyncBackComparesInstantsNotTexts) {
  Seed({Item("later", "", M), Item("earlier", "", M)}, kT0);
  // kT0 is 10:00 +08:00: "later" is 02:00:01 UTC, textually before it.
  Sql("UPDATE order_items SET updated_at = '2024-05-01 02:00:01+00:00' WHERE id = 'later'");
  Sql("UPDATE order_items SET updated_at = '2024-05-01 11:59:59+10:00' WHERE id = 'earlier'");
  const auto rows = NewManager(kUser)->SyncBack(kT0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& it : *rows) got.push_back(it.Id);
  EXPECT_THAT(got, UnorderedElementsAre("later"));
}

TEST_F(OrderDBTest, SyncBackGivesLiveItemsOfTheUserAfterSince) {
  // before lies an hour ahead of kT0 and at equals it, so the strict comparison drops both for
  // since kT0. theirs belongs to u2 and gone gets a deleted_at, so neither appears even from the
  // zero time.
  Seed({Item("before", "", M)}, T("2024-05-01T09:00:00+08:00"));
  Seed({Item("at", "", M)}, kT0);
  Seed({Item("after", "", M, "NOT_DONE", true)}, T("2024-05-01T10:00:01+08:00"));  // flagged: included
  Seed({Item("theirs", "", M)}, T("2024-06-01T00:00:00Z"), "u2");
  Seed({Item("gone", "", M)}, T("2024-06-01T00:00:00Z"));
  Sql("UPDATE order_items SET deleted_at = '2024-06-02 00:00:00+08:00' WHERE id = 'gone'");
  auto ids = [](const std::vector<OrderItem>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.Id);
    return out;
  };
  auto mgr = NewManager(kUser);
  EXPECT_THAT(ids(mgr->SyncBack(timeutil::Time{}).value()), UnorderedElementsAre("before", "at", "after"));
  auto tried = mgr->SyncBack(kT0);
  ASSERT_TRUE(tried.has_value()) << tried.error().message();
  EXPECT_THAT(ids(*tried), UnorderedElementsAre("after"));

  Sql("ALTER TABLE order_items RENAME TO order_items_away");
  // A failure is handed back, and the logging left to the caller.
  Result<std::vector<OrderItem>> failed;
  std::string logged = CaptureStderrOf([&] { failed = mgr->SyncBack(timeutil::Time{}); });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(logged, "");
}

// The answer's items written straight from the rows are the very bytes the
// records give, over rows of every shape a file can hold, with the same
// newest update time (by instant, the first read of equal ones).
TEST_F(OrderDBTest, StreamedItemsEqualTheRecords) {
  // The rows mix NULLs and values of unexpected types, one instant written in several offsets,
  // numeric stamps, stamps at and one nanosecond after the zero time, a stamp that is not a time,
  // a soft-deleted row and another user's row.
  const char* rows[] = {
      "('plain','',0,3000000,'NOT_DONE','u1','2025-03-01 08:30:00+08:00','2025-03-01 08:30:00.5+08:00',NULL)",
      "('nulls',NULL,NULL,NULL,NULL,'u1',NULL,'2025-03-01 08:30:00+08:00',NULL)",
      "('text','任务 ' || char(34) || char(92) || '<&>' || char(10) || CAST(X'FF' AS TEXT),1,-9223372036854775808,"
      "'DONE','u1','2025-03-01','2025-03-01 00:30:00.5+00:00',NULL)",
      "('types',X'6869','true',2.0,7,'u1',1700000000,'2025-03-01T01:30:00.5+01:00',NULL)",
      "('legacy','',0,1,'DONE','u1','2025-03-01 08:30:00+08:00',1700000000,NULL)",
      "('epoch','',0,1,'DONE','u1','2025-03-01 08:30:00+08:00','0001-01-01 00:00:00.000000001+00:00',NULL)",
      "('zero','',0,1,'DONE','u1','2025-03-01 08:30:00+08:00','0001-01-01 00:00:00+00:00',NULL)",
      "('unreadable','',0,1,'DONE','u1','bad','not a time',NULL)",
      "('gone','',0,1,'DONE','u1','2025-03-01 08:30:00+08:00','2025-03-01 08:30:00+08:00','2025-03-02 00:00:00+08:00')",
      "('theirs','',0,1,'DONE','u2','2025-03-01 08:30:00+08:00','2026-03-01 08:30:00+08:00',NULL)",
  };
  for (const char* r : rows)
    Sql(std::string("INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at, "
                    "deleted_at) VALUES ") + r);
  auto mgr = NewManager(kUser);
  // The third since is the instant shared by plain, text and types, which the strict comparison
  // then leaves out.
  for (const timeutil::Time& since : {timeutil::Time{}, kT0, T("2025-03-01T08:30:00.5+08:00")}) {
    SCOPED_TRACE(timeutil::FormatRFC3339Nano(since));
    auto records = mgr->SyncBack(since);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    json::Writer want;
    want.BeginArray();
    timeutil::Time want_newest;
    for (const OrderItem& it : *records) {
      if (want_newest < it.UpdatedAt) want_newest = it.UpdatedAt;
      want.Value(it);
    }
    want.EndArray();
    json::Writer got;
    got.BeginArray();
    // got_newest starts at kT0 rather than zero, so the check below catches a call that only
    // raises newest instead of setting it.
    timeutil::Time got_newest = kT0;
    auto st = mgr->SyncBackJSON(since, got, got_newest);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    got.EndArray();
    EXPECT_EQ(got.Take(), want.Take());
    // Comparing the formatted text checks which of the equal-instant stamps was taken, not only
    // the instant.
    EXPECT_EQ(timeutil::FormatRFC3339Nano(got_newest), timeutil::FormatRFC3339Nano(want_newest));
  }
  json::Writer all;
  timeutil::Time newest;
  ASSERT_TRUE(mgr->SyncBackJSON(timeutil::Time{}, all, newest).has_value());
  const std::string text = all.Take();
  for (const char* id : {"plain", "nulls", "text", "types", "legacy", "epoch"})
    EXPECT_THAT(text, HasSubstr(std::string("\"id\":\"") + id + "\"")) << id;
  // zero sits at the zero time itself while since is strict, unreadable has no readable stamp,
  // gone is soft-deleted, and theirs belongs to u2.
  for (const char* id : {"zero", "unreadable", "gone", "theirs"})
    EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string("\"id\":\"") + id + "\""))) << id;
  // The newest by instant, whatever offset its text has.
  EXPECT_EQ(newest, T("2025-03-01T08:30:00.5+08:00"));

  // A row whose record cannot be read fails both alike.
  Sql("UPDATE order_items SET created_at = 'garbage' WHERE id = 'plain'");
  auto records = mgr->SyncBack(timeutil::Time{});
  json::Writer w;
  auto st = mgr->SyncBackJSON(timeutil::Time{}, w, newest);
  ASSERT_FALSE(records.has_value());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), records.error().message());
}

// The syncer runs both merges at once on two threads; each takes its own
// lease and connection, and neither waits for the other while holding one.
TEST_F(OrderDBTest, RunsBesideTheMissionMergeInParallel) {
  auto orders = NewManager(kUser);
  auto missions = mission::NewManager(kUser);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<OrderItem> tree;
    std::vector<models::Mission> ms;
    for (int i = 0; i < 50; ++i) {
      // Every round rewrites the same 50 ids, with m0 at the top and the rest below it, and
      // numbers that rise from round to round.
      tree.push_back(Item(fmt::format("m{}", i), i == 0 ? "" : "m0", round * 100 + i));
      models::Mission m;
      m.MissionId = fmt::format("m{}", i);
      m.MissionTitle = fmt::format("round {}", round);
      m.ModifyAt = timeutil::Now();
      m.ModifyAt.instant += absl::Hours(1);
      ms.push_back(m);
    }
    Status order_st, mission_st;
    // Both threads start before either is joined, so the two merges overlap.
    std::thread a([&] { order_st = orders->Merge(Tree(tree, timeutil::Now())); });
    std::thread b([&] { mission_st = missions->Merge(ms); });
    a.join();
    b.join();
    ASSERT_TRUE(order_st.has_value()) << order_st.error().message();
    ASSERT_TRUE(mission_st.has_value()) << mission_st.error().message();
  }
  // Twenty rounds over the same ids leave 50 rows in each store, one per id.
  EXPECT_EQ(Count(), 50);
  EXPECT_EQ(missions->SyncBack(timeutil::Time{}).value().size(), 50u);
}

}  // namespace
}  // namespace taskwren::order
