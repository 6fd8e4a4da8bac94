/*
 * Checks duplicate finding end to end on a seeded database, calling through the raw-JSON adapter
 * as the tool registry does. The cases cover which rows group, which are left out, the keeper
 * choice, group order, limit parsing and the exact JSON shape. Two plain tests check the text fold
 * against an RE2 "\s+" replacement, and pin the group key format and the argument defaults.
 */
#include "modules/mcpserver/duplicates.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "libs/text/trim.h"
#include "modules/mcpserver/seeded_db_testing.h"

namespace taskwren::mcpserver {
namespace {

using testing::SeedMission;

class Duplicates : public testing::SeededDBTest {
 protected:
  // Parses the arguments as the server would receive them; the user defaults to alice.
  Result<FindDuplicateMissionResult> Find(const std::string& raw_json, const std::string& uid = "alice") {
    auto raw = json::Parse(raw_json);
    EXPECT_TRUE(raw.has_value());
    return findDuplicateMissionsTool(am(), uid, *raw);
  }
};

// Reduces a result to its member ids per group, in output order, so tests can compare grouping and
// order in one check.
std::vector<std::vector<std::string>> GroupIds(const FindDuplicateMissionResult& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : r.Groups) {
    std::vector<std::string> ids;
    for (const auto& m : g.Missions) ids.push_back(m.MissionID);
    out.push_back(ids);
  }
  return out;
}

// Only d1 and d2 should group. d3 differs by one character of its title, and case and case2 differ
// only by letter case. done is not NOT_DONE, other-parent has another parent, bob1 belongs to
// another user, and gone is deleted. d1 is kept because it was created earlier, even though it is
// seeded second.
TEST_F(Duplicates, FoldedTitlesGroupAndTheOldestIsKept) {
  Seed({
      {.id = "d2", .user = "alice", .title = "  写   周报 ", .content = "内容", .priority = 1, .deadline = 1777600800,
       .item = "NOT_DONE", .parent = "p", .created = "2026-04-02T09:00:00+08:00"},
      {.id = "d1", .user = "alice", .title = "写 周报", .content = "内容", .priority = 3, .deadline = 1777600800,
       .item = "NOT_DONE", .parent = "p", .created = "2026-04-01T09:00:00+08:00"},
      {.id = "d3", .user = "alice", .title = "写 周報", .content = "内容", .deadline = 1777600800, .item = "NOT_DONE",
       .parent = "p"},
      {.id = "case", .user = "alice", .title = "Buy milk", .item = "NOT_DONE"},
      {.id = "case2", .user = "alice", .title = "buy milk", .item = "NOT_DONE"},
      {.id = "done", .user = "alice", .title = "写 周报", .content = "内容", .deadline = 1777600800, .item = "DONE",
       .parent = "p"},
      {.id = "other-parent", .user = "alice", .title = "写 周报", .content = "内容", .deadline = 1777600800,
       .item = "NOT_DONE", .parent = "q"},
      {.id = "bob1", .user = "bob", .title = "写 周报", .content = "内容", .deadline = 1777600800, .item = "NOT_DONE",
       .parent = "p"},
      {.id = "gone", .user = "alice", .title = "写 周报", .content = "内容", .deadline = 1777600800,
       .item = "NOT_DONE", .item_deleted = true, .parent = "p"},
  });
  // The zone fixes the displayed deadline text.
  auto r = Find(R"({"_request_timezone":"Asia/Shanghai"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(GroupIds(*r), (std::vector<std::vector<std::string>>{{"d1", "d2"}}));
  ASSERT_EQ(r->Groups.size(), 1u);
  // The item keeps d2's raw title, while the group shows the folded one.
  EXPECT_EQ(json::Marshal(*r),
            R"({"group_count":1,"duplicate_count":2,"summary":"共发现 1 组重复任务，涉及 2 条未完成任务","groups":[)"
            R"({"group_key":")" + buildDuplicateGroupKey("p", "写 周报", "内容", 1777600800) +
                R"(","match_reason":"同一用户下未删除且未完成的同层级任务中，标题、内容、截止时间一致",)"
                R"("normalized_title":"写 周报","normalized_content":"内容","deadline_value":"2026-05-01 10:00:00",)"
                R"("parent_id":"p","suggested_keep_mission_id":"d1","missions":[)"
                R"({"mission_id":"d1","title":"写 周报","content":"内容","priority_id":3,"status":"not_done",)"
                R"("deadline":"2026-05-01 10:00:00","parent_id":"p","created_at":"2026-04-01 03:00:00","is_suggested_keep":true},)"
                R"({"mission_id":"d2","title":"  写   周报 ","content":"内容","priority_id":1,"status":"not_done",)"
                R"("deadline":"2026-05-01 10:00:00","parent_id":"p","created_at":"2026-04-02 03:00:00","is_suggested_keep":false}]}]})");
  // Bob's copy forms no group of his own.
  auto bob = Find("{}", "bob");
  ASSERT_TRUE(bob.has_value());
  EXPECT_EQ(bob->GroupCount, 0);
}

