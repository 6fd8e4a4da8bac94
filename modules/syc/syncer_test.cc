// The exchange itself: merges, completion stamps, reads and their failures,
// the new "syncAt", the per-user lock and the registry.
#include "modules/syc/syncer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "libs/log/log.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/db/test_util.h"

namespace taskwren::timeutil {
// Readable failures.
inline void PrintTo(const Time& t, std::ostream* os) { *os << FormatRFC3339Nano(t); }
}  // namespace taskwren::timeutil

namespace taskwren::syc {
namespace {

using models::Mission;
using models::OrderItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

Mission NewMission(const std::string& id, const std::string& title) {
  Mission m;
  m.MissionId = id;
  m.MissionTitle = title;
  m.ModifyAt = timeutil::Now();
  return m;
}

OrderItem NewItem(const std::string& id, const std::string& parent, int64_t num,
                  std::string_view type = models::kItemTypeNotDone) {
  OrderItem it;
  it.Id = id;
  it.Parent = parent;
  it.Num = num;
  it.ItemType = std::string(type);
  return it;
}

SyncInfo Request(std::vector<Mission> missions, std::vector<OrderItem> items = {},
                 timeutil::Time since = timeutil::Time{}) {
  SyncInfo r;
  r.SyncAt = since;
  for (auto& m : missions) r.Diff.Update.emplace_back(std::move(m));
  if (!items.empty()) {
    SyncOrderInfo& o = r.Diff.OrderInfo.emplace();
    o.ModifyAt = timeutil::Now();
    for (auto& it : items) o.OrderList.emplace_back(std::move(it));
  }
  return r;
}

std::vector<std::string> MissionIds(const SyncInfo& answer) {
  std::vector<std::string> out;
  for (const auto& m : answer.Diff.Update) out.push_back(m ? m->MissionId : "<null>");
  return out;
}
std::vector<std::string> ItemIds(const SyncInfo& answer) {
  std::vector<std::string> out;
  if (!answer.Diff.OrderInfo) return out;
  for (const auto& it : answer.Diff.OrderInfo->OrderList) out.push_back(it ? it->Id : "<null>");
  return out;
}
std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message());
  return out;
}

// Faults and probes around the real managers.
struct MissionProbe {
  std::optional<Error> merge_error = {};  // the merge's reads fail
  std::optional<Error> write_error = {};  // its write fails once its rows are in
  std::optional<Error> read_error = {};
  std::function<void()> on_merge = {};    // before merging
  std::function<void()> after_read = {};  // right after a successful read
  std::function<void()> after_merge = {};  // once the merge's plan is back
};
// The real write, then the probe's fault: its rows are in when it fails.
db::PlannedWrite Probed(db::PlannedWrite write, std::optional<Error> error) {
  if (!write || !error) return write;
  return [write = std::move(write), error = std::move(error)](const orm::Session& tx) mutable -> Status {
    if (auto st = write(tx); !st) return st;
    return Fail(*error);
  };
}
class MissionSpy final : public mission::Manager {
 public:
  MissionSpy(const std::string& uid, MissionProbe p) : real_(mission::NewManager(uid)), p_(std::move(p)) {}
  using Manager::Merge;
  using Manager::MergeOwned;
  Status Merge(const std::vector<Mission>& in) override {
    if (p_.on_merge) p_.on_merge();
    if (p_.merge_error) return Fail(*p_.merge_error);
    return real_->Merge(in);
  }
  Result<db::PlannedWrite> PlanMerge(std::vector<std::optional<Mission>>& in) override {
    if (p_.on_merge) p_.on_merge();
    Result<db::PlannedWrite> write = p_.merge_error ? Fail(*p_.merge_error) : real_->PlanMerge(in);
    if (write) *write = Probed(std::move(*write), p_.write_error);
    if (p_.after_merge) p_.after_merge();
    return write;
  }
  Result<std::vector<Mission>> SyncBack(const timeutil::Time& t) override {
    if (p_.read_error) return Fail(*p_.read_error);
    auto rows = real_->SyncBack(t);
    if (p_.after_read) p_.after_read();
    return rows;
  }

 private:
  std::unique_ptr<mission::Manager> real_;
  MissionProbe p_;
};

