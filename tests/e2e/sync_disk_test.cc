// An exchange on a disk without room for it: refused as a whole. What it
// would have written, missions, order items and completion times, is in
// the file entirely or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

using ::testing::HasSubstr;

// A first sync of alice's: n new missions with contents of `content_bytes`,
// each with its order item, every other item done.
Response FirstSync(int port, const std::string& prefix, int n, size_t content_bytes) {
  const std::string content(content_bytes, 'c');
  std::string missions, items;
  for (int k = 0; k < n; ++k) {
    const std::string id = prefix + std::to_string(k);
    if (k) missions += ',', items += ',';
    missions += R"({"missionId":")" + id + R"(","missionTitle":"t )" + id + R"(","missionContent":")" + content +
                R"(","modifyAt":"2024-01-01T00:00:00+08:00"})";
    items += R"({"id":")" + id + R"(","parent":"","deleted":false,"num":)" + std::to_string(k + 1) +
             R"(,"itemType":")" + (k % 2 == 0 ? "DONE" : "NOT_DONE") + R"("})";
  }
  Request req{"POST",
              "/sync",
              {{"X-Zt-User-Id", "alice"}, {"X-Zt-Device-Id", "phone-1"}, {"Content-Type", "application/json"}},
              R"({"diff":{"update":[)" + missions + R"(],"orderInfo":{"order":[)" + items +
                  R"(],"modifyAt":"2030-01-01T00:00:00+08:00"}}})"};
  return Send(port, req, std::chrono::seconds(120));
}

// Another device's cover sync: everything alice has.
Response Cover(int port) {
  Request req{"POST",
              "/sync",
              {{"X-Zt-User-Id", "alice"}, {"X-Zt-Device-Id", "tablet-2"}, {"Content-Type", "application/json"}},
              "{}"};
  return Send(port, req, std::chrono::seconds(60));
}

int64_t Free(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return -1;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// About 28 MB of missions with about 20 MB free: 500, and neither table
// holds a row of it, so a cover sync finds no order item without its
// mission. A smaller first sync then answers 200 with all of its rows.
TEST(SyncDiskE2E, AnExchangeWithoutRoomWritesNothing) {
  SmallDisk disk(21u << 20);
  if (!disk.ok()) GTEST_SKIP() << "skipped: " << disk.why();
  Server s(ServerOptions{.dir = disk.dir()});
  ASSERT_TRUE(s.WaitReady()) << s.Stderr();
  const std::string db = s.dbpath() + "taskwren.db";
  const int64_t free = Free(disk.dir());
  ASSERT_GT(free, 18 << 20);
  ASSERT_LT(free, 21 << 20);

  Response big = FirstSync(s.port(), "big", 3000, 10 * 1024);
  ASSERT_EQ(big.status, 500) << big.body.substr(0, 300);
  EXPECT_THAT(big.body, HasSubstr("\"Code\":13"));

  Response cover = Cover(s.port());
  ASSERT_EQ(cover.status, 200) << cover.body.substr(0, 300);
  EXPECT_EQ(Count(cover.body, "\"missionId\":\"big"), 0u);
  EXPECT_EQ(Count(cover.body, "\"id\":\"big"), 0u);
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM missions"), "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM order_items"), "0\n");

  Response small = FirstSync(s.port(), "small", 300, 10 * 1024);
  ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM missions WHERE user_id = 'alice'"), "300\n");
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM order_items WHERE user_id = 'alice'"), "300\n");
  EXPECT_EQ(Sqlite(db, "SELECT COUNT(*) FROM missions WHERE completed_at IS NOT NULL"), "150\n");
  cover = Cover(s.port());
  ASSERT_EQ(cover.status, 200);
  EXPECT_EQ(Count(cover.body, "\"missionId\":\"small"), 300u);
  EXPECT_EQ(Count(cover.body, "\"id\":\"small"), 300u);
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace taskwren::e2e
