#include "modules/db/db.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "libs/orm/reaper.h"
#include "modules/db/test_util.h"
#include "modules/models/models.h"

namespace taskwren::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string CaptureStderrOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

TEST(HandleDeathTest, DBBeforeInitDBThrowsAndLeavesTheGateUsable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing initialised yet
  EXPECT_EXIT(
      {
        EXPECT_EQ(DBPath(), "");
        try {
          (void)DB();
          std::_Exit(1);
        } catch (const NotInitializedError& e) {
          std::fprintf(stderr, "caught: %s\n", e.what());
        }
        // The throw released the gate: the exclusive side is free.
        auto ex = Exclusive();
        ex.Release();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "caught: db not initialized!");
}

class HandleTest : public dbtest::TempDirTest {
 protected:
  void TearDown() override {
    (void)CloseDB();
    TempDirTest::TearDown();
  }
  orm::DB Init(const fs::path& dir) {
    auto db = InitDB(dir.string());
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db.value_or(orm::DB());
  }
};

TEST_F(HandleTest, CloseDBTwiceSucceeds) {
  CaptureStderrOf([&] { Init(dir_); });
  EXPECT_TRUE(CloseDB().has_value());
  EXPECT_TRUE(CloseDB().has_value());
  EXPECT_EQ(DBPath(), Path("taskwren.db"));
}

TEST_F(HandleTest, DBAfterCloseReopensSameFileWithoutMigrating) {
  CaptureStderrOf([&] { Init(dir_); });
  ASSERT_TRUE(CloseDB().has_value());
  // Make a change that a migration would undo.
  {
    auto other = OpenDB(Path("taskwren.db"));
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->Exec("DROP TABLE configs").has_value());
    ASSERT_TRUE(other->Close().has_value());
  }
  std::string logged = CaptureStderrOf([&] {
    auto lease = DB();
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    EXPECT_EQ((*lease)->path(), Path("taskwren.db"));
    EXPECT_FALSE((*lease)->HasTable("configs").value_or(true));
    models::Mission m;
    m.MissionId = "m1";
    EXPECT_TRUE((*lease)->Create(m).has_value());
    EXPECT_EQ((*lease)->RawScalar<std::string>("PRAGMA journal_mode").value_or(""), "wal");
  });
  EXPECT_THAT(logged, HasSubstr("数据库连接已关闭，尝试重新初始化\n"));
  EXPECT_THAT(logged, HasSubstr("数据库已重新初始化\n"));
  EXPECT_THAT(logged, Not(HasSubstr("dbpath:")));
  EXPECT_THAT(logged, Not(HasSubstr("数据库连接无效")));

  // Live again: no more reopen lines.
  logged = CaptureStderrOf([&] { EXPECT_TRUE(DB().has_value()); });
  EXPECT_EQ(logged, "");
}

// The handles InitDB and a reopen make are given the reaper set with
// SetOpenOptions: a handle whose idle surplus appears is watched by it.
TEST_F(HandleTest, OpenedAndReopenedHandlesAreWatchedByTheReaper) {
  orm::Reaper reaper;
  ASSERT_TRUE(reaper.Start());
  SetOpenOptions({.reaper = reaper.link()});
  auto surplus = [] {
    auto lease = DB();
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    (*lease)->SetMaxIdleConns(0);
    EXPECT_TRUE((*lease)->RawScalar<int64_t>("SELECT 1").has_value());
  };
  CaptureStderrOf([&] {
    Init(dir_);
    surplus();
  });
  EXPECT_EQ(reaper.watched(), 1u);
  ASSERT_TRUE(CloseDB().has_value());
  CaptureStderrOf(surplus);  // the reopened handle
  EXPECT_EQ(reaper.watched(), 2u);
  SetOpenOptions({});
}

TEST_F(HandleTest, HandleClosedBehindItsBackIsReopened) {
  orm::DB kept;
  CaptureStderrOf([&] { kept = Init(dir_); });
  // The handle InitDB gave is the live one: closing it closes the live one.
  ASSERT_TRUE(kept.Close().has_value());
  std::string logged = CaptureStderrOf([&] {
    auto lease = DB();
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE((*lease)->Ping().has_value());
  });
  EXPECT_THAT(logged, HasSubstr("数据库连接无效: orm: database is closed，尝试重新初始化\n"));
  EXPECT_THAT(logged, HasSubstr("数据库已重新初始化\n"));
}