struct OrderProbe {
  std::optional<Error> merge_error = {};
  std::optional<Error> write_error = {};
  std::optional<Error> read_error = {};
  std::function<void()> on_merge = {};  // before merging
  std::function<void()> after_merge = {};  // once the merge's plan is back
};
class OrderSpy final : public order::Manager {
 public:
  OrderSpy(const std::string& uid, OrderProbe p) : real_(order::NewManager(uid)), p_(std::move(p)) {}
  std::vector<OrderItem> ComputeItemsDiff(const std::vector<OrderItem>& a,
                                          const std::vector<OrderItem>& b) const override {
    return real_->ComputeItemsDiff(a, b);
  }
  std::vector<OrderItem> GenOrder(std::vector<OrderItem>& items) const override { return real_->GenOrder(items); }
  using Manager::Merge;
  using Manager::MergeOwned;
  using Manager::PlanMerge;
  Status Merge(const models::OrderInfo& in) override {
    if (p_.on_merge) p_.on_merge();
    if (p_.merge_error) return Fail(*p_.merge_error);
    return real_->Merge(in);
  }
  Result<db::PlannedWrite> PlanMerge(models::OrderInfo&& in) override {
    if (p_.on_merge) p_.on_merge();
    Result<db::PlannedWrite> write = p_.merge_error ? Fail(*p_.merge_error) : real_->PlanMerge(std::move(in));
    if (write) *write = Probed(std::move(*write), p_.write_error);
    if (p_.after_merge) p_.after_merge();
    return write;
  }
  Result<std::vector<OrderItem>> SyncBack(const timeutil::Time& t) override {
    if (p_.read_error) return Fail(*p_.read_error);
    return real_->SyncBack(t);
  }

 private:
  std::unique_ptr<order::Manager> real_;
  OrderProbe p_;
};

class SyncerTest : public db::dbtest::TempDBTest {
 public:

  static std::shared_ptr<Syncer> Spied(const std::string& uid, MissionProbe mp = {}, OrderProbe op = {},
                                       std::shared_ptr<ExchangePredictor> predictor = nullptr,
                                       AsyncRunner runner = {}) {
    return newSyncerWithOptions(SyncerOptions{
        .uid = uid,
        .orderManager = std::make_unique<OrderSpy>(uid, std::move(op)),
        .missionManager = std::make_unique<MissionSpy>(uid, std::move(mp)),
        .deadlinePredictor = std::move(predictor),
        .asyncRunner = std::move(runner),
    });
  }

  std::optional<Mission> Stored(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto m = lease->get().Model<Mission>().Where("mission_id = ?", id).Take();
    if (!m) return std::nullopt;
    return *m;
  }
  std::optional<OrderItem> StoredItem(const std::string& id) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto it = lease->get().Model<OrderItem>().Where("id = ?", id).Take();
    if (!it) return std::nullopt;
    return *it;
  }
  void Sql(const std::string& sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = lease->get().Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Another writer: a row of the user stamped with the server clock now.
  void WriteBehindTheSyncer(const std::string& uid, const std::string& id) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    Mission m = NewMission(id, "from elsewhere");
    m.UserId = uid;
    ASSERT_TRUE(lease->get().Create(m).has_value());
  }
};

// The route's answer, written straight from the rows, is the very text the
// records of the same exchange give: a cover, a later exchange with its own
// changes, and one with nothing new.
TEST_F(SyncerTest, StreamedAnswerEqualsTheRecordBuiltOne) {
  auto s = newSyncerWithOptions(SyncerOptions{.uid = "u1",
                                              .orderManager = order::NewManager("u1"),
                                              .missionManager = mission::NewManager("u1")});
  Mission odd = NewMission("odd", "任务 \"q\" \\ <b>\n\u2028");
  odd.MissionContent = std::string("bad \xff utf-8");
  odd.MissionDeadlineAt = std::numeric_limits<int64_t>::max();
  odd.MissionPriorityId = -1;
  odd.CompletedAt = timeutil::Time{};
  ASSERT_THAT(Messages(s->Do(Request({NewMission("a", "A"), odd}, {NewItem("a", "", 1), NewItem("odd", "a", 2, "DONE")}))
                           .errors),
              ElementsAre());
  // Stamps of another offset and of none, as older files hold them.
  Sql("UPDATE missions SET modify_at = '2024-05-01 02:00:00.5+00:00', created_at = '2024-05-01' "
      "WHERE mission_id = 'a'");
  Sql("UPDATE order_items SET updated_at = '2099-01-01 00:00:00-05:30' WHERE id = 'a'");

  // The streamed exchange first; then the same reads as records by an
  // exchange that writes nothing.
  auto both = [&](const SyncInfo& request) -> SyncResult {
    SyncResult streamed = s->DoStreamed(request);
    SyncResult records = s->Do(Request({}, {}, request.SyncAt));
    EXPECT_THAT(Messages(records.errors), ElementsAre());
    EXPECT_THAT(Messages(streamed.errors), ElementsAre());
    EXPECT_TRUE(streamed.answer.Head.has_value());
    streamed.answer.SyncAt = records.answer.SyncAt;  // each exchange takes its own
    Status written;
    EXPECT_EQ(AnswerJSON(streamed.answer, written), json::Marshal(records.answer));
    EXPECT_TRUE(written.has_value());
    return records;
  };
  SyncResult cover = both(Request({}));
  EXPECT_THAT(MissionIds(cover.answer), UnorderedElementsAre("a", "odd"));
  SyncResult next = both(Request({NewMission("b", "B")}, {NewItem("b", "", 3)}, cover.answer.SyncAt));
  EXPECT_THAT(MissionIds(next.answer), UnorderedElementsAre("b"));
  SyncInfo later = Request({});
  later.SyncAt = timeutil::Now();
  later.SyncAt.instant += absl::Hours(1);
  both(later);
}

