// Chained queries: soft-deletion scope, not-found results, list arguments,
// ordering and paging, plucks, counts and join rows.
#include <algorithm>

#include "libs/orm/test_fixture.h"

namespace taskwren::orm::testing {
namespace {

class QueryTest : public OrmTest {
 protected:
  // Creates four notes, three for u1 (a with priority 3, b with 1, c with 2) and one for u2 (d
  // with 1), in that order; later tests rely on the ids coming out as 1 to 4 in this order.
  void SetUp() override {
    OrmTest::SetUp();
    for (auto [user, title, prio] : {std::tuple{"u1", "a", 3}, {"u1", "b", 1}, {"u1", "c", 2}, {"u2", "d", 1}}) {
      Note n;
      n.UserId = user;
      n.Title = title;
      n.Priority = prio;
      ASSERT_TRUE(db_.Create(n));
    }
    // Drops the seeding inserts from the log, so Log() checks in a test see only that test's own
    // statements.
    ClearLog();
  }
  // Sorts the titles so tests compare sets regardless of row order; a failed result records a test
  // failure and yields an empty list.
  std::vector<std::string> Titles(const Result<std::vector<Note>>& notes) {
    EXPECT_TRUE(notes) << notes.error().message();
    std::vector<std::string> out;
    if (notes)
      for (const auto& n : *notes) out.push_back(n.Title);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(QueryTest, DeleteIsSoftAndHidesRowsFromEveryScopedOperation) {
  // Moves the clock on, so the stamp checked below comes from the deletion and cannot be mistaken
  // for the creation time.
  Advance(absl::Seconds(5));
  // Delete yields the number of rows it marked; here only note b matches.
  auto deleted = db_.Model<Note>().Where("title = ?", "b").Delete();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);

  EXPECT_EQ(Titles(db_.Model<Note>().Where("user_id = ?", "u1").Find()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(*db_.Model<Note>().Where("user_id = ?", "u1").Count(), 2);
  EXPECT_TRUE(IsNotFound(db_.Model<Note>().Where("title = ?", "b").First().error()));
  // Update through the scope reports zero changed rows because the only match is soft-deleted; the
  // memo check further down confirms the row was left alone.
  EXPECT_EQ(*db_.Model<Note>().Where("title = ?", "b").Update("memo", "x"), 0);
  EXPECT_EQ(*db_.Model<Note>().Where("title = ?", "b").Delete(), 0) << "deleting again finds no live row";
  EXPECT_EQ(*db_.Model<Note>().Pluck<std::string>("title"), (std::vector<std::string>{"a", "c", "d"}));

  // The row is still there, stamped with the deletion time.
  auto all = db_.Model<Note>().Unscoped().Where("title = ?", "b").Find();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  ASSERT_TRUE((*all)[0].DeletedAt);
  EXPECT_EQ(*(*all)[0].DeletedAt, Now());
  EXPECT_EQ(Cell("SELECT memo FROM notes WHERE title = 'b'"), "<null>") << "the scoped update skipped it";
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM notes"), 4) << "raw SQL sees every row";

  // Unscoped delete removes the row for good.
  EXPECT_EQ(*db_.Model<Note>().Unscoped().Where("title = ?", "b").Delete(), 1);
  // Only the hard delete lowers the raw count, from 4 to 3.
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM notes"), 3);
}

// Attempt has no deleted_at column, so a scoped Delete removes the row outright and the raw count
// drops to zero.
TEST_F(QueryTest, TablesWithoutDeletedAtHaveNoScope) {
  Attempt a{.UserID = "u", .MissionID = "m", .DeadlineAt = 1};
  ASSERT_TRUE(db_.Create(a));
  EXPECT_EQ(*db_.Model<Attempt>().Where("user_id = ?", "u").Delete(), 1);
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM attempts"), 0);
}

TEST_F(QueryTest, ScopeAppliesToTheQueriedTableInsideJoins) {
  // Both tables carry deleted_at: the condition must be qualified, and only
  // the queried table's own rows are scoped.
  for (auto [id, title] : {std::pair{"t1", "live"}, {"t2", "gone"}, {"t3", "item gone"}}) {
    Task t{.Id = id, .UserId = "u", .Title = title};
    ASSERT_TRUE(db_.Create(t));
    Item it{.Id = id, .UserId = "u", .Num = 1};
    ASSERT_TRUE(db_.Create(it));
  }
  // t2 loses its task row to the scope; t3 keeps its task but its item row is soft-deleted.
  ASSERT_TRUE(db_.Model<Task>().Where("id = ?", "t2").Delete());
  ASSERT_TRUE(db_.Model<Item>().Where("id = ?", "t3").Delete());

  // Result is t1 and t3: t2 is dropped by the tasks scope, while t3 stays although its item was
  // soft-deleted, because only the queried table's deleted_at is added to the condition.
  auto q = db_.Model<Task>()
               .Joins("JOIN items ON items.id = tasks.id AND items.user_id = tasks.user_id")
               .Where("tasks.user_id = ? AND items.deleted = ?", "u", false);
  auto tasks = q.Find();
  ASSERT_TRUE(tasks) << tasks.error().message();
  std::vector<std::string> ids;
  for (const auto& t : *tasks) ids.push_back(t.Id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t3"}));
  // Count takes a qualified column because both joined tables have an id.
  EXPECT_EQ(*q.Count("tasks.id"), 2);

  // No condition on items here, so t3 joins its soft-deleted item; ordering by tasks.id puts t3 at
  // index 1 with its item's num.
  auto rows = db_.Model<Task>()
                  .Select("tasks.id, tasks.title, items.deleted, items.num")
                  .Joins("JOIN items ON items.id = tasks.id")
                  .Order("tasks.id")
                  .Scan<TaskWithItem>();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Title, "item gone");
  EXPECT_EQ((*rows)[1].Num, 1);
}

TEST_F(QueryTest, FirstAndTakeGiveADistinctNotFoundThatIsNeverLogged) {
  auto first = db_.Model<Note>().Where("user_id = ?", "nobody").First();
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsNotFound(first.error()));
  EXPECT_EQ(first.error().message(), "record not found");
  // A not-found result carries no SQLite codes, unlike a failure from the database itself.
  EXPECT_FALSE(SQLiteErrorCodes(first.error()));
  auto take = db_.Model<Note>().Where("user_id = ?", "nobody").Take();
  ASSERT_FALSE(take);
  EXPECT_TRUE(IsNotFound(take.error()));
  // A raw scalar query that returns no row gives the same not-found error.
  EXPECT_TRUE(IsNotFound(db_.RawScalar<int64_t>("SELECT id FROM notes WHERE 0").error()));
  // None of the three not-found results above wrote anything to the log.
  EXPECT_EQ(Log(), "");

  // A real SQL failure is distinct from not-found and does get logged at error level.
  auto broken = db_.Model<Note>().Where("no_such_column = ?", 1).First();
  ASSERT_FALSE(broken);
  EXPECT_FALSE(IsNotFound(broken.error()));
  EXPECT_NE(broken.error().message().find("no such column"), std::string::npos);
  EXPECT_NE(Log().find("[error]"), std::string::npos);

  auto empty_find = db_.Model<Note>().Where("user_id = ?", "nobody").Find();
  ASSERT_TRUE(empty_find) << "Find of nothing is an empty list, not an error";
  EXPECT_TRUE(empty_find->empty());
}

TEST_F(QueryTest, FirstOrdersByKeyAfterTheGivenOrder) {
  // Ids are created out of order (m, c, x) and all titles are left equal, so only the key decides
  // which row comes first.
  for (const char* id : {"m", "c", "x"}) {
    Task t{.Id = id, .UserId = "u"};
    ASSERT_TRUE(db_.Create(t));
  }
  // With no Order given, First picks the smallest key, "c".
  EXPECT_EQ(db_.Model<Task>().First()->Id, "c");
  EXPECT_EQ(db_.Model<Task>().Order("title DESC").First()->Id, "c") << "equal titles fall back to the key";
  // Among the seeded notes, priority DESC puts a (priority 3) first.
  EXPECT_EQ(db_.Model<Note>().Order("priority DESC").First()->Title, "a");
}

TEST_F(QueryTest, ListArgumentsExpand) {
  struct Case {
    const char* where;
    Args args;
    std::vector<std::string> want;
  } cases[] = {
      {"title IN ?", {std::vector<std::string>{"a", "c", "zz"}}, {"a", "c"}},
      {"title IN (?)", {std::vector<std::string>{"b", "d"}}, {"b", "d"}},
      {"title IN ?", {std::vector<std::string>{}}, {}},
      {"title NOT IN ?", {std::vector<std::string>{}}, {}},
      {"user_id = ? AND priority IN ? AND title <> ?", {"u1", std::vector<int>{1, 3}, "zz"}, {"a", "b"}},
      {"title = '?' OR title IN ?", {std::vector<std::string>{"d"}}, {"d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Titles(db_.Model<Note>().Where(c.where, c.args).Find()), c.want) << c.where;
  }
  // List expansion also works in conditions of Update: a and b get the memo, so two rows change.
  auto changed = db_.Model<Note>().Where("title IN ?", std::vector<std::string>{"a", "b"}).Update("memo", "hit");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  // Raw SQL expands lists too: ids 1 to 3 are a, b and c, of which a and b carry "hit".
  auto raw = db_.RawScalar<int64_t>("SELECT count(*) FROM notes WHERE id IN ? AND memo = ?", std::vector<int64_t>{1, 2, 3},
                                    "hit");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, 2);
}

TEST_F(QueryTest, ArgumentCountsMustMatchPlaceholders) {
  // Too few and too many arguments are both reported as ORM errors rather than SQLite ones.
  auto few = db_.Model<Note>().Where("title = ? AND user_id = ?", "a").Find();
  ASSERT_FALSE(few);
  EXPECT_TRUE(few.error().Is(kOrmError));
  auto many = db_.Model<Note>().Where("title = ?", "a", "b").Find();
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Is(kOrmError));
}

TEST_F(QueryTest, OrderLimitOffsetPluckGroupDistinct) {
  // Sorted by priority, then title descending, the notes run d, b, c, a; offset 1 with limit 2
  // gives b, c.
  auto page = db_.Model<Note>().Order("priority ASC").Order("title DESC").Limit(2).Offset(1).Find();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Title, "b");  // priority 1: d, b; then c (2)
  EXPECT_EQ((*page)[1].Title, "c");

  // Offset works without Limit: skipping three of a, b, c, d leaves d.
  auto offset_only = db_.Model<Note>().Order("title").Offset(3).Pluck<std::string>("title");
  ASSERT_TRUE(offset_only);
  EXPECT_EQ(*offset_only, std::vector<std::string>{"d"});

  auto users = db_.Model<Note>().Distinct().Order("user_id").Pluck<std::string>("user_id");
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, (std::vector<std::string>{"u1", "u2"}));
  // Distinct with a Select counts distinct user ids (u1, u2), not the four rows.
  EXPECT_EQ(*db_.Model<Note>().Distinct().Select("user_id").Count(), 2);
  // A grouped count counts groups: priorities 1, 2 and 3 give 3.
  EXPECT_EQ(*db_.Model<Note>().Select("priority").Group("priority").Count(), 3);

