// Backups, restores, clear-my-data, syncs and a start when the disk is
// nearly full or the temporary directory is unusable: a failure is answered
// as one, and no acknowledged change is lost.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Zt-User-Id", "alice"},
                                                                  {"X-Zt-Device-Id", "phone-1"}};

std::string Path(const std::string& p) { return R"({"backup_path":")" + p + R"("})"; }

// Missions first..first+n-1 of alice, each with a title of `title_bytes`,
// acknowledged by /sync in batches.
void SyncMissions(int port, int first, int n, size_t title_bytes) {
  const std::string title(title_bytes, 'x');
  for (int done = 0; done < n;) {
    std::string body = R"({"diff":{"update":[)";
    for (int k = 0; k < 25 && done < n; ++k, ++done) {
      if (k) body += ',';
      body += R"({"missionId":"m)" + std::to_string(first + done) + R"(","missionTitle":")" + title +
              R"(","modifyAt":"2024-01-01T00:00:00+08:00"})";
    }
    body += "]}}";
    Request req{"POST", "/sync", kAlice, body};
    req.headers.push_back({"Content-Type", "application/json"});
    Response r = Send(port, req, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 200) << r.body;
  }
}

// The harness's small disk holding the server's data directory.
class FilledDisk : public SmallDisk {
 public:
  using SmallDisk::SmallDisk;
  std::string db() const { return dir() + "/db"; }
};

// Files in backups/ that are empty: what a failed copy leaves.
std::vector<std::string> EmptyFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.file_size() == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

// A tool that keeps the database open (the sqlite3 shell, idle), as a user
// inspecting the file does: the service's close then folds nothing in.
class ToolHoldingTheFile {
 public:
  explicit ToolHoldingTheFile(const std::string& db) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("sqlite3", "sqlite3", "-cmd", "SELECT COUNT(*) FROM missions;", db.c_str(), ".shell sleep 60",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the tool has the file open.
    for (int i = 0; i < 200 && !Holds(db); ++i) ::usleep(50 * 1000);
  }
  ~ToolHoldingTheFile() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Holds(const std::string& db) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec).string() == db + "-shm") return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Alice's missions in a database file, or why they cannot be counted.
std::string Count(const std::string& db) {
  try {
    return Sqlite(db, "SELECT COUNT(*) FROM missions WHERE user_id = 'alice'");
  } catch (const std::exception& e) {
    return e.what();
  }
}

// 20 missions, a backup of them, then 300 missions of 4 KB still in the
// -wal; the disk is filled until only the backup's size and 64 KB are
// free. A restore or a clear then either succeeds with a safety backup that
// holds all 320 missions, or fails as a failed safety backup and keeps
// them; after a restart every acknowledged mission is still in a file.
TEST(ManageDiskE2E, NearlyFullDiskLosesNothingAcknowledged) {
  struct Case {
    const char* name;
    std::function<Request(const std::string& b0)> request;
    bool tool_holds_file;
    std::string failure_start;  // the answer's message on failure
    std::string safety_prefix;
  };
  const Case cases[] = {
      {"restore", [](const std::string& b0) { return Request{"POST", "/manage/restore-db", kAlice, Path(b0)}; },
       false, R"({"message":"备份当前数据库失败: 执行检查点操作失败: )", "backup_before_restore_"},
      {"clear-my-data beside a tool",
       [](const std::string&) { return Request{"POST", "/manage/clear-my-data", kAlice, ""}; }, true,
       R"({"message":"执行检查点操作失败: )", "backup_before_clear_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilledDisk disk(8u << 20);
    if (!disk.ok()) GTEST_SKIP() << "skipped: " << disk.why();
    const std::string db = disk.db() + "/taskwren.db";
    {
      Server s(ServerOptions{.dir = disk.dir()});
      ASSERT_TRUE(s.WaitReady()) << s.Stderr();
      SyncMissions(s.port(), 0, 20, 100);
      Response made = Send(s.port(), {"POST", "/manage/backup-db", kAlice, ""});
      ASSERT_EQ(made.status, 200) << made.body;
      const std::string b0 = StringMember(made.body, "backup_file");
      SyncMissions(s.port(), 20, 300, 4096);
      ASSERT_TRUE(fs::exists(db + "-wal"));
      ASSERT_GT(fs::file_size(db + "-wal"), 1u << 20) << "the new missions are in the -wal";
      std::optional<ToolHoldingTheFile> tool;
      if (c.tool_holds_file) {
        tool.emplace(db);
        ASSERT_TRUE(tool->Holds(db));
      }
      disk.FillUntil(static_cast<int64_t>(fs::file_size(b0)) + 64 * 1024);

      Response r = Send(s.port(), c.request(b0), std::chrono::seconds(60));
      tool.reset();
      if (r.status == 200) {
        // Then the safety backup is complete: it opens with every mission.
        const std::string safety = StringMember(r.body, "backup_file");
        EXPECT_THAT(safety, HasSubstr(c.safety_prefix));
        EXPECT_EQ(Count(safety), "320\n") << r.body;
      } else {
        EXPECT_EQ(r.status, 500);
        EXPECT_THAT(r.body, StartsWith(c.failure_start));
        EXPECT_THAT(r.body, HasSubstr("no space left on device"));
      }
      EXPECT_THAT(EmptyFilesIn(disk.db() + "/backups"), ::testing::IsEmpty());
      s.Stop();
      disk.Unfill();
      // What the answer promised is what a restart finds.
      if (r.status != 200) {
        EXPECT_EQ(Count(db), "320\n") << s.Stderr();
        EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok\n");
      }
    }
    Server again(ServerOptions{.dir = disk.dir()});
    ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  }
}

