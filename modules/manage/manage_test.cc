/*
 * Exercises the "manage" routes and the Manager behind them against a temporary live database
 * supplied by the fixture base. Each test seeds rows, calls routes through an in-process router,
 * and checks status codes, response bodies, rows and files on disk. Failures are injected through
 * the Options hooks: the byte copier, the database lease, open, init, the clock, the temp
 * directory and the database path. Register can be called again mid-test to rebuild the router
 * with altered Options, so later calls see the new hooks. Several tests then check what remains
 * after a failure: the live rows, the integrity check, and any leftover staging or safety files.
 */
#include "modules/manage/manage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "libs/http/router.h"
#include "modules/db/test_util.h"
#include "modules/models/models.h"

namespace taskwren::manage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The default caller for Call; passing an empty header list instead makes the request anonymous.
const std::vector<http::HeaderField> kAlice = {{"X-Zt-User-Id", "alice"}, {"X-Zt-Device-Id", "phone"}};

// The path is pasted in unescaped, so it must hold no quote or backslash; the NUL case is sent by
// hand with a JSON escape instead.
std::string Body(std::string_view path) { return R"({"backup_path":")" + std::string(path) + R"("})"; }

// The value of a top-level string member, crudely: enough for answers that
// hold only plain texts.
std::string Member(const std::string& json, const std::string& key) {
  // Finds the opening quote of the value: the needle is quote, key, quote, colon, quote.
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  // Skips that needle, whose length is the key plus four characters: for "message" the needle
  // "\"message\":\"" is 11 characters, 7 plus 4.
  at += key.size() + 4;
  // Stops at the next quote, so a value holding an escaped quote would be cut short; the answers
  // read here hold none.
  return json.substr(at, json.find('"', at) - at);
}

// Only the permission bits, such as 0600, or -1 when the path cannot be stat'ed.
int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The base provides Path, dir_ and the live database these tests read and write through db::DB().
class ManageTest : public db::dbtest::TempDBTest {
 protected:
  void SetUp() override {
    TempDBTest::SetUp();
    backups_ = Path("backups");
    Register({});
  }

  // Replaces the whole router, so the Options passed here apply to every Call that follows.
  void Register(Options o) {
    router_ = std::make_unique<http::Router>();
    RegisterHttp(router_->Group("/manage"), std::move(o));
  }

  http::Response Call(std::string method, std::string target, std::string body = "",
                      std::vector<http::HeaderField> headers = kAlice) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return router_->Serve(std::move(req));
  }

  // A soft-deleted mission keeps its row, so raw SQL such as MissionIds and the backup counts
  // still see it.
  static void AddMission(const std::string& id, const std::string& user, bool soft_deleted = false) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    models::Mission m;
    m.MissionId = id;
    m.UserId = user;
    m.MissionTitle = "title " + id;
    ASSERT_TRUE(lease->get().Create(m).has_value());
    if (soft_deleted) {
      ASSERT_TRUE(lease->get().Model<models::Mission>().Where("mission_id = ?", id).Delete().has_value());
    }
  }
  // Inserted by raw SQL with fixed values, giving an order item whose id may match a mission id
  // and whose user may differ from it.
  static void AddItem(const std::string& id, const std::string& user) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->get()
                    .Exec("INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, "
                          "updated_at) VALUES (?, '', 0, 1, 'NOT_DONE', ?, '2024-01-01 00:00:00+08:00', "
                          "'2024-01-01 00:00:00+08:00')",
                          id, user)
                    .has_value());
  }
  // Each row becomes one line with its columns joined by "|"; times show only as "zero" or "time".
  // A set drops order and duplicate rows.
  static std::set<std::string> Rows(const std::string& sql) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    std::set<std::string> out;
    auto rs = lease->get().Raw(sql);
    EXPECT_TRUE(rs.has_value()) << sql;
    if (!rs) return out;
    for (const auto& r : rs->rows) {
      std::string line;
      for (const auto& v : r) {
        if (!line.empty()) line += "|";
        if (const auto* s = std::get_if<std::string>(&v)) line += *s;
        if (const auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
        if (std::holds_alternative<std::monostate>(v)) line += "NULL";
        if (const auto* t = std::get_if<timeutil::Time>(&v)) line += t->IsZero() ? "zero" : "time";
      }
      out.insert(line);
    }
    return out;
  }
  // Soft-deleted missions appear here too, since the query has no deleted_at filter.
  static std::set<std::string> MissionIds() { return Rows("SELECT mission_id || ':' || user_id FROM missions"); }
  // Either "ok" or the error text, so a failed query also fails a comparison with "ok".
  static std::string Integrity() {
    auto lease = db::DB();
    auto r = lease->get().RawScalar<std::string>("PRAGMA integrity_check");
    return r ? *r : r.error().message();
  }
  std::vector<std::string> FilesIn(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string backups_;
  std::unique_ptr<http::Router> router_;
};

