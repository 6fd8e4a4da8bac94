/*
 * Exercises the directory helpers in a fresh temporary root per test, and EnableLogDetail both
 * in-process and in death tests for its exiting branches.
 */
#include "vlmrutils/vlmrutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/log/log.h"

namespace taskwren::vlmrutils {
namespace {

namespace fs = std::filesystem;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlmr_XXXXXX";
    // mkdtemp replaces the X's in place, giving each test its own directory that TearDown deletes
    // recursively.
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(DirTest, EnsureDirMakesParentsWith0755) {
  std::string p = root_ + "/a/b/c";
  ASSERT_TRUE(EnsureDir(p).has_value());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 0777 drops the file-type bits so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(EnsureDir(p).has_value()) << "an existing directory is fine";
}

TEST_F(DirTest, EnsureDirOverAFileFails) {
  std::string p = root_ + "/file";
  std::ofstream(p) << "x";
  EXPECT_FALSE(EnsureDir(p).has_value());
  // Both the file itself and a path beneath it must fail.
  EXPECT_FALSE(EnsureDir(p + "/sub").has_value());
}

TEST_F(DirTest, EnsureBaseDirMakesOnlyTheParent) {
  std::string p = root_ + "/x/y/sock";
  ASSERT_TRUE(EnsureBaseDir(p).has_value());
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y"));
  // The last component is treated as a file name and is not created.
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(DirTest, IsFileExist) {
  std::string f = root_ + "/f";
  std::ofstream(f) << "x";
  EXPECT_TRUE(IsFileExist(f));
  EXPECT_FALSE(IsFileExist(root_)) << "a directory is not a file";
  EXPECT_FALSE(IsFileExist(root_ + "/missing"));
}

TEST(EnableLogDetail, PatternSetsMatchingLoggersToDebug) {
  // Named registers the loggers so the pattern has something to match.
  log::Named("alpha_mod");
  log::Named("beta_mod");
  log::SetAllLevels(log::Level::Info);
  EnableLogDetail("^alp");
  EXPECT_EQ(log::Named("alpha_mod").level(), log::Level::Debug);
  EXPECT_EQ(log::Named("beta_mod").level(), log::Level::Info);
  EnableLogDetail("warn");
  EXPECT_EQ(log::Named("alpha_mod").level(), log::Level::Warn);
  EXPECT_EQ(log::Named("beta_mod").level(), log::Level::Warn);
  // The dot matches any name, so beta_mod goes from warning to debug.
  EnableLogDetail(".");
  EXPECT_EQ(log::Named("beta_mod").level(), log::Level::Debug);
}

TEST(EnableLogDetailDeathTest, QuestionMarkListsSortedAndExitsZero) {
  log::Named("zeta");
  log::Named("db");
  EXPECT_EXIT(
      {
        // stdout is what the listing goes to; send it to stderr so the
        // death test can match it.
        ::dup2(2, 1);
        EnableLogDetail("?");
      },
      ::testing::ExitedWithCode(0), "All Modules:\n(.*\n)*db\n(.*\n)*zeta\n");
}

TEST(EnableLogDetailDeathTest, BadPatternExits255) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        EnableLogDetail("([");
      },
      ::testing::ExitedWithCode(255), "missing");
}

}  // namespace
}  // namespace taskwren::vlmrutils
