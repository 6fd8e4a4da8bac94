// Backups, restores and repairs against the real binary, with a client
// syncing beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Identity and device headers that every call in this file makes on alice's behalf.
const std::vector<std::pair<std::string, std::string>> kAlice = {{"X-Zt-User-Id", "alice"},
                                                                  {"X-Zt-Device-Id", "phone-1"}};

// Uploads a single mission with the given id for alice. The 60 second timeout lets a sync wait out
// a backup or restore that holds the database.
Response SyncOne(int port, const std::string& id) {
  Request req{"POST", "/sync", kAlice,
              R"({"diff":{"update":[{"missionId":")" + id +
                  R"(","missionTitle":"t","modifyAt":"2024-01-01T00:00:00+08:00"}]}})"};
  req.headers.push_back({"Content-Type", "application/json"});
  return Send(port, req, std::chrono::seconds(60));
}

// The path is placed in the JSON as it is, so it must need no escaping.
std::string Path(const std::string& p) { return R"({"backup_path":")" + p + R"("})"; }

TEST(ManageE2E, BackupsAndRestoresWhileAClientSyncs) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const int port = s.port();

  std::atomic<bool> stop{false};
  // The client stores i+1 only after sync i answers 200. The main thread reads it just before a
  // backup to learn which missions that backup must contain.
  std::atomic<int64_t> acked{0};  // missions s0..acked-1 were answered 200
  std::mutex mu;
  std::vector<std::string> failures;
  std::thread client([&] {
    for (int64_t i = 0; !stop.load(); ++i) {
      // Every sync uses a new id, s0, s1, …. A failed sync is logged and skipped, and the loop
      // moves to the next id.
      Response r = SyncOne(port, "s" + std::to_string(i));
      if (r.status != 200) {
        std::lock_guard lk(mu);
        failures.push_back(std::to_string(r.status) + " " + r.body);
        continue;
      }
      acked.store(i + 1);
      // A new connection per sync: a short pause keeps the loop from
      // exhausting local ports beside the other tests.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::string last;
  int64_t held = 0;
  // Three backups are taken 1.3 s apart. The 300 ms pause before each lets the client get some
  // syncs acknowledged, and the 1 s pause after lets more syncs land that only later backups hold.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The count is read before the backup is requested. Every mission acknowledged by then must be
    // in the file, even though syncs continue while it is written.
    held = acked.load();
    Response made = Send(port, {"POST", "/manage/backup-db", kAlice, ""});
    ASSERT_EQ(made.status, 200) << made.body;
    last = StringMember(made.body, "backup_file");
    // The backup file is readable and writable by its owner only, which is mode 0600.
    EXPECT_EQ(fs::status(last).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  Response list = s.Get("/manage/backup-db-list", kAlice);
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, StartsWith(R"({"backups":[{"mission_count":)"));
  // The listing is expected to include the newest backup by its full path.
  EXPECT_THAT(list.body, HasSubstr("\"path\":\"" + last + "\""));

  Response restored = Send(port, {"POST", "/manage/restore-db", kAlice, Path(last)});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Restoring first saves the live database to a separate backup_before_restore_ file. That path
  // is deleted again at the end of the test.
  const std::string safety = StringMember(restored.body, "backup_file");
  EXPECT_THAT(safety, HasSubstr("/backups/backup_before_restore_"));
  // The client keeps syncing across the restore and for 300 ms after it, so any sync refused
  // during or after the swap shows up in failures.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  client.join();
  // gtest only evaluates the streamed message when the check fails, so front() is called only on a
  // non-empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();

  // Everything answered before the restored backup began is there.
  const std::string db = s.dbpath() + "taskwren.db";
  // The lambda builds the IN list from held. For held = 3 it gives 's0','s1','s2'. For zero it
  // gives '' so the SQL stays valid and the count is 0.
  const std::string count = Sqlite(db, "SELECT COUNT(*) FROM missions WHERE user_id = 'alice' AND mission_id IN (" +
                                           [&] {
                                             std::string ids;
                                             for (int64_t i = 0; i < held; ++i) {
                                               ids += (i ? ",'s" : "'s") + std::to_string(i) + "'";
                                             }
                                             return ids.empty() ? std::string("''") : ids;
                                           }() +
                                           ")");
  // The compared output ends in a newline, so a count of 3 is compared as "3\n".
  EXPECT_EQ(count, std::to_string(held) + "\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok\n");
  EXPECT_GT(held, 0);
  EXPECT_THAT(s.Stderr(), HasSubstr("数据库恢复成功"));

  // Removing the safety backup by path is expected to leave nothing behind on disk.
  Response deleted = Send(port, {"POST", "/manage/delete-backup-db", kAlice, Path(safety)});
  EXPECT_EQ(deleted.body, R"({"message":"备份文件已删除","success":true})");
  EXPECT_FALSE(fs::exists(safety));
  // The live database file is refused as a restore source, with status 400.
  EXPECT_EQ(Send(port, {"POST", "/manage/restore-db", kAlice, Path(s.dbpath() + "taskwren.db")}).status, 400);
  // A backup without identity headers is refused, with status 401.
  EXPECT_EQ(Send(port, {"POST", "/manage/backup-db", {}, ""}).status, 401);
}

TEST(ManageE2E, RepairRoutes) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  // A real sync first creates alice's data and the tables. The rows that follow are then written
  // beside it directly with SQL.
  ASSERT_EQ(SyncOne(s.port(), "mine").status, 200);
  const std::string db = s.dbpath() + "taskwren.db";
  // The mission 'lost' has an empty user_id. The order item 'orphan' belongs to bob and has an
  // empty parent. Together they give the listing one unowned mission and one mismatched order
  // item.
  Sqlite(db,
         "INSERT INTO missions (mission_id, user_id, mission_title, created_at, updated_at) VALUES "
         "('lost', '', 'x', '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00');"
         "INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) VALUES "
         "('orphan', '', 0, 1, 'NOT_DONE', 'bob', '2024-01-01 00:00:00+08:00', '2024-01-01 00:00:00+08:00');");
  Response listed = s.Get("/manage/empty-user-id-data");
  EXPECT_THAT(listed.body, StartsWith(R"({"data":[{"mission":{"missionId":"lost")"));
  // The mission has no order item of its own, so its entry's order is null.
  EXPECT_THAT(listed.body, HasSubstr(R"("order":null}],"mismatched_count":1,"success":true})"));
  // Claiming moves 'lost' to alice. No order item carries that id, so the message reports one
  // mission and zero order items.
  Response claimed = Send(s.port(), {"POST", "/manage/claim-empty-user-id-data", kAlice, R"({"mission_ids":["lost"]})"});
  EXPECT_EQ(claimed.body, R"({"message":"成功认领 1 个任务和 0 个排序项","success":true})");
  Response cleared = Send(s.port(), {"POST", "/manage/clear-mismatched-data", kAlice, ""});
  EXPECT_EQ(cleared.body, R"({"message":"成功清除 1 个不匹配的排序项","success":true})");
  // Clearing mismatched items marks them deleted by setting deleted_at; the row stays in the
  // table.
  EXPECT_EQ(Sqlite(db, "SELECT deleted_at IS NOT NULL FROM order_items WHERE id = 'orphan'"), "1\n");

  Response mine = Send(s.port(), {"POST", "/manage/clear-my-data", kAlice, ""});
  ASSERT_EQ(mine.status, 200) << mine.body;
  // clear-my-data first writes a backup_before_clear_ file and names it in the reply.
  EXPECT_THAT(StringMember(mine.body, "backup_file"), HasSubstr("/backups/backup_before_clear_"));
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM missions WHERE user_id = 'alice'"), "0\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok\n");
  struct stat st;
  // The backups directory itself is owner-only, mode 0700.
  ASSERT_EQ(::stat((s.dbpath() + "backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A user the service remembers as recorded is recorded again once a restore
// put back a file without their row; clear-my-data leaves the time alone.
TEST(ManageE2E, FirstActiveTimeIsRecordedAgainAfterARestore) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const int port = s.port();
  const std::string db = s.dbpath() + "taskwren.db";
  const std::vector<std::pair<std::string, std::string>> bob = {{"X-Zt-User-Id", "bob"}, {"X-Zt-Device-Id", "d1"}};
  const std::string rows = "SELECT count(*) FROM profile_infos WHERE user_id = 'bob' AND first_active_at IS NOT NULL;";

  // This backup is taken before bob has made any request, so it has no profile row for him.
  Response made = Send(port, {"POST", "/manage/backup-db", kAlice, ""});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string before_bob = StringMember(made.body, "backup_file");

  // bob's first request records his first-active time in one profile_infos row.
  ASSERT_EQ(s.Get("/profile/overview", bob).status, 200);
  ASSERT_EQ(Sqlite(db, rows), "1\n");

  Response cleared = Send(port, {"POST", "/manage/clear-my-data", bob, ""});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  ASSERT_EQ(s.Get("/profile/overview", bob).status, 200);
  // Clearing bob's data does not remove that row, so the count stays at 1.
  EXPECT_EQ(Sqlite(db, rows), "1\n");

  Response restored = Send(port, {"POST", "/manage/restore-db", kAlice, Path(before_bob)});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The restored file lacks bob's row, so the count drops to 0. The next request must record it
  // again.
  ASSERT_EQ(Sqlite(db, rows), "0\n");
  ASSERT_EQ(s.Get("/profile/overview", bob).status, 200);
  EXPECT_EQ(Sqlite(db, rows), "1\n") << "the first-active time is recorded again";
}

}  // namespace
}  // namespace taskwren::e2e
