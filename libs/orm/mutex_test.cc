// SQLite's mutexes, once a handle has installed the process's own: each
// kind keeps the semantics SQLite relies on.
#include <sqlite3.h>

#include <future>

#include "libs/orm/internal.h"
#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using SqliteMutexTest = OrmTest;

// True when another thread could take `m` just now.
bool FreeForOthers(sqlite3_mutex* m) {
  return std::async(std::launch::async, [m] {
           if (sqlite3_mutex_try(m) != SQLITE_OK) return false;
           sqlite3_mutex_leave(m);
           return true;
         }).get();
}

TEST_F(SqliteMutexTest, EachKindKeepsItsSemantics) {
  // The fixture's handle started SQLite; every connection's work goes
  // through these mutexes.
  ASSERT_TRUE(db_.Exec("SELECT 1"));
  ASSERT_TRUE(detail::AdaptiveMutexesInUse());

  sqlite3_mutex* recursive = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
  ASSERT_NE(recursive, nullptr);
  sqlite3_mutex_enter(recursive);
  sqlite3_mutex_enter(recursive);  // its holder may enter again
  EXPECT_FALSE(FreeForOthers(recursive));
  sqlite3_mutex_leave(recursive);
  EXPECT_FALSE(FreeForOthers(recursive)) << "held until left as often as entered";
  sqlite3_mutex_leave(recursive);
  EXPECT_TRUE(FreeForOthers(recursive));
  sqlite3_mutex_free(recursive);

  sqlite3_mutex* fast = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  ASSERT_NE(fast, nullptr);
  sqlite3_mutex_enter(fast);
  EXPECT_FALSE(FreeForOthers(fast));
  sqlite3_mutex_leave(fast);
  EXPECT_TRUE(FreeForOthers(fast));
  sqlite3_mutex_free(fast);

  // Static mutexes are one per type, shared by every caller, and never freed.
  for (int type : {SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS3}) {
    sqlite3_mutex* a = sqlite3_mutex_alloc(type);
    ASSERT_NE(a, nullptr) << type;
    EXPECT_EQ(a, sqlite3_mutex_alloc(type)) << type;
    sqlite3_mutex_enter(a);
    EXPECT_FALSE(FreeForOthers(a)) << type;
    sqlite3_mutex_leave(a);
    sqlite3_mutex_free(a);
    EXPECT_TRUE(FreeForOthers(a)) << type;
  }
  EXPECT_NE(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN), sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1));
}

}  // namespace
}  // namespace taskwren::orm::testing