// Lexical normalization may clean a path, but only a regular file named directly inside the backup
// directory, reached without a link, is accepted.
TEST_F(ManageTest, RequestPathsMustNameARegularFileDirectlyInTheBackupDirectory) {
  fs::create_directories(backups_ + "/sub");
  std::ofstream(backups_ + "/good.db") << "x";
  std::ofstream(Path("outside.db")) << "x";
  // One link to the live database and one to the parent directory: both must be refused even
  // though their text stays inside the directory.
  fs::create_symlink("../taskwren.db", backups_ + "/link.db");
  fs::create_symlink("..", backups_ + "/up");
  ::mkfifo((backups_ + "/fifo.db").c_str(), 0600);
  struct Case {
    std::string path;
    bool accepted;
  };
  // The second and third paths normalize to the first; the others escape the directory, name it or
  // a subdirectory, pass through a link, name a FIFO or a missing file, carry a NUL, or are
  // relative.
  const Case cases[] = {
      {backups_ + "/good.db", true},
      {backups_ + "//./good.db", true},
      {backups_ + "/sub/../good.db", true},
      {"../taskwren.db", false},
      {backups_ + "/../taskwren.db", false},
      {Path("taskwren.db"), false},
      {Path("outside.db"), false},
      {"/etc/passwd", false},
      {backups_ + "/good.db" + std::string("\0.txt", 5), false},
      {backups_ + "/sub", false},
      {backups_, false},
      {backups_ + "/", false},
      {backups_ + "/link.db", false},
      {backups_ + "/up/taskwren.db", false},
      {backups_ + "/fifo.db", false},
      {backups_ + "/missing.db", false},
      {"good.db", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto name = BackupNameOf(c.path, backups_);
    // The FIFO case would hang here if OpenBackup waited for a writer.
    int fd = name ? OpenBackup(backups_, *name) : -1;
    EXPECT_EQ(fd >= 0, c.accepted) << c.path;
    if (fd >= 0) ::close(fd);
  }
  // An empty backup directory, as when there is no database path, refuses every name.
  EXPECT_FALSE(BackupNameOf(backups_ + "/good.db", "").has_value()) << "no database path, no backup directory";

  // The routes refuse the same paths and touch nothing.
  for (const auto& c : cases) {
    // The empty path and the NUL path are skipped because the routes answer them differently, as
    // checked below.
    if (c.accepted || c.path.empty() || c.path.find('\0') != std::string::npos) continue;
    for (const char* route : {"/manage/restore-db", "/manage/delete-backup-db"}) {
      auto r = Call("POST", route, Body(c.path));
      EXPECT_EQ(r.status, 400) << route << " " << c.path;
      EXPECT_EQ(r.body, R"({"message":"备份文件不存在","success":false})") << route << " " << c.path;
    }
  }
  EXPECT_TRUE(fs::exists(Path("taskwren.db")));
  EXPECT_TRUE(fs::exists(Path("outside.db")));
  EXPECT_TRUE(fs::is_symlink(backups_ + "/link.db"));
  // The JSON escape decodes to a NUL inside the path; the route refuses it and the real file
  // survives.
  auto nul = Call("POST", "/manage/delete-backup-db", R"({"backup_path":")" + backups_ + R"(/good.db\u0000"})");
  EXPECT_EQ(nul.status, 400);
  EXPECT_TRUE(fs::exists(backups_ + "/good.db"));
  // An empty path has its own message, distinct from a path that names no backup.
  auto empty = Call("POST", "/manage/restore-db", R"({"backup_path":""})");
  EXPECT_EQ(empty.body, R"({"message":"未提供备份文件路径","success":false})");
  EXPECT_EQ(Call("POST", "/manage/restore-db", "{not json").status, 400);
}

// The four routes that act on the whole database answer 401 without a user header, and none of
// them creates the backup directory.
TEST_F(ManageTest, WholeDatabaseRoutesNeedACaller) {
  for (const char* route :
       {"/manage/backup-db", "/manage/restore-db", "/manage/delete-backup-db", "/manage/clear-mismatched-data"}) {
    auto r = Call("POST", route, Body(backups_ + "/x.db"), {});
    EXPECT_EQ(r.status, 401) << route;
    EXPECT_EQ(r.body, R"({"message":"未提供用户ID","success":false})") << route;
  }
  EXPECT_FALSE(fs::exists(backups_)) << "no backup was made";
}

TEST_F(ManageTest, BackupListRestoreDelete) {
  AddMission("a1", "alice");
  AddMission("a2", "alice", /*soft_deleted=*/true);
  AddMission("b1", "bob");
  // With no backup directory at all the list is an empty array; the later test shows an existing
  // empty directory gives null.
  EXPECT_EQ(Call("GET", "/manage/backup-db-list").body, R"({"backups":[]})");

  auto made = Call("POST", "/manage/backup-db");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string first = Member(made.body, "backup_file");
  EXPECT_EQ(Member(made.body, "message"), "数据库备份成功");
  EXPECT_THAT(first, StartsWith(backups_ + "/backup_"));
  EXPECT_THAT(made.body, HasSubstr(R"("success":true,"timestamp":")"));
  // The directory is owner-only and so is the backup file.
  EXPECT_EQ(Mode(backups_), 0700);
  EXPECT_EQ(Mode(first), 0600);
  // The live -wal was checkpointed into the main file before the copy, so no -wal copy is left
  // beside the backup.
  EXPECT_FALSE(fs::exists(first + "-wal")) << "the WAL was folded in before the copy";

  // The live database moves on; a second, older-looking backup is listed
  // after the first.
  AddMission("a3", "alice");
  // A second backup with an older mtime: the list is sorted newest first, so it must come after
  // the first one.
  const std::string old = backups_ + "/backup_20000101_000000.db";
  ASSERT_TRUE(CopyFile(first, old).has_value());
  timespec past[2] = {{946684800, 0}, {946684800, 0}};
  ::utimensat(AT_FDCWD, old.c_str(), past, 0);
  std::ofstream(backups_ + "/notes.txt") << "not a backup";

  auto list = Call("GET", "/manage/backup-db-list");
  ASSERT_EQ(list.status, 200);
  const std::string name = fs::path(first).filename().string();
  // The first entry is the newest; alice's count of 2 includes her soft-deleted mission, since the
  // count is taken with raw SQL.
  EXPECT_THAT(list.body, StartsWith(R"({"backups":[{"mission_count":2,"name":")" + name + R"(","path":")" + first +
                                    R"(","size":)"));
  EXPECT_THAT(list.body, HasSubstr(R"("total_mission_count":3},{"mission_count":2,"name":"backup_20000101_000000.db")"));
  EXPECT_THAT(list.body, Not(HasSubstr("notes.txt")));
  // Without a user the counts are not queried and show as 0.
  auto anonymous = Call("GET", "/manage/backup-db-list", "", {});
  EXPECT_THAT(anonymous.body, HasSubstr(R"({"mission_count":0,"name":")" + name));

  auto restored = Call("POST", "/manage/restore-db", Body(first));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Member(restored.body, "message"), "数据库恢复成功");
  const std::string safety = Member(restored.body, "backup_file");
  EXPECT_THAT(safety, StartsWith(backups_ + "/backup_before_restore_"));
  // a3 was added after the backup, so the restore drops it.
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"a1:alice", "a2:alice", "b1:bob"}));
  EXPECT_EQ(Integrity(), "ok");
  // The staged copy used to replace the live file is renamed away or removed; none may be left.
  for (const auto& f : FilesIn(dir_.string())) EXPECT_EQ(f.find(".restore-"), std::string::npos) << f;

  // The safety backup holds the state before the restore. (Restored within
  // the same second, the next safety backup would take its very name.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Restoring the safety backup brings a3 back, showing it held the state just before the first
  // restore.
  auto back = Call("POST", "/manage/restore-db", Body(safety));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"a1:alice", "a2:alice", "a3:alice", "b1:bob"}));

  // Companions beside a backup are removed with it even if they were never part of a backup.
  std::ofstream(first + "-wal") << "companion";
  std::ofstream(first + "-shm") << "companion";
  auto deleted = Call("POST", "/manage/delete-backup-db", Body(first));
  EXPECT_EQ(deleted.body, R"({"message":"备份文件已删除","success":true})");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(first + "-wal"));
  EXPECT_FALSE(fs::exists(first + "-shm"));
  // Once the file is gone the path no longer names a backup, so a repeat delete is refused.
  EXPECT_EQ(Call("POST", "/manage/delete-backup-db", Body(first)).status, 400);
}