  auto ids = db_.Model<Note>().Where("user_id = ?", "u2").Pluck<int64_t>("id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<int64_t>{4});

  // Rows returns column names with Value cells; priority 1 is shared by b and d, hence the count
  // of 2 in the first row.
  auto grouped = db_.Model<Note>().Select("priority, COUNT(*) AS count").Group("priority").Order("priority").Rows();
  ASSERT_TRUE(grouped) << grouped.error().message();
  EXPECT_EQ(grouped->columns, (std::vector<std::string>{"priority", "count"}));
  ASSERT_EQ(grouped->rows.size(), 3u);
  EXPECT_EQ(grouped->rows[0], (std::vector<Value>{int64_t{1}, int64_t{2}}));
}

TEST_F(QueryTest, UpdateAndDeleteNeedConditions) {
  // Both calls run before the loop, and each is refused as an ORM error because it has no
  // condition.
  for (auto r : {db_.Model<Note>().Update("memo", "x"), db_.Model<Note>().Delete()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kOrmError));
  }
  // All four notes are still unmarked and undeleted, showing neither refused call touched a row.
  EXPECT_EQ(*db_.RawScalar<int64_t>("SELECT count(*) FROM notes WHERE memo IS NULL AND deleted_at IS NULL"), 4);
}

TEST_F(QueryTest, BoundTimesAreServerZoneTextAndComparable) {
  // A time that carries another offset is written as server-zone text, so
  // text comparisons against stored stamps hold.
  Time utc = timeutil::UTC(Now().instant);
  ASSERT_TRUE(db_.Model<Note>().Where("title = ?", "a").Update("done_at", utc));
  EXPECT_EQ(Cell("SELECT done_at FROM notes WHERE title = 'a'"), timeutil::FormatDBTime(Now()));
  // Both bounds are the same instant in different offsets; since both are bound as server-zone
  // text, the range holds the stored stamp and matches one row.
  EXPECT_EQ(*db_.Model<Note>().Where("done_at >= ? AND done_at <= ?", Now(), utc).Count(), 1);
  auto n = db_.Model<Note>().Where("title = ?", "a").First();
  ASSERT_TRUE(n && n->DoneAt);
  EXPECT_EQ(*n->DoneAt, utc);
  EXPECT_EQ(n->DoneAt->offset_seconds, LocalZone().At(utc.instant).offset) << "read back with the stored offset";
}

}  // namespace
}  // namespace taskwren::orm::testing