// TMPDIR naming a missing directory: every route answers in JSON, the
// backup is made, the list still lists, and nothing is deleted or replaced
// behind a safety backup that could not be checked.
TEST(ManageDiskE2E, MissingTemporaryDirectory) {
  const std::string gone = MakeTempDir("taskwren_gone");
  fs::remove_all(gone);
  Server s(ServerOptions{.env = {{"TMPDIR", gone}}});
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const int port = s.port();
  const std::string db = s.dbpath() + "taskwren.db";
  SyncMissions(port, 0, 5, 10);

  Response made = Send(port, {"POST", "/manage/backup-db", kAlice, ""});
  EXPECT_EQ(made.status, 200) << made.body;
  const std::string backup = StringMember(made.body, "backup_file");
  EXPECT_TRUE(fs::exists(backup)) << made.body;

  struct Case {
    const char* name;
    Request request;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {"list", {"GET", "/manage/backup-db-list", kAlice, ""}, 200, R"({"backups":[{"mission_count":0,)"},
      {"clear-my-data", {"POST", "/manage/clear-my-data", kAlice, ""}, 500, R"({"message":"创建临时目录失败: )"},
      {"restore", {"POST", "/manage/restore-db", kAlice, Path(backup)}, 500,
       R"({"message":"备份当前数据库失败: 创建临时目录失败: )"},
  };
  for (const Case& c : cases) {
    Response r = Send(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, StartsWith(c.body_start)) << c.name;
    if (std::string(c.name) == "list") {
      EXPECT_THAT(r.body, HasSubstr(R"("mission_count_error":"创建临时目录失败: )"));
    }
    EXPECT_EQ(Count(db), "5\n") << c.name << ": nothing deleted or replaced";
  }
  // The restore's look into the backup was skipped, and the restore went on
  // to its safety backup.
  const std::string err = s.Stderr();
  const size_t look = err.find("验证备份文件中的数据...");
  ASSERT_NE(look, std::string::npos);
  EXPECT_NE(err.find("当前数据库文件路径: ", look), std::string::npos);
  SyncMissions(port, 5, 1, 10);
  EXPECT_EQ(Count(db), "6\n") << "the service goes on";
}

// Syncs of new missions with their order items, every other one done, until
// the disk is full and after: each answer is 200 or 500, and after a restart
// every mission a 200 acknowledged is in the file, a done one with its
// completion time.
TEST(ManageDiskE2E, SyncsOnAFullDiskKeepWhatTheyAcknowledged) {
  FilledDisk disk(8u << 20);
  if (!disk.ok()) GTEST_SKIP() << "skipped: " << disk.why();
  const std::string db = disk.db() + "/taskwren.db";
  std::vector<std::string> acknowledged, acknowledged_done;
  int refused = 0;
  {
    Server s(ServerOptions{.dir = disk.dir()});
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    SyncMissions(s.port(), 0, 5, 100);
    disk.FillUntil(512 * 1024);
    const std::string title(2048, 't');
    for (int round = 0; round < 40 && refused < 3; ++round) {
      std::string missions, items;
      std::vector<std::string> ids, done;
      for (int k = 0; k < 10; ++k) {
        const std::string id = "f" + std::to_string(round) + "_" + std::to_string(k);
        const bool is_done = k % 2 == 0;
        if (k) missions += ',', items += ',';
        missions += R"({"missionId":")" + id + R"(","missionTitle":")" + title +
                    R"(","modifyAt":"2024-01-01T00:00:00+08:00"})";
        items += R"({"id":")" + id + R"(","parent":"","deleted":false,"num":)" + std::to_string(k + 1) +
                 R"(,"itemType":")" + (is_done ? "DONE" : "NOT_DONE") + R"("})";
        ids.push_back(id);
        if (is_done) done.push_back(id);
      }
      Request req{"POST", "/sync", kAlice,
                  R"({"diff":{"update":[)" + missions + R"(],"orderInfo":{"order":[)" + items +
                      R"(],"modifyAt":"2030-01-01T00:00:00+08:00"}}})"};
      req.headers.push_back({"Content-Type", "application/json"});
      Response r = Send(s.port(), req, std::chrono::seconds(60));
      ASSERT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
      if (r.status == 500) {
        ++refused;
        continue;
      }
      acknowledged.insert(acknowledged.end(), ids.begin(), ids.end());
      acknowledged_done.insert(acknowledged_done.end(), done.begin(), done.end());
    }
    s.Stop();
  }
  ASSERT_GT(refused, 0) << "the disk never filled";
  disk.Unfill();
  Server again(ServerOptions{.dir = disk.dir()});
  ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  again.Stop();
  auto in_list = [](const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "'" : ",'") + id + "'";
    return list;
  };
  if (!acknowledged.empty()) {
    EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM missions WHERE mission_id IN (" + in_list(acknowledged) + ")"),
              std::to_string(acknowledged.size()) + "\n");
    EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM missions WHERE completed_at IS NOT NULL AND mission_id IN (" +
                             in_list(acknowledged_done) + ")"),
              std::to_string(acknowledged_done.size()) + "\n");
  }
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok\n");
}