// A directory with no name ending in ".db" lists as null: "x.db-wal" ends in ".db-wal" and is
// skipped.
TEST_F(ManageTest, ListWithAnEmptyBackupDirectoryIsNull) {
  fs::create_directories(backups_);
  std::ofstream(backups_ + "/x.db-wal") << "";
  EXPECT_EQ(Call("GET", "/manage/backup-db-list").body, R"({"backups":null})");
}

// Inspection of the chosen backup fails before the safety backup, so the live rows are untouched
// and no other file appears in the directory.
TEST_F(ManageTest, ABackupThatIsNoDatabaseIsRefusedBeforeTheLiveFileIsTouched) {
  AddMission("a1", "alice");
  fs::create_directories(backups_);
  std::ofstream(backups_ + "/broken.db") << std::string(8192, 'x');
  auto r = Call("POST", "/manage/restore-db", Body(backups_ + "/broken.db"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_THAT(Member(r.body, "message"), StartsWith("备份文件不是有效的数据库: "));
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"a1:alice"}));
  EXPECT_EQ(FilesIn(backups_), (std::vector<std::string>{"broken.db"})) << "no safety backup was needed";
}

// Writes half of the file, then fails, when the destination is one that
// `hit` names: a full disk in the middle of a copy.
ByteCopier FailingHalfWayWhen(std::function<bool(const std::string&)> hit, std::atomic<int>* failures) {
  // Resolves the output descriptor's path through /proc to decide whether this copy is the one to
  // break.
  return [hit = std::move(hit), failures](int in, int out, uint64_t& copied) -> Status {
    char target[512] = {};
    std::string link = "/proc/self/fd/" + std::to_string(out);
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    const bool fail = n > 0 && hit(std::string(target, static_cast<size_t>(n)));
    struct stat st;
    ::fstat(in, &st);
    // Reads the whole source in one call, sized by fstat.
    std::vector<char> buf(static_cast<size_t>(st.st_size));
    ssize_t got = ::pread(in, buf.data(), buf.size(), 0);
    if (got < 0) return Fail("read failed");
    // For an 8192-byte source that fails, 4096 bytes are written and reported as copied before the
    // error.
    size_t want = fail ? static_cast<size_t>(got) / 2 : static_cast<size_t>(got);
    if (::write(out, buf.data(), want) != static_cast<ssize_t>(want)) return Fail("write failed");
    copied = want;
    if (fail) {
      failures->fetch_add(1);
      return Fail("write: no space left on device");
    }
    return {};
  };
}

