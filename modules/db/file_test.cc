// The live database file deleted, moved away or replaced while the handle
// is open: the facade notices it at the next leases, reopens the path as a
// first opening would, and no write is reported kept that is not in the file
// at the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/db/db.h"
#include "modules/db/test_util.h"
#include "modules/models/models.h"

namespace taskwren::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::set<std::string> MissionIds(const orm::Session& db) {
  std::set<std::string> out;
  auto rows = db.Raw("SELECT mission_id FROM missions");
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  if (rows) {
    for (const auto& r : rows->rows) out.insert(std::get<std::string>(r[0]));
  }
  return out;
}

Status CreateMission(const std::string& id) {
  auto lease = DB();
  if (!lease) return Fail(lease.error());
  models::Mission m;
  m.MissionId = id;
  m.UserId = "u1";
  return (*lease)->Create(m);
}

struct Touch {
  const char* name;
  // Done in dir while the handle is live; `other` is a complete database
  // made beforehand with the mission "o1".
  std::function<void(const fs::path& dir, const fs::path& other)> act;
  std::set<std::string> kept;  // of m0 (checkpointed), m1 (in the -wal) and o1
};

void RemoveFiles(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) fs::remove(dir / n);
}

const Touch kTouches[] = {
    {"MainFileRemoved", [](const fs::path& d, const fs::path&) { RemoveFiles(d, {"taskwren.db"}); }, {}},
    {"AllThreeRemoved",
     [](const fs::path& d, const fs::path&) { RemoveFiles(d, {"taskwren.db", "taskwren.db-wal", "taskwren.db-shm"}); },
     {}},
    {"RenamedAway", [](const fs::path& d, const fs::path&) { fs::rename(d / "taskwren.db", d / "away.db"); }, {}},
    {"AnotherDatabaseMovedOverIt",
     [](const fs::path& d, const fs::path& other) { fs::rename(other, d / "taskwren.db"); },
     {"o1"}},
};

class MovedFileTest : public dbtest::TempDirTest, public ::testing::WithParamInterface<Touch> {
 protected:
  void TearDown() override {
    (void)CloseDB();
    TempDirTest::TearDown();
  }
};

TEST_P(MovedFileTest, ReopensThePathAndKeepsNoWriteInALostFile) {
  const Touch& t = GetParam();
  const fs::path other = dir_ / "other.db";
  {
    auto h = OpenDB(other.string());
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(AutoMigrateEntities(*h).has_value());
    models::Mission m;
    m.MissionId = "o1";
    ASSERT_TRUE(h->Create(m).has_value());
    ASSERT_TRUE(h->Close().has_value());
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitDB(dir_.string()).has_value());
  ASSERT_TRUE(CreateMission("m0").has_value());
  {
    auto lease = DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  }
  ASSERT_TRUE(CreateMission("m1").has_value());
  const uint64_t generation = Generation();

  t.act(dir_, other);

  // Writes right after the touch either fail or are in the file at the path.
  std::vector<std::string> kept;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string id = "a" + std::to_string(i);
    if (CreateMission(id)) kept.push_back(id);
    if (Generation() != generation && kept.size() >= 3) break;
    std::this_thread::sleep_for(5ms);
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(Generation(), generation) << "the file was not reopened: " << logged;
  EXPECT_THAT(logged, HasSubstr("数据库连接无效: orm: the database file was moved, replaced or deleted while open"));
  EXPECT_THAT(logged, HasSubstr("数据库已重新初始化"));

  {
    auto lease = DB();
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ((*lease)->RawScalar<std::string>("PRAGMA journal_mode").value_or(""), "wal");
    EXPECT_TRUE((*lease)->HasTable("configs").value_or(false)) << "a new file was not migrated";
  }
  ASSERT_TRUE(CloseDB().has_value());

  auto after = OpenDB((dir_ / "taskwren.db").string());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->RawScalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
  std::set<std::string> ids = MissionIds(*after);
  ASSERT_TRUE(after->Close().has_value());
  for (const std::string& id : kept) {
    EXPECT_TRUE(ids.contains(id)) << id << " was reported kept and is not in the file";
    ids.erase(id);
  }
  // Nothing of the old file's -wal was replayed into the file now there.
  EXPECT_EQ(ids, t.kept);

  if (fs::exists(dir_ / "away.db")) {
    auto away = OpenDB((dir_ / "away.db").string());
    ASSERT_TRUE(away.has_value());
    EXPECT_EQ(away->RawScalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
    EXPECT_TRUE(MissionIds(*away).contains("m0"));
    ASSERT_TRUE(away->Close().has_value());
  }
}

// A backup or restore closes the handle before any lease has noticed the
// move: what it then does with the path must not take up the old -wal.
TEST_F(MovedFileTest, CloseAndInitRightAfterAReplacementLeaveTheOldWalOut) {
  const fs::path other = dir_ / "other.db";
  {
    auto h = OpenDB(other.string());
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(AutoMigrateEntities(*h).has_value());
    models::Mission m;
    m.MissionId = "o1";
    ASSERT_TRUE(h->Create(m).has_value());
    ASSERT_TRUE(h->Close().has_value());
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitDB(dir_.string()).has_value());
  ASSERT_TRUE(CreateMission("m1").has_value());  // in the -wal
  fs::rename(other, dir_ / "taskwren.db");
  ASSERT_TRUE(CloseDB().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "taskwren.db-wal")) << "the old file's -wal is still at the path";
  ASSERT_TRUE(InitDB(dir_.string()).has_value());
  (void)::testing::internal::GetCapturedStderr();
  auto lease = DB();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(MissionIds(lease->get()), std::set<std::string>{"o1"});
  EXPECT_EQ((*lease)->RawScalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

INSTANTIATE_TEST_SUITE_P(Touches, MovedFileTest, ::testing::ValuesIn(kTouches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taskwren::db
