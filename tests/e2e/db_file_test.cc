// The database file touched while the service runs: deleted, replaced by
// another database, made read-only and writable again (with a backup in
// between or not), and the -wal after one large exchange. Every change the
// service answered 200 for must be in the file at the path when it stops,
// and the next start must work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Zt-User-Id", "alice"},
                                                                  {"X-Zt-Device-Id", "phone-1"}};

std::string MissionJSON(const std::string& id, const std::string& content) {
  return R"({"missionId":")" + id + R"(","missionTitle":"t","missionContent":")" + content +
         R"(","modifyAt":"2024-01-01T00:00:00+08:00"})";
}

Response Sync(int port, const std::vector<std::string>& missions, const std::string& user = "alice") {
  std::string body = R"({"diff":{"update":[)";
  for (size_t i = 0; i < missions.size(); ++i) body += (i ? "," : "") + missions[i];
  body += "]}}";
  Request req{"POST", "/sync", {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", "phone-1"}}, body};
  req.headers.push_back({"Content-Type", "application/json"});
  return Send(port, req, std::chrono::seconds(60));
}

Response SyncOne(int port, const std::string& id, const std::string& user = "alice") {
  return Sync(port, {MissionJSON(id, "c")}, user);
}

// The ids of a user's missions in the file (read with the sqlite3 tool).
std::set<std::string> MissionIds(const std::string& db, const std::string& user = "alice") {
  std::set<std::string> out;
  std::istringstream in(Sqlite(db, "SELECT mission_id FROM missions WHERE user_id = '" + user + "'"));
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Deleted, moved away or replaced while serving ------------------------------

struct Touch {
  const char* name;
  // Done to the database directory while the server runs; `other` is a
  // complete copy of the database taken after the "before" missions.
  std::function<void(const std::string& dbdir, const std::string& other)> act;
  bool before_kept;  // the "before" missions are in the file at the end
  bool ask_backup;   // a backup right after the touch
};

void Remove(const std::string& p) { fs::remove(p); }

const Touch kTouches[] = {
    {"RemoveAllThree",
     [](const std::string& d, const std::string&) {
       for (const char* f : {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}) Remove(d + f);
     },
     false, false},
    {"RemoveOnlyTheMainFile", [](const std::string& d, const std::string&) { Remove(d + "taskwren.db"); }, false,
     true},
    {"AnotherDatabaseMovedOverIt",
     [](const std::string& d, const std::string& other) { fs::rename(other, d + "taskwren.db"); }, true, true},
};

class TouchedFileE2E : public ::testing::TestWithParam<Touch> {};

TEST_P(TouchedFileE2E, NothingAcknowledgedIsLostAndTheNextStartWorks) {
  const Touch& t = GetParam();
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string dbdir = s.dbpath();
  const std::string db = dbdir + "taskwren.db";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SyncOne(s.port(), "before" + std::to_string(i)).status, 200);
  const std::string other = s.dir() + "/other.db";
  Sqlite(db, "VACUUM INTO '" + other + "'");
  // Left in the -wal: no checkpoint has run.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SyncOne(s.port(), "between" + std::to_string(i)).status, 200);

  t.act(dbdir, other);

  if (t.ask_backup) {
    Response b = Send(s.port(), {"POST", "/manage/backup-db", kAlice, ""});
    if (b.status == 200) {
      const std::string file = StringMember(b.body, "backup_file");
      ASSERT_FALSE(file.empty()) << b.body;
      EXPECT_GT(fs::file_size(file), 0u) << "a backup answered 200 must hold the database";
      EXPECT_EQ(Sqlite(file, "PRAGMA integrity_check"), "ok\n");
    } else {
      EXPECT_EQ(b.status, 500) << b.body;
    }
  }

  std::vector<std::string> acked;
  std::vector<int> statuses;
  for (int i = 0; i < 15; ++i) {
    const std::string id = "after" + std::to_string(i);
    Response r = SyncOne(s.port(), id);
    statuses.push_back(r.status);
    if (r.status == 200) acked.push_back(id);
    std::this_thread::sleep_for(20ms);
  }
  // Healed without a restart: the last ones all went through.
  for (size_t i = statuses.size() - 5; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "sync " << i;

  s.Stop();
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok\n");
  const std::set<std::string> ids = MissionIds(db);
  for (const std::string& id : acked) EXPECT_TRUE(ids.contains(id)) << id << " was answered 200 and is lost";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ids.contains("before" + std::to_string(i)), t.before_kept) << i;
    // Only ever in the file that left the path (or its -wal).
    EXPECT_FALSE(ids.contains("between" + std::to_string(i))) << "the old file's -wal was replayed into the new one";
  }

  Server again(ServerOptions{.dir = s.dir()});
  ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  EXPECT_EQ(SyncOne(again.port(), "restarted").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Touches, TouchedFileE2E, ::testing::ValuesIn(kTouches),
                         [](const auto& info) { return std::string(info.param.name); });

// Read-only, then writable again --------------------------------------------
//
// With a backup in between, the file is closed and reopened while it is
// read-only, and SQLite makes the -wal and -shm with the main file's mode.
// Either way, writes go through again within a few seconds of the file
// becoming writable, without a restart.

// The server runs as nobody, on a data directory of its own: file modes
// bind it (root would ignore them).
class ReadOnlyFileBase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!RunnableAs(kNobodyUid, kNobodyGid, &why)) GTEST_SKIP() << why;
    dir_ = MakeTempDir();
    fs::create_directories(dir_ + "/db");
    fs::create_directories(dir_ + "/static");
    GiveTo(dir_, kNobodyUid, kNobodyGid);
  }
  void TearDown() override {
    if (!dir_.empty() && std::getenv("TASKWREN_KEEP_E2E") == nullptr) fs::remove_all(dir_);
  }
  ServerOptions AsNobody() const { return ServerOptions{.dir = dir_, .run_as_uid = kNobodyUid, .run_as_gid = kNobodyGid}; }
  std::string dir_;
};

