/*
 * Exercises the deadline reminder scheduler against a temporary database and a fake sender. Each
 * test seeds missions and order items, sets which devices a user has online, runs one scan (or the
 * Run loop) under a settable clock, then checks what was sent and which attempt rows were written.
 * The clock is an atomic the tests move between scans, so the look-back window and the
 * once-per-deadline claim can be checked at exact second offsets. The concurrency tests give the
 * fake a delay and read its peak count of overlapping notifications, which checks the send bound,
 * the hand-off and the scheduler's own threads. The last three tests call the link builder, the
 * UTF-8 cutter and the online-device filter directly.
 */
#include "modules/reminder/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "libs/text/utf8.h"
#include "modules/db/test_util.h"
#include "modules/models/models.h"

namespace taskwren::reminder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixed Unix second the fake clock starts at. Deadlines are written as offsets from it: kNow -
// 30 falls due 30 s before the scan, inside the default 60 s look-back.
constexpr int64_t kNow = 1'700'000'000;

// Records every call; per-URL failures and a listing failure on demand;
// tracks how many notifications run at once.
class FakeSender : public Sender {
 public:
  // Records the user and whether the context carried a deadline. While list_error is set, every
  // listing fails. An unknown user gets an empty list, because operator[] inserts one.
  Result<std::vector<Device>> ListDevices(const CallContext& ctx, const std::string& user_id) override {
    std::lock_guard lk(mu);
    listed.push_back(user_id);
    list_deadline_set = ctx.deadline().has_value();
    if (list_error) return Fail(*list_error);
    return devices[user_id];
  }
  // in_flight rises before the delay and falls after it, so max_in_flight ends as the peak number
  // of overlapping calls. The loop only raises the maximum: when compare_exchange_weak loses a
  // race it reloads seen, and the loop retries only while now is still larger.
  Status Notify(const CallContext& ctx, const std::string& url, const Notification& n) override {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // The delay is taken before mu is locked, so the delayed calls of concurrent sends overlap in
    // time.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    --in_flight;
    std::lock_guard lk(mu);
    sent.push_back({url, n});
    notify_deadline_set = ctx.deadline().has_value();
    // A failure registered for this URL makes the call fail with that text. The call is still
    // recorded in sent first.
    if (auto it = failures.find(url); it != failures.end()) return Fail(it->second);
    return {};
  }
  // Returns a copy taken under the lock, so a test can read it while sends may still be running on
  // other threads.
  std::vector<std::pair<std::string, Notification>> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  // Guards the containers and flags below. The two counters are atomics instead, because Notify
  // updates them before it takes this lock.
  std::mutex mu;
  std::map<std::string, std::vector<Device>> devices;
  std::map<std::string, std::string> failures;
  std::optional<std::string> list_error;
  std::vector<std::string> listed;
  std::vector<std::pair<std::string, Notification>> sent;
  std::chrono::milliseconds delay{0};
  std::atomic<int> in_flight{0}, max_in_flight{0};
  bool list_deadline_set = false, notify_deadline_set = false;
};

// One mission plus its order item. Every default describes a mission that is due, so each case
// changes only the field it is about.
struct MissionSpec {
  std::string user = "u1";
  std::string id = "m1";
  std::string title = "写周报";
  int64_t deadline = kNow - 30;
  std::string item_type = "NOT_DONE";
  bool item_deleted = false;
  bool item_soft_deleted = false;
  bool mission_soft_deleted = false;
  bool completed = false;
  bool has_item = true;
  // Add gives the order item the mission's user when this is left empty.
  std::string item_user;  // "" = same user
};

class SchedulerTest : public db::dbtest::TempDBTest {
 protected:
  // The case-table tests call this again for every case, so each case starts with an empty
  // database, a new fake sender and the clock back at kNow.
  void SetUp() override {
    TempDBTest::SetUp();
    sender = std::make_shared<FakeSender>();
    clock = kNow;
  }

  // Builds a scheduler on the fixture's sender and clock, with the database left at its default.
  // The now lambda reads clock on every call, so moving clock between scans moves the window.
  std::unique_ptr<Scheduler> Make(int max_send = 4, exec::HandOff hand_off = {}) {
    SchedulerOptions o;
    o.sender = sender;
    o.maxConcurrentSend = max_send;
    o.handOff = std::move(hand_off);
    o.now = [this] { return timeutil::FromUnix(clock.load()); };
    return NewScheduler(o);
  }