// Breaks any copy whose destination path contains the marker, such as the ".restore-" staging
// file.
ByteCopier FailingHalfWayInto(std::string marker, std::atomic<int>* failures) {
  return FailingHalfWayWhen([marker](const std::string& t) { return t.find(marker) != std::string::npos; },
                            failures);
}

// A safety backup that cannot be made whole (its checkpoint or a companion
// copy fails) fails the call, leaves none of its files, and leaves the live
// database as it was, the rows only in its -wal included. Another
// connection keeps the -wal from being folded in when the handle closes,
// as a checkpoint cut short by a full disk leaves it.
TEST_F(ManageTest, ASafetyBackupThatIsNotWholeTouchesNothingLive) {
  // Matches destinations inside the backup directory by name prefix and suffix, to break only one
  // companion of a safety backup.
  auto in_backups = [this](std::string prefix, std::string suffix) {
    return [=, this](const std::string& t) {
      return t.starts_with(backups_ + "/" + prefix) && t.ends_with(suffix);
    };
  };
  // The sibling that CheckpointWAL copies into before renaming it over the live file.
  auto checkpoint = [](const std::string& t) { return t.ends_with("taskwren.db.checkpoint"); };
  const std::string full = "复制文件内容失败: write: no space left on device";
  struct Case {
    const char* name;
    std::string route;
    std::function<bool(const std::string&)> fails;
    std::string message;
  };
  // The expected messages show how each layer prefixes the one below it, and that the checkpoint
  // prefix appears only once.
  const Case cases[] = {
      {"restore, the checkpoint", "/manage/restore-db", checkpoint,
       "备份当前数据库失败: 执行检查点操作失败: 复制处理后的数据库文件失败: " + full},
      {"restore, the -wal", "/manage/restore-db", in_backups("backup_before_restore_", ".db-wal"),
       "备份当前数据库失败: 备份WAL文件失败: " + full},
      {"clear, the checkpoint", "/manage/clear-my-data", checkpoint,
       "执行检查点操作失败: 复制处理后的数据库文件失败: " + full},
      {"clear, the -wal", "/manage/clear-my-data", in_backups("backup_before_clear_", ".db-wal"),
       "备份WAL文件失败: " + full},
      {"clear, the -shm", "/manage/clear-my-data", in_backups("backup_before_clear_", ".db-shm"),
       "备份SHM文件失败: " + full},
  };
  AddMission("kept", "alice");
  // Taken with the default copier, before any failure is injected.
  auto backup = Manager().BackupDatabase(kPrefixBackup);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mission per case keeps committed rows in the live -wal for the failing backup to deal
    // with.
    AddMission("new" + std::to_string(++n), "alice");
    // A second open connection, used once, keeps the -wal from being folded in when the managed
    // handle closes.
    auto side = orm::DB::Open(Path("taskwren.db"));
    ASSERT_TRUE(side.has_value());
    ASSERT_TRUE(side->RawScalar<int64_t>("SELECT COUNT(*) FROM missions").has_value());
    const auto before = db::dbtest::Snapshot(db::DB()->get());
    std::atomic<int> failures{0};
    Options o;
    o.copy_bytes = FailingHalfWayWhen(c.fails, &failures);
    Register(o);
    // Only the restore route takes a body; clear-my-data acts on the caller from the header.
    auto r = Call("POST", c.route, c.route == "/manage/restore-db" ? Body(*backup) : "");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(Member(r.body, "message"), c.message);
    // Exactly one copy hit the failure, so nothing retried past it.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(db::dbtest::Snapshot(db::DB()->get()), before);
    EXPECT_EQ(Integrity(), "ok");
    // The -wal is still there, and the snapshot comparison above shows its rows are still visible.
    EXPECT_TRUE(fs::exists(Path("taskwren.db-wal")));
    for (const auto& f : FilesIn(backups_)) EXPECT_THAT(f, Not(HasSubstr("_before_"))) << "a partial safety backup";
    for (const auto& f : FilesIn(dir_.string())) EXPECT_THAT(f, Not(HasSubstr(".restore-")));
    (void)side->Close();
  }
}

