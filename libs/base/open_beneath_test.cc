/*
 * Runs OpenBeneath and its fallback walk against a temporary tree: a "static" directory holding
 * files and symbolic links, with a database file one level above it, outside. Every read case goes
 * through both ways and is judged by the content read, so a refusal and a missing file both read
 * as "". The creation test checks the requested mode and that no file appears or is emptied
 * through a link.
 */
#include "libs/base/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace taskwren {
namespace {

namespace fs = std::filesystem;

class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/open_beneath_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/static";
    fs::create_directories(dir_ + "/sub/deeper");
    std::ofstream(dir_ + "/plain") << "plain";
    std::ofstream(dir_ + "/sub/deeper/nested") << "nested";
    std::ofstream(root_ + "/taskwren.db") << "database";
    // Each link tries a different way out: "up" by a relative parent, "etc" and "abs" by absolute
    // targets, while "alias" and "sub/hop" stay inside yet must still be refused, as no component
    // may be a link.
    fs::create_symlink("..", dir_ + "/up");
    fs::create_symlink("/etc", dir_ + "/etc");
    fs::create_symlink("plain", dir_ + "/alias");
    fs::create_symlink("deeper", dir_ + "/sub/hop");
    fs::create_symlink(root_, dir_ + "/abs");
  }
  void TearDown() override { fs::remove_all(root_); }

  // What a read-only open gives: the content, or "" when refused.
  static std::string Read(int fd) {
    // A refused open gives -1; mapping it to "" lets refused cases share the want of a missing
    // file.
    if (fd < 0) return "";
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  std::string root_, dir_;
};

TEST_F(OpenBeneathTest, OnlyPathsBeneathWithoutSymlinks) {
  struct Case {
    std::string rel, want;  // want "" means refused
  };
  // "sub/../plain" is refused though it would stay inside, since any ".." is; "." leaves no
  // component once dropped; the 7-byte string carries a NUL and is refused before any system call.
  const Case cases[] = {
      {"plain", "plain"},
      {"sub/deeper/nested", "nested"},
      {"./sub//deeper/./nested", "nested"},
      {"up/taskwren.db", ""},
      {"etc/passwd", ""},
      {"abs/taskwren.db", ""},
      {"alias", ""},
      {"sub/hop/nested", ""},
      {"../taskwren.db", ""},
      {"sub/../plain", ""},
      {"/etc/passwd", ""},
      {root_ + "/taskwren.db", ""},
      {"", ""},
      {".", ""},
      {std::string("plain\0x", 7), ""},
      {"missing", ""},
  };
  int dirfd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // Both ways run each case, so the component walk is tested even where OpenBeneath always gets
  // openat2 from the kernel.
  const std::pair<const char*, std::function<int(const std::string&)>> ways[] = {
      {"OpenBeneath", [&](const std::string& rel) { return OpenBeneath(dir_, rel, O_RDONLY); }},
      {"walk", [&](const std::string& rel) { return detail::OpenBeneathWalk(dirfd, rel, O_RDONLY, 0); }},
  };
  for (const auto& [way, open] : ways) {
    for (const auto& c : cases) EXPECT_EQ(Read(open(c.rel)), c.want) << way << ": " << c.rel;
  }
  ::close(dirfd);
}

TEST_F(OpenBeneathTest, CreatesWithTheModeAndNeverThroughALink) {
  int fd = OpenBeneath(dir_, "sub/made", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The 0777 mask drops the file-type bits of st_mode, leaving only the permission bits to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);

  // "up" points at "..", so an escape would create root_/made, which both checks below look for.
  EXPECT_LT(OpenBeneath(dir_, "up/made", O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_FALSE(fs::exists(root_ + "/made"));
  int dirfd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_LT(detail::OpenBeneathWalk(dirfd, "up/made", O_WRONLY | O_CREAT, 0600), 0);
  // "alias" points at plain; a truncation through it would leave plain at 0 bytes instead of its
  // 5.
  EXPECT_LT(detail::OpenBeneathWalk(dirfd, "alias", O_WRONLY | O_TRUNC, 0), 0);
  ::close(dirfd);
  EXPECT_FALSE(fs::exists(root_ + "/made"));
  EXPECT_EQ(fs::file_size(dir_ + "/plain"), 5u);
}

TEST(OpenBeneath, MissingDirectoryFails) {
  errno = 0;
  // The directory itself cannot be opened, so the errno seen is that of the first open(2).
  EXPECT_LT(OpenBeneath("/proc/no/such/dir", "x", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace taskwren