  // Writes the mission and, unless has_item is false, an order item with the same id. Soft
  // deletion is applied by an UPDATE after the row is created. An ASSERT failure here returns from
  // Add only, not from the test.
  void Add(const MissionSpec& s) {
    auto lease = db::DB();
    ASSERT_TRUE(lease);
    models::Mission m;
    m.MissionId = s.id;
    m.UserId = s.user;
    m.MissionTitle = s.title;
    m.MissionDeadlineAt = s.deadline;
    // A completed mission gets a completion time 5 s before kNow.
    if (s.completed) m.CompletedAt = timeutil::FromUnix(kNow - 5);
    ASSERT_TRUE((*lease)->Create(m));
    if (s.mission_soft_deleted) {
      ASSERT_TRUE((*lease)->Exec("UPDATE missions SET deleted_at = ? WHERE mission_id = ?", timeutil::Now(), s.id));
    }
    if (!s.has_item) return;
    models::OrderItem item;
    item.Id = s.id;
    item.UserId = s.item_user.empty() ? s.user : s.item_user;
    item.ItemType = s.item_type;
    item.Deleted = s.item_deleted;
    ASSERT_TRUE((*lease)->Create(item));
    if (s.item_soft_deleted) {
      ASSERT_TRUE((*lease)->Exec("UPDATE order_items SET deleted_at = ? WHERE id = ?", timeutil::Now(), s.id));
    }
  }

  // All attempt rows, ordered by id, which is their insertion order. If the query fails it records
  // a failure and returns an empty list.
  std::vector<models::MissionReminderAttempt> Attempts() {
    auto lease = db::DB();
    EXPECT_TRUE(lease);
    auto rows = (*lease)->Model<models::MissionReminderAttempt>().Order("id").Find();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<models::MissionReminderAttempt>{};
  }

  // Replaces the user's whole device list with online devices at these URLs.
  void Online(const std::string& user, std::vector<std::string> urls) {
    std::vector<Device> ds;
    for (auto& u : urls) ds.push_back(Device{u, true});
    sender->devices[user] = ds;
  }

  std::shared_ptr<FakeSender> sender;
  // Atomic because Run's thread reads it through the now lambda while the test body writes it.
  std::atomic<int64_t> clock;
};

