// Maintenance routes called without an identity: each is refused before it
// writes anything, so anonymous calls cannot fill the disk with copies of
// the database, while a user beside them goes on syncing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

namespace fs = std::filesystem;

TEST(ManageIdentityE2E, AnonymousCallsWriteNoFile) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const int port = s.port();
  const std::string backups = s.dbpath() + "backups";

  std::atomic<bool> stop{false};
  std::atomic<int> bystander_ok{0}, bystander_failed{0};
  // Runs one user's syncs on a second thread for as long as the anonymous calls go on, counting
  // each answer as 200 or not, so the test can show that refusals do not block or break a user who
  // does send an identity.
  std::thread bystander([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Each loop uploads a new mission id (b0, b1, …), so every sync writes a new row rather than
      // repeating one update.
      Request req{"POST", "/sync", {{"X-Zt-User-Id", "alice"}, {"X-Zt-Device-Id", "phone-1"}},
                  R"({"diff":{"update":[{"missionId":"b)" + std::to_string(i) +
                      R"(","missionTitle":"t","modifyAt":"2024-01-01T00:00:00+08:00"}]}})"};
      req.headers.push_back({"Content-Type", "application/json"});
      (Send(port, req).status == 200 ? bystander_ok : bystander_failed)++;
    }
  });

  struct Call {
    const char* target;
    int status;
    const char* body;
  };
  // The expected status is 400 for clear-my-data and claim-empty-user-id-data and 401 for the
  // other four routes; every route answers with the same message body.
  const Call calls[] = {
      {"/manage/clear-my-data", 400, R"({"message":"未提供用户ID","success":false})"},
      {"/manage/backup-db", 401, R"({"message":"未提供用户ID","success":false})"},
      {"/manage/restore-db", 401, R"({"message":"未提供用户ID","success":false})"},
      {"/manage/delete-backup-db", 401, R"({"message":"未提供用户ID","success":false})"},
      {"/manage/claim-empty-user-id-data", 400, R"({"message":"未提供用户ID","success":false})"},
      {"/manage/clear-mismatched-data", 401, R"({"message":"未提供用户ID","success":false})"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const Call& c : calls) {
      // The request has no identity headers, but its body names a backup path and a mission id, so
      // each route has arguments it would act on if it ran past the identity check. Five rounds
      // repeat every call.
      Response r = Send(port, {"POST", c.target, {}, R"({"backup_path":"x","mission_ids":["m"]})"});
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  stop = true;
  bystander.join();

  std::vector<std::string> files;
  std::error_code ec;
  // With an error code, a backups directory that was never created gives an empty loop rather than
  // an exception. It counts as no file written.
  for (const auto& e : fs::directory_iterator(backups, ec)) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ::testing::IsEmpty()) << "an anonymous call wrote a backup";
  // Both counts are read after the join, so they hold every answer the bystander got.
  EXPECT_GT(bystander_ok.load(), 0);
  EXPECT_EQ(bystander_failed.load(), 0);
}

}  // namespace
}  // namespace taskwren::e2e
