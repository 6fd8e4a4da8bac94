// Read locks kept from one reader to the next: whatever else needs a read
// mark, in this process or another, finds it as the readers left it, and
// every read still sees every commit before it.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/orm/test_fixture.h"
#include "tests/e2e/harness.h"

namespace taskwren::orm::testing {
namespace {

class ReadMarkTest : public OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    path_ = dir_ + "/test.db";
    AddRows(20);
  }
  void TearDown() override {
    for (sqlite3* c : open_) sqlite3_close(c);
    OrmTest::TearDown();
  }

  sqlite3* Connect(int busy_ms = 0) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    if (busy_ms > 0) sqlite3_busy_timeout(c, busy_ms);
    open_.push_back(c);
    return c;
  }
  void Disconnect(sqlite3* c) {
    std::erase(open_, c);
    ASSERT_EQ(sqlite3_close(c), SQLITE_OK);
  }
  // The first row as "a|b|c", or the error.
  static std::string Row(sqlite3* c, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(c);
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) out += '|';
        const auto* t = sqlite3_column_text(st, i);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "";
      }
    } else if (rc != SQLITE_DONE) {
      out = std::string("error: ") + sqlite3_errmsg(c);
    }
    sqlite3_finalize(st);
    return out;
  }
  void AddRows(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(db_.Exec("INSERT INTO notes (user_id, title, created_at, updated_at) VALUES ('u', 'n', '', '')"));
  }
  long WalSize() const {
    struct stat st {};
    return ::stat((path_ + "-wal").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

  std::string path_;
  std::vector<sqlite3*> open_;
};

// The thread that lets go of unclaimed locks cannot always be started (no
// room for its stack): a read then still answers, and no exception leaves
// the engine half way through a call.
TEST(ReadMarkDeathTest, AReadAnswersWhenTheThreadCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the thread is not running yet
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/read_mark_XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        const std::string path = dir + "/test.db";
        e2e::Sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
        // Installs the VFS and opens nothing (a file stands where the
        // directory would be): the thread has not been asked for yet.
        if (DB::Open(path + "/x.db", Options{})) std::_Exit(1);
        // Room for a connection and its read, none for a thread's stack.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit lim{};
        lim.rlim_cur = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (1 << 20));
        lim.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(1);
        try {
          std::thread([] {}).join();
          std::fprintf(stderr, "a thread still starts\n");
          std::_Exit(2);
        } catch (const std::system_error&) {
        }
        sqlite3* c = nullptr;
        if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::_Exit(1);
        int n = -1;
        try {
          sqlite3_stmt* st = nullptr;
          if (sqlite3_prepare_v2(c, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
          sqlite3_finalize(st);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the read threw: %s\n", e.what());
          std::_Exit(4);
        }
        std::fprintf(stderr, "count %d\n", n);
        const bool closed = sqlite3_close(c) == SQLITE_OK;
        std::filesystem::remove_all(dir);
        std::_Exit(closed && n == 2 ? 3 : 5);
      },
      ::testing::ExitedWithCode(3), "count 2");
}

// A checkpoint that restarts the log needs every read mark free at once.
struct InProcessCase {
  const char* name;
  bool checkpoint_on_a_reader;
  bool readers_close;
};

class ReadMarkInProcessTest : public ReadMarkTest, public ::testing::WithParamInterface<InProcessCase> {};