// One scan at kNow with the default 60 s look-back. Both ends of the window count: kNow - 60 is
// due, kNow - 61 and kNow + 1 are not. A zero deadline, a DONE or deleted item, soft deletion of
// either row, completion, a missing item and an item owned by another user each keep the mission
// out.
TEST_F(SchedulerTest, WhichMissionsAreDue) {
  struct Case {
    const char* name;
    MissionSpec spec;
    bool due;
  };
  const std::vector<Case> cases = {
      {"due 30 s ago", {.deadline = kNow - 30}, true},
      {"due now", {.deadline = kNow}, true},
      {"due exactly 60 s ago", {.deadline = kNow - 60}, true},
      {"due 61 s ago", {.deadline = kNow - 61}, false},
      {"due in the future", {.deadline = kNow + 1}, false},
      {"no deadline", {.deadline = 0}, false},
      {"done", {.item_type = "DONE"}, false},
      {"deleted order item", {.item_deleted = true}, false},
      {"soft-deleted order item", {.item_soft_deleted = true}, false},
      {"soft-deleted mission", {.mission_soft_deleted = true}, false},
      {"completed", {.completed = true}, false},
      {"no order item", {.has_item = false}, false},
      {"order item of another user", {.item_user = "u2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Add(c.spec);
    // The online device is set for every case, so a case that sends nothing is left out by the
    // query, not by the device filter.
    Online("u1", {"https://10.0.0.1:8443"});
    auto s = Make();
    EXPECT_TRUE(s->RunOnce(CallContext()));
    EXPECT_EQ(sender->Sent().size(), c.due ? 1u : 0u);
    EXPECT_EQ(Attempts().size(), c.due ? 1u : 0u);
    TearDown();
  }
}

TEST_F(SchedulerTest, NotifiesOnceAndRecordsTheAttempt) {
  // The title has surrounding spaces and a newline. The body is expected trimmed.
  Add({.id = "m-1", .title = "  写周报 \n", .deadline = kNow - 30});
  Online("u1", {"https://10.0.0.1:8443"});
  auto s = Make();
  ASSERT_TRUE(s->RunOnce(CallContext()));
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "https://10.0.0.1:8443");
  EXPECT_EQ(sent[0].second.Title, "雾狸清单");
  EXPECT_EQ(sent[0].second.Body, "写周报");
  EXPECT_EQ(sent[0].second.DeeplinkURL,
            "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3Dm-1");
  // The scan was given a CallContext without a deadline, yet both calls saw one, so the scheduler
  // bounds each call itself.
  EXPECT_TRUE(sender->list_deadline_set);
  EXPECT_TRUE(sender->notify_deadline_set);

  auto rows = Attempts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, "u1");
  EXPECT_EQ(rows[0].MissionID, "m-1");
  EXPECT_EQ(rows[0].DeadlineAt, kNow - 30);
  // The attempt time comes from the scheduler's clock, not from the wall clock.
  EXPECT_EQ(rows[0].AttemptedAt.UnixSeconds(), kNow);
  EXPECT_EQ(rows[0].OnlineDeviceCount, 1);
  EXPECT_EQ(rows[0].SuccessCount, 1);
  EXPECT_EQ(rows[0].FailureCount, 0);
  EXPECT_EQ(rows[0].ErrorMessage, "");

  // Later scans while the deadline is still in the window skip it.
  for (int i = 1; i <= 4; ++i) {
    // At kNow+15 the window is [kNow-45, kNow+15] and still holds the deadline kNow-30. Only the
    // existing claim row stops a second send. From kNow+45 on, the deadline has left the window.
    clock = kNow + 15 * i;
    ASSERT_TRUE(s->RunOnce(CallContext()));
  }
  EXPECT_EQ(sender->Sent().size(), 1u);
  EXPECT_EQ(Attempts().size(), 1u);

  // A moved deadline is a new event.
  {
    auto lease = db::DB();
    // At kNow+80 the window is [kNow+20, kNow+80] and holds the new deadline kNow+70. The (user,
    // mission, deadline) key is new, so a second row is claimed and a second send is made.
    ASSERT_TRUE((*lease)->Exec("UPDATE missions SET mission_deadline_at = ? WHERE mission_id = 'm-1'", kNow + 70));
  }
  clock = kNow + 80;
  ASSERT_TRUE(s->RunOnce(CallContext()));
  EXPECT_EQ(sender->Sent().size(), 2u);
  EXPECT_EQ(Attempts().size(), 2u);
}

TEST_F(SchedulerTest, EmptyTitleGivesTheDefaultBody) {
  // The title is only spaces, one of them non-ASCII, so after trimming it is empty.
  Add({.title = " \u3000 "});
  Online("u1", {"https://d"});
  ASSERT_TRUE(Make()->RunOnce(CallContext()));
  ASSERT_EQ(sender->Sent().size(), 1u);
  EXPECT_EQ(sender->Sent()[0].second.Body, "待办事项");
}

// Online counts only devices that are online with a non-blank URL. The row stores the device
// errors joined in device order. The scan's error carries the same text after a "send reminder
// <user>/<mission>: " prefix.
TEST_F(SchedulerTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::map<std::string, std::string> failures;
    int64_t online, ok, failed;
    std::string message;
    size_t sends;
  };
  const std::vector<Case> cases = {
      {"two online, one fails",
       {{"https://a", true}, {"https://b", true}},
       {{"https://b", "rpc error: code = Unavailable desc = gone"}},
       2, 1, 1, "device https://b: rpc error: code = Unavailable desc = gone", 2},
      {"both fail, in device order",
       {{"https://a", true}, {"https://b", true}},
       {{"https://a", "x"}, {"https://b", "y"}},
       2, 0, 2, "device https://a: x\ndevice https://b: y", 2},
      {"none online", {{"https://a", false}, {"   ", true}, {"", true}}, {}, 0, 0, 0, "", 0},
      {"no devices", {}, {}, 0, 0, 0, "", 0},
      {"urls trimmed", {{" https://a \t", true}}, {}, 1, 1, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Add({});
    sender->devices["u1"] = c.devices;
    sender->failures = c.failures;
    auto st = Make()->RunOnce(CallContext());
    // No expected message means every send succeeded and the scan returns success.
    if (c.message.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "send reminder u1/m1: " + c.message);
    }
    auto rows = Attempts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].OnlineDeviceCount, c.online);
    EXPECT_EQ(rows[0].SuccessCount, c.ok);
    EXPECT_EQ(rows[0].FailureCount, c.failed);
    EXPECT_EQ(rows[0].ErrorMessage, c.message);
    EXPECT_EQ(sender->Sent().size(), c.sends);
    if (c.name == std::string("urls trimmed")) {
      EXPECT_EQ(sender->Sent()[0].first, "https://a");
    }
    TearDown();
  }
}