// The answer: the missions and items changed since "syncAt", the client's
// own accepted changes included; "modifyAt" is the newest item time, or the
// zero time when no item changed.
TEST_F(SyncerTest, AnswersChangesSinceSyncAtWithNewestItemTime) {
  auto s = newSyncerWithOptions(SyncerOptions{.uid = "u1",
                                              .orderManager = order::NewManager("u1"),
                                              .missionManager = mission::NewManager("u1")});
  const timeutil::Time before = timeutil::Now();
  SyncResult first = s->Do(Request({NewMission("a", "A"), NewMission("b", "B")},
                                   {NewItem("a", "", 1), NewItem("b", "", 2)}));
  ASSERT_THAT(Messages(first.errors), ElementsAre());
  EXPECT_THAT(MissionIds(first.answer), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(ItemIds(first.answer), UnorderedElementsAre("a", "b"));
  timeutil::Time newest;
  for (const auto& it : first.answer.Diff.OrderInfo->OrderList) newest = std::max(newest, it->UpdatedAt);
  EXPECT_EQ(first.answer.Diff.OrderInfo->ModifyAt, newest);
  EXPECT_GT(first.answer.SyncAt, before);

  // Nothing changed since: empty lists and the zero time.
  SyncResult quiet = s->Do(Request({}, {}, first.answer.SyncAt));
  ASSERT_THAT(Messages(quiet.errors), ElementsAre());
  EXPECT_THAT(MissionIds(quiet.answer), ElementsAre());
  ASSERT_TRUE(quiet.answer.Diff.OrderInfo.has_value());
  EXPECT_THAT(ItemIds(quiet.answer), ElementsAre());
  EXPECT_TRUE(quiet.answer.Diff.OrderInfo->ModifyAt.IsZero());
  EXPECT_GE(quiet.answer.SyncAt, first.answer.SyncAt);

  // The client's own accepted change comes back, the older rows do not.
  SyncResult later = s->Do(Request({NewMission("c", "C")}, {}, first.answer.SyncAt));
  ASSERT_THAT(Messages(later.errors), ElementsAre());
  EXPECT_THAT(MissionIds(later.answer), ElementsAre("c"));
}

TEST_F(SyncerTest, NullEntriesAreIgnored) {
  auto s = Spied("u1");
  SyncInfo r = Request({NewMission("a", "A")}, {NewItem("a", "", 1)});
  r.Diff.Update.insert(r.Diff.Update.begin(), std::nullopt);
  r.Diff.OrderInfo->OrderList.push_back(std::nullopt);
  SyncResult got = s->Do(r);
  ASSERT_THAT(Messages(got.errors), ElementsAre());
  EXPECT_THAT(MissionIds(got.answer), ElementsAre("a"));
  EXPECT_THAT(ItemIds(got.answer), ElementsAre("a"));

  // A tree of nulls only is no tree: nothing merged, no stamps.
  SyncInfo nulls;
  nulls.Diff.Update = {std::nullopt};
  nulls.Diff.OrderInfo.emplace().OrderList = {std::nullopt, std::nullopt};
  nulls.Diff.OrderInfo->ModifyAt = timeutil::Now();
  got = s->Do(nulls);
  ASSERT_THAT(Messages(got.errors), ElementsAre());
  EXPECT_THAT(MissionIds(got.answer), ElementsAre("a"));
}

// Each merge and read failure fails the exchange; the errors come missions
// first. A merge that fails, before its write or inside it once its rows
// are in, takes the other merge's rows with it; after a failed read the
// rows stay written.
TEST_F(SyncerTest, FailuresFailTheExchangeInOrder) {
  struct Case {
    const char* name;
    MissionProbe mp;
    OrderProbe op;
    std::vector<std::string> errors;
    bool mission_written, item_written;
  };
  std::vector<Case> cases = {
      {"mission merge", {.merge_error = Error("m merge")}, {}, {"m merge"}, false, false},
      {"order merge", {}, {.merge_error = Error("o merge")}, {"o merge"}, false, false},
      {"both merges", {.merge_error = Error("m merge")}, {.merge_error = Error("o merge")}, {"m merge", "o merge"},
       false, false},
      {"mission write", {.write_error = Error("m write")}, {}, {"m write"}, false, false},
      {"order write", {}, {.write_error = Error("o write")}, {"o write"}, false, false},
      {"mission read", {.read_error = Error("m read")}, {}, {"m read"}, true, true},
      {"order read", {}, {.read_error = Error("o read")}, {"o read"}, true, true},
      {"both reads", {.read_error = Error("m read")}, {.read_error = Error("o read")}, {"m read", "o read"}, true,
       true},
  };
  int n = 0;
  for (auto& c : cases) {
    for (bool streamed : {false, true}) {
    SCOPED_TRACE(fmt::format("{}, {}", c.name, streamed ? "streamed" : "records"));
    const std::string id = fmt::format("m{}", n++);
    auto s = Spied("u1", c.mp, c.op);
    ::testing::internal::CaptureStderr();
    SyncInfo request = Request({NewMission(id, "t")}, {NewItem(id, "", 1)});
    SyncResult got = streamed ? s->DoStreamed(std::move(request)) : s->Do(request);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(Messages(got.errors), ::testing::ElementsAreArray(c.errors));
    EXPECT_EQ(Stored(id).has_value(), c.mission_written);
    EXPECT_EQ(StoredItem(id).has_value(), c.item_written);
    for (const auto& e : c.errors) EXPECT_THAT(logged, HasSubstr(" " + e)) << logged;
    }
  }
}

// A broken table fails the read itself (not only through a spy): the
// exchange must not be answered without the changes.
TEST_F(SyncerTest, ReadFailureOfTheRealTableFailsTheExchange) {
  for (const char* table : {"missions", "order_items"}) {
    SCOPED_TRACE(table);
    Sql(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", table));
    auto s = newSyncerWithOptions(SyncerOptions{.uid = "u1",
                                                .orderManager = order::NewManager("u1"),
                                                .missionManager = mission::NewManager("u1")});
    ::testing::internal::CaptureStderr();
    SyncResult got = s->Do(Request({}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.errors.size(), 1u);
    EXPECT_THAT(logged, HasSubstr("sync back"));
    Sql(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", table));
  }
}

// The new "syncAt" lies after the merges and before the reads: a row that
// another writer stamps just after the read is newer than it and reaches
// the client next time, while the client's own rows are not sent twice.
TEST_F(SyncerTest, SyncAtIsTakenBetweenTheWritesAndTheReads) {
  bool wrote = false;
  MissionProbe mp{.after_read = [&] {
    if (wrote) return;
    wrote = true;
    WriteBehindTheSyncer("u1", "late");
  }};
  auto s = Spied("u1", mp);
  SyncResult first = s->Do(Request({NewMission("own", "mine")}, {NewItem("own", "", 1)}));
  ASSERT_THAT(Messages(first.errors), ElementsAre());
  ASSERT_TRUE(wrote);
  EXPECT_THAT(MissionIds(first.answer), ElementsAre("own"));
  auto late = Stored("late");
  ASSERT_TRUE(late.has_value());
  EXPECT_GT(late->UpdatedAt, first.answer.SyncAt);
  EXPECT_LT(Stored("own")->UpdatedAt, first.answer.SyncAt);

  SyncResult next = s->Do(Request({}, {}, first.answer.SyncAt));
  ASSERT_THAT(Messages(next.errors), ElementsAre());
  EXPECT_THAT(MissionIds(next.answer), ElementsAre("late"));
  EXPECT_THAT(ItemIds(next.answer), ElementsAre());
}

// A writer that stamps its row inside its write transaction and commits a
// little later: the exchange running meanwhile either answers the row or
// hands out a "syncAt" before its stamp, so the next exchange answers it.
TEST_F(SyncerTest, RowStampedInAnOpenWriteTransactionIsNotLost) {
  auto s = Spied("u1");
  SyncResult base = s->Do(Request({NewMission("own", "mine")}, {NewItem("own", "", 1)}));
  ASSERT_THAT(Messages(base.errors), ElementsAre());

  std::atomic<bool> stamped = false;
  std::thread writer([&] {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto st = lease->get().Transaction([&](orm::Tx& tx) -> Status {
      Mission m = NewMission("slow", "committed late");
      m.UserId = "u1";
      if (auto c = tx.Create(m); !c) return std::unexpected(c.error());
      stamped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    });
    EXPECT_TRUE(st.has_value());
  });
  while (!stamped) std::this_thread::yield();
  SyncResult during = s->Do(Request({}, {}, base.answer.SyncAt));
  writer.join();
  ASSERT_THAT(Messages(during.errors), ElementsAre());
  auto slow = Stored("slow");
  ASSERT_TRUE(slow.has_value());
  const std::vector<std::string> answered = MissionIds(during.answer);
  if (std::find(answered.begin(), answered.end(), "slow") == answered.end()) {
    SyncResult next = s->Do(Request({}, {}, during.answer.SyncAt));
    ASSERT_THAT(Messages(next.errors), ElementsAre());
    EXPECT_THAT(MissionIds(next.answer), ElementsAre("slow"));
  } else {
    EXPECT_LT(slow->UpdatedAt, during.answer.SyncAt);
  }
}

// Completion times follow the items' done state as stored after the merge
// (a child inherits its parent's DONE), and the answer already carries them.
TEST_F(SyncerTest, CompletionStampsFollowTheMergedTreeAndAreAnswered) {
  auto s = Spied("u1");
  SyncResult done = s->Do(Request({NewMission("p", "P"), NewMission("c", "C"), NewMission("x", "X")},
                                  {NewItem("p", "", 2, models::kItemTypeDone), NewItem("c", "p", 1),
                                   NewItem("x", "", 1)}));
  ASSERT_THAT(Messages(done.errors), ElementsAre());
  std::map<std::string, Mission> answered;
  for (const auto& m : done.answer.Diff.Update) answered[m->MissionId] = *m;
  EXPECT_TRUE(answered["p"].CompletedAt.has_value());
  EXPECT_TRUE(answered["c"].CompletedAt.has_value());
  EXPECT_FALSE(answered["x"].CompletedAt.has_value());
  EXPECT_TRUE(Stored("c")->CompletedAt.has_value());

  SyncResult reopened =
      s->Do(Request({}, {NewItem("p", "", 2), NewItem("c", "p", 1), NewItem("x", "", 1)}, done.answer.SyncAt));
  ASSERT_THAT(Messages(reopened.errors), ElementsAre());
  EXPECT_THAT(MissionIds(reopened.answer), UnorderedElementsAre("p", "c"));
  for (const auto& m : reopened.answer.Diff.Update) EXPECT_FALSE(m->CompletedAt.has_value()) << m->MissionId;
}

// The route's exchange (its request owned) writes the stamps in the one
// transaction of both merges. Whichever merge finishes first, and when one
// of them writes nothing, the stamps see both merges' rows: a new parent
// and its child get their time, a reopened one loses it. When one fails,
// nothing of the exchange is written, the stamps neither.
TEST_F(SyncerTest, OwnedExchangeStampsSeeBothMergesInEitherOrder) {
  struct Case {
    const char* name;
    bool order_first;
    bool missions_fail;   // the mission merge fails
    bool missions_stale;  // the missions sent are older than the stored ones
  };
  const Case cases[] = {
      {"missions first", false, false, false},
      {"order first", true, false, false},
      {"missions stale, missions first", false, false, true},
      {"missions stale, order first", true, false, true},
      {"missions fail, missions first", false, true, false},
      {"missions fail, order first", true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool of its own per case: a worker of the previous case not yet
    // back to idle would refuse the hand-off, and the merges, run on one
    // thread, would wait on each other until the probes time out.
    exec::Executor pool(exec::ExecutorOptions{.workers = 2});
    const std::string uid = fmt::format("e{}", n++);
    const std::string p = uid + "p", k = uid + "c", x = uid + "x";
    // Stored before: the three missions, none done (x sent completed, and
    // cleared by its item).
    {
      auto plain = newSyncerWithOptions(SyncerOptions{.uid = uid,
                                                      .orderManager = order::NewManager(uid),
                                                      .missionManager = mission::NewManager(uid)});
      Mission done_x = NewMission(x, "X");
      done_x.CompletedAt = timeutil::FromUnix(1700000000);
      ASSERT_THAT(Messages(plain->Do(Request({NewMission(p, "P"), NewMission(k, "C"), done_x},
                                             {NewItem(p, "", 2), NewItem(k, p, 1), NewItem(x, "", 1)}))
                               .errors),
                  ElementsAre());
      if (c.missions_stale) Sql("UPDATE missions SET updated_at = '2999-01-01 00:00:00+00:00' WHERE user_id = '" +
                                uid + "'");
    }
    std::mutex mu;
    std::condition_variable cv;
    bool mission_back = false, order_back = false;
    auto mark = [&](bool& flag) {
      std::lock_guard lock(mu);
      flag = true;
      cv.notify_all();
    };
    auto wait_for = [&](bool& flag) {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return flag; }));
    };
    MissionProbe mp{.on_merge = [&] { if (c.order_first) wait_for(order_back); },
                    .after_merge = [&] { mark(mission_back); }};
    if (c.missions_fail) mp.merge_error = Error("mission write failed");
    OrderProbe op{.on_merge = [&] { if (!c.order_first) wait_for(mission_back); },
                  .after_merge = [&] { mark(order_back); }};
    auto s = newSyncerWithOptions(SyncerOptions{
        .uid = uid,
        .orderManager = std::make_unique<OrderSpy>(uid, std::move(op)),
        .missionManager = std::make_unique<MissionSpy>(uid, std::move(mp)),
        .handOff = [&](Job j) { return pool.TryRun(std::move(j)); },
    });
    Mission title_p = NewMission(p, "P2"), title_k = NewMission(k, "C2"), title_x = NewMission(x, "X2");
    title_x.CompletedAt = timeutil::FromUnix(1700000000);
    SyncResult got = s->DoStreamed(Request({title_p, title_k, title_x}, {NewItem(p, "", 2, models::kItemTypeDone),
                                                                         NewItem(k, p, 1), NewItem(x, "", 1)}));
    const std::vector<std::string> want_errors =
        c.missions_fail ? std::vector<std::string>{"mission write failed"} : std::vector<std::string>{};
    EXPECT_EQ(Messages(got.errors), want_errors);
    EXPECT_EQ(Stored(p)->CompletedAt.has_value(), !c.missions_fail);
    EXPECT_EQ(Stored(k)->CompletedAt.has_value(), !c.missions_fail);
    EXPECT_FALSE(Stored(x)->CompletedAt.has_value());
    EXPECT_EQ(StoredItem(p)->ItemType, c.missions_fail ? models::kItemTypeNotDone : models::kItemTypeDone);
    EXPECT_EQ(Stored(p)->MissionTitle, c.missions_fail || c.missions_stale ? "P" : "P2");
  }
}

// Stamps that SQLite answers by rolling back the whole transaction (a full
// disk can) take both merges' rows with them: the exchange fails with the
// stamps' own error, not with what the lost transaction left behind.
TEST_F(SyncerTest, StampsThatEndTheTransactionFailTheMergesWithTheirError) {
  exec::Executor pool(exec::ExecutorOptions{.workers = 2});
  const std::string uid = "rb";
  {
    auto plain = newSyncerWithOptions(
        SyncerOptions{.uid = uid, .orderManager = order::NewManager(uid), .missionManager = mission::NewManager(uid)});
    ASSERT_THAT(Messages(plain->Do(Request({NewMission("rbp", "P")}, {NewItem("rbp", "", 1)})).errors),
                ElementsAre());
  }
  Sql("CREATE TRIGGER stamps_end BEFORE UPDATE OF completed_at ON missions "
      "WHEN OLD.completed_at IS NULL AND NEW.completed_at IS NOT NULL "
      "BEGIN SELECT RAISE(ROLLBACK, 'stamps ended the transaction'); END");
  auto s = newSyncerWithOptions(SyncerOptions{
      .uid = uid,
      .orderManager = std::make_unique<OrderSpy>(uid, OrderProbe{}),
      .missionManager = std::make_unique<MissionSpy>(uid, MissionProbe{}),
      .handOff = [&](Job j) { return pool.TryRun(std::move(j)); },
  });
  SyncResult got = s->DoStreamed(Request({NewMission("rbp", "P2")}, {NewItem("rbp", "", 1, models::kItemTypeDone)}));
  ASSERT_FALSE(got.errors.empty());
  for (const std::string& m : Messages(got.errors)) EXPECT_THAT(m, HasSubstr("stamps ended the transaction"));
  EXPECT_EQ(StoredItem("rbp")->ItemType, models::kItemTypeNotDone);
  EXPECT_EQ(Stored("rbp")->MissionTitle, "P");
  EXPECT_FALSE(Stored("rbp")->CompletedAt.has_value());
}

// The prediction step: prepared from the request before anything is merged,
// run after the stamps and before the reads (its inline write is in the
// answer), skipped when the exchange failed; background jobs go to the
// runner.
TEST_F(SyncerTest, PredictionHookRunsBetweenStampsAndReads) {
  struct Trace {
    std::vector<std::string> steps;
  };
  class Pending final : public PendingPrediction {
   public:
    Pending(SyncerTest* t, Trace* tr) : t_(t), tr_(tr) {}
    void Run(const SyncInfo& request, const AsyncRunner& run_async) override {
      auto p = t_->Stored("p");
      tr_->steps.push_back(p && p->CompletedAt ? "run after stamps" : "run too early");
      auto lease = db::DB();
      ASSERT_TRUE(lease.has_value());
      ASSERT_TRUE(lease->get().Model<Mission>().Where("mission_id = ?", "p").Update("mission_deadline_at", 42));
      run_async([tr = tr_](const exec::CallContext&) { tr->steps.push_back("job"); });
      run_async(nullptr);
    }

   private:
    SyncerTest* t_;
    Trace* tr_;
  };
  class Predictor final : public ExchangePredictor {
   public:
    Predictor(SyncerTest* t, Trace* tr) : t_(t), tr_(tr) {}
    std::unique_ptr<PendingPrediction> Prepare(std::string_view uid, const SyncInfo& request) override {
      const std::string& id = request.Diff.Update.at(0)->MissionId;
      tr_->steps.push_back(t_->Stored(id) ? "prepare too late" : fmt::format("prepare {}", uid));
      return std::make_unique<Pending>(t_, tr_);
    }

   private:
    SyncerTest* t_;
    Trace* tr_;
  };

  Trace trace;
  auto predictor = std::make_shared<Predictor>(this, &trace);
  int jobs = 0;
  AsyncRunner runner = [&](BackgroundJob job) {
    ++jobs;
    job(exec::CallContext());
  };
  auto s = Spied("u1", {}, {}, predictor, runner);
  SyncResult got = s->Do(Request({NewMission("p", "P")}, {NewItem("p", "", 1, models::kItemTypeDone)}));
  ASSERT_THAT(Messages(got.errors), ElementsAre());
  EXPECT_THAT(trace.steps, ElementsAre("prepare u1", "run after stamps", "job"));
  EXPECT_EQ(jobs, 1);  // the empty job is dropped
  ASSERT_EQ(got.answer.Diff.Update.size(), 1u);
  EXPECT_EQ(got.answer.Diff.Update[0]->MissionDeadlineAt, 42);

  trace.steps.clear();
  auto failing = Spied("u1", {.merge_error = Error("m merge")}, {}, predictor, runner);
  ::testing::internal::CaptureStderr();
  got = failing->Do(Request({NewMission("q", "Q")}));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.errors.size(), 1u);
  EXPECT_THAT(trace.steps, ElementsAre("prepare u1"));  // and no run
}

// The manager's keyed runner gets each background job under its user's id.
TEST_F(SyncerTest, KeyedRunnerQueuesJobsUnderTheUserId) {
  class Pending final : public PendingPrediction {
   public:
    void Run(const SyncInfo&, const AsyncRunner& run_async) override {
      run_async([](const exec::CallContext&) {});
    }
  };
  class Predictor final : public ExchangePredictor {
   public:
    std::unique_ptr<PendingPrediction> Prepare(std::string_view, const SyncInfo&) override {
      return std::make_unique<Pending>();
    }
  };
  std::vector<std::string> keys;
  Manager manager(std::make_shared<Predictor>(), KeyedRunner([&](const std::string& key, BackgroundJob job) {
                    keys.push_back(key);
                    job(exec::CallContext());
                  }));
  ASSERT_TRUE(manager.GetSyncer("u1")->Do(Request({NewMission("k1", "K")})).errors.empty());
  ASSERT_TRUE(manager.GetSyncer("u2")->Do(Request({NewMission("k2", "K")})).errors.empty());
  EXPECT_THAT(keys, ElementsAre("u1", "u2"));
}

// One user's exchanges run one at a time; two users' at the same time. The
// merge of each user waits (bounded) for the other user's to start: only
// parallel exchanges see each other.
TEST_F(SyncerTest, OneUserAtATimeUsersInParallel) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> in_flight;
  std::map<std::string, int> max_in_flight;
  std::set<std::string> seen_other;
  auto probe = [&](const std::string& uid, const std::string& other) {
    return MissionProbe{.on_merge = [&, uid, other] {
      std::unique_lock lock(mu);
      max_in_flight[uid] = std::max(max_in_flight[uid], ++in_flight[uid]);
      cv.notify_all();
      if (!seen_other.contains(uid) &&
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight[other] > 0; }))
        seen_other.insert(uid);
      // Hold on a little so that a second exchange of this user, if it were
      // let in, would be caught inside.
      cv.wait_for(lock, std::chrono::milliseconds(20), [] { return false; });
      --in_flight[uid];
    }};
  };
  auto a = Spied("a", probe("a", "b"));
  auto b = Spied("b", probe("b", "a"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    for (auto [s, uid] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
      threads.emplace_back([&, s = s, uid = std::string(uid), i] {
        if (!s->Do(Request({NewMission(fmt::format("{}{}", uid, i), "t")})).errors.empty()) ++failures;
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(max_in_flight["a"], 1);
  EXPECT_EQ(max_in_flight["b"], 1);
  EXPECT_THAT(seen_other, UnorderedElementsAre("a", "b"));
}

// Whatever the hand-off does with the second branch (takes it, runs it at
// once, refuses it, has no thread free, or is missing), the exchange merges
// and reads both halves and never waits for a thread someone else holds.
TEST_F(SyncerTest, EveryHandOffMergesAndReadsBothHalves) {
  exec::Executor busy(exec::ExecutorOptions{.workers = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(busy.TryRun([released] { released.wait(); }));
  exec::Executor fresh(exec::ExecutorOptions{.workers = 2});
  struct Case {
    const char* name;
    HandOff handOff;
  };
  std::vector<Case> cases = {
      {"pool", [&](Job j) { return fresh.TryRun(std::move(j)); }},
      {"inline", InlineHandOff()},
      {"refusing", [](Job) { return false; }},
      {"pool with its one thread held", [&](Job j) { return busy.TryRun(std::move(j)); }},
      {"none", HandOff{}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A user per case: a merge renumbers the user's whole tree.
    const std::string id = fmt::format("h{}", n++);
    auto s = newSyncerWithOptions(SyncerOptions{.uid = id,
                                                .orderManager = order::NewManager(id),
                                                .missionManager = mission::NewManager(id),
                                                .handOff = c.handOff});
    const timeutil::Time before = timeutil::Now();
    SyncResult got = s->Do(Request({NewMission(id, "t")}, {NewItem(id, "", 1)}, before));
    ASSERT_THAT(Messages(got.errors), ElementsAre());
    EXPECT_TRUE(Stored(id).has_value());
    EXPECT_TRUE(StoredItem(id).has_value());
    EXPECT_THAT(MissionIds(got.answer), ElementsAre(id));
    EXPECT_THAT(ItemIds(got.answer), ElementsAre(id));
  }
  release.set_value();
}

// With a pool the two merges really run side by side: each waits (bounded)
// until the other has started.
TEST_F(SyncerTest, MergesRunSideBySideOnThePool) {
  exec::Executor pool(exec::ExecutorOptions{.workers = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool mission_started = false, order_started = false, mission_saw_order = false;
  MissionProbe mp{.on_merge = [&] {
    std::unique_lock lock(mu);
    mission_started = true;
    cv.notify_all();
    mission_saw_order = cv.wait_for(lock, std::chrono::seconds(5), [&] { return order_started; });
  }};
  bool order_saw_mission = false;
  auto s = newSyncerWithOptions(SyncerOptions{
      .uid = "u1",
      .orderManager = std::make_unique<OrderSpy>("u1", OrderProbe{.on_merge =
                                                                      [&] {
                                                                        std::unique_lock lock(mu);
                                                                        order_started = true;
                                                                        cv.notify_all();
                                                                        order_saw_mission = cv.wait_for(
                                                                            lock, std::chrono::seconds(5),
                                                                            [&] { return mission_started; });
                                                                      }}),
      .missionManager = std::make_unique<MissionSpy>("u1", std::move(mp)),
      .handOff = [&](Job j) { return pool.TryRun(std::move(j)); },
  });
  SyncResult got = s->Do(Request({NewMission("p", "t")}, {NewItem("p", "", 1)}));
  ASSERT_THAT(Messages(got.errors), ElementsAre());
  EXPECT_TRUE(mission_saw_order);
  EXPECT_TRUE(order_saw_mission);
}

// The stamps and the new "syncAt" come from the database and the clock the
// syncer was given.
TEST_F(SyncerTest, UsesTheGivenDatabaseAndClock) {
  const timeutil::Time fixed = timeutil::FromUnix(1893456000);
  auto s = newSyncerWithOptions(SyncerOptions{.uid = "u1",
                                              .orderManager = order::NewManager("u1"),
                                              .missionManager = mission::NewManager("u1"),
                                              .now = [&] { return fixed; }});
  SyncResult got = s->Do(Request({NewMission("c1", "t")}, {NewItem("c1", "", 1, models::kItemTypeDone)}));
  ASSERT_THAT(Messages(got.errors), ElementsAre());
  EXPECT_EQ(got.answer.SyncAt, fixed);
  ASSERT_TRUE(Stored("c1").has_value());
  ASSERT_TRUE(Stored("c1")->CompletedAt.has_value());
  EXPECT_EQ(*Stored("c1")->CompletedAt, fixed);

  auto down = newSyncerWithOptions(SyncerOptions{
      .uid = "u1",
      .orderManager = order::NewManager("u1"),
      .missionManager = mission::NewManager("u1"),
      .database = []() -> Result<db::Lease> { return Fail("database down"); },
  });
  SyncResult failed = down->Do(Request({}, {NewItem("c1", "", 1, models::kItemTypeDone)}));
  EXPECT_THAT(Messages(failed.errors), ElementsAre("database down"));
}

// Concurrent first calls of one user all get the one syncer that was stored
// first, even when every caller builds its own before inserting.
TEST(SyncerRegistry, InsertIfAbsentUnderConcurrency) {
  constexpr int kThreads = 16;
  std::atomic<int> built{0};
  std::barrier start(kThreads);
  Manager m([&](const std::string& uid) {
    ++built;
    // Every caller is inside the factory before anyone inserts.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return newSyncerWithOptions(SyncerOptions{.uid = uid});
  });
  std::vector<std::shared_ptr<Syncer>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = m.GetSyncer(i % 2 == 0 ? "u1" : "");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(built.load(), 2);  // the race really happened
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i], got[i % 2]) << i;
  }
  EXPECT_NE(got[0], got[1]);  // the empty id is a user of its own
  const int before = built.load();
  EXPECT_EQ(m.GetSyncer("u1"), got[0]);
  EXPECT_EQ(built.load(), before);  // a stored syncer is not rebuilt
}

// User ids come from requests: the registry stays within its bound, and a
// syncer still held by a caller survives the drop, so its user never has
// two at once.
TEST(SyncerRegistry, BoundedKeepingSyncersInUse) {
  int built = 0;
  Manager m(
      [&](const std::string& uid) {
        ++built;
        return newSyncerWithOptions(SyncerOptions{.uid = uid});
      },
      /*max_syncers=*/3);
  std::shared_ptr<Syncer> held = m.GetSyncer("held");
  for (int i = 0; i < 50; ++i) (void)m.GetSyncer("u" + std::to_string(i));
  EXPECT_LE(m.Count(), 3u);
  EXPECT_EQ(m.GetSyncer("held"), held);
  const int before = built;
  held.reset();
  for (int i = 0; i < 5; ++i) (void)m.GetSyncer("v" + std::to_string(i));
  EXPECT_LE(m.Count(), 3u);
  EXPECT_NE(m.GetSyncer("held"), nullptr);
  EXPECT_GT(built, before + 5) << "an idle syncer that was dropped is built again";
}

}  // namespace
}  // namespace taskwren::syc