TEST_P(ReadMarkInProcessTest, ACheckpointRightAfterReadsFindsTheMarksFree) {
  const InProcessCase& c = GetParam();
  sqlite3* a = Connect();
  sqlite3* b = Connect();
  for (int round = 0; round < 3; ++round) {
    AddRows(5);
    EXPECT_EQ(Row(a, "SELECT count(*) FROM notes"), std::to_string(25 + 5 * round));
    EXPECT_EQ(Row(b, "SELECT count(*) FROM notes"), std::to_string(25 + 5 * round));
    ASSERT_GT(WalSize(), 0);
    sqlite3* ckpt = c.checkpoint_on_a_reader ? a : Connect();
    if (c.readers_close) {
      if (!c.checkpoint_on_a_reader) Disconnect(a);
      Disconnect(b);
    }
    // No busy handler: a lock still held anywhere in the process says 1.
    EXPECT_EQ(Row(ckpt, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0") << "round " << round;
    EXPECT_EQ(WalSize(), 0);
    if (c.readers_close) {
      if (!c.checkpoint_on_a_reader) a = Connect();
      b = Connect();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadMarkInProcessTest,
                         ::testing::Values(InProcessCase{"OnAnotherConnection", false, false},
                                           InProcessCase{"OnAReader", true, false},
                                           InProcessCase{"AfterTheReadersClosed", false, true},
                                           InProcessCase{"OnAReaderAfterTheOtherClosed", true, true}),
                         [](const auto& info) { return info.param.name; });

// Another process sees no lock that no reader of this one holds: at once
// (its busy handler waiting a moment), and with no waiting once reads stop.
TEST_F(ReadMarkTest, AnotherProcessFindsTheMarksFreeWhenReadsStop) {
  sqlite3* a = Connect();
  sqlite3* b = Connect();
  EXPECT_EQ(Row(a, "SELECT count(*) FROM notes"), "20");
  EXPECT_EQ(Row(b, "SELECT count(*) FROM notes"), "20");
  EXPECT_EQ(e2e::Sqlite(path_, "PRAGMA wal_checkpoint(TRUNCATE);", 1000), "0|0|0\n");
  EXPECT_EQ(WalSize(), 0);

  AddRows(5);
  EXPECT_EQ(Row(a, "SELECT count(*) FROM notes"), "25");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(e2e::Sqlite(path_, "PRAGMA wal_checkpoint(TRUNCATE);", 0), "0|0|0\n");
  EXPECT_EQ(WalSize(), 0);
}

// Reads that never stop still leave another process its moments.
TEST_F(ReadMarkTest, AnotherProcessCheckpointsBesideReadsThatNeverStop) {
  sqlite3* r = Connect(5000);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::string failure;
  std::thread reader([&] {
    while (!stop) {
      if (const std::string n = Row(r, "SELECT count(*) FROM notes"); n.rfind("error", 0) == 0) {
        failure = n;
        return;
      }
      ++reads;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::string out;
  try {
    out = e2e::Sqlite(path_,
                      "INSERT INTO notes (user_id, title, created_at, updated_at) VALUES ('x', 'n', '', '');"
                      "PRAGMA wal_checkpoint(TRUNCATE);",
                      5000);
  } catch (const std::exception& e) {
    out = e.what();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(out, "0|0|0\n");
  EXPECT_EQ(Row(r, "SELECT count(*) FROM notes WHERE user_id = 'x'"), "1");
}

// Readers, writers and checkpoints of many connections at once: each read
// sees every commit that ended before it began, nothing fails but for a busy
// checkpoint, and afterwards no lock is left behind.
TEST_F(ReadMarkTest, ManyConnectionsKeepEveryCommitInSight) {
  constexpr int kThreads = 8;
  std::atomic<long> committed{20};  // counted once its commit has returned
  std::atomic<bool> stop{false};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      sqlite3* c = nullptr;
      auto open = [&] {
        if (sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) failures[t] = "open";
        sqlite3_busy_timeout(c, 5000);
      };
      open();
      while (!stop && failures[t].empty()) {
        const int op = static_cast<int>(rng() % 100);
        if (op < 70) {
          const long before = committed.load();
          const std::string n = Row(c, "SELECT count(*) FROM notes");
          if (n.rfind("error", 0) == 0 || std::stol(n) < before)
            failures[t] = "read " + n + " after " + std::to_string(before) + " commits";
        } else if (op < 90) {
          const std::string r = Row(c, "BEGIN IMMEDIATE");
          const std::string w = Row(c, "INSERT INTO notes (user_id, title, created_at, updated_at) VALUES ('w', 'n', '', '')");
          const std::string e = Row(c, "COMMIT");
          if (!r.empty() || !w.empty() || !e.empty()) {
            failures[t] = "write: " + r + w + e;
          } else {
            ++committed;
          }
        } else if (op < 95) {
          const std::string k = Row(c, op % 2 == 0 ? "PRAGMA wal_checkpoint(PASSIVE)" : "PRAGMA wal_checkpoint(TRUNCATE)");
          if (k.rfind("error", 0) == 0) failures[t] = "checkpoint " + k;
        } else {
          sqlite3_close(c);
          open();
        }
      }
      sqlite3_close(c);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  stop = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  sqlite3* c = Connect();
  EXPECT_EQ(Row(c, "SELECT count(*) FROM notes"), std::to_string(committed.load()));
  EXPECT_EQ(Row(c, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  EXPECT_EQ(e2e::Sqlite(path_, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA integrity_check;", 0), "0|0|0\nok\n");
}

}  // namespace
}  // namespace taskwren::orm::testing