// Three missions for two users while listing fails. Each user is listed once, u0 first even though
// its mission was added last. The scan error holds one line per user. Every claimed row gets zero
// counts and the bare listing error.
TEST_F(SchedulerTest, ListingErrorIsRecordedOnEveryClaimedRowAndUsersAreListedOnce) {
  Add({.user = "u1", .id = "m1", .deadline = kNow - 20});
  Add({.user = "u1", .id = "m2", .deadline = kNow - 10});
  Add({.user = "u0", .id = "m3", .deadline = kNow - 5});
  sender->list_error = "rpc error: code = Unavailable desc = no gateway";
  auto st = Make()->RunOnce(CallContext());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "list reminder devices for user u0: rpc error: code = Unavailable desc = no gateway\n"
            "list reminder devices for user u1: rpc error: code = Unavailable desc = no gateway");
  EXPECT_THAT(sender->listed, ElementsAre("u0", "u1"));
  auto rows = Attempts();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.OnlineDeviceCount, 0);
    EXPECT_EQ(r.SuccessCount, 0);
    EXPECT_EQ(r.FailureCount, 0);
    EXPECT_EQ(r.ErrorMessage, "rpc error: code = Unavailable desc = no gateway");
  }
  // The failure is not retried.
  sender->list_error.reset();
  // The listing works again and the deadlines are still in the window. Yet nothing is listed or
  // sent, because all three keys are already claimed, so a failed attempt is never retried.
  clock = kNow + 15;
  EXPECT_TRUE(Make()->RunOnce(CallContext()));
  EXPECT_EQ(sender->listed.size(), 2u);
  EXPECT_TRUE(sender->Sent().empty());
}

// Ten devices at 30 ms each with a bound of 4: the peak must reach 4 exactly and never pass it.
TEST_F(SchedulerTest, NeverMoreThanTheBoundInFlight) {
  Add({});
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) urls.push_back("https://d" + std::to_string(i));
  Online("u1", urls);
  sender->delay = std::chrono::milliseconds(30);
  ASSERT_TRUE(Make(4)->RunOnce(CallContext()));
  EXPECT_EQ(sender->Sent().size(), 10u);
  EXPECT_EQ(sender->max_in_flight.load(), 4);
  EXPECT_EQ(Attempts()[0].SuccessCount, 10);

  SetUp();
  Add({});
  Online("u1", urls);
  sender->delay = std::chrono::milliseconds(10);
  // A bound of 0 or less means 4.
  auto s = Make(0);
  EXPECT_EQ(s->options().maxConcurrentSend, 4);
  ASSERT_TRUE(s->RunOnce(CallContext()));
  EXPECT_LE(sender->max_in_flight.load(), 4);
}

// The further sends of a mission run on threads handed over by the pool;
// what it refuses, the scan sends itself, so every device is still reached.
TEST_F(SchedulerTest, SendsThePoolRefusesRunOnTheScansThread) {
  // With 0 helpers every hand-off is refused and the scan sends alone, so the peak is 1. With 1
  // helper the peak is the scan plus one thread, 2. With -1 no handOff is given, so the scheduler
  // uses its own three threads plus the scan, 4.
  struct Case {
    int helpers;  // threads the pool hands over; -1: the scheduler's own
    int max_in_flight;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{-1, 4}}) {
    SCOPED_TRACE(c.helpers);
    SetUp();
    Add({});
    std::vector<std::string> urls;
    for (int i = 0; i < 10; ++i) urls.push_back("https://d" + std::to_string(i));
    Online("u1", urls);
    sender->delay = std::chrono::milliseconds(20);
    exec::HandOff hand_off;
    std::vector<std::thread> threads;
    if (c.helpers >= 0) {
      // Starts each handed-over job on a new thread until left reaches zero, then returns false to
      // refuse. The threads are joined after RunOnce so none outlives the locals it uses.
      hand_off = [&, left = c.helpers](std::function<void()> job) mutable {
        if (left == 0) return false;
        --left;
        threads.emplace_back(std::move(job));
        return true;
      };
    }
    ASSERT_TRUE(Make(4, hand_off)->RunOnce(CallContext()));
    for (auto& t : threads) t.join();
    EXPECT_EQ(sender->Sent().size(), 10u);
    EXPECT_EQ(sender->max_in_flight.load(), c.max_in_flight);
    EXPECT_EQ(Attempts()[0].SuccessCount, 10);
  }
}