TEST_F(HandleTest, OpenDBOnSecondFileLeavesLiveHandle) {
  fs::create_directories(dir_ / "live");
  CaptureStderrOf([&] { Init(dir_ / "live"); });
  auto other = OpenDB(Path("other.db"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->RawScalar<std::string>("PRAGMA journal_mode").value_or(""), "wal");
  EXPECT_FALSE(other->HasTable("missions").value_or(true));  // not migrated

  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*lease)->path(), Path("live/taskwren.db"));
  EXPECT_EQ(DBPath(), Path("live/taskwren.db"));
  lease->Release();
  EXPECT_TRUE(other->Close().has_value());
  EXPECT_TRUE(DB().has_value());

  auto bad = OpenDB(Path("missing-dir/x.db"));
  EXPECT_FALSE(bad.has_value());
}

// The database and its companions are readable by the owner only, whatever
// the umask; files an earlier build left readable by all are tightened.
TEST_F(HandleTest, DatabaseFilesAreOwnerOnly) {
  auto mode = [&](const std::string& name) -> int {
    struct stat st {};
    if (::stat(Path(name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  const mode_t old_mask = ::umask(022);
  CaptureStderrOf([&] { Init(dir_); });
  {
    auto lease = DB();
    ASSERT_TRUE(lease.has_value());
    models::Mission m;
    m.MissionId = "m1";
    ASSERT_TRUE((*lease)->Create(m).has_value());
  }
  for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) EXPECT_EQ(mode(f), 0600) << f;

  // A reopen after the file went away makes it owner-only again.
  ASSERT_TRUE(CloseDB().has_value());
  for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) fs::remove(Path(f));
  CaptureStderrOf([&] { ASSERT_TRUE(DB().has_value()); });
  EXPECT_EQ(mode("taskwren.db"), 0600);

  // Files of an earlier build, readable by everyone.
  ASSERT_TRUE(CloseDB().has_value());
  for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) {
    if (mode(f) >= 0) {
      ASSERT_EQ(::chmod(Path(f).c_str(), 0644), 0) << f;
    }
  }
  CaptureStderrOf([&] { Init(dir_); });
  for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) {
    if (mode(f) >= 0) {
      EXPECT_EQ(mode(f), 0600) << f;
    }
  }
  // A separate handle on a new file, too.
  auto other = OpenDB(Path("other.db"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(mode("other.db"), 0600);
  EXPECT_TRUE(other->Close().has_value());
  ::umask(old_mask);
}

// SQLite gives the -wal and -shm it creates the main file's mode: made while
// the file was read-only, they would stay read-only after it is writable
// again, and every connection would open them read-only.
TEST_F(HandleTest, CompanionsAreMadeWritableAgain) {
  auto mode = [&](const std::string& name) -> int {
    struct stat st {};
    if (::stat(Path(name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  CaptureStderrOf([&] { Init(dir_); });
  ASSERT_TRUE(CloseDB().has_value());
  for (const char* f : {"taskwren.db-wal", "taskwren.db-shm"}) fs::remove(Path(f));

  // Reopened (as a backup does) while the main file is read-only.
  ASSERT_EQ(::chmod(Path("taskwren.db").c_str(), 0444), 0);
  CaptureStderrOf([&] { Init(dir_); });
  ASSERT_EQ(::chmod(Path("taskwren.db").c_str(), 0600), 0);
  for (const char* f : {"taskwren.db-wal", "taskwren.db-shm"}) EXPECT_EQ(mode(f), 0600) << f;

  // Made read-only by someone else while open: put right at the next check,
  // on a fresh handle.
  ASSERT_EQ(::chmod(Path("taskwren.db-shm").c_str(), 0400), 0);
  const uint64_t generation = Generation();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string log = CaptureStderrOf([&] { ASSERT_TRUE(DB().has_value()); });
  EXPECT_THAT(log, HasSubstr("-shm was read-only"));
  EXPECT_EQ(mode("taskwren.db-shm"), 0600);
  EXPECT_EQ(Generation(), generation) << "the same file: no memory of its content is stale";
  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  models::Mission m;
  m.MissionId = "after";
  EXPECT_TRUE((*lease)->Create(m).has_value());
}

// SQLite shares one -shm mapping among a process's connections to a file,
// so a connection opened while one that opened the -shm read-only is still
// open joins its read-only mapping. A renew therefore waits for the leases
// in flight, and never closes the handle under them; a ping on a thread that
// holds a lease cannot wait, and leaves the renew to a later ping.
TEST_F(HandleTest, ARenewWaitsForTheLeasesInFlight) {
  auto write = [](const Lease& lease, const std::string& id) {
    models::Mission m;
    m.MissionId = id;
    auto r = lease->Create(m);
    EXPECT_TRUE(r.has_value()) << id << ": " << r.error().message();
  };
  CaptureStderrOf([&] { Init(dir_); });
  auto outer = DB();
  ASSERT_TRUE(outer.has_value());
  ASSERT_EQ(::chmod(Path("taskwren.db-shm").c_str(), 0400), 0);
  std::this_thread::sleep_for(1100ms);
  std::string log = CaptureStderrOf([&] { ASSERT_TRUE(DB().has_value()); });
  EXPECT_THAT(log, HasSubstr("-shm was read-only"));
  EXPECT_THAT(log, Not(HasSubstr("数据库已重新初始化"))) << "renewed under a lease in flight";
  write(*outer, "beside-the-first-ping");

  // The next ping, on a thread without a lease, waits for this one's.
  std::this_thread::sleep_for(1100ms);
  std::atomic<bool> done{false};
  ::testing::internal::CaptureStderr();
  std::thread other([&] {
    EXPECT_TRUE(DB().has_value());
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "the renew did not wait for the lease in flight";
  write(*outer, "beside-the-second-ping");
  outer->Release();
  other.join();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("数据库已重新初始化")) << "the renew was dropped";

  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  write(*lease, "after");
  auto n = (*lease)->RawScalar<int64_t>("SELECT COUNT(*) FROM missions");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
}

TEST_F(HandleTest, InitDBOnUncreatableDirectoryFailsButSetsPath) {
  const std::string dir = Path("no/such/./dir/../place");
  std::string logged;
  Result<orm::DB> r;
  logged = CaptureStderrOf([&] { r = InitDB(dir); });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(logged, HasSubstr("dbpath: " + dir + "\n"));
  EXPECT_EQ(DBPath(), Path("no/such/place/taskwren.db"));

  // With no live handle the reopen fails the caller, every time, and the
  // process goes on.
  ASSERT_TRUE(CloseDB().has_value());
  for (int i = 0; i < 2; ++i) {
    Result<Lease> lease;
    logged = CaptureStderrOf([&] { lease = DB(); });
    ASSERT_FALSE(lease.has_value());
    EXPECT_THAT(lease.error().message(), StartsWith("db reinitialization failed: "));
    ASSERT_NE(lease.error().cause(), nullptr);
    EXPECT_EQ(lease.error().message(), "db reinitialization failed: " + lease.error().cause()->message());
    EXPECT_THAT(logged, HasSubstr("重新初始化数据库失败: "));
  }
  CaptureStderrOf([&] { Init(dir_); });
  EXPECT_TRUE(DB().has_value());
}

TEST_F(HandleTest, ExclusiveWaitsForLeasesAndHoldsNewOnesBack) {
  CaptureStderrOf([&] { Init(dir_); });
  auto reader = DB();
  ASSERT_TRUE(reader.has_value());

  std::atomic<bool> writer_in{false}, late_reader_in{false};
  std::thread writer([&] {
    auto ex = Exclusive();
    writer_in = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(late_reader_in.load()) << "a lease began inside the exclusive section";
    // The holder works on the handle itself without waiting.
    auto own = DB();
    EXPECT_TRUE(own.has_value());
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writer_in.load()) << "exclusive side taken while a lease was out";

  // A writer is waiting: a new thread's lease waits behind it...
  std::thread late([&] {
    auto l = DB();
    EXPECT_TRUE(l.has_value());
    late_reader_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(late_reader_in.load());
  // ...but this thread, already holding one, gets another at once.
  auto again = DB();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->Ping().has_value());
  again->Release();
  reader->Release();

  writer.join();
  late.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(late_reader_in.load());
}

// Many threads taking and dropping leases while two others take the
// exclusive side over and over: no lease is ever out while it is held, and
// nobody is left waiting.
TEST_F(HandleTest, ExclusiveSideExcludesLeasesUnderContention) {
  CaptureStderrOf([&] { Init(dir_); });
  std::atomic<int> inside{0}, overlaps{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> leases{0}, sections{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto l = DB();
        if (!l) continue;
        inside.fetch_add(1);
        ++leases;
        inside.fetch_sub(1);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto ex = Exclusive();
        if (inside.load() != 0) ++overlaps;
        ++sections;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(leases.load(), 0);
  EXPECT_GT(sections.load(), 0);
  EXPECT_TRUE(DB().has_value()) << "the gate is open again";
}

// Waits up to `limit` for pred; true when it came.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether a new lease is granted at once or waits, in each state of the
// gate. The lease is asked for on its own thread; the others around it set
// the state up and are released once it has been looked at.
TEST_F(HandleTest, LeaseWaitsWhereTheGateSays) {
  CaptureStderrOf([&] { Init(dir_); });
  enum class Writer { kNone, kWaiting, kActive };
  struct Case {
    const char* name;
    Writer writer;         // another thread's exclusive side
    bool holds_lease;      // the asking thread holds a lease already
    bool holds_exclusive;  // the asking thread holds the exclusive side
    bool waits;
  };
  const Case cases[] = {
      {"open gate", Writer::kNone, false, false, false},
      {"another lease out", Writer::kNone, true, false, false},
      {"new lease behind a waiting writer", Writer::kWaiting, false, false, true},
      {"re-entrant lease under a waiting writer", Writer::kWaiting, true, false, false},
      {"while another thread holds the exclusive side", Writer::kActive, false, false, true},
      {"the exclusive holder's own lease", Writer::kNone, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> set_up{false}, ask{false}, granted{false}, done{false};
    std::atomic<bool> writer_in{false}, release_writer{false}, holding{false}, release_blocker{false};
    std::thread asker([&] {
      Result<Lease> first;
      std::optional<ExclusiveSection> ex;
      if (c.holds_lease) first = DB();
      if (c.holds_exclusive) ex.emplace(Exclusive());
      set_up = true;
      while (!ask) std::this_thread::sleep_for(1ms);
      auto l = DB();
      EXPECT_TRUE(l.has_value());
      EXPECT_TRUE((*l)->Ping().has_value());
      granted = true;
      while (!done) std::this_thread::sleep_for(1ms);
      l->Release();
      if (first) first->Release();
    });
    ASSERT_TRUE(WaitUntil([&] { return set_up.load(); }, 2s));
    // A waiting writer waits for a lease: the asker's own, or a blocker's.
    std::thread blocker;
    if (c.writer == Writer::kWaiting && !c.holds_lease) {
      blocker = std::thread([&] {
        auto l = DB();
        holding = true;
        while (!release_blocker) std::this_thread::sleep_for(1ms);
      });
      ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, 2s));
    }
    std::thread writer;
    if (c.writer != Writer::kNone) {
      writer = std::thread([&] {
        auto ex = Exclusive();
        writer_in = true;
        while (!release_writer) std::this_thread::sleep_for(1ms);
      });
      if (c.writer == Writer::kActive) {
        ASSERT_TRUE(WaitUntil([&] { return writer_in.load(); }, 2s));
      }
      std::this_thread::sleep_for(30ms);  // the writer is waiting now
      EXPECT_FALSE(c.writer == Writer::kWaiting && writer_in.load());
    }
    ask = true;
    const bool at_once = WaitUntil([&] { return granted.load(); }, c.waits ? 100ms : 2000ms);
    EXPECT_EQ(at_once, !c.waits);
    if (!at_once && !c.waits) {
      // A lease that should have passed is stuck: nothing below can end.
      ADD_FAILURE() << "deadlock";
      std::abort();
    }
    // Let everything go. A granted asker drops its leases (the writer may be
    // waiting for them); a waiting one gets its lease once the writer is through.
    release_blocker = true;
    if (blocker.joinable()) blocker.join();
    if (!c.waits) done = true;
    release_writer = true;
    EXPECT_TRUE(WaitUntil([&] { return granted.load(); }, 5s));
    done = true;
    asker.join();
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(c.writer == Writer::kNone || writer_in.load());
  }
  EXPECT_TRUE(DB().has_value()) << "the gate is open again";
}

// New leases keep coming, each held a little, so that some lease is always
// out: a gate that let them past a waiting writer would never let it in.
TEST_F(HandleTest, WaitingExclusiveIsNotStarvedByNewLeases) {
  CaptureStderrOf([&] { Init(dir_); });
  std::atomic<bool> stop{false};
  std::atomic<int64_t> leases{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(250 * i));
      while (!stop) {
        auto l = DB();
        if (l) ++leases;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return leases.load() > 100; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> in{false};
  std::thread writer([&] {
    auto ex = Exclusive();
    in = true;
  });
  const bool got_in = WaitUntil([&] { return in.load(); }, 3s);
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;  // a starved writer gets in now, so nothing hangs
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_TRUE(got_in) << "the exclusive side waited behind new leases";
  EXPECT_LT(waited, 1s);
}

// Exclusive sections queued behind one another go in the order they asked,
// each woken once, when its turn comes, not at every hand-over before it.
TEST_F(HandleTest, ExclusiveWaitersGoInOrderWokenOnce) {
  CaptureStderrOf([&] { Init(dir_); });
  auto first = Exclusive();
  constexpr int kWaiters = 10;
  std::atomic<int> queued{0}, served{0};
  std::vector<int> order(kWaiters, -1);
  std::vector<long> sleeps(kWaiters, 0);
  std::vector<std::thread> threads;
  auto thread_sleeps = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
  };
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const long before = thread_sleeps();
      queued.fetch_add(1);
      auto ex = Exclusive();
      sleeps[i] = thread_sleeps() - before;
      order[i] = served.fetch_add(1);
      std::this_thread::sleep_for(3ms);  // the others are asleep again meanwhile
    });
    while (queued.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);
  }
  first.Release();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(order[i], i) << "waiter " << i;
    EXPECT_LE(sleeps[i], 4) << "waiter " << i << " was woken for others' turns";
  }
  EXPECT_TRUE(DB()) << "leases go on after the last section";
}

// The exclusive holder's leases are its own copies: they outlive the handle
// its CloseDB and InitDB replace, and its section too.
TEST_F(HandleTest, ExclusiveHoldersLeasesOutliveReplacedHandles) {
  CaptureStderrOf([&] { Init(dir_); });
  auto ex = Exclusive();
  auto before = DB();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE((*before)->Ping().has_value());
  ASSERT_TRUE(CloseDB().has_value());
  auto closed = (*before)->Ping();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "orm: database is closed");
  CaptureStderrOf([&] { ASSERT_TRUE(InitDB(dir_.string()).has_value()); });
  auto after = DB();
  ASSERT_TRUE(after.has_value());
  ex.Release();
  EXPECT_TRUE((*after)->Ping().has_value());
  EXPECT_TRUE((*before)->closed());
  before->Release();
  after->Release();
  // Nothing of the holder's is counted in the gate.
  auto again = Exclusive();
  again.Release();
  EXPECT_TRUE(DB().has_value());
}

// Leases in flight while the live handle is closed behind their backs (the
// next DB() retires and reopens it) and while another thread closes and
// replaces it in the exclusive side: no lease reads a freed handle (the
// sanitizer build watches that), none is out during an exclusive section,
// every DB() gets a handle and nobody hangs.
TEST_F(HandleTest, LeasesSurviveReopensAndReplacements) {
  CaptureStderrOf([&] { Init(dir_); });
  const std::string path = Path("taskwren.db");
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0}, overlaps{0}, errors{0}, wrong_path{0};
  std::atomic<int64_t> leases{0}, closings{0}, sections{0};
  std::string logged = CaptureStderrOf([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          auto l = DB();
          if (!l) {
            ++errors;
            continue;
          }
          inside.fetch_add(1);
          if ((*l)->path() != path) ++wrong_path;
          (void)(*l)->closed();
          if (i % 16 == t % 16) {
            auto nested = DB();  // re-entrant, whatever the writer does
            if (!nested || (*nested)->path() != path) ++errors;
          }
          if (i % 64 == 0) (void)(*l)->Ping();  // may meet a closed handle
          ++leases;
          inside.fetch_sub(1);
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop) {
        {
          auto l = DB();
          if (!l) continue;
          orm::DB behind = l->get();
          l->Release();
          (void)behind.Close();
        }
        ++closings;
        std::this_thread::sleep_for(200us);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        auto ex = Exclusive();
        if (inside.load() != 0) ++overlaps;
        if (i % 2 == 0) {
          if (!CloseDB()) ++errors;
        } else if (!InitDB(dir_.string())) {
          ++errors;
        }
        if (inside.load() != 0) ++overlaps;
        ++sections;
        ex.Release();
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(1s);
    stop = true;
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wrong_path.load(), 0);
  EXPECT_GT(leases.load(), 1000);
  EXPECT_GT(closings.load(), 10);
  EXPECT_GT(sections.load(), 10);
  EXPECT_THAT(logged, HasSubstr("数据库已重新初始化\n"));
  EXPECT_THAT(logged, Not(HasSubstr("重新初始化数据库失败")));
  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE((*lease)->Ping().has_value());
}

TEST_F(HandleTest, ExclusiveInsideALeaseIsRefused) {
  CaptureStderrOf([&] { Init(dir_); });
  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  EXPECT_THROW(Exclusive(), GateMisuseError);
  EXPECT_THROW((void)CloseDB(), GateMisuseError);
  lease->Release();
  auto ex = Exclusive();
  auto nested = Exclusive();  // re-entrant for its holder
  EXPECT_TRUE(CloseDB().has_value());
  nested.Release();
  CaptureStderrOf([&] { EXPECT_TRUE(InitDB(dir_.string()).has_value()); });
  ex.Release();
  EXPECT_TRUE(DB().has_value());
}

// Requests read and write through DB() while another thread keeps taking the
// exclusive side to back the file up and restore it.
TEST_F(HandleTest, ConcurrentWorkAcrossRestores) {
  CaptureStderrOf([&] { Init(dir_); });
  const fs::path live = dir_ / "taskwren.db";
  const fs::path snap = dir_ / "snapshot.db";

  std::atomic<bool> stop{false};
  // Workers also give up after a hard limit, so a gate that starves the
  // writer makes this fail (too few swaps) instead of hanging.
  const auto hard_limit = std::chrono::steady_clock::now() + 6s;
  std::atomic<int> errors{0};
  std::atomic<int64_t> ops{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < hard_limit; ++i) {
        auto lease = DB();
        if (!lease) {
          ++errors;
          continue;
        }
        Status st;
        if (i % 3 == 2) {
          auto n = (*lease)->Model<models::OrderItem>().Where("user_id = ?", "u").Count();
          if (!n) st = std::unexpected(n.error());
        } else {
          st = (*lease)->Transaction([&](orm::Tx& tx) -> Status {
            models::OrderItem item;
            item.Id = fmt::format("t{}-{}", t, i % 50);
            item.Num = i;
            item.ItemType = "NOT_DONE";
            item.UserId = "u";
            if (auto s = tx.Save(item); !s) return s;
            models::Mission m;
            m.MissionId = item.Id;
            m.UserId = "u";
            return tx.Save(m);
          });
        }
        if (!st) {
          ++errors;
          ADD_FAILURE() << st.error().message();
        }
        ++ops;
      }
    });
  }

  int swaps = 0;
  std::string logged = CaptureStderrOf([&] {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ex = Exclusive();
      ASSERT_TRUE(CloseDB().has_value());
      // Every connection is closed: the log was folded back into the file.
      EXPECT_FALSE(fs::exists(dir_ / "taskwren.db-wal"));
      fs::copy_file(live, snap, fs::copy_options::overwrite_existing);
      fs::rename(snap, live);
      auto db = InitDB(dir_.string());
      ASSERT_TRUE(db.has_value()) << db.error().message();
      ex.Release();
      ++swaps;
      std::this_thread::sleep_for(20ms);
    }
  });
  stop = true;
  for (auto& w : workers) w.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(swaps, 5);
  EXPECT_GT(ops.load(), 100);
  EXPECT_THAT(logged, Not(HasSubstr("重新初始化")));  // nobody reopened by themselves
  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*lease)->RawScalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

}  // namespace
}  // namespace taskwren::db
