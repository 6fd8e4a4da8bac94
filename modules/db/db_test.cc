#include "modules/db/db.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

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
    if (mode(f) >= 0) ASSERT_EQ(::chmod(Path(f).c_str(), 0644), 0) << f;
  }
  CaptureStderrOf([&] { Init(dir_); });
  for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) {
    if (mode(f) >= 0) EXPECT_EQ(mode(f), 0600) << f;
  }
  // A separate handle on a new file, too.
  auto other = OpenDB(Path("other.db"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(mode("other.db"), 0600);
  EXPECT_TRUE(other->Close().has_value());
  ::umask(old_mask);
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