// A live database that cannot be read is what a restore is for: its safety
// backup cannot be compared with it, and the restore goes on.
TEST_F(ManageTest, ARestoreReplacesADatabaseThatCannotBeRead) {
  // The lease hook fails, so the snapshot cannot count missions, and opening the verification copy
  // fails as well; the restore must still succeed.
  AddMission("kept", "alice");
  auto backup = Manager().BackupDatabase(kPrefixBackup);
  ASSERT_TRUE(backup.has_value());
  AddMission("after", "alice");
  std::atomic<bool> broken{true};
  Options o;
  o.database = [&]() -> Result<db::Lease> {
    if (broken.load()) return Fail("database disk image is malformed");
    return db::DB();
  };
  o.open_db = [&](const std::string& path) -> Result<orm::DB> {
    // Only the safety backup's verification copy is refused; the restore's own inspection copy
    // uses another pattern and opens normally.
    if (path.find("/backup_verify") != std::string::npos) return Fail("database disk image is malformed");
    return db::OpenDB(path);
  };
  Register(o);
  auto r = Call("POST", "/manage/restore-db", Body(*backup));
  EXPECT_EQ(r.status, 200) << r.body;
  // Later helper calls use db::DB() directly, but the hook is switched back so the router's view
  // is consistent too.
  broken = false;
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"kept:alice"}));
  EXPECT_TRUE(fs::exists(Member(r.body, "backup_file")));
}

// The safety backup is taken as a hard link to the live file; when the staged copy then fails,
// that link must be removed rather than left to change with the live file.
TEST_F(ManageTest, ARestoreWhoseCopyFailsHalfWayLeavesTheLiveDatabase) {
  // Many rows give the copied file some size, so half of it is a truncated file rather than an
  // empty one.
  for (int i = 0; i < 200; ++i) AddMission("old" + std::to_string(i), "alice");
  auto backup = Manager().BackupDatabase(kPrefixBackup);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  AddMission("new", "alice");
  const auto before = db::dbtest::Snapshot(db::DB()->get());

  std::atomic<int> failures{0};
  Options o;
  o.copy_bytes = FailingHalfWayInto(".restore-", &failures);
  Register(o);
  auto r = Call("POST", "/manage/restore-db", Body(*backup));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"恢复数据库失败: 复制文件内容失败: write: no space left on device","success":false})");
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(db::dbtest::Snapshot(db::DB()->get()), before);
  EXPECT_EQ(Integrity(), "ok");
  for (const auto& f : FilesIn(dir_.string())) EXPECT_EQ(f.find(".restore-"), std::string::npos) << f;
  // A safety backup linked to the live file would change with it.
  for (const auto& f : FilesIn(backups_)) EXPECT_EQ(f.find("before_restore"), std::string::npos) << f;
}

