// The failures of the manager's and the repairs' calls, by kind: the kind
// alone decides the answer's status.
#include "modules/manage/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "modules/db/test_util.h"
#include "modules/manage/repairs.h"

namespace taskwren::manage {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Turns an outcome into its failure, or nothing on success, so one case list can hold calls with
// different result types; a case that succeeds by mistake then trips the has_value assertion in
// the loop.
template <class T>
std::optional<Failure> FailureOf(const Outcome<T>& o) {
  if (o) return std::nullopt;
  return o.error();
}

// Fixture over a temporary database: a backups directory with a subdirectory, an 8192-byte file of
// 'x' characters that is not a database, and one real backup made by the default manager, whose
// path is kept in good_.
class FailureKindTest : public db::dbtest::TempDBTest {
 protected:
  void SetUp() override {
    TempDBTest::SetUp();
    backups_ = Path("backups");
    fs::create_directories(backups_ + "/sub");
    std::ofstream(backups_ + "/broken.db") << std::string(8192, 'x');
    // ASSERT in SetUp ends the fixture early when the backup cannot be made, so no case runs
    // without a real backup to point at.
    auto made = Manager().BackupDatabase(kPrefixBackup);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    good_ = *made;
  }
  std::string backups_, good_;
};

// A database source that always fails; its message must appear after the prefix in the Repairs
// cases.
Result<db::Lease> NoDatabase() { return Fail("database is closed"); }

TEST_F(FailureKindTest, EachRefusalAndFailureHasItsKind) {
  // Each Options value breaks one dependency: no database path, a working directory that does not
  // exist, an opener that always fails, a byte copier that reports a full disk, and a database
  // source that always fails.
  Options no_path;
  no_path.db_path = [] { return std::string(); };
  Options no_temp;
  no_temp.temp_dir = Path("no/such/dir");
  Options unopenable;
  unopenable.open_db = [](const std::string&) -> Result<orm::DB> { return Fail("unable to open database file"); };
  Options full_disk;
  full_disk.copy_bytes = [](int, int, uint64_t&) -> Status { return Fail("write: no space left on device"); };
  Options no_db;
  no_db.database = &NoDatabase;

  struct Case {
    const char* name;
    std::function<std::optional<Failure>()> call;
    FailureKind kind;
    std::string message_start;
  };
  // Every case names the call, the kind it must fail with and the start of its message; several
  // causes share kNoSuchBackup, so a missing file, a directory, the database file itself and a
  // path leading out of the backups all look the same to the caller.
  const Case cases[] = {
      {"restore without a path", [&] { return FailureOf(Manager().RestoreBackup("")); }, FailureKind::kNoBackupPath,
       "未提供备份文件路径"},
      {"restore of a missing file", [&] { return FailureOf(Manager().RestoreBackup(backups_ + "/gone.db")); },
       FailureKind::kNoSuchBackup, "备份文件不存在"},
      {"restore of the live file", [&] { return FailureOf(Manager().RestoreBackup(Path("taskwren.db"))); },
       FailureKind::kNoSuchBackup, "备份文件不存在"},
      {"restore of a directory", [&] { return FailureOf(Manager().RestoreBackup(backups_ + "/sub")); },
       FailureKind::kNoSuchBackup, "备份文件不存在"},
      {"restore without a database path", [&] { return FailureOf(Manager(no_path).RestoreBackup(good_)); },
       FailureKind::kNoSuchBackup, "备份文件不存在"},
      {"restore of a file that is no database",
       [&] { return FailureOf(Manager().RestoreBackup(backups_ + "/broken.db")); }, FailureKind::kNotADatabase,
       "备份文件不是有效的数据库: "},
      {"restore of a backup that does not open", [&] { return FailureOf(Manager(unopenable).RestoreBackup(good_)); },
       FailureKind::kNotADatabase, "备份文件不是有效的数据库: 连接备份数据库失败: unable to open"},
      // Without a working directory the look is skipped, but the safety
      // backup cannot be checked: nothing is touched.
      {"restore without a working directory",
       [&] { return FailureOf(Manager(no_temp).RestoreBackup(good_)); }, FailureKind::kInternal,
       "备份当前数据库失败: 创建临时目录失败: "},
      // The look into the backup could not even copy it: the server's fault,
      // not the backup's.
      {"restore whose copies fail", [&] { return FailureOf(Manager(full_disk).RestoreBackup(good_)); },
       FailureKind::kInternal, "验证备份文件失败: 复制备份文件到临时目录失败: "},
      {"delete without a path", [&] { return FailureOf(Manager().DeleteBackup("")); }, FailureKind::kNoBackupPath,
       "未提供备份文件路径"},
      {"delete of a missing file", [&] { return FailureOf(Manager().DeleteBackup(backups_ + "/gone.db")); },
       FailureKind::kNoSuchBackup, "备份文件不存在"},
      {"delete outside the backups", [&] { return FailureOf(Manager().DeleteBackup(backups_ + "/../taskwren.db")); },
       FailureKind::kNoSuchBackup, "备份文件不存在"},
      {"clear without a user", [&] { return FailureOf(Manager().ClearUserData("")); }, FailureKind::kNoUser,
       "未提供用户ID"},
      {"clear without a database path", [&] { return FailureOf(Manager(no_path).ClearUserData("alice")); },
       FailureKind::kInternal, "无法获取数据库文件路径"},
      {"list without a database path", [&] { return FailureOf(Manager(no_path).ListBackups("alice")); },
       FailureKind::kInternal, "无法获取数据库文件路径"},
      {"claim without a user", [&] { return FailureOf(Repairs().ClaimEmptyUserIdData("", {"m"}, {})); },
       FailureKind::kNoUser, "未提供用户ID"},
      {"claim of nothing", [&] { return FailureOf(Repairs().ClaimEmptyUserIdData("alice", {}, {})); },
       FailureKind::kNothingToClaim, "未提供要认领的任务ID或排序ID"},
      {"claim without a database", [&] { return FailureOf(Repairs(no_db).ClaimEmptyUserIdData("alice", {}, {"o"})); },
       FailureKind::kInternal, "认领任务失败: database is closed"},
      {"listing without a database", [&] { return FailureOf(Repairs(no_db).ListEmptyUserIdData()); },
       FailureKind::kInternal, "获取user_id为空的任务失败: database is closed"},
      {"clearing mismatched rows without a database", [&] { return FailureOf(Repairs(no_db).ClearMismatchedData()); },
       FailureKind::kInternal, "查询不匹配数据失败: database is closed"},
  };
  // ASSERT stops at the first call that succeeds, since it has no failure to read; the kind and
  // message checks only report and let the remaining cases run.
  for (const auto& c : cases) {
    const auto failure = c.call();
    ASSERT_TRUE(failure.has_value()) << c.name;
    // The message is printed as well, so a wrong kind shows which failure path was actually taken.
    EXPECT_EQ(failure->kind, c.kind) << c.name << ": " << failure->message;
    EXPECT_THAT(failure->message, StartsWith(c.message_start)) << c.name;
  }
  // None of them replaced the live database or removed a backup.
  EXPECT_TRUE(fs::exists(good_));
  // The non-database file is still there, so rejecting it as a backup did not remove it.
  EXPECT_TRUE(fs::exists(backups_ + "/broken.db"));
}

}  // namespace
}  // namespace taskwren::manage
