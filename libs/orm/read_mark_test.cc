// The file is shared with the user's own tools: once this process's readers
// are idle, a connection that is not ours (another process, or one through
// the stock unix VFS) finds every WAL lock free at once, and its TRUNCATE
// checkpoint, which needs every read mark, goes through without waiting.
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "libs/orm/test_fixture.h"
#include "tests/e2e/harness.h"

namespace taskwren::orm::testing {
namespace {

// The first row as "a|b|c", or the error.
std::string Row(sqlite3* c, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(c);
  std::string out;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) out += '|';
      const auto* t = sqlite3_column_text(st, i);
      out += t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
  } else if (rc != SQLITE_DONE) {
    out = std::string("error: ") + sqlite3_errmsg(c);
  }
  sqlite3_finalize(st);
  return out;
}

struct Outsider {
  const char* name;
  // A TRUNCATE checkpoint with no busy wait; its "busy|log|checkpointed".
  std::string (*checkpoint)(const std::string& path);
};

std::string ThroughTheStockVfs(const std::string& path) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
    sqlite3_close(c);
    return "cannot open";
  }
  std::string out = Row(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(c);
  return out;
}

std::string FromAnotherProcess(const std::string& path) {
  std::string out = e2e::Sqlite(path, "PRAGMA wal_checkpoint(TRUNCATE);", 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class OutsideCheckpointTest : public OrmTest, public ::testing::WithParamInterface<Outsider> {
 protected:
  long WalSize() const {
    struct stat st {};
    return ::stat((dir_ + "/test.db-wal").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
};

TEST_P(OutsideCheckpointTest, FindsEveryReadMarkFreeRightAfterOurReads) {
  const std::string path = dir_ + "/test.db";
  // Readers of this process on connections of their own, as the pool has them.
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &a, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &b, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(db_.Exec("INSERT INTO notes (user_id, title, created_at, updated_at) VALUES ('u', 'n', '', '')"));
    EXPECT_EQ(Row(a, "SELECT count(*) FROM notes"), std::to_string(5 * round + 5));
    EXPECT_EQ(Row(b, "SELECT count(*) FROM notes"), std::to_string(5 * round + 5));
    ASSERT_TRUE(db_.RawScalar<int64_t>("SELECT count(*) FROM notes"));
    ASSERT_GT(WalSize(), 0);
    EXPECT_EQ(GetParam().checkpoint(path), "0|0|0") << "round " << round << ": a read lock outlived its read";
    EXPECT_EQ(WalSize(), 0);
  }
  sqlite3_close(a);
  sqlite3_close(b);
}

INSTANTIATE_TEST_SUITE_P(Outsiders, OutsideCheckpointTest,
                         ::testing::Values(Outsider{"ThroughTheStockVfs", &ThroughTheStockVfs},
                                           Outsider{"FromAnotherProcess", &FromAnotherProcess}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taskwren::orm::testing