// Background work that holds every thread of the process's shared pool
// (predictions hanging on the date service) leaves the sends their places:
// four at a time, not one.
TEST_F(SchedulerTest, SendsKeepTheirPlacesWhenTheSharedPoolIsFull) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t held = 0;
  auto hang = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  while (held < 1024 && exec::SharedPool().TryRun(hang)) ++held;
  ASSERT_FALSE(exec::SharedPool().TryRun([] {}));

  Add({});
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) urls.push_back("https://d" + std::to_string(i));
  Online("u1", urls);
  // Twelve sends of 100 ms at 4 at a time take three rounds, about 300 ms. One at a time would
  // take 1200 ms, so the 900 ms limit tells the two apart.
  sender->delay = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto st = Make(4)->RunOnce(CallContext());
  const auto took = std::chrono::steady_clock::now() - start;
  {
    // Releases the blocked jobs and waits for the pool to drain before anything is checked, so no
    // job still holds references to mu or cv once the test returns.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  exec::SharedPool().WaitIdle();
  ASSERT_TRUE(st);
  EXPECT_EQ(sender->Sent().size(), 12u);
  EXPECT_EQ(sender->max_in_flight.load(), 4);
  // Three rounds of 100 ms, not twelve; loose, for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(900));
  EXPECT_EQ(Attempts()[0].SuccessCount, 12);
}

// Bound 1 with 100 ms per send, and a cancel at 50 ms while the first send is in progress. The
// fake ignores cancellation, so that send completes. The three still waiting fail with "context
// canceled" and are counted as failures of the 4 online devices.
TEST_F(SchedulerTest, SendsWaitingForAPlaceEndWithTheScansContext) {
  Add({});
  Online("u1", {"https://d0", "https://d1", "https://d2", "https://d3"});
  sender->delay = std::chrono::milliseconds(100);
  auto token = std::make_shared<exec::CancelToken>();
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token->Cancel();
  });
  auto st = Make(1)->RunOnce(CallContext().WithCancel(token));
  canceler.join();
  ASSERT_FALSE(st);
  // The first send was under way and finished; the others never started.
  EXPECT_EQ(sender->Sent().size(), 1u);
  auto rows = Attempts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].OnlineDeviceCount, 4);
  EXPECT_EQ(rows[0].SuccessCount, 1);
  EXPECT_EQ(rows[0].FailureCount, 3);
  EXPECT_EQ(rows[0].ErrorMessage,
            "device https://d1: context canceled\ndevice https://d2: context canceled\ndevice https://d3: context canceled");
}

TEST_F(SchedulerTest, LongErrorTextIsCutAtACharacterBoundary) {
  Add({});
  Online("u1", {"https://a"});
  std::string huge;
  while (huge.size() < 3000) huge += "错";
  sender->failures["https://a"] = huge;
  EXPECT_FALSE(Make()->RunOnce(CallContext()));
  auto rows = Attempts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LE(rows[0].ErrorMessage.size(), 2048u);
  EXPECT_GE(rows[0].ErrorMessage.size(), 2045u);
  EXPECT_TRUE(text::IsValidUtf8(rows[0].ErrorMessage));
  EXPECT_EQ(rows[0].ErrorMessage.rfind("device https://a: 错", 0), 0u);
}