// The first init opens the replaced database and then reports failure; the restore must put the
// safety backup back and open it with the second init.
TEST_F(ManageTest, AFailedReopenPutsTheSafetyBackupBack) {
  AddMission("kept", "alice");
  auto backup = Manager().BackupDatabase(kPrefixBackup);
  ASSERT_TRUE(backup.has_value());
  AddMission("after", "alice");
  std::atomic<int> calls{0};
  Options o;
  o.init_db = [&](std::string_view dir) -> Result<orm::DB> {
    if (calls.fetch_add(1) == 0) {
      (void)db::InitDB(dir);  // opened, but the migration "failed"
      return Fail("migrate: disk I/O error");
    }
    return db::InitDB(dir);
  };
  Register(o);
  auto r = Call("POST", "/manage/restore-db", Body(*backup));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"重新初始化数据库失败: migrate: disk I/O error","success":false})");
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"kept:alice", "after:alice"}));
  EXPECT_EQ(Integrity(), "ok");
}

// With a frozen clock, the safety backup for this restore gets the same name as the backup being
// restored, which must be refused rather than overwritten.
TEST_F(ManageTest, ASafetyBackupNeverOverwritesTheBackupBeingRestored) {
  AddMission("a1", "alice");
  const timeutil::Time fixed = timeutil::FromUnix(1717200000);
  Options o;
  o.now = [fixed] { return fixed; };
  Manager m(o);
  auto made = m.BackupDatabase(kPrefixBeforeRestore);
  ASSERT_TRUE(made.has_value());
  AddMission("a2", "alice");
  Register(o);
  auto r = Call("POST", "/manage/restore-db", Body(*made));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_THAT(Member(r.body, "message"), StartsWith("备份当前数据库失败: "));
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"a1:alice", "a2:alice"}));
  // The backup still holds one mission for alice, not the two now live.
  auto counts = m.getBackupMissionCount(*made, "alice");
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->user, 1) << "the backup still holds what it held";
}

// A writer inserts missions without pause while backups and a restore run; every write accepted
// before the last backup must survive the restore.
TEST_F(ManageTest, BackupsUnderLoadLoseNoAcceptedWrite) {
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  // Set only after a successful Create, so missions w0 through wN-1 are known to be committed.
  std::atomic<int64_t> accepted{0};  // missions 0..accepted-1 are stored
  std::thread writer([&] {
    for (int64_t i = 0; !stop.load(); ++i) {
      auto lease = db::DB();
      models::Mission m;
      m.MissionId = "w" + std::to_string(i);
      m.UserId = "alice";
      if (!lease || !lease->get().Create(m)) {
        failed.fetch_add(1);
        continue;
      }
      accepted.store(i + 1);
    }
  });
  std::string last;
  int64_t held = 0;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read before the backup starts, so every mission below this count was committed before the
    // copy.
    held = accepted.load();
    auto made = Call("POST", "/manage/backup-db");
    ASSERT_EQ(made.status, 200) << made.body;
    last = Member(made.body, "backup_file");
    // A new second gives each round's backup a new name.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new name each round
  }
  auto restored = Call("POST", "/manage/restore-db", Body(last));
  ASSERT_EQ(restored.status, 200) << restored.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  writer.join();
  // The test expects no write to fail while the database is closed and reopened around it.
  EXPECT_EQ(failed.load(), 0);
  auto ids = MissionIds();
  for (int64_t i = 0; i < held; ++i) ASSERT_TRUE(ids.contains("w" + std::to_string(i) + ":alice")) << i;
  EXPECT_EQ(Integrity(), "ok");
}

// Only alice's rows in the cleared tables go; bob's rows and alice's configs stay, and the safety
// backup holds what was removed.
TEST_F(ManageTest, ClearMyDataRemovesOnlyTheCallersRowsAfterItsBackup) {
  AddMission("a1", "alice");
  AddMission("a2", "alice", /*soft_deleted=*/true);
  AddMission("b1", "bob");
  AddItem("a1", "alice");
  AddItem("b1", "bob");
  {
    auto lease = db::DB();
    models::Config cfg;
    cfg.UserId = "alice";
    cfg.Filter = "all";
    ASSERT_TRUE(lease->get().Create(cfg).has_value());
  }
  // This route answers 400 without a user, unlike the 401 of the other whole-database routes.
  auto anonymous = Call("POST", "/manage/clear-my-data", "", {});
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_EQ(anonymous.body, R"({"message":"未提供用户ID","success":false})");
  EXPECT_FALSE(fs::exists(backups_));  // refused before any copy is made
  EXPECT_EQ(MissionIds().size(), 3u);

  auto r = Call("POST", "/manage/clear-my-data");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.body, "message"), "用户数据已清除");
  const std::string safety = Member(r.body, "backup_file");
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"b1:bob"}));
  EXPECT_EQ(Rows("SELECT id FROM order_items"), (std::set<std::string>{"b1"}));
  EXPECT_EQ(Rows("SELECT user_id FROM configs"), (std::set<std::string>{"alice"}));
  auto counts = Manager().getBackupMissionCount(safety, "alice");
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->user, 2);
  EXPECT_EQ(counts->total, 3);
}

