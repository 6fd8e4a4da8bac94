/*
 * Tests the event manager on its own, then the database monitor that turns hooked writes on an orm
 * handle into change events. A Recorder callback keeps every event it receives, and each check
 * waits with WaitIdle before reading it, since delivery runs on the listener thread. The monitor
 * tests open a fresh SQLite file in a temporary directory per test. The last test follows the
 * process-wide handle of InitDB, DB and CloseDB through its replacements.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "modules/db/db.h"
#include "modules/db/event/db_monitor.h"
#include "modules/db/event/event_manager.h"
#include "modules/models/models.h"

namespace taskwren::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything a callback saw, in order.
class Recorder {
 public:
  // The returned callback keeps a raw pointer to this Recorder, so the Recorder must outlive every
  // delivery; tag is prefixed to each recorded name to tell callbacks apart.
  event::Callback Callback(std::string tag = "") {
    return [this, tag](event::Event e) {
      std::lock_guard lk(mu_);
      names_.push_back(tag + e.Name);
      events_.push_back(std::move(e));
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu_);
    return names_;
  }
  std::vector<event::Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    names_.clear();
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<event::Event> events_;
};

TEST(EventManager, EveryCallbackGetsEveryEventInOrder) {
  auto em = event::NewEventManager();
  Recorder rec;
  em->AddCallback("b", rec.Callback("b:"));
  em->AddCallback("a", rec.Callback("a:"));
  em->Emit("one", 1);
  em->Emit("two", std::string("payload"));
  ASSERT_TRUE(em->WaitIdle());
  auto names = rec.Names();
  // One batch or two: per batch, callbacks in key order; events in queue order.
  if (names.size() == 4 && names[1] == "a:two") {
    EXPECT_THAT(names, ElementsAre("a:one", "a:two", "b:one", "b:two"));
  } else {
    EXPECT_THAT(names, ElementsAre("a:one", "b:one", "a:two", "b:two"));
  }
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 4u);
  // Callbacks take the Event by value, so each recorded copy keeps its payload type: int for one,
  // std::string for two.
  for (const auto& e : events) {
    if (e.Name == "one") {
      EXPECT_EQ(std::any_cast<int>(e.Payload), 1);
    } else {
      EXPECT_EQ(std::any_cast<std::string>(e.Payload), "payload");
    }
  }
}

TEST(EventManager, WithoutCallbacksTheQueueIsDropped) {
  auto em = event::NewEventManager();
  // With no callback registered, Emit still queues; the listener takes these events and hands them
  // to nobody, so Pending reads 0 after WaitIdle.
  for (int i = 0; i < 100; ++i) em->Emit("x", i);
  ASSERT_TRUE(em->WaitIdle());
  EXPECT_EQ(em->Pending(), 0u);
  // A callback added later sees only later events.
  Recorder rec;
  em->AddCallback("late", rec.Callback());
  em->Emit("after", 0);
  ASSERT_TRUE(em->WaitIdle());
  EXPECT_THAT(rec.Names(), ElementsAre("after"));
}

TEST(EventManager, ManyWritersLoseNothing) {
  auto em = event::NewEventManager();
  std::atomic<int> seen{0};
  // The counter is atomic because the main thread reads it while the listener writes; 8 writers
  // times 500 events expect 4000 calls.
  em->AddCallback("count", [&](event::Event) { seen.fetch_add(1); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) em->Emit("e", i);
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(em->WaitIdle());
  EXPECT_EQ(seen.load(), 8 * 500);
}

TEST(EventManager, CallbacksMayThrowOrEmit) {
  auto em = event::NewEventManager();
  Recorder rec;
  // Keys 0-, 1- and 2- fix the map order, so the thrower runs first on every event and the
  // recorder still gets boom after the exception.
  em->AddCallback("0-thrower", [](event::Event e) {
    if (e.Name == "boom") throw std::runtime_error("callback broke");
  });
  em->AddCallback("1-echo", [&](event::Event e) {
    // Emitting from inside a callback only queues, since the listener holds no lock while calling
    // out; pong reaches every callback in a later batch.
    if (e.Name == "ping") em->Emit("pong", 0);
  });
  em->AddCallback("2-rec", rec.Callback());
  ::testing::internal::CaptureStderr();
  em->Emit("boom", 0);
  em->Emit("ping", 0);
  // The echo's event arrives in a later batch; wait for it.
  for (int i = 0; i < 200 && rec.Names().size() < 3; ++i) {
    ASSERT_TRUE(em->WaitIdle());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(rec.Names(), ElementsAre("boom", "ping", "pong"));
  EXPECT_THAT(err, HasSubstr("event callback failed: boom callback broke"));

  em->RemoveCallback("2-rec");
  em->Emit("unseen", 0);
  ASSERT_TRUE(em->WaitIdle());
  // After RemoveCallback, unseen reaches only the two callbacks left, so the recorder stays at
  // three names.
  EXPECT_EQ(rec.Names().size(), 3u);
}

TEST(EventManager, DestructionHandsOutWhatIsQueued) {
  Recorder rec;
  {
    // rec is declared before em so it outlives it; the destructor at the end of this scope must
    // hand all 50 events to rec before joining.
    event::EventManager em;
    em.AddCallback("r", rec.Callback());
    for (int i = 0; i < 50; ++i) em.Emit("e", i);
  }
  EXPECT_EQ(rec.Names().size(), 50u);
}

// --- the monitor on a real handle

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/db_event_test_XXXXXX";
    // mkdtemp replaces the Xs in tmpl in place and returns it; the copy kept in dir_ is what
    // TearDown removes.
    dir_ = ::mkdtemp(tmpl);
    auto db = orm::DB::Open(dir_ + "/test.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_.AutoMigrate<models::Mission>());
    ASSERT_TRUE(db_.AutoMigrate<models::CollapseInfo>());
    em_ = event::NewEventManager();
    // The recorder is registered before any monitor exists, so the manager has a callback from the
    // start of each test.
    em_->AddCallback("rec", rec_.Callback());
  }
  void TearDown() override {
    // The order matters: the monitor goes first, then the manager, whose destructor joins the
    // listener while rec_ still lives. rec_ is declared last and would otherwise be destroyed
    // first.
    monitor_.reset();
    em_.reset();
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }
  // Clearing after each read lets each step check only the events its own writes caused.
  std::vector<event::Event> Drain() {
    EXPECT_TRUE(em_->WaitIdle());
    auto out = rec_.Events();
    rec_.Clear();
    return out;
  }
  static const ChangeEvent& Change(const event::Event& e) { return std::any_cast<const ChangeEvent&>(e.Payload); }
  static std::vector<std::string> NamesOf(const std::vector<event::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Name);
    return out;
  }

  std::string dir_;
  orm::DB db_;
  std::shared_ptr<event::EventManager> em_;
  std::unique_ptr<DBMonitor> monitor_;
  Recorder rec_;
};

TEST_F(MonitorTest, NeedsAHandleAndAManager) {
  ::testing::internal::CaptureStderr();
  // A default-constructed orm::DB counts as no handle. Each rejected call returns nullptr and logs
  // its own warning, checked below against the captured stderr.
  EXPECT_EQ(NewDBMonitor(orm::DB(), em_), nullptr);
  EXPECT_EQ(NewDBMonitor(db_, nullptr), nullptr);
  monitor_ = NewDBMonitor(db_, em_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(monitor_, nullptr);
  EXPECT_THAT(err, HasSubstr("警告: 传入的数据库实例为 nil\n"));
  EXPECT_THAT(err, HasSubstr("警告: 传入的事件管理器为 nil\n"));
  EXPECT_THAT(err, HasSubstr("数据库变化监控器已创建并注册回调\n"));
}

TEST_F(MonitorTest, CreateEmitsBothNamesWithTheRecord) {
  monitor_ = NewDBMonitor(db_, em_);
  models::Mission m;
  m.MissionId = "m1";
  m.UserId = "u1";
  m.MissionTitle = "buy milk";
  ASSERT_TRUE(db_.Create(m));
  auto events = Drain();
  // Each write gives two events: the generic change type, then the same type suffixed with the
  // table name, and both carry the same change.
  EXPECT_THAT(NamesOf(events), ElementsAre("db:create", "db:create:missions"));
  for (const auto& e : events) {
    const ChangeEvent& c = Change(e);
    EXPECT_EQ(c.Type, "db:create");
    EXPECT_EQ(c.TableName, "missions");
    const models::Mission* got = c.As<models::Mission>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->MissionId, "m1");
    EXPECT_EQ(got->MissionTitle, "buy milk");
    EXPECT_FALSE(got->CreatedAt.IsZero()) << "the record as written, stamps included";
  }
  // Changing the caller's record after the write leaves the event's record as it was written.
  m.MissionTitle = "changed after the write";
  EXPECT_EQ(Change(events[0]).As<models::Mission>()->MissionTitle, "buy milk") << "the event holds a copy";
}

TEST_F(MonitorTest, RawSQLAndFailedWritesEmitNothing) {
  monitor_ = NewDBMonitor(db_, em_);
  // Raw Exec statements pass no hooks, so neither this insert nor the update is announced.
  ASSERT_TRUE(db_.Exec("INSERT INTO missions (mission_id, user_id) VALUES ('raw', 'u1')"));
  ASSERT_TRUE(db_.Exec("UPDATE missions SET mission_title = 'x'"));
  EXPECT_TRUE(Drain().empty());

  models::Mission dup;
  dup.MissionId = "raw";
  EXPECT_FALSE(db_.Create(dup)) << "duplicate key";
  EXPECT_FALSE(db_.Model<models::Mission>().Where("no_such_column = 1").Update("mission_title", "y"));
  EXPECT_TRUE(Drain().empty()) << "hooks run after successful statements only";
}

TEST_F(MonitorTest, UpdatesAndDeletesByConditionCarryTheEmptyRecord) {
  monitor_ = NewDBMonitor(db_, em_);
  models::Mission m;
  m.MissionId = "m1";
  ASSERT_TRUE(db_.Create(m));
  Drain();

  // Updates and deletes through Model and Where carry a default-constructed Mission, not the
  // affected row, so its fields read empty.
  ASSERT_TRUE(db_.Model<models::Mission>().Where("mission_id = ?", "m1").Update("mission_title", "new"));
  auto updated = Drain();
  EXPECT_THAT(NamesOf(updated), ElementsAre("db:update", "db:update:missions"));
  for (const auto& e : updated) {
    const models::Mission* bare = Change(e).As<models::Mission>();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->MissionId, "");
    EXPECT_EQ(bare->MissionTitle, "");
  }

  ASSERT_TRUE(db_.Model<models::Mission>().Where("mission_id = ?", "m1").Delete());
  auto deleted = Drain();
  EXPECT_THAT(NamesOf(deleted), ElementsAre("db:delete", "db:delete:missions"));
  EXPECT_EQ(Change(deleted[1]).As<models::Mission>()->MissionId, "");
}

TEST_F(MonitorTest, ListsSavesAndTransactions) {
  monitor_ = NewDBMonitor(db_, em_);
  std::vector<models::Mission> list(2);
  list[0].MissionId = "a";
  list[1].MissionId = "b";
  // A list save yields one event pair whose record is the whole vector: AsList sees both rows and
  // As returns null.
  ASSERT_TRUE(db_.ListSave(list));
  auto saved = Drain();
  ASSERT_THAT(NamesOf(saved), ElementsAre("db:create", "db:create:missions"));
  const auto* rows = Change(saved[0]).AsList<models::Mission>();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].MissionId, "b");
  EXPECT_EQ(Change(saved[0]).As<models::Mission>(), nullptr);

  models::CollapseInfo info;
  info.UserId = "u1";
  info.CollapseStatus = "x";
  // Inside a transaction, the create and the save of the now-stored record are announced in
  // statement order, as a create pair and then an update pair.
  ASSERT_TRUE(db_.Transaction([&](orm::Tx& tx) -> Status {
    if (auto st = tx.Create(info); !st) return st;
    return tx.Save(info);
  }));
  EXPECT_THAT(NamesOf(Drain()),
              ElementsAre("db:create", "db:create:collapse_infos", "db:update", "db:update:collapse_infos"));
}

struct Untracked {
  int64_t ID = 0;
  std::string Name;
  static const orm::Table<Untracked>& OrmTable() {
    static const orm::Table<Untracked> t = orm::Table<Untracked>("untracked")
                                               .Column(&Untracked::ID, "id", "integer").AutoIncrement()
                                               .Column(&Untracked::Name, "name", "text");
    return t;
  }
};

TEST_F(MonitorTest, OtherRecordTypesOnceTracked) {
  ASSERT_TRUE(db_.AutoMigrate<Untracked>());
  monitor_ = NewDBMonitor(db_, em_);
  Untracked u{.ID = 0, .Name = "first"};
  ASSERT_TRUE(db_.Create(u));
  auto before = Drain();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(Change(before[1]).TableName, "untracked");
  EXPECT_FALSE(Change(before[1]).Model.has_value()) << "the change is told, without a copy";

  // Tracking the type afterwards makes later events carry a copy readable with As<Untracked>.
  TrackRecord<Untracked>();
  Untracked v{.ID = 0, .Name = "second"};
  ASSERT_TRUE(db_.Create(v));
  auto after = Drain();
  ASSERT_EQ(after.size(), 2u);
  ASSERT_NE(Change(after[0]).As<Untracked>(), nullptr);
  EXPECT_EQ(Change(after[0]).As<Untracked>()->Name, "second");
}

// Copies made of Counted records for change events.
std::atomic<int> countedCopies{0};
struct Counted {
  int64_t ID = 0;
  std::string Name;
  static const orm::Table<Counted>& OrmTable() {
    static const orm::Table<Counted> t = orm::Table<Counted>("counted")
                                             .Column(&Counted::ID, "id", "integer").AutoIncrement()
                                             .Column(&Counted::Name, "name", "text");
    return t;
  }
};

TEST_F(MonitorTest, NothingIsCopiedOrEmittedWhileNobodyListens) {
  ASSERT_TRUE(db_.AutoMigrate<Counted>());
  // The registered copier counts every copy the monitor makes of a Counted record before
  // delegating to CopyModel.
  detail::TrackCopier(typeid(Counted), [](const orm::HookEvent& ev) {
    ++countedCopies;
    return detail::CopyModel<Counted>(ev);
  });
  monitor_ = NewDBMonitor(db_, em_);
  struct Step {
    std::string name;
    bool listening;
  };
  for (const Step& step : std::vector<Step>{{"listening", true}, {"after the last callback left", false},
                                            {"listening again", true}, {"never listened", false}}) {
    // The steps alternate between having the callback and not; the last one removes an already
    // absent key, which RemoveCallback ignores.
    SCOPED_TRACE(step.name);
    if (step.listening) {
      em_->AddCallback("rec", rec_.Callback());
    } else {
      em_->RemoveCallback("rec");
    }
    countedCopies = 0;
    Counted c{.ID = 0, .Name = step.name};
    ASSERT_TRUE(db_.Create(c));
    ASSERT_TRUE(db_.Model<Counted>().Where("name = ?", step.name).Update("name", step.name + "!"));
    // With a listener, one create and one update make two copies and four events; without one, the
    // monitor neither copies nor emits.
    EXPECT_EQ(countedCopies.load(), step.listening ? 2 : 0);
    EXPECT_EQ(Drain().size(), step.listening ? 4u : 0u);
  }
  monitor_->emitChangeEvent(ChangeTypeDelete, "counted", std::any());
  EXPECT_EQ(em_->Pending(), 0u) << "no callback: nothing queued";
}

TEST_F(MonitorTest, HooksGoWithTheMonitorAndStayOnTheirHandle) {
  monitor_ = NewDBMonitor(db_, em_);
  // A second handle on the same file carries none of the monitor's hooks.
  auto other = orm::DB::Open(dir_ + "/test.db");
  ASSERT_TRUE(other);
  models::Mission m;
  m.MissionId = "via another handle";
  ASSERT_TRUE(other->Create(m));
  EXPECT_TRUE(Drain().empty()) << "a handle opened separately carries no hooks";
  (void)other->Close();

  monitor_->emitChangeEvent(ChangeTypeDelete, "missions", std::any());
  EXPECT_THAT(NamesOf(Drain()), ElementsAre("db:delete", "db:delete:missions"));

  // Resetting the monitor takes its hooks off db_, so the next create stays silent.
  monitor_.reset();
  m.MissionId = "after the monitor";
  ASSERT_TRUE(db_.Create(m));
  EXPECT_TRUE(Drain().empty());
}

// A monitor on the service's live handle keeps announcing changes after a
// restore (InitDB again) or a reopen replaced the handle; removing the
// monitor removes its hooks from the replacement too.
TEST(LiveMonitorTest, FollowsTheHandlesThatReplaceTheLiveOne) {
  char tmpl[] = "/tmp/db_event_live_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // InitDB opens the process-wide handle that DB leases and CloseDB closes; the monitor is given
  // that handle.
  auto opened = InitDB(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto em = event::NewEventManager();
  Recorder rec;
  em->AddCallback("rec", rec.Callback());
  auto monitor = NewDBMonitor(*opened, em);
  ASSERT_NE(monitor, nullptr);

  auto create = [](const std::string& id) {
    auto lease = DB();
    ASSERT_TRUE(lease) << lease.error().message();
    models::Mission m;
    m.MissionId = id;
    m.UserId = "u1";
    ASSERT_TRUE((*lease)->Create(m));
  };
  auto drain = [&] {
    EXPECT_TRUE(em->WaitIdle());
    std::vector<std::string> names;
    for (const auto& e : rec.Events()) names.push_back(e.Name);
    rec.Clear();
    return names;
  };
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  // Each case replaces the live handle, or leaves it, before a create that must still produce both
  // events.
  const std::vector<Case> cases = {
      {"the start-up handle", [] {}},
      {"after a restore", [&] { ASSERT_TRUE(InitDB(dir)); }},
      {"after a reopen", [] { ASSERT_TRUE(CloseDB()); }},
      {"after another restore", [&] { ASSERT_TRUE(InitDB(dir)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    create("m" + std::to_string(n++));
    EXPECT_THAT(drain(), ElementsAre("db:create", "db:create:missions"));
  }

  // Resetting the monitor must also remove its hooks from the handle now live, not only from the
  // one it was given.
  monitor.reset();
  create("after the monitor");
  EXPECT_TRUE(drain().empty());
  (void)CloseDB();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskwren::db
