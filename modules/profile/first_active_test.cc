/*
 * Tests the first-active middleware end to end. Each test makes a fresh database in its own
 * temporary directory and mounts TrackFirstActiveAt on a /g group whose one handler records that
 * it ran. Requests are built in memory with user and device headers and served straight through
 * the router. Dropping profile_infos is the probe used throughout: once the table is gone, a
 * request that still answers 200 for a user shows that no statement ran for that user.
 */
#include "modules/profile/first_active.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "libs/http/router.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/models/models.h"

namespace taskwren::profile {
namespace {

class TrackFirstActive : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place with the name it created, so the template must be a
    // writable array, and dir_ then holds the real path.
    char tmpl[] = "/tmp/taskwren_first_active_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(db::InitDB(dir_).has_value());
    http::RouterGroup& g = router_.Group("/g");
    // Uses the default bound of 10000 and db::Generation, so the handle replacement in the last
    // test is seen by the memory.
    g.Use(TrackFirstActiveAt());
    g.GET("/x", [this](http::Context& c) {
      handler_ran_ = true;
      c.JSON(200, "{\"ok\":true}");
    });
  }
  void TearDown() override {
    (void)db::CloseDB();
    std::filesystem::remove_all(dir_);
  }

  // handler_ran_ is reset here so each check sees only this request; an empty user sends no
  // X-Zt-User-Id header at all.
  http::Response Get(std::string user) {
    handler_ran_ = false;
    http::Request req;
    req.target = "/g/x";
    if (!user.empty()) req.headers.push_back({"X-Zt-User-Id", user});
    req.headers.push_back({"X-Zt-Device-Id", "d1"});
    return router_.Serve(req);
  }
  // Yields -1 after a failed EXPECT when the count cannot be read, so the caller's comparison
  // fails as well.
  int64_t ProfileRowCount() {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto n = (*lease)->RawScalar<int64_t>("SELECT count(*) FROM profile_infos");
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  std::string dir_;
  http::Router router_;
  bool handler_ran_ = false;
};

TEST_F(TrackFirstActive, WithoutUserIdPassesWithoutWriting) {
  http::Response r = Get("");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(handler_ran_);
  EXPECT_EQ(ProfileRowCount(), 0);
}

TEST_F(TrackFirstActive, RecordsOnceAndKeepsTheFirstTime) {
  // before and after bracket the request, so the stored first-active time must fall between them.
  timeutil::Time before = timeutil::Now();
  ASSERT_EQ(Get("u1").status, 200);
  EXPECT_TRUE(handler_ran_);
  timeutil::Time after = timeutil::Now();

  auto lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  auto rows = (*lease)->Model<models::ProfileInfo>().Where("user_id = ?", "u1").Find();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE((*rows)[0].FirstActiveAt.has_value());
  const timeutil::Time first = *(*rows)[0].FirstActiveAt;
  EXPECT_LE(before, first);
  EXPECT_LE(first, after);
  // The lease is given back before the next request takes its own.
  lease->Release();

  // A second request must leave the stored time untouched, whether the memory skips the statement
  // or the update finds no NULL time to fill.
  ASSERT_EQ(Get("u1").status, 200);
  lease = db::DB();
  ASSERT_TRUE(lease.has_value());
  rows = (*lease)->Model<models::ProfileInfo>().Where("user_id = ?", "u1").Find();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].FirstActiveAt, first);
}

TEST_F(TrackFirstActive, RecordingFailureAnswers500BeforeTheHandler) {
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // With the table gone, u1 is not yet remembered, so the middleware's statement fails.
    ASSERT_TRUE((*lease)->Exec("DROP TABLE profile_infos").has_value());
  }
  http::Response r = Get("u1");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(handler_ran_);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // An SQLite error renders as its codes (SQLITE_ERROR, "no such table").
  EXPECT_EQ(r.body, R"({"Code":1,"ExtendedCode":1,"SystemErrno":0})");

  // The request without identity does not touch the database at all.
  EXPECT_EQ(Get("").status, 200);
  EXPECT_TRUE(handler_ran_);
}

// A user whose time is set costs no statement afterwards (with the table
// gone, only a user not seen yet fails), and the memory of such users is
// bounded: past its size it starts afresh.
TEST_F(TrackFirstActive, RemembersRecordedUsersWithinItsBound) {
  // A separate router with remember=2 gives a fresh, small memory apart from the fixture's.
  http::Router router;
  http::RouterGroup& g = router.Group("/g");
  g.Use(TrackFirstActiveAt(/*remember=*/2));
  g.GET("/x", [](http::Context& c) { c.JSON(200, "{}"); });
  auto get = [&](const std::string& user) {
    http::Request req;
    req.target = "/g/x";
    req.headers.push_back({"X-Zt-User-Id", user});
    req.headers.push_back({"X-Zt-Device-Id", "d1"});
    return router.Serve(req).status;
  };
  ASSERT_EQ(get("u1"), 200);
  ASSERT_EQ(get("u2"), 200);
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec("DROP TABLE profile_infos").has_value());
  }
  // u1 and u2 were recorded before the drop, so they pass with no statement; u3 is new, fails, and
  // is not remembered.
  EXPECT_EQ(get("u1"), 200);
  EXPECT_EQ(get("u2"), 200);
  EXPECT_EQ(get("u3"), 500);
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    // Recreating the table lets u3 be recorded; adding it to {u1,u2} finds the set at its cap of
    // 2, clears it, and leaves only {u3}.
    ASSERT_TRUE(db::AutoMigrateEntities(lease->get()).has_value());
  }
  EXPECT_EQ(get("u3"), 200);  // the third one: the memory starts afresh
  ASSERT_TRUE((*db::DB())->Exec("DROP TABLE profile_infos").has_value());
  EXPECT_EQ(get("u3"), 200);
  // u1 was cleared with the rest, so it needs a statement again, and that fails on the dropped
  // table.
  EXPECT_EQ(get("u1"), 500) << "forgotten when the memory started afresh";
}

// A restore puts another file in place through a handle replacement: what
// the memory knew belongs to the old file, so the user is recorded again.
TEST_F(TrackFirstActive, HandleReplacementForgetsRememberedUsers) {
  ASSERT_EQ(Get("u1").status, 200);
  ASSERT_EQ(ProfileRowCount(), 1);
  {
    // Inside the exclusive section the handle is closed, the file and its -wal and -shm companions
    // deleted, and the database initialised again in the same directory, which gives an empty file
    // under a new generation.
    db::ExclusiveSection gate = db::Exclusive();
    ASSERT_TRUE(db::CloseDB().has_value());
    std::filesystem::remove(std::filesystem::path(dir_) / db::kDBFileName);
    std::filesystem::remove(std::filesystem::path(dir_) / (std::string(db::kDBFileName) + "-wal"));
    std::filesystem::remove(std::filesystem::path(dir_) / (std::string(db::kDBFileName) + "-shm"));
    ASSERT_TRUE(db::InitDB(dir_).has_value());
  }
  ASSERT_EQ(ProfileRowCount(), 0);
  // u1 was remembered under the old generation, so Has misses and a new row is written into the
  // empty file.
  ASSERT_EQ(Get("u1").status, 200);
  EXPECT_TRUE(handler_ran_);
  EXPECT_EQ(ProfileRowCount(), 1);
}

}  // namespace
}  // namespace taskwren::profile