class ReadOnlyFileE2E : public ReadOnlyFileBase, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadOnlyFileE2E, WritesSucceedAgainOnceTheFileIsWritable) {
  const bool backup_between = GetParam();
  {
    Server s(AsNobody());
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    const std::string db = s.dbpath() + "taskwren.db";
    std::vector<std::string> acked;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(SyncOne(s.port(), "w" + std::to_string(i)).status, 200);
      acked.push_back("w" + std::to_string(i));
    }

    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    // Syncs of several users at once (one user's syncs take turns) make the
    // pool open connections while the file cannot be opened for writing.
    std::atomic<int> readonly_failures{0};
    auto several_users = [&](const std::string& tag, int rounds) {
      for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> clients;
        for (int c = 0; c < 12; ++c) {
          clients.emplace_back([&, c, round] {
            for (int i = 0; i < 4; ++i) {
              Response r = SyncOne(s.port(), tag + std::to_string(round) + "_" + std::to_string(i),
                                   "user" + std::to_string(c));
              if (r.status == 500 && r.body.find(R"("Code":8,)") != std::string::npos) ++readonly_failures;
            }
          });
        }
        for (auto& t : clients) t.join();
      }
    };
    several_users("ro", 5);
    if (backup_between) {
      Response b = Send(s.port(), {"POST", "/manage/backup-db", kAlice, ""});
      ASSERT_EQ(b.status, 200) << b.body;
      several_users("reopened", 2);
    }
    // Without such failures the case was not reached.
    ASSERT_GT(readonly_failures.load(), 0);

    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    if (backup_between) {
      // Put right at the service's next look at its files.
      const auto writable = std::chrono::steady_clock::now();
      bool healed = false;
      for (int i = 0; !healed && std::chrono::steady_clock::now() - writable < 5s; ++i) {
        const std::string id = "healing" + std::to_string(i);
        Response r = SyncOne(s.port(), id);
        if (r.status == 200) {
          acked.push_back(id);
          healed = true;
        } else {
          EXPECT_EQ(r.status, 500) << r.body;
          std::this_thread::sleep_for(100ms);
        }
      }
      ASSERT_TRUE(healed) << "writes still fail 5 s after the file became writable";
    }
    for (int i = 0; i < 10; ++i) {
      const std::string id = "again" + std::to_string(i);
      Response r = SyncOne(s.port(), id);
      EXPECT_EQ(r.status, 200) << "sync " << i << " after the file became writable: " << r.body;
      if (r.status == 200) acked.push_back(id);
    }
    s.Stop();
    const std::set<std::string> ids = MissionIds(db);
    for (const std::string& id : acked) EXPECT_TRUE(ids.contains(id)) << id << " was answered 200 and is lost";
  }
}

