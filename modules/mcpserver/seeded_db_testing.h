/*
 * Each test gets its own database directory, named from the process id, suite name and test name.
 * It also gets an action manager pointing at the global database handle and a clock fixed to one
 * instant. Tests call Seed after SetUp to insert missions and, when a row names an item state, a
 * matching order item. TearDown closes the database and removes the directory.
 */
#pragma once
// Test fixture: the service's database in a fresh directory, seeded with
// two users' missions covering the cases the read tools tell apart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/models/models.h"

namespace taskwren::mcpserver::testing {

// A malformed timestamp fails the current test but still returns a default Time, so the caller can
// carry on.
inline timeutil::Time At(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time{});
}

// One mission row plus its optional order item; the defaults give priority 4, no deadline and no
// item.
struct SeedMission {
  std::string id{}, user{}, title{}, content{};
  int64_t priority = 4;
  int64_t deadline = 0;  // Unix seconds
  std::string item{};    // "" none, "DONE", "NOT_DONE"
  bool item_deleted = false;
  std::string parent{};
  bool soft_deleted = false;
  std::string created = "2026-04-01T09:00:00+08:00";
  std::string start_text{};  // legacy start-time text
  std::string end_text{};
};

class SeededDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("taskwren_mcp_") + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto h = db::InitDB(dir_.string());
    ASSERT_TRUE(h.has_value()) << h.error().message();
    am_ = std::make_shared<actionManager>();
    // The manager's db points at the global db::DB handle, so it works only after InitDB above has
    // succeeded.
    am_->db = &db::DB;
    am_->nowFunc = [] { return At("2026-05-10T12:00:00+08:00"); };
  }
  void TearDown() override {
    (void)db::CloseDB();
    std::filesystem::remove_all(dir_);
  }

  void Seed(const std::vector<SeedMission>& rows) {
    // All rows are written through one lease taken once for the whole loop.
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    const orm::DB& db = lease->get();
    for (const SeedMission& s : rows) {
      models::Mission m;
      m.MissionId = s.id;
      m.UserId = s.user;
      m.MissionTitle = s.title;
      m.MissionContent = s.content;
      m.MissionPriorityId = s.priority;
      m.MissionDeadlineAt = s.deadline;
      m.MissionStartTime = s.start_text;
      m.MissionEndTime = s.end_text;
      m.CreatedAt = At(s.created);
      m.ModifyAt = At(s.created);
      ASSERT_TRUE(db.Create(m).has_value()) << s.id;
      // Soft deletion is applied by a raw UPDATE after Create, which sets deleted_at directly.
      if (s.soft_deleted) {
        ASSERT_TRUE(db.Exec("UPDATE missions SET deleted_at = ? WHERE mission_id = ?", "2026-04-02 00:00:00+08:00", s.id)
                        .has_value());
      }
      // Only rows with item set get an order item, and its id equals the mission id, which is the
      // key the statistics join matches on.
      if (!s.item.empty()) {
        models::OrderItem o;
        o.Id = s.id;
        o.UserId = s.user;
        o.ItemType = s.item;
        o.Deleted = s.item_deleted;
        o.Parent = s.parent;
        o.Num = 1'000'000;
        ASSERT_TRUE(db.Create(o).has_value()) << s.id;
      }
    }
  }

  const actionManager& am() const { return *am_; }

  std::filesystem::path dir_;
  std::shared_ptr<actionManager> am_;
};

}  // namespace taskwren::mcpserver::testing