TEST_F(Duplicates, OrderingLimitsAndNone) {
  // With nothing seeded, both counts are zero, the groups array is empty and the summary is the
  // no-duplicate text.
  auto none = Find("{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::Marshal(*none), R"({"group_count":0,"duplicate_count":0,"summary":"未发现重复的未完成任务","groups":[]})");

  // The a group checks that creation time beats id, since a2 is older but its id sorts after a1's.
  // The t group checks the id tie-break when creation times are equal.
  Seed({
      {.id = "t3", .user = "alice", .title = "three", .item = "NOT_DONE", .created = "2026-04-03T09:00:00+08:00"},
      {.id = "t1", .user = "alice", .title = "three", .item = "NOT_DONE", .created = "2026-04-03T09:00:00+08:00"},
      {.id = "t2", .user = "alice", .title = "three", .item = "NOT_DONE", .created = "2026-04-03T09:00:00+08:00"},
      {.id = "a2", .user = "alice", .title = "early", .item = "NOT_DONE", .created = "2026-04-01T10:00:00+08:00"},
      {.id = "a1", .user = "alice", .title = "early", .item = "NOT_DONE", .created = "2026-04-01T11:00:00+08:00"},
      {.id = "m1", .user = "alice", .title = "middle", .content = "x", .item = "NOT_DONE",
       .created = "2026-04-02T09:00:00+08:00"},
      {.id = "m2", .user = "alice", .title = "middle", .content = "x", .item = "NOT_DONE",
       .created = "2026-04-02T09:00:00+08:00"},
  });
  auto all = Find("{}");
  ASSERT_TRUE(all.has_value());
  // Groups follow their keepers' creation times: a2, then m1, then t1.
  EXPECT_EQ(GroupIds(*all), (std::vector<std::vector<std::string>>{{"a2", "a1"}, {"m1", "m2"}, {"t1", "t2", "t3"}}));
  EXPECT_EQ(all->DuplicateCount, 7);
  int keepers = 0;
  for (const auto& m : all->Groups[2].Missions) keepers += m.IsSuggested ? 1 : 0;
  EXPECT_EQ(keepers, 1);
  EXPECT_EQ(all->Groups[2].SuggestedKeepMissionID, "t1");

  struct Case {
    std::string raw;
    int64_t groups, missions;
  };
  // These cases cover a limit given as a string, limits of zero and below, a limit above the group
  // count, and an extra unknown field.
  for (const Case& tc : std::vector<Case>{{R"({"limit_groups":1})", 1, 2},
                                          {R"({"limit_groups":"2"})", 2, 4},
                                          {R"({"limit_groups":0})", 3, 7},
                                          {R"({"limit_groups":-1})", 3, 7},
                                          {R"({"limit_groups":9,"extra":[1]})", 3, 7}}) {
    SCOPED_TRACE(tc.raw);
    auto r = Find(tc.raw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->GroupCount, tc.groups);
    EXPECT_EQ(r->DuplicateCount, tc.missions);
    EXPECT_EQ(static_cast<int64_t>(r->Groups.size()), tc.groups);
  }
}

// The fold is that of the pattern "\s+" (ASCII blanks only) after a
// Unicode trim, checked against the pattern itself: other white space
// inside, invalid bytes and texts that need no folding included.
TEST(DuplicateText, FoldMatchesThePattern) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "a b",
      "a  b",
      " a\tb ",
      "a\r\n\r\nb",
      "a\f\fb",
      "a\vb",             // a vertical tab is not one of them
      "a \u3000 b",       // nor is U+3000 inside a text
      "\u00a0a  b\u00a0", // trimmed at the ends all the same
      "x\xff  \xfe y",   // invalid bytes stay
      "末尾 \t\n",
      "a \xe2\x80\xa8 b",
  };
  // RE2's \s matches space, tab, newline, form feed and carriage return, the same set
  // isFoldedSpace accepts, so this pattern is the reference.
  const RE2 runs(R"(\s+)");
  for (const std::string& in : cases) {
    std::string want(text::TrimSpace(in));
    RE2::GlobalReplace(&want, runs, " ");
    EXPECT_EQ(normalizeDuplicateText(in), want) << ::testing::PrintToString(in);
  }
}

TEST(DuplicateText, FoldingAndKeys) {
  EXPECT_EQ(normalizeDuplicateText("  a \t\n b  "), "a b");
  EXPECT_EQ(normalizeDuplicateText("\u3000"), "");
  EXPECT_EQ(normalizeDuplicateText("A  B"), "A B");
  // Pins the exact key text, so any change to the hash input or its encoding shows up here.
  EXPECT_EQ(buildDuplicateGroupKey("", "a b", "", 0), "dup_2890bd339ab89426");
  // Without the NUL separators, these two inputs would hash the same text.
  EXPECT_NE(buildDuplicateGroupKey("", "a", "b", 0), buildDuplicateGroupKey("", std::string_view("a\0b", 3), "", 0));
  // A null raw gives the defaults: all groups and no zone.
  auto args = normalizeFindDuplicateMissionsArgs(nullptr);
  EXPECT_EQ(args.limit_groups, 0);
  EXPECT_EQ(args.zone, "");
}

}  // namespace
}  // namespace taskwren::mcpserver