// A start after a kill -9 on a full disk, with nothing to migrate, writes
// nothing: it serves what is stored, answers writes 500, says the disk is
// full, and takes writes again once there is room, without a restart.
TEST(ManageDiskE2E, AStartAfterAKillOnAFullDiskServesWhatIsStored) {
  FilledDisk disk(16u << 20);
  if (!disk.ok()) GTEST_SKIP() << "skipped: " << disk.why();
  // The data directory on the small disk, the logs off it.
  const std::string dir = MakeTempDir();
  fs::create_directory_symlink(disk.dir(), dir + "/db");
  {
    Server s(ServerOptions{.dir = dir});
    ASSERT_TRUE(s.WaitReady()) << s.Stderr();
    // A user first seen by this run, and their settings.
    SyncMissions(s.port(), 0, 5, 10);
    ASSERT_EQ(s.PostJSON("/config", R"({"fontSize":18})", kAlice).status, 200);
    ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
    s.Stop();
  }
  ASSERT_TRUE(fs::exists(disk.dir() + "/taskwren.db-wal")) << "nothing was left to recover";
  disk.FillUntil(0);
  ASSERT_LT(SmallDisk::Free(disk.dir()), 4096);

  Server s(ServerOptions{.dir = dir});
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  Request cover{"POST", "/sync", {{"X-Zt-User-Id", "alice"}, {"X-Zt-Device-Id", "tablet-2"}}, "{}"};
  cover.headers.push_back({"Content-Type", "application/json"});
  Response read = Send(s.port(), cover, std::chrono::seconds(60));
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
  for (int i = 0; i < 5; ++i) EXPECT_THAT(read.body, HasSubstr("\"missionId\":\"m" + std::to_string(i) + "\""));
  EXPECT_THAT(s.Get("/config", kAlice).body, HasSubstr(R"("fontSize":18)"));

  Request write{"POST", "/sync", kAlice,
                R"({"diff":{"update":[{"missionId":"no-room","missionTitle":"t",)"
                R"("modifyAt":"2024-01-01T00:00:00+08:00"}]}})"};
  write.headers.push_back({"Content-Type", "application/json"});
  Response refused = Send(s.port(), write, std::chrono::seconds(60));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr(R"("Code":13,)"));
  EXPECT_THAT(s.Stderr(), HasSubstr("is full: what is stored is served"));

  disk.Unfill();
  SyncMissions(s.port(), 5, 1, 10);
  s.Stop();
  if (std::getenv("TASKWREN_KEEP_E2E") == nullptr) fs::remove_all(dir);
}

}  // namespace
}  // namespace taskwren::e2e
