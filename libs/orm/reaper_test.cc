// The process's one reaper of idle connections: every handle given it gets
// its stale surplus closed by the one thread; a handle closed or dropped
// while watched, and a reaper gone before its handles, are safe; without a
// reaper the surplus closes at later returns to the pool.
#include "libs/orm/reaper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/thread_testing.h"
#include "libs/orm/test_fixture.h"

namespace taskwren::orm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testing::WaitThreadsNamed;

// Descriptors of this process open on `path` (its connections' files).
int OpenOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

class ReaperTest : public testing::OrmTest {
 protected:
  static constexpr int kMaxIdle = 2;

  Result<DB> Open(const std::string& name, ReaperLink reaper, std::chrono::milliseconds idle_timeout = 200ms) {
    Options o = Opts();
    o.max_open = 8;
    o.max_idle = kMaxIdle;
    o.idle_timeout = idle_timeout;
    o.reaper = std::move(reaper);
    return DB::Open(dir_ + "/" + name, o);
  }

  // Six connections in use at once, then all idle: four beyond max_idle
  // (unless they went stale meanwhile: `check` off).
  static void Burst(const DB& db, bool check = true) {
    std::vector<Tx> held;
    for (int i = 0; i < 6; ++i) {
      auto tx = db.Begin(TxMode::Deferred);
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(tx->RawScalar<int64_t>("SELECT count(*) FROM sqlite_master"));
      held.push_back(std::move(*tx));
    }
    for (auto& tx : held) ASSERT_TRUE(tx.Commit());
    if (check) ASSERT_EQ(db.Stats().idle, 6);
  }

  // Waits (bounded) until the handle has at most `open` connections.
  static int WaitForOpen(const DB& db, int open, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (db.Stats().open > open && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return db.Stats().open;
  }
};

TEST_F(ReaperTest, OneThreadClosesTheStaleSurplusOfEveryHandle) {
  Reaper reaper;
  ASSERT_TRUE(reaper.Start());
  // A new thread takes its name once it first runs.
  ASSERT_EQ(WaitThreadsNamed("db-reaper", 1), 1);
  auto a = Open("a.db", reaper.link());
  auto b = Open("b.db", reaper.link(), 400ms);
  ASSERT_TRUE(a && b);
  Burst(*a);
  Burst(*b);
  EXPECT_EQ(WaitThreadsNamed("db-reaper", 1), 1);
  EXPECT_EQ(WaitForOpen(*a, kMaxIdle), kMaxIdle);
  EXPECT_EQ(WaitForOpen(*b, kMaxIdle), kMaxIdle);
  EXPECT_EQ(a->Stats().idle, kMaxIdle);
  EXPECT_EQ(b->Stats().idle, kMaxIdle);
  // A second surplus of the same handle is watched again.
  Burst(*a);
  EXPECT_EQ(WaitForOpen(*a, kMaxIdle), kMaxIdle);
  EXPECT_EQ(WaitThreadsNamed("db-reaper", 1), 1);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
}

// A handle closed, or dropped altogether, while the reaper watches it: the
// reaper goes on with the others, and once Close returns no connection of
// the closed one is open, even when a reap of it was under way.
TEST_F(ReaperTest, HandleClosedOrDroppedWhileWatched) {
  Reaper reaper;
  ASSERT_TRUE(reaper.Start());
  {
    auto dropped = Open("dropped.db", reaper.link());
    ASSERT_TRUE(dropped);
    Burst(*dropped);
  }  // its last copy goes while it is watched
  auto closed = Open("closed.db", reaper.link(), 60s);
  ASSERT_TRUE(closed);
  Burst(*closed);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(closed->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no wait for its due time
  EXPECT_EQ(closed->Stats().open, 0);
  EXPECT_EQ(OpenOn(dir_ + "/closed.db"), 0);

  // Closes racing the reaper's own closing of stale connections.
  for (int round = 0; round < 30; ++round) {
    const std::string name = "race" + std::to_string(round) + ".db";
    auto db = Open(name, reaper.link(), std::chrono::milliseconds(1 + round % 5));
    ASSERT_TRUE(db);
    Burst(*db, false);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(OpenOn(dir_ + "/" + name), 0) << name;
  }

  auto later = Open("later.db", reaper.link());
  ASSERT_TRUE(later);
  Burst(*later);
  EXPECT_EQ(WaitForOpen(*later, kMaxIdle), kMaxIdle);
  ASSERT_TRUE(later->Close());
}

// With no reaper, or once it is gone, nothing closes the surplus on its own;
// the handle still serves, and the stale ones go at the next return.
TEST_F(ReaperTest, WithoutAReaperTheSurplusClosesAtLaterReturns) {
  struct Case {
    const char* name;
    bool reaper;
  };
  for (const Case& c : {Case{"no reaper given", false}, Case{"reaper gone before the handle", true}}) {
    SCOPED_TRACE(c.name);
    auto reaper = std::make_unique<Reaper>();
    if (c.reaper) ASSERT_TRUE(reaper->Start());
    auto db = Open(std::string(c.reaper ? "gone" : "none") + ".db", c.reaper ? reaper->link() : nullptr, 100ms);
    ASSERT_TRUE(db);
    Burst(*db);
    reaper.reset();
    EXPECT_EQ(WaitThreadsNamed("db-reaper", 0), 0);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(db->Stats().open, 6);
    EXPECT_EQ(*db->RawScalar<int64_t>("SELECT 1"), 1);
    EXPECT_EQ(db->Stats().open, kMaxIdle);
    Burst(*db);  // and again with nothing watching
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(db->Ping());
    EXPECT_EQ(db->Stats().open, kMaxIdle);
    ASSERT_TRUE(db->Close());
  }
}

}  // namespace
}  // namespace taskwren::orm
