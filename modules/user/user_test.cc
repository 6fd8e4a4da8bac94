#include "modules/user/user.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "modules/db/db.h"

namespace taskwren::user {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/taskwren_user_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(db::InitDB(dir_).has_value());
  }
  void TearDown() override {
    (void)db::CloseDB();
    std::filesystem::remove_all(dir_);
  }

  int64_t Rows(std::string_view time_key) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto n = (*lease)->Model<models::UserInfo>().Where("time_key = ?", time_key).Count();
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }
  void Exec(std::string_view sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::string dir_;
};

TEST_F(ManagerTest, FirstSightThenKnownAlsoAfterRestart) {
  const models::DeviceKey dev{"u1", "d1"};
  {
    Manager m;
    ASSERT_TRUE(m.loadUid().has_value());
    EXPECT_FALSE(m.IsIntialized(dev, "tk1"));
    EXPECT_TRUE(m.IsIntialized(dev, "tk1"));
    EXPECT_FALSE(m.IsIntialized(dev, "tk2"));
  }
  EXPECT_EQ(Rows("tk1"), 1);
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto row = (*lease)->Model<models::UserInfo>().Where("time_key = ?", "tk1").First();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->DeviceKey, "u1d1");
    EXPECT_TRUE(row->Inited);
  }

  Manager restarted;
  EXPECT_FALSE(restarted.IsIntialized(dev, "tk3")) << "nothing is known before loading";
  ASSERT_TRUE(restarted.loadUid().has_value());
  EXPECT_TRUE(restarted.IsIntialized(dev, "tk1"));
  EXPECT_TRUE(restarted.IsIntialized(dev, "tk2"));
  // Keys are known by their text alone, whichever device shows them.
  EXPECT_TRUE(restarted.IsIntialized(models::DeviceKey{"u9", "d9"}, "tk1"));
  EXPECT_EQ(Rows("tk1"), 1);
}

TEST_F(ManagerTest, SoftDeletedRowsAreNotLoaded) {
  {
    Manager m;
    EXPECT_FALSE(m.IsIntialized({"u1", "d1"}, "gone"));
  }
  Exec("UPDATE user_infos SET deleted_at = '2025-01-01 00:00:00+00:00' WHERE time_key = 'gone'");
  Manager m;
  ASSERT_TRUE(m.loadUid().has_value());
  EXPECT_FALSE(m.IsIntialized({"u1", "d1"}, "gone"));
  EXPECT_TRUE(m.IsIntialized({"u1", "d1"}, "gone"));
}

TEST_F(ManagerTest, FailedWriteIsNotRememberedAndLoadFails) {
  Manager m;
  Exec("DROP TABLE user_infos");
  EXPECT_FALSE(m.IsIntialized({"u1", "d1"}, "tk"));
  EXPECT_FALSE(m.loadUid().has_value());

  // Once the table is back the same key is written and then known.
  ASSERT_TRUE(db::InitDB(dir_).has_value());
  EXPECT_FALSE(m.IsIntialized({"u1", "d1"}, "tk"));
  EXPECT_EQ(Rows("tk"), 1);
  EXPECT_TRUE(m.IsIntialized({"u1", "d1"}, "tk"));
}

}  // namespace
}  // namespace taskwren::user