// Missions and items with an empty user id are listed in pairs joined by id; only the ones with an
// empty user id are changed by a claim.
TEST_F(ManageTest, EmptyUserIdRowsAreListedInPairsAndClaimed) {
  EXPECT_EQ(Call("GET", "/manage/empty-user-id-data").body, R"({"data":null,"mismatched_count":0,"success":true})");
  AddMission("m1", "");      // with its own empty-id item
  AddItem("m1", "");
  AddMission("m2", "");      // its item belongs to bob
  AddItem("m2", "bob");
  AddItem("o3", "");         // an item whose mission is carol's
  AddMission("o3", "carol");
  AddMission("m4", "");      // alone
  AddItem("o5", "");         // alone: also mismatched
  auto list = Call("GET", "/manage/empty-user-id-data");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, StartsWith(R"({"data":[{"mission":{"missionId":"m1")"));
  EXPECT_THAT(list.body, HasSubstr(R"("order":{"id":"m2","parent":"","deleted":false,"num":1,"itemType":"NOT_DONE","userId":"bob"}})"));
  EXPECT_THAT(list.body, HasSubstr(R"({"mission":null,"order":{"id":"o5")"));
  EXPECT_THAT(list.body, HasSubstr(R"("order":null})"));
  // Of the five pairs, only one is counted as mismatched.
  EXPECT_THAT(list.body, HasSubstr(R"("mismatched_count":1,"success":true})"));
  size_t pairs = 0;
  // Counts pair objects by scanning for each "{\"mission\":" in the body.
  for (size_t at = 0; (at = list.body.find("{\"mission\":", at)) != std::string::npos; ++at) ++pairs;
  EXPECT_EQ(pairs, 5u);

  auto none = Call("POST", "/manage/claim-empty-user-id-data", R"({"mission_ids":[],"order_ids":[]})");
  EXPECT_EQ(none.body, R"({"message":"未提供要认领的任务ID或排序ID","success":false})");
  EXPECT_EQ(Call("POST", "/manage/claim-empty-user-id-data", R"({"mission_ids":"m1"})").status, 400);
  EXPECT_EQ(Call("POST", "/manage/claim-empty-user-id-data", R"({"mission_ids":["m1"]})", {}).status, 400);

  // The message counts the ids sent, three and two, while only m1 and o5 change: o3 is carol's and
  // nope does not exist.
  auto claimed =
      Call("POST", "/manage/claim-empty-user-id-data", R"({"mission_ids":["m1","o3","nope"],"order_ids":["m2","o5"]})");
  EXPECT_EQ(claimed.body, R"({"message":"成功认领 3 个任务和 2 个排序项","success":true})");
  EXPECT_EQ(MissionIds(), (std::set<std::string>{"m1:alice", "m2:", "o3:carol", "m4:"}));
  EXPECT_EQ(Rows("SELECT id || ':' || user_id FROM order_items"),
            (std::set<std::string>{"m1:", "m2:bob", "o3:", "o5:alice"}));
}

// An item is mismatched when it is not deleted and no mission row shares its id; a soft-deleted
// mission row still counts as a match.
TEST_F(ManageTest, ClearMismatchedSoftDeletesExactlyTheLiveItemsWithoutAMission) {
  EXPECT_EQ(Call("POST", "/manage/clear-mismatched-data").body,
            R"({"message":"没有发现不匹配的数据需要清除","success":true})");
  AddMission("m1", "alice");
  AddItem("m1", "alice");
  AddMission("gone", "alice", /*soft_deleted=*/true);
  AddItem("gone", "alice");  // its mission row still exists
  AddItem("orphan1", "alice");
  AddItem("orphan2", "bob");
  AddItem("orphan3", "bob");
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease->get().Model<models::OrderItem>().Where("id = ?", "orphan3").Delete().has_value());
  }
  auto r = Call("POST", "/manage/clear-mismatched-data");
  // orphan1 and orphan2 only: orphan3 is already soft-deleted.
  EXPECT_EQ(r.body, R"({"message":"成功清除 2 个不匹配的排序项","success":true})");
  EXPECT_EQ(Rows("SELECT id FROM order_items WHERE deleted_at IS NULL"), (std::set<std::string>{"m1", "gone"}));
  EXPECT_EQ(Rows("SELECT id FROM order_items").size(), 5u) << "soft deletion keeps the rows";
}

