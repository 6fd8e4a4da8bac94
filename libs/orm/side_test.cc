// Side connections: the file attached read-only, one statement each, reuse
// by kind, typed cells, and closing with the handle.
#include "libs/orm/side.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

using SideTest = OrmTest;

// Each build bumps the counter and keeps the new value as the connection's state. That way state()
// tells connections apart and builds counts constructions.
SideSpec Spec(int* builds) {
  SideSpec s;
  s.kind = "test";
  s.file_schema = "file";
  s.setup = [builds](sqlite3*) -> Result<std::shared_ptr<void>> {
    ++*builds;
    return std::make_shared<int>(*builds);
  };
  return s;
}

TEST_F(SideTest, ReadsTheFileReadOnlyOneStatementAtATime) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE kv (k text, d datetime, n integer)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO kv VALUES ('a', '2025-03-01 08:30:00+08:00', 1), ('b', NULL, 2)"));
  int builds = 0;
  auto lease = OpenSide(db_, Spec(&builds));
  ASSERT_TRUE(lease) << lease.error().message();

  // The same statement with other arguments (it is reused prepared).
  for (const auto& [key, n] : std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 2}, {"a", 1}}) {
    // The text is the same each time, so the second and third runs take the statement from the
    // cache with new bindings.
    auto r = lease->Query("SELECT n, d FROM file.kv WHERE k = @k", {Named("k", key)}, 10);
    ASSERT_TRUE(r) << r.error().error.message();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(r->rows[0][0]), n);
    // Row b's NULL reads as alternative 0.
    EXPECT_EQ(r->rows[0][1].index(), key == "a" ? 5u : 0u);  // datetime reads as a time
  }
  // Two rows match, but max_rows 1 stops after the first.
  auto capped = lease->Query("SELECT k FROM file.kv", {}, 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->columns, std::vector<std::string>{"k"});
  EXPECT_EQ(capped->rows.size(), 1u);

  auto two = lease->Query("SELECT 1; SELECT 2", {}, 10);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().at, SideFailure::Prepare);
  // Trailing blanks and semicolons do not count as a second statement.
  EXPECT_TRUE(lease->Query("SELECT 1 ; ;\n", {}, 10));

  auto write = lease->Query("INSERT INTO file.kv VALUES ('c', NULL, 3)", {}, 10);
  ASSERT_FALSE(write);
  // The attach is read-only, so the write prepares and then fails on its step.
  EXPECT_EQ(write.error().at, SideFailure::Step);
  // Counted through the main handle: still the two original rows.
  auto n = db_.RawScalar<int64_t>("SELECT count(*) FROM kv");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

// Past an allocation deadline, building a long value fails on that thread
// alone; short values and other threads are untouched.
TEST_F(SideTest, AnAllocationDeadlineStopsLongValuesOnItsThread) {
  int builds = 0;
  auto lease = OpenSide(db_, Spec(&builds));
  ASSERT_TRUE(lease) << lease.error().message();
  const std::string big = "SELECT length(printf('%.*c', 1000000, 'a'))";
  {
    // The deadline has already passed. A 100-byte value stays under the 64 KiB limit and passes,
    // while a million-character printf is refused.
    AllocationDeadline late(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    auto small = lease->Query("SELECT length(printf('%.*c', 100, 'a'))", {}, 1);
    ASSERT_TRUE(small) << small.error().error.message();
    EXPECT_FALSE(late.refused());
    auto refused = lease->Query(big, {}, 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(late.refused());
    // The other thread has no guard, so the same statement succeeds there.
    std::thread other([&] { EXPECT_TRUE(db_.RawScalar<int64_t>(big).has_value()); });
    other.join();
  }
  {
    AllocationDeadline early(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    EXPECT_TRUE(lease->Query(big, {}, 1));
    EXPECT_FALSE(early.refused());
  }
  // With no guard alive, the long value is built again, with length 1000000.
  auto after = lease->Query(big, {}, 1);
  ASSERT_TRUE(after) << after.error().error.message();
  EXPECT_EQ(std::get<int64_t>(after->rows[0][0]), 1000000);
}

// An inner deadline rules while it lives; after it the outer one rules
// again, and the outer one hears of what the inner one refused.
TEST_F(SideTest, AllocationDeadlinesNest) {
  int builds = 0;
  auto lease = OpenSide(db_, Spec(&builds));
  ASSERT_TRUE(lease) << lease.error().message();
  const std::string big = "SELECT length(printf('%.*c', 1000000, 'a'))";
  const auto now = std::chrono::steady_clock::now();
  {
    // Outer deadline past, inner one future: the inner rules while it lives, and afterwards the
    // outer refuses again.
    AllocationDeadline outer(now - std::chrono::seconds(1));
    {
      AllocationDeadline inner(now + std::chrono::minutes(1));
      EXPECT_TRUE(lease->Query(big, {}, 1));
      EXPECT_FALSE(inner.refused());
    }
    EXPECT_FALSE(lease->Query(big, {}, 1));
    EXPECT_TRUE(outer.refused());
  }
  {
    AllocationDeadline outer(now + std::chrono::minutes(1));
    {
      AllocationDeadline inner(now - std::chrono::seconds(1));
      EXPECT_FALSE(lease->Query(big, {}, 1));
    }
    // The refusal made under the inner guard is reported by the outer one as well.
    EXPECT_TRUE(outer.refused());
    EXPECT_TRUE(lease->Query(big, {}, 1));
  }
  EXPECT_TRUE(lease->Query(big, {}, 1));
}

TEST_F(SideTest, ConnectionsAreKeptByKindAndCloseWithTheHandle) {
  int builds = 0;
  void* first = nullptr;
  {
    auto a = OpenSide(db_, Spec(&builds));
    ASSERT_TRUE(a);
    first = a->state();
    // a still holds the first connection, so the idle list is empty and a second one is built.
    auto b = OpenSide(db_, Spec(&builds));  // a is busy: a second one
    ASSERT_TRUE(b);
    EXPECT_NE(b->state(), first);
  }
  // Both went back to idle at the end of the scope, since max_idle 4 leaves room.
  EXPECT_EQ(builds, 2);
  {
    // Reuses an idle "test" connection, so there is no build.
    auto again = OpenSide(db_, Spec(&builds));
    ASSERT_TRUE(again);
    EXPECT_EQ(builds, 2);
    SideSpec other = Spec(&builds);
    other.kind = "other";
    // A different kind never takes a "test" connection, so this is the third build.
    auto o = OpenSide(db_, other);
    ASSERT_TRUE(o);
    EXPECT_EQ(builds, 3);
  }
  ASSERT_TRUE(db_.Close());
  // After Close, OpenSide fails before any build, so the count stays 3.
  auto closed = OpenSide(db_, Spec(&builds));
  EXPECT_FALSE(closed);
  EXPECT_EQ(builds, 3);
}

}  // namespace
}  // namespace taskwren::orm::testing
