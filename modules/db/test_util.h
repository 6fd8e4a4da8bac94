#pragma once
// Shared by the db tests: the server zone, a fresh directory per test, and
// raw-SQL snapshots of whole tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/orm/orm.h"
#include "modules/db/db.h"

namespace taskwren::db::dbtest {

// Before anything reads the zone.
[[maybe_unused]] inline const bool kLocalZoneSet = [] { return ::setenv("TZ", "Asia/Shanghai", 1) == 0; }();

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / (std::string("taskwren_db_") + std::to_string(::getpid()) + "_" +
                                                     info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// A fresh directory with the service's database opened and migrated in it.
class TempDBTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto h = InitDB(dir_.string());
    ASSERT_TRUE(h.has_value()) << h.error().message();
  }
  void TearDown() override {
    (void)CloseDB();
    TempDirTest::TearDown();
  }
};

// Every row of every table as text (all columns quoted, rowid order), so two
// snapshots differ when anything was written, updated_at included.
inline std::vector<std::string> Snapshot(const orm::Session& db) {
  std::vector<std::string> out;
  auto tables =
      db.Raw("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(tables.has_value());
  if (!tables) return out;
  for (const auto& t : tables->rows) {
    const std::string name = std::get<std::string>(t[0]);
    auto cols = db.TableInfo(name);
    EXPECT_TRUE(cols.has_value());
    std::string expr = "'" + name + ":'";
    for (const auto& c : *cols) expr += " || '|' || quote(\"" + c.name + "\")";
    auto rows = db.Raw("SELECT " + expr + " FROM \"" + name + "\" ORDER BY rowid");
    EXPECT_TRUE(rows.has_value()) << name;
    if (!rows) continue;
    for (const auto& r : rows->rows) out.push_back(std::get<std::string>(r[0]));
  }
  return out;
}

}  // namespace taskwren::db::dbtest