TEST_F(ManageTest, WALHelpers) {
  Manager m;
  // The live database reports WAL.
  auto wal = m.CheckWALMode(db::DBPath());
  ASSERT_TRUE(wal.has_value());
  EXPECT_TRUE(*wal);
  // A rollback-journal file reads as WAL too: the copy is switched on open.
  const std::string plain = Path("plain.db");
  {
    auto other = orm::DB::Open(plain);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->Exec("CREATE TABLE t (x)").has_value());
    (void)other->Close();
  }
  auto plain_mode = m.CheckWALMode(plain);
  ASSERT_TRUE(plain_mode.has_value());
  EXPECT_TRUE(*plain_mode);
  // Without a -wal file the checkpoint returns at once.
  EXPECT_TRUE(m.CheckpointWAL(plain).has_value()) << "no WAL: nothing to do";

  // A WAL holding a committed row is folded into the file.
  const std::string walled = Path("walled.db");
  {
    auto a = db::OpenDB(walled);
    ASSERT_TRUE(a.has_value());
    // With automatic checkpoints off, the inserted row stays in the -wal rather than the main
    // file.
    ASSERT_TRUE(a->Exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x); INSERT INTO t VALUES (42)").has_value());
    // Copy the files while the WAL still holds the rows, as a crash leaves them.
    fs::copy_file(walled, Path("crashed.db"));
    fs::copy_file(walled + "-wal", Path("crashed.db-wal"));
    (void)a->Close();
  }
  ASSERT_TRUE(m.CheckpointWAL(Path("crashed.db")).has_value());
  // With the -wal removed, reading 42 proves the checkpoint folded it into the main file.
  fs::remove(Path("crashed.db-wal"));
  auto b = orm::DB::Open(Path("crashed.db"));
  ASSERT_TRUE(b.has_value());
  auto x = b->RawScalar<int64_t>("SELECT x FROM t");
  ASSERT_TRUE(x.has_value()) << x.error().message();
  EXPECT_EQ(*x, 42);
  (void)b->Close();
}

// The temp directory cannot be created, so verification fails; a plain backup only logs that and
// still returns its path.
TEST_F(ManageTest, ABackupWhoseVerificationCannotRunStillSucceeds) {
  AddMission("a1", "alice");
  Options o;
  o.temp_dir = "/proc/taskwren_no_such_dir";
  Manager m(o);
  auto made = m.BackupDatabase(kPrefixBackup);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(fs::exists(*made));
  auto counts = m.getBackupMissionCount(*made, "alice");
  ASSERT_FALSE(counts.has_value());
  EXPECT_THAT(counts.error().message(), StartsWith("创建临时目录失败: "));
  // The same file counts normally with default options, so the file itself is whole.
  EXPECT_EQ(Manager().getBackupMissionCount(*made, "alice")->user, 1);
}

// Copies overwrite and truncate the destination, leave it owner-only, and create nothing when the
// source is missing.
TEST(CopyFile, CopiesFlushesAndKeepsItOwnerOnly) {
  char tmpl[] = "/tmp/manage_copy_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/src") << std::string(100000, 'z');
  std::ofstream(dir + "/empty") << "";
  ASSERT_TRUE(CopyFile(dir + "/src", dir + "/dst").has_value());
  EXPECT_EQ(fs::file_size(dir + "/dst"), 100000u);
  EXPECT_EQ(Mode(dir + "/dst"), 0600);
  ASSERT_TRUE(CopyFile(dir + "/empty", dir + "/dst").has_value()) << "truncated, a zero-byte source is fine";
  EXPECT_EQ(fs::file_size(dir + "/dst"), 0u);
  auto missing = CopyFile(dir + "/missing", dir + "/dst2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("检查源文件失败: stat " + dir + "/missing: no such file"));
  EXPECT_FALSE(fs::exists(dir + "/dst2"));
  fs::remove_all(dir);
}

// An empty database path fails before any directory or file is made.
TEST(BackupDatabase, WithoutADatabasePathTouchesNoFile) {
  Options o;
  o.db_path = [] { return std::string(); };
  auto r = Manager(o).BackupDatabase(kPrefixBackup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法获取数据库文件路径");
}

}  // namespace
}  // namespace taskwren::manage
