// Deadline reminders and the member list of the running service against a
// fake platform: the gateway on the Unix socket of a temporary run
// directory and one device on loopback, both over mutual TLS with
// certificates made here.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/fakes/platform/fake_platform.h"
#include "tests/fakes/platform/test_pki.h"

namespace taskwren::e2e {
namespace {

using namespace std::chrono_literals;

// Adds eight hours to the epoch before formatting with gmtime_r, so the UTC fields read as
// Shanghai wall time and the fixed "+08:00" suffix is correct; epoch 0 gives
// "1970-01-01T08:00:00+08:00".
std::string RFC3339Now() {
  std::time_t t = std::time(nullptr) + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+08:00", &tm);
  return buf;
}

// Every test gets a new run directory, certificate set, gateway and device. The server is left to
// the test so each test can choose which platform directory it reads.
class PlatformE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway's socket path lies inside run_dir_, so the directory is made and written before
    // the gateway starts. A fatal assertion here makes gtest skip the test body.
    run_dir_ = fakes::MakeTempDir("taskwren_run");
    auto pki = fakes::MakeTestPKI();
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    ASSERT_TRUE(fakes::WriteRunDir(pki_, run_dir_));
    auto gw = fakes::FakeGateway::Start("unix:" + run_dir_ + "/sys/nbk-apis.socket",
                                        fakes::MutualTlsServerCredentials(pki_));
    ASSERT_TRUE(gw) << gw.error().message();
    gateway_ = std::move(*gw);
    auto dev = fakes::FakeDevice::Start(pki_);
    ASSERT_TRUE(dev) << dev.error().message();
    device_ = std::move(*dev);
  }
  // The server is released before the directory tree it was pointed at is removed.
  void TearDown() override {
    server_.reset();
    fakes::RemoveTree(run_dir_);
  }

  // ASSERT_TRUE inside a void helper only returns from the helper, so the calling test keeps
  // running after a failed start.
  void StartServer(const std::string& platform_dir) {
    ServerOptions o;
    o.env = {{"TZ", "Asia/Shanghai"}, {"TASKWREN_PLATFORM_DIR", platform_dir}};
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
  }

  std::string run_dir_;
  fakes::TestPKI pki_;
  std::unique_ptr<fakes::FakeGateway> gateway_;
  std::unique_ptr<fakes::FakeDevice> device_;
  std::unique_ptr<Server> server_;
};

TEST_F(PlatformE2E, ADueMissionIsNotifiedOnceOnTheOnlineDevice) {
  // Two devices for u1: the fake device's real URL, and a loopback port-1 entry marked with false.
  // The attempt row later expects online_device_count 1, so only the first counts.
  gateway_->SetDevices("u1", {fakes::OnlineDevice(device_->URL()), fakes::OnlineDevice("https://127.0.0.1:1", false)});
  StartServer(run_dir_);

  // Ten seconds in the past, so the first scan already finds the mission due.
  const int64_t deadline = static_cast<int64_t>(std::time(nullptr)) - 10;
  // One updated mission plus a NOT_DONE order item for it. Both modifyAt stamps are the current
  // Shanghai time.
  const std::string body = std::string(R"({"diff":{"update":[{"missionId":"m-due-1","missionTitle":"交水电费",)") +
                           R"("missionDeadlineAt":)" + std::to_string(deadline) + R"(,"modifyAt":")" + RFC3339Now() +
                           R"("}],"orderInfo":{"order":[{"id":"m-due-1","parent":"","deleted":false,"num":1000000,)" +
                           R"("itemType":"NOT_DONE"}],"modifyAt":")" + RFC3339Now() + R"("}}})";
  Response r = server_->PostJSON("/sync", body,
                                 {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}, {"X-Zt-Timezone", "Asia/Shanghai"}});
  ASSERT_EQ(r.status, 200) << r.body;

  // Scans run every 15 s; the deadline stays in the 60 s window for four.
  ASSERT_TRUE(device_->WaitForNotifications(1, 40s)) << server_->Stderr();
  auto got = device_->Notifications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "雾狸清单");
  EXPECT_EQ(got[0].body, "交水电费");
  EXPECT_TRUE(got[0].has_deeplink);
  EXPECT_EQ(got[0].deeplink, "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3Dm-due-1");
  EXPECT_FALSE(got[0].token.empty());
  EXPECT_EQ(device_->RejectedTokenRequests(), 0u);

  // Polls up to 50 × 100 ms = 5 s for the attempt row: one online device, one success, no failure.
  // Sqlite joins columns with '|' and ends rows with '\n', and coalesce turns a NULL error into an
  // empty last column.
  const std::string db = server_->dbpath() + "taskwren.db";
  std::string row;
  for (int i = 0; i < 50; ++i) {
    row = Sqlite(db,
                 "SELECT user_id, mission_id, deadline_at, online_device_count, success_count, failure_count, "
                 "coalesce(error_message, '') FROM mission_reminder_attempts");
    if (row.find("|1|1|0|") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(row, "u1|m-due-1|" + std::to_string(deadline) + "|1|1|0|\n");

  // The next scan finds the deadline still in its window and skips it.
  std::this_thread::sleep_for(16s);
  EXPECT_EQ(device_->Notifications().size(), 1u);
  EXPECT_EQ(gateway_->ListedUsers().size(), 1u);
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM mission_reminder_attempts"), "1\n");
}

// The members list keeps the gateway's order (u2 before u1), uses the uid as nickname and leaves
// avatar empty. Two GETs give two ListUIDs calls, so each request asks the gateway again.
TEST_F(PlatformE2E, MembersAreThePlatformsUsersInOrder) {
  gateway_->SetUsers({"u2", "u1"});
  StartServer(run_dir_);
  Response r = server_->Get("/members");
  ASSERT_EQ(r.status, 200) << r.body << server_->Stderr();
  EXPECT_EQ(r.body, R"([{"uid":"u2","nickname":"u2","avatar":""},{"uid":"u1","nickname":"u1","avatar":""}])");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  gateway_->SetUsers({});
  EXPECT_EQ(server_->Get("/members").body, "[]");
  EXPECT_EQ(gateway_->ListUIDsCalls(), 2u);
}

// The platform directory has no certificates. Both requests fail the same way, and the gateway is
// never called.
TEST_F(PlatformE2E, MembersWithoutCertificatesAnswer500WithAnEmptyBody) {
  const std::string empty = fakes::MakeTempDir("taskwren_run_empty");
  StartServer(empty);
  for (int i = 0; i < 2; ++i) {
    Response r = server_->Get("/members");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
  // The creation error is printed with the request's access-log line.
  std::string out;
  // The access-log line can appear after the response, so stdout is polled for up to 50 × 50 ms.
  for (int i = 0; i < 50 && out.find("Error #01: open ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out = server_->Stdout();
  }
  EXPECT_NE(out.find("\"/members\"\nError #01: open " + empty + "/certs/app.crt: no such file or directory"),
            std::string::npos)
      << out;
  EXPECT_EQ(gateway_->ListUIDsCalls(), 0u);
  // TearDown removes only run_dir_, so this test removes its own directory.
  fakes::RemoveTree(empty);
}

}  // namespace
}  // namespace taskwren::e2e