INSTANTIATE_TEST_SUITE_P(BackupInBetween, ReadOnlyFileE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithABackup" : "WithoutABackup"; });

// The same with syncs running all along, so that connections of the handle
// the backup opened are in use whenever the service renews its handle: no
// connection opened afterwards may be left with the read-only companions.
class ReadOnlyFileUnderLoadE2E : public ReadOnlyFileBase {};

TEST_F(ReadOnlyFileUnderLoadE2E, EveryWriteSucceedsAgainSoonAfterTheFileIsWritable) {
  {
    Server s(AsNobody());
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    const std::string db = s.dbpath() + "taskwren.db";
    ASSERT_EQ(SyncOne(s.port(), "w0").status, 200);

    struct Outcome {
      std::string user, id, body;
      int status;
      std::chrono::steady_clock::time_point start;
    };
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::vector<std::jthread> load;  // stopped and joined when the case ends, however it ends
    // One user's syncs take turns: several users sync at once.
    constexpr int kUsers = 8;
    for (int c = 0; c < kUsers; ++c) {
      load.emplace_back([&, c](std::stop_token stop) {
        const std::string user = "load" + std::to_string(c);
        for (int i = 0; !stop.stop_requested(); ++i) {
          const std::string id = user + "_" + std::to_string(i);
          const auto start = std::chrono::steady_clock::now();
          Response r = SyncOne(s.port(), id, user);
          std::lock_guard lk(mu);
          outcomes.push_back({user, id, std::move(r.body), r.status, start});
        }
      });
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    std::this_thread::sleep_for(1500ms);
    Response b = Send(s.port(), {"POST", "/manage/backup-db", kAlice, ""});
    EXPECT_EQ(b.status, 200) << b.body;
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    const auto writable = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(9s);
    load.clear();

    int readonly_failures = 0, late = 0, late_failures = 0;
    std::string first_late_failure;
    std::map<std::string, std::vector<std::string>> acked;
    for (const Outcome& o : outcomes) {
      if (o.status == 200) {
        acked[o.user].push_back(o.id);
      } else {
        EXPECT_EQ(o.status, 500) << o.id << ": " << o.body;
        if (o.body.find(R"("Code":8,)") != std::string::npos) ++readonly_failures;
      }
      if (o.start >= writable + 5s) {
        ++late;
        if (o.status != 200 && late_failures++ == 0) first_late_failure = o.body;
      }
    }
    // Without such failures the case was not reached.
    EXPECT_GT(readonly_failures, 0);
    EXPECT_GT(late, 0) << "no sync was made 5 s after the file became writable";
    EXPECT_EQ(late_failures, 0) << "of " << late << " syncs begun 5 s or more after the file became writable; the first: "
                                << first_late_failure;
    s.Stop();
    for (const auto& [user, ids] : acked) {
      const std::set<std::string> stored = MissionIds(db, user);
      for (const std::string& id : ids) EXPECT_TRUE(stored.contains(id)) << id << " was answered 200 and is lost";
    }
  }
}

// The -wal after one large exchange -----------------------------------------

TEST(WalSizeE2E, CutBackToTheBoundAfterALargeExchange) {
  constexpr uintmax_t kBound = 4u << 20;
  SmallDisk disk(48u << 20);
  if (!disk.ok()) std::cout << "[ skipped  ] the small disk: " << disk.why() << "; on a plain directory\n";
  Server s(ServerOptions{.dir = disk.ok() ? disk.dir() : ""});
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string wal = s.dbpath() + "taskwren.db-wal";

  const std::string content(4000, 'x');
  std::vector<std::string> big;
  for (int i = 0; i < 2000; ++i) big.push_back(MissionJSON("big" + std::to_string(i), content));
  ASSERT_EQ(Sync(s.port(), big).status, 200);
  ASSERT_GT(fs::file_size(wal), 2 * kBound) << "the exchange did not grow the -wal";

  for (int i = 0; i < 5; ++i) ASSERT_EQ(SyncOne(s.port(), "small" + std::to_string(i)).status, 200);
  EXPECT_LE(fs::file_size(wal), kBound);
}

}  // namespace
}  // namespace taskwren::e2e