TEST_F(SchedulerTest, MissingDependencies) {
  SchedulerOptions no_db;
  no_db.database = nullptr;
  no_db.sender = sender;
  // A null database and, in the next case, the default null sender are each reported when a scan
  // runs, not when the scheduler is built.
  EXPECT_EQ(NewScheduler(no_db)->RunOnce(CallContext()).error().message(), "deadline reminder database is nil");
  SchedulerOptions no_sender;
  EXPECT_EQ(NewScheduler(no_sender)->RunOnce(CallContext()).error().message(), "deadline reminder sender is nil");
  SchedulerOptions broken;
  broken.sender = sender;
  // The database factory's own failure is passed on with the "find due missions: " prefix.
  broken.database = [] { return Result<db::Lease>(Fail("disk gone")); };
  EXPECT_EQ(NewScheduler(broken)->RunOnce(CallContext()).error().message(), "find due missions: disk gone");
}

TEST_F(SchedulerTest, StartUpValues) {
  SchedulerOptions o;
  // A negative timeout is replaced by 15 s. The other fields keep their defaults, and a null now
  // is replaced by the system clock.
  o.requestTimeout = std::chrono::milliseconds(-1);
  auto s = NewScheduler(o);
  EXPECT_EQ(s->options().scanInterval, std::chrono::seconds(15));
  EXPECT_EQ(s->options().lookback, std::chrono::seconds(60));
  EXPECT_EQ(s->options().requestTimeout, std::chrono::seconds(15));
  EXPECT_EQ(s->options().maxConcurrentSend, 4);
  EXPECT_TRUE(static_cast<bool>(s->options().now));
}

// Run scans once at start, before the first 20 ms tick. Each wait polls for up to 200 × 5 ms, one
// second.
TEST_F(SchedulerTest, RunScansAtOnceAndStopsWithItsContext) {
  Add({});
  Online("u1", {"https://a"});
  SchedulerOptions o;
  o.sender = sender;
  o.scanInterval = std::chrono::milliseconds(20);
  o.now = [this] { return timeutil::FromUnix(clock.load()); };
  auto s = NewScheduler(o);
  auto token = std::make_shared<exec::CancelToken>();
  std::thread t([&] { s->Run(CallContext().WithCancel(token)); });
  for (int i = 0; i < 200 && sender->Sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sender->Sent().size(), 1u);
  // A mission due later is found by a later tick.
  Add({.id = "m2", .deadline = kNow + 5});
  clock = kNow + 10;
  for (int i = 0; i < 200 && sender->Sent().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sender->Sent().size(), 2u);
  token->Cancel();
  t.join();
  EXPECT_EQ(Attempts().size(), 2u);
}

// The id is query-escaped, with space becoming "+". Then the whole "/home?mid=<id>" path is
// escaped again. "a b&c/d" becomes "a+b%26c%2Fd", then "a%2Bb%2526c%252Fd". An empty id leaves the
// link ending in "mid%3D".
TEST(NotificationLink, Encoding) {
  struct Case {
    std::string id, want;
  };
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e",
       "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3D0f8fad5b-d9cb-469f-a165-"
       "70867728950e"},
      {"a b&c/d", "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3Da%2Bb%2526c%252Fd"},
      {"", "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3D"},
      {"任务", "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3D%25E4%25BB%25BB%25E5%258A%25A1"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildMissionNotificationLink(c.id), c.want) << c.id;
}

TEST(CutAtCharBoundary, NeverSplitsASequence) {
  EXPECT_EQ(CutAtCharBoundary("abc", 5), "abc");
  EXPECT_EQ(CutAtCharBoundary("abcdef", 3), "abc");
  // Max 2 ends inside the 3-byte character, so the cut backs up to "a". Max 4 fits "a" plus its 3
  // bytes.
  EXPECT_EQ(CutAtCharBoundary("a错b", 2), "a");   // 错 is 3 bytes
  EXPECT_EQ(CutAtCharBoundary("a错b", 4), "a错");
  EXPECT_EQ(CutAtCharBoundary("😀😀", 5), "😀");  // 4-byte sequences
}

TEST(FilterOnlineDevices, KeepsOrderAndTrims) {
  // Covers the offline entry, the blank URL and the padded URL, so the filter drops two and trims
  // one.
  std::vector<Device> in = {{"https://a", true}, {"https://b", false}, {" \t", true}, {" https://c ", true}};
  auto out = filterOnlineDevices(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].APIURL, "https://a");
  EXPECT_EQ(out[1].APIURL, "https://c");
}

}  // namespace
}  // namespace taskwren::reminder
